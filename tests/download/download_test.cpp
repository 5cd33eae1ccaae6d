#include "distribution/download.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/store_fixture.hpp"
#include "support/child_process.hpp"
#include "support/durability_record.hpp"

namespace {

using namespace distribution;
using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A block is 4 MiB, 4194304 bytes, as the case names and the 16777116 in the table below bear out.
constexpr std::uint64_t B = kBlockSize;
// 5 * 4194304 + 1000 = 20972520 bytes. With at most four blocks a request, a fresh download takes
// two requests, and the short last block tests the clamp at the object's end.
constexpr std::uint64_t kSix = 5 * B + 1000;  // six blocks, the last one short
constexpr std::uint64_t kNine = 8 * B + 5;    // nine blocks
constexpr std::uint64_t kSmall = 1000;        // one short block

// object_bytes: deterministic content whose blocks all differ.
const std::string& object_bytes(std::uint64_t size, std::uint64_t seed = 1) {
  // Cached, since tests ask for the same megabytes again and again. std::map does not move its
  // values on insertion, so returned references stay valid.
  static std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> made;
  auto& bytes = made[{size, seed}];
  // A new entry starts empty, so a size that differs means the bytes are still to be made.
  if (bytes.size() != size) {
    bytes.resize(size);
    // Content depends on the seed and the position, not on the size. Two objects with one seed
    // therefore share their leading whole blocks, digests included; a test that needs distinct
    // blocks must use another seed.
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL;
    for (std::uint64_t i = 0; i < size; ++i) {
      // Each 64-bit state supplies eight bytes, low byte first, and is then mixed into the next
      // one.
      if (i % 8 == 0) {
        x += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        x = z ^ (z >> 31);
      }
      bytes[i] = static_cast<char>(x >> (8 * (i % 8)));
    }
  }
  return bytes;
}

// Takes the first and last block, both included, and gives an HTTP range, whose end is inclusive
// too. Blocks 4 to 5 of kSix give "bytes=16777216-20972519": the end is cut to the object's size
// and then lowered by one.
std::string range_of_blocks(std::uint64_t a, std::uint64_t b, std::uint64_t size) {
  return "bytes=" + std::to_string(a * B) + "-" + std::to_string(std::min((b + 1) * B, size) - 1);
}

// FakeTiming: a steady clock that moves only when the download sleeps.
struct FakeTiming {
  std::chrono::steady_clock::time_point now{};
  // slept adds up all waits, to be compared with an exact total. longest_slice shows that a long
  // wait is cut into short ones, between which a cancel can be noticed.
  std::chrono::nanoseconds slept{0};
  std::chrono::nanoseconds longest_slice{0};
  // Called after the clock has moved, so a flag raised here counts as raised at the end of that
  // slice.
  std::function<void()> on_sleep;

  // The jitter is fixed at 250 ms, which makes every back-off exact: the first lasts 2000 + 250
  // ms. The returned functions hold this object's address, so it must outlive them and stay in
  // place.
  DownloadTiming timing() {
    return DownloadTiming{[] { return std::uint32_t{250}; }, [this] { return now; },
                          [this](std::chrono::nanoseconds d) {
                            now += d;
                            slept += d;
                            longest_slice = std::max(longest_slice, d);
                            if (on_sleep) on_sleep();
                          }};
  }
};

// Supplies what the download tests share: a served object, blocks placed in the store by hand, and
// a fetch wired to the fixture's cancel flag, progress list and fake clock.
class DownloadFixture : public StoreFixture {
 protected:
  // serve puts the object on the service and gives its descriptor.
  Object serve(std::uint64_t size, std::uint64_t seed = 1) {
    const std::string& bytes = object_bytes(size, seed);
    server.put_object(bytes);
    return object_for(bytes);
  }

  // Writes block i under its digest, as if an earlier download had stored it. The seed must be the
  // one the object was served with, or the content would not match its name. substr shortens the
  // last block by itself.
  void store_block(const Object& o, std::uint64_t i, std::uint64_t seed = 1) {
    write_file(store().block_path(o.blocks[i]), object_bytes(o.size, seed).substr(i * B, B));
  }

  // A request without a Range header appears as "-", so it cannot be taken for a ranged one.
  std::vector<std::string> ranges_asked(const Object& o) const {
    std::vector<std::string> out;
    for (const auto& r : server.requests_for("objects/" + o.sha256)) out.push_back(r.header("Range").value_or("-"));
    return out;
  }

  // Nothing unverified is ever kept: every block file matches its name.
  void expect_only_verified_blocks() {
    for (const auto& entry : fs::directory_iterator(store().root() / "blocks")) {
      // Temporary files carry no digest as their name, and a killed process may leave one behind.
      // expect_no_temporary_blocks looks for them where none may remain.
      if (entry.path().filename().string().starts_with(".tmp")) continue;
      EXPECT_EQ(sha256_hex(read_file(entry.path())), entry.path().filename().string()) << entry.path();
    }
  }

  // A download that has returned leaves no temporary file among the blocks, whichever
  // block it was taking in when it stopped.
  void expect_no_temporary_blocks() {
    for (const auto& entry : fs::directory_iterator(store().root() / "blocks")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
    }
  }

  // progress is appended to and not cleared, so a second fetch in one test adds to the first one's
  // reports. An empty confirm_plan means the download has no plan to ask about.
  Result<fs::path> fetch(const Object& o, const PlanCheck& confirm_plan = {}) {
    return fetch_object(
        store(), service(), confirm_plan, o, cancel,
        [this](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); }, clock_timing);
  }

  CancelFlag cancel{false};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  FakeTiming clock;
  // Must stay declared after clock: members are initialised in declaration order, and timing()
  // captures the clock's address.
  DownloadTiming clock_timing = clock.timing();
};

// ---- Every retry path, with the requests it makes -------------------------------

enum class PlanState { none, current, stale };

// One row of the table: the store's state and the server's answers go in; the failure text, the
// requests, the total wait and the number of plan checks come out. All of them are compared
// exactly, so a retry too many shows even when the download succeeds.
struct RetryCase {
  const char* name;
  std::uint64_t size;
  std::vector<int> stored;                // blocks already in the store
  std::vector<Fault> faults;              // answers to the first object requests
  const char* failure;                    // "" when the download succeeds
  // Both blocks of a pair are included: {4, 7} is one request for four blocks.
  std::vector<std::pair<int, int>> runs;  // blocks asked for, request by request
  // Includes the 250 ms of jitter for each wait. Five waits make 2 + 5 + 15 + 30 + 60 s plus 5 *
  // 250 ms, which is 113250.
  std::int64_t waited_ms = 0;             // total back-off
  PlanState plan = PlanState::none;
  int plan_checks = 0;
};
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class Retries : public DownloadFixture, public ::testing::WithParamInterface<RetryCase> {};

// After any outcome the store must hold just verified blocks and no temporary file. Success also
// requires the exact bytes at the target, no staging folder and a last report of the full size;
// failure requires that no target exists.
TEST_P(Retries, Cases) {
  const RetryCase& c = GetParam();
  Object o = serve(c.size);
  for (int i : c.stored) store_block(o, static_cast<std::uint64_t>(i));
  // The path contains the digest, so the script can be set only once the object has been made.
  // Requests after the scripted ones get normal answers.
  server.script("objects/" + o.sha256, c.faults);
  // What the update module's check_plan would answer, with its calls counted.
  int plan_checks = 0;
  // Counts its calls, because the table also fixes when the plan is asked: in these cases once,
  // after a 404 or 416, and not after other failures.
  const PlanCheck confirm_plan = [&]() -> Result<> {
    ++plan_checks;
    if (c.plan == PlanState::stale) return fail("STALE_PLAN");
    return {};
  };

  // PlanState::none passes an empty function, which differs from one that answers "current": the
  // latter must be called once.
  auto result = fetch(o, c.plan == PlanState::none ? PlanCheck{} : confirm_plan);

  EXPECT_EQ(result ? std::string() : failure_text(result.error()), c.failure);
  std::vector<std::string> expected;
  for (auto [a, b] : c.runs) {
    expected.push_back(range_of_blocks(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b), c.size));
  }
  EXPECT_EQ(ranges_asked(o), expected);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.slept).count(), c.waited_ms);
  // A cancel is looked for between slices, so their length bounds how late it is noticed.
  EXPECT_LE(clock.longest_slice, 100ms);
  EXPECT_EQ(plan_checks, c.plan_checks);
  const fs::path target = store().object_path(o.sha256);
  if (result) {
    EXPECT_EQ(*result, target);
    EXPECT_EQ(read_file(target), object_bytes(c.size));
    EXPECT_FALSE(fs::exists(store().staging_path(o.sha256)));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::pair(c.size, c.size));
  } else {
    EXPECT_FALSE(fs::exists(target));
  }
  expect_only_verified_blocks();
  expect_no_temporary_blocks();
}

// A 503 is retried after a back-off. A corrupt block, in contrast, is asked for again at once,
// which is why those cases expect no waiting.
Fault unavailable() { return Fault{.status = 503}; }
// at counts from the start of the object, not of the answer: VerifiedJsonRecordsStoredBlocks
// spoils block 4 with 4 * B in an answer that holds that block alone.
Fault corrupt(std::uint64_t at) { return Fault{.corrupt_at = at}; }

// Some rows show how progress moves the next request. CutInSecondBlock loses the connection at B +
// 100: block 0 is kept, so the next range starts at block 1 and, four blocks long, ends at 4.
// CutInTheFirstBlockEveryTime gains nothing and gives up after six tries; its text counts 4 *
// 4194304 - 100 = 16777116 bytes left. AttemptsResetAfterAnAnswer waits 2250 ms twice, not 2250
// and then 5250, because the good answer between them starts the count anew. A Retry-After of 300
// s is still waited for, one of 400 s fails at once.
INSTANTIATE_TEST_SUITE_P(
    , Retries,
    ::testing::Values(
        RetryCase{"OneBlockOfExactlyFourMiB", B, {}, {}, "", {{0, 0}}},
        RetryCase{"TwoBlocksSecondOneByte", B + 1, {}, {}, "", {{0, 1}}},
        RetryCase{"AtMostFourBlocksARequest", kNine, {}, {}, "", {{0, 3}, {4, 7}, {8, 8}}},
        RetryCase{"Blocks015MissingOfSix", kSix, {2, 3, 4}, {}, "", {{0, 1}, {5, 5}}},
        RetryCase{"EveryBlockStored", kSix, {0, 1, 2, 3, 4, 5}, {}, "", {}},
        RetryCase{"ServerIgnoresRange", kSix, {2, 3, 4}, {Fault{.ignore_range = true}}, "", {{0, 1}}},
        RetryCase{"ServerIgnoresRangeOneBlock", kSmall, {}, {Fault{.ignore_range = true}}, "", {{0, 0}}},
        RetryCase{"FullAnswerWithStoredBlockCorrupted",
                  kSix,
                  {2, 3, 4},
                  {Fault{.ignore_range = true, .corrupt_at = 2 * B + 1}},
                  "",
                  {{0, 1}, {5, 5}}},
        RetryCase{"CorruptTwiceThenGood", kSix, {}, {corrupt(5), corrupt(5)}, "", {{0, 3}, {0, 3}, {0, 3}, {4, 5}}},
        RetryCase{"CorruptThreeTimes",
                  kSix,
                  {},
                  {corrupt(5), corrupt(5), corrupt(5)},
                  "BAD_OBJECT",
                  {{0, 3}, {0, 3}, {0, 3}}},
        RetryCase{"CorruptThirdBlockOfARun", kSix, {}, {corrupt(2 * B + 7)}, "", {{0, 3}, {2, 5}}},
        RetryCase{"CorruptOneBlockObjectThreeTimes",
                  kSmall,
                  {},
                  {corrupt(0), corrupt(999), corrupt(500)},
                  "BAD_OBJECT",
                  {{0, 0}, {0, 0}, {0, 0}}},
        RetryCase{"UnavailableThenGood", kSmall, {}, {unavailable()}, "", {{0, 0}, {0, 0}}, 2250},
        RetryCase{"RetryAfter400FailsAtOnce",
                  kSmall,
                  {},
                  {Fault{.status = 503, .add_headers = {{"Retry-After", "400"}}}},
                  "NETWORK Retry-After 400",
                  {{0, 0}}},
        RetryCase{"RetryAfter300IsWaited",
                  kSmall,
                  {},
                  {Fault{.status = 503, .add_headers = {{"Retry-After", "300"}}}},
                  "",
                  {{0, 0}, {0, 0}},
                  300000},
        RetryCase{"RetryAfterLongerThanBackOff",
                  kSmall,
                  {},
                  {Fault{.status = 429, .add_headers = {{"Retry-After", "10"}}}},
                  "",
                  {{0, 0}, {0, 0}},
                  10000},
        RetryCase{"RetryAfterShorterThanBackOff",
                  kSmall,
                  {},
                  {Fault{.status = 500, .add_headers = {{"Retry-After", "1"}}}},
                  "",
                  {{0, 0}, {0, 0}},
                  2250},
        RetryCase{"FiveFailuresThenGood",
                  kSmall,
                  {},
                  {unavailable(), unavailable(), unavailable(), unavailable(), unavailable()},
                  "",
                  {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}},
                  113250},
        RetryCase{"SixFailures",
                  kSmall,
                  {},
                  {unavailable(), unavailable(), unavailable(), unavailable(), unavailable(), unavailable()},
                  "NETWORK",
                  {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}},
                  113250},
        RetryCase{"AttemptsResetAfterAnAnswer",
                  kNine,
                  {},
                  {unavailable(), {}, unavailable()},
                  "",
                  {{0, 3}, {0, 3}, {4, 7}, {4, 7}, {8, 8}},
                  4500},
        RetryCase{"CutInSecondBlock", kSix, {}, {Fault{.cut_after = B + 100}}, "", {{0, 3}, {1, 4}, {5, 5}}, 2250},
        RetryCase{"CutInTheFirstBlockEveryTime",
                  kSix,
                  {},
                  std::vector<Fault>(6, Fault{.cut_after = 100}),
                  "NETWORK: transfer closed with 16777116 bytes remaining to read",
                  {{0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}},
                  113250},
        RetryCase{"GarbageAnswer", kSmall, {}, {Fault{.raw = "garbage\r\n\r\n"}}, "", {{0, 0}, {0, 0}}, 2250},
        RetryCase{"NotFound", kSmall, {}, {Fault{.status = 404}}, "BAD_OBJECT", {{0, 0}}},
        RetryCase{
            "NotFoundStalePlan", kSmall, {}, {Fault{.status = 404}}, "STALE_PLAN", {{0, 0}}, 0, PlanState::stale, 1},
        RetryCase{"NotFoundCurrentPlan",
                  kSmall,
                  {},
                  {Fault{.status = 404}},
                  "BAD_OBJECT",
                  {{0, 0}},
                  0,
                  PlanState::current,
                  1},
        RetryCase{"WrongEtag", kSmall, {}, {Fault{.set_headers = {{"ETag", "\"0\""}}}}, "BAD_OBJECT", {{0, 0}}},
        RetryCase{"RangeRefusedOnce", kSix, {}, {Fault{.status = 416}}, "", {{0, 3}, {0, 3}, {4, 5}}},
        RetryCase{"RangeRefusedTwice",
                  kSix,
                  {},
                  {Fault{.status = 416}, Fault{.status = 416}},
                  "BAD_OBJECT",
                  {{0, 3}, {0, 3}}},
        RetryCase{
            "RangeRefusedStalePlan", kSix, {}, {Fault{.status = 416}}, "STALE_PLAN", {{0, 3}}, 0, PlanState::stale, 1},
        RetryCase{"RangeRefusedCurrentPlan",
                  kSix,
                  {1},
                  {Fault{.status = 416}},
                  "",
                  {{0, 0}, {0, 0}, {2, 5}},
                  0,
                  PlanState::current,
                  1},
        RetryCase{"MissingLengthReturnedAsIs",
                  kSmall,
                  {},
                  {Fault{.remove_headers = {"Content-Length"}}},
                  "missing header",
                  {{0, 0}}},
        RetryCase{"EncodingErrorReturnedAsIs",
                  kSmall,
                  {},
                  {Fault{.gzip = true}},
                  "BAD_OBJECT: unexpected encoding",
                  {{0, 0}}},
        RetryCase{"RedirectIsBadObject",
                  kSmall,
                  {},
                  {Fault{.status = 302, .add_headers = {{"Location", "/x"}}}},
                  "BAD_OBJECT",
                  {{0, 0}}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- The download around the requests ------------------------------------------------

class Download : public DownloadFixture {};

// ---- Slow links ------------------------------------------------------------------------------

// The request time-out bounds each wait, not the transfer: with the limit shortened for the
// test, a body that trickles in far longer than the limit, never pausing as long, arrives.
class SlowLink : public DownloadFixture {
 protected:
  // limited_store opens a fresh store, and limited_service a service with the limit shortened.
  distribution::Store& limited_store(std::chrono::milliseconds limit) {
    // Opens both the store and the service, so it has to run before limited_service(). A second
    // call would replace both and end the references given out earlier.
    auto opened = open_store(dir.path() / "limited", dated_anchor());
    EXPECT_TRUE(opened) << failure_text(opened.error());
    limited_.emplace(std::move(opened).value());
    auto service = open_service(ServiceSettings{server.url(), server.ca_pem(), limit});
    EXPECT_TRUE(service) << failure_text(service.error());
    limited_service_.emplace(std::move(service).value());
    return *limited_;
  }
  // Valid only after limited_store, which fills the optional.
  distribution::Service& limited_service() { return *limited_service_; }
  std::optional<distribution::Store> limited_;
  std::optional<distribution::Service> limited_service_;
};

TEST_F(SlowLink, DrippingBodyLongerThanTheLimitArrivesInOneRequest) {
  constexpr std::uint64_t kTwelveMebibytes = 3 * B;  // one range of three blocks
  Object o = serve(kTwelveMebibytes);
  // 128 KiB every 40 ms: about 3.2 MB/s, so the 12 MiB take about four times the limit.
  server.always("objects/" + o.sha256, Fault{.drip_bytes = 131072, .drip_delay = 40ms});
  // The body goes out in 12582912 / 131072 = 96 pieces, 40 ms apart, so it needs about 3.8 s
  // against a limit of 1 s, while each single pause is far below that limit.
  const auto limit = 1000ms;
  distribution::Store& slow = limited_store(limit);
  // Real time, as the server's drip is real; the fake clock would stand still during the transfer.
  const auto started = std::chrono::steady_clock::now();
  auto r = fetch_object(slow, limited_service(), {}, o, cancel, {}, clock_timing);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << failure_text(r.error());
  EXPECT_EQ(read_file(*r), object_bytes(kTwelveMebibytes));
  // A single range proves that the body was not cut off and resumed.
  EXPECT_EQ(ranges_asked(o), std::vector<std::string>{"bytes=0-" + std::to_string(kTwelveMebibytes - 1)});
  EXPECT_GT(took, 2 * limit);  // the premise: the whole body outlasted the limit
}

// A server behaviour and the text it must lead to, which tells a missing response from a body that
// stopped.
struct StallCase {
  const char* name;
  Fault fault;
  const char* failure;
};
void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }

class SlowLinkStall : public SlowLink, public ::testing::WithParamInterface<StallCase> {};

// A wait longer than the limit, for the head or for more of the body, fails every attempt.
TEST_P(SlowLinkStall, FailsAsNetwork) {
  // Each of the six attempts really waits 200 ms, but the back-off between them runs on the fake
  // clock, so the test takes little more than a second and not some two minutes.
  Object o = serve(kSmall);
  server.always("objects/" + o.sha256, GetParam().fault);
  distribution::Store& slow = limited_store(200ms);
  auto r = fetch_object(slow, limited_service(), {}, o, cancel, {}, clock_timing);
  ASSERT_FALSE(r);
  EXPECT_EQ(failure_text(r.error()), GetParam().failure);
  EXPECT_EQ(server.requests_for("objects/" + o.sha256).size(), 6u);  // the first try and five retries
}

// Both pauses of 700 ms exceed the 200 ms limit. The first comes before the response; the second
// falls between pieces of 500 bytes, so the 1000-byte body cannot arrive in one piece.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlowLinkStall,
    ::testing::Values(StallCase{"NoResponse", Fault{.delay = 700ms},
                                "NETWORK: Operation timed out after 200 milliseconds without a response"},
                      StallCase{"BodyStops", Fault{.drip_bytes = 500, .drip_delay = 700ms},
                                "NETWORK: Operation timed out after 200 milliseconds without more body bytes"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- The object handed over open: the very file that was checked -------------------

enum class Present { nothing, object, wrong_object };

struct OpenCase {
  const char* name;
  std::uint64_t size;
  std::vector<std::uint64_t> stored{};  // blocks in the store before the download
  Present target = Present::nothing;    // what holds the object's name before it
};
void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

class ObjectHandedOver : public DownloadFixture, public ::testing::WithParamInterface<OpenCase> {};

// read_all reads `fd` from its offset to its end.
std::string read_all(int fd) {
  std::string bytes;
  char chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(n));
  return bytes;
}

TEST_P(ObjectHandedOver, ReadsTheCheckedFileWhateverLaterHoldsItsName) {
  const Object o = serve(GetParam().size);
  for (std::uint64_t i : GetParam().stored) store_block(o, i);
  if (GetParam().target != Present::nothing) {
    write_file(store().object_path(o.sha256),
               GetParam().target == Present::object ? object_bytes(GetParam().size) : "not the object");
  }
  auto got = fetch_object_file(store(), service(), {}, o, cancel, {}, clock_timing);
  ASSERT_TRUE(got) << failure_text(got.error());
  EXPECT_EQ(got->path(), store().object_path(o.sha256));
  EXPECT_EQ(got->object(), o);
  // Another file put at the name afterwards changes nothing of what was handed over.
  const fs::path other = store().root() / "other";
  write_file(other, "something else");
  fs::rename(other, got->path());
  const distribution::UniqueFd file = std::move(*got).take_file();
  ASSERT_TRUE(file.valid());
  EXPECT_TRUE(read_all(file.get()) == object_bytes(GetParam().size));
}

INSTANTIATE_TEST_SUITE_P(, ObjectHandedOver,
                         ::testing::Values(OpenCase{"OneBlockDownloaded", kSmall}, OpenCase{"BlocksDownloaded", kSix},
                                           OpenCase{"SomeBlocksStoredBefore", kSix, {2}},
                                           OpenCase{"EveryBlockStoredBefore", kSix, {0, 1, 2, 3, 4, 5}},
                                           OpenCase{"ObjectPresentBefore", kSix, {}, Present::object},
                                           OpenCase{"WrongObjectBefore", kSix, {}, Present::wrong_object}),
                         [](const auto& p) { return std::string(p.param.name); });

// A target that already matches ends the download before any request, yet progress still gets one
// report of the full size, so a caller sees completion.
TEST_F(Download, PresentObjectIsNotRequested) {
  Object o = serve(kSix);
  write_file(store().object_path(o.sha256), object_bytes(kSix));
  auto r = fetch(o);
  ASSERT_TRUE(r) << failure_text(r.error());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{kSix, kSix}}));
}

// A file under the right name is not enough: its content is checked, and a mismatch leads to a
// fresh download over it.
TEST_F(Download, WrongTargetIsReplaced) {
  Object o = serve(kSmall);
  write_file(store().object_path(o.sha256), "not the object");
  auto r = fetch(o);
  ASSERT_TRUE(r) << failure_text(r.error());
  EXPECT_EQ(read_file(*r), object_bytes(kSmall));
}

// An object of one block has the same digest as its block, so a copy under blocks/ would be a
// duplicate. The test fixes that blocks/ stays empty and that nothing is left in the shared
// staging folder.
TEST_F(Download, OneBlockObjectUsesTheSharedStaging) {
  Object o = serve(B);
  ASSERT_TRUE(fetch(o));
  EXPECT_FALSE(fs::exists(store().staging_path(o.sha256)));
  EXPECT_TRUE(fs::is_empty(store().root() / "blocks"));
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(store().staging_path())) left.push_back(e.path());
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{B, B}}));
}

TEST_F(Download, ProgressCountsStoredBlocks) {
  Object o = serve(kSix);
  store_block(o, 2);
  ASSERT_TRUE(fetch(o));
  // The first report already counts stored block 2. Blocks 0, 1, 3 and 4 then add B each, up to 5
  // * B, and the short block 5 adds the last 1000 bytes.
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                          {B, kSix}, {2 * B, kSix}, {3 * B, kSix}, {4 * B, kSix}, {5 * B, kSix}, {kSix, kSix}}));
}

// A failed download still records what it verified, with the block that was there beforehand
// included, and lists the numbers in ascending order.
TEST_F(Download, VerifiedJsonRecordsStoredBlocks) {
  Object o = serve(kSix);
  store_block(o, 5);
  // Blocks 0 to 3 arrive, then block 4 fails three times.
  server.script("objects/" + o.sha256, {Fault{}, corrupt(4 * B), corrupt(4 * B), corrupt(4 * B)});
  auto r = fetch(o);
  EXPECT_EQ(failure_text(r.error()), "BAD_OBJECT");
  // An ETag value includes its own quotes, and inside JSON these are escaped, hence a backslash
  // and a quote on either side of the digest.
  std::string etag = "\\\"" + o.sha256 + "\\\"";
  EXPECT_EQ(read_file(store().staging_path(o.sha256) / "verified.json"),
            "{\"sha256\":\"" + o.sha256 + "\",\"size\":" + std::to_string(kSix) + ",\"etag\":\"" + etag +
                "\",\"verified\":[0,1,2,3,5]}");
  EXPECT_FALSE(fs::exists(store().block_path(o.blocks[4])));
}

// The record is written after each stored block, and a failed write ends the download at
// once: nothing asked, stored or reported after it, whatever would have come next. The
// record is made unwritable before the first block arrives: a directory holding a file
// takes its name, so every rename onto it fails.
struct JournalCase {
  const char* name;
  std::vector<Fault> faults;                  // answers to the object requests
  std::uint64_t cancel_at_done = UINT64_MAX;  // raise the flag in the report of this many bytes
};
void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.name; }

class JournalFailure : public DownloadFixture, public ::testing::WithParamInterface<JournalCase> {};

TEST_P(JournalFailure, EndsTheDownloadAfterTheFirstStoredBlock) {
  const JournalCase& c = GetParam();
  Object o = serve(kNine);
  server.script("objects/" + o.sha256, c.faults);
  const fs::path record = store().staging_path(o.sha256) / "verified.json";
  std::vector<std::uint64_t> reported;
  auto r = fetch_object(
      store(), service(), nullptr, o, cancel,
      [&](std::uint64_t done, std::uint64_t) {
        if (reported.empty()) {
          fs::remove(record);
          fs::create_directories(record / "in the way");
        }
        reported.push_back(done);
        if (done == c.cancel_at_done) cancel = true;
      },
      clock_timing);
  ASSERT_FALSE(r);
  EXPECT_EQ(failure_text(r.error()), "Is a directory (os error 21)");
  EXPECT_EQ(ranges_asked(o), std::vector<std::string>{range_of_blocks(0, 3, kNine)});
  for (std::uint64_t i = 0; i < o.blocks.size(); ++i) {
    EXPECT_EQ(fs::exists(store().block_path(o.blocks[i])), i == 0) << "block " << i;
  }
  EXPECT_LE(reported.size(), 2u);
  EXPECT_FALSE(fs::exists(store().object_path(o.sha256)));
  expect_no_temporary_blocks();
}

INSTANTIATE_TEST_SUITE_P(, JournalFailure,
                         ::testing::Values(JournalCase{"NothingElseGoesWrong", {}},
                                           JournalCase{"SecondRequestNotFound", {Fault{}, Fault{.status = 404}}},
                                           JournalCase{"CancelAfterTheSecondStoredBlock", {}, 2 * B}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Download, SharedBlockIsFetchedOnce) {
  // Two objects with the same first block: the second asks only for its own block.
  std::string first = object_bytes(2 * B, 7);
  // Blocks are named by digest, so equal first blocks of two objects share one path in the store.
  // Seeds 7 and 8 keep the second blocks apart.
  std::string second = first.substr(0, B) + object_bytes(B, 8);
  server.put_object(first);
  server.put_object(second);
  ASSERT_TRUE(fetch(object_for(first)));
  server.clear_requests();
  Object o = object_for(second);
  ASSERT_TRUE(fetch(o));
  EXPECT_EQ(ranges_asked(o), std::vector<std::string>{range_of_blocks(1, 1, 2 * B)});
  EXPECT_EQ(read_file(store().object_path(o.sha256)), second);
}

TEST_F(Download, StoredBlockChangedBeforeAssemblyIsBadObject) {
  Object o = serve(2 * B);
  // The last progress report comes after the last block is stored, just before assembly.
  auto r = fetch_object(
      store(), service(), nullptr, o, cancel,
      [&](std::uint64_t done, std::uint64_t total) {
        // The replacement has the same length as the real block, so a check of sizes would let it
        // through; the digest must be checked during assembly.
        if (done == total) write_file(store().block_path(o.blocks[0]), object_bytes(2 * B, 9).substr(0, B));
      },
      clock_timing);
  EXPECT_EQ(failure_text(r.error()), "BAD_OBJECT");
  EXPECT_FALSE(fs::exists(store().object_path(o.sha256)));
}

// A block gone before assembly fails it at once, while the checks of the other blocks
// still read theirs; assembly ends only after them, as they refer to its own frame (the
// thread sanitizer build sees one that did not wait).
TEST_F(Download, StoredBlockGoneBeforeAssemblyIsBadObjectOnceTheOtherChecksEnd) {
  Object o = serve(kNine);
  auto r = fetch_object(
      store(), service(), nullptr, o, cancel,
      [&](std::uint64_t done, std::uint64_t total) {
        if (done == total) fs::remove(store().block_path(o.blocks[0]));
      },
      clock_timing);
  EXPECT_EQ(failure_text(r.error()), "BAD_OBJECT");
  EXPECT_FALSE(fs::exists(store().object_path(o.sha256)));
  for (std::uint64_t i = 1; i < o.blocks.size(); ++i) EXPECT_TRUE(fs::exists(store().block_path(o.blocks[i])));
}

// Blocks of one answer are hashed and written while the next ones arrive; still, a
// block after one that fails its digest never takes its name, and a failed download
// leaves no temporary file behind.
TEST_F(Download, BlocksAfterACorruptOneAreNotStored) {
  Object o = serve(kSix);
  // The first answer spoils byte 7 of block 2. The 404 to the second request then ends the
  // download without further retries, so the store can be looked at just after the corrupt block.
  server.script("objects/" + o.sha256, {corrupt(2 * B + 7), Fault{.status = 404}});
  auto r = fetch(o);
  EXPECT_EQ(failure_text(r.error()), "BAD_OBJECT");
  // The second range starts at block 2 and not at 3: blocks 2 and 3 of the first answer are both
  // asked for again.
  EXPECT_EQ(ranges_asked(o), (std::vector<std::string>{range_of_blocks(0, 3, kSix), range_of_blocks(2, 5, kSix)}));
  for (std::uint64_t i = 0; i < o.blocks.size(); ++i) {
    // Block 3 arrived intact but followed the corrupt one, so it must be absent too.
    EXPECT_EQ(fs::exists(store().block_path(o.blocks[i])), i < 2) << "block " << i;
  }
  for (const fs::path& folder : {store().root() / "blocks", store().staging_path(o.sha256)}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
    }
  }
  std::string etag = "\\\"" + o.sha256 + "\\\"";
  EXPECT_EQ(read_file(store().staging_path(o.sha256) / "verified.json"),
            "{\"sha256\":\"" + o.sha256 + "\",\"size\":" + std::to_string(kSix) + ",\"etag\":\"" + etag +
                "\",\"verified\":[0,1]}");
}

// With the flag already up, not a single request may go out.
TEST_F(Download, CancelBeforeStartAsksNothing) {
  Object o = serve(kSmall);
  cancel = true;
  EXPECT_EQ(failure_text(fetch(o).error()), "CANCELLED");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Download, CancelWhileReadingABlock) {
  Object o = serve(kSix);
  int reports = 0;
  auto r = fetch_object(
      store(), service(), nullptr, o, cancel,
      [&](std::uint64_t, std::uint64_t) {
        // The first report gives the state at the start, as ProgressCountsStoredBlocks shows, so
        // the second one follows block 0.
        if (++reports == 2) cancel = true;  // after the first stored block
      },
      clock_timing);
  EXPECT_EQ(failure_text(r.error()), "CANCELLED");
  EXPECT_TRUE(fs::exists(store().block_path(o.blocks[0])));
  EXPECT_FALSE(fs::exists(store().block_path(o.blocks[1])));
}

// Blocks take their names in block order, each only once the one before is reported: in
// each report, the blocks counted are at their names and none after them is. A block
// renamed early shows only once it is received and synced: each report gives the next block
// a moment to appear, and a few objects are downloaded.
TEST_F(Download, EachBlockTakesItsNameAfterTheReportOfTheOneBefore) {
  for (std::uint64_t seed = 11; seed < 16; ++seed) {
    Object o = serve(kNine, seed);
    std::vector<std::string> wrong;
    auto r = fetch_object(
        store(), service(), nullptr, o, cancel,
        [&](std::uint64_t done, std::uint64_t) {
          const std::uint64_t next = done / B;
          for (int i = 0; i < 5 && next < o.blocks.size() && !fs::exists(store().block_path(o.blocks[next])); ++i) {
            std::this_thread::sleep_for(5ms);
          }
          for (std::uint64_t i = 0; i < o.blocks.size(); ++i) {
            if (fs::exists(store().block_path(o.blocks[i])) != (i * B < done)) {
              wrong.push_back("block " + std::to_string(i) + " at " + std::to_string(done));
            }
          }
        },
        clock_timing);
    ASSERT_TRUE(r) << failure_text(r.error());
    EXPECT_EQ(wrong, std::vector<std::string>{}) << "seed " << seed;
  }
}

// A block that cannot take its name ends the download with the storage error, and no block
// after it is stored: a directory holding a file is in the way of block 1.
TEST_F(Download, BlockThatCannotBeStoredEndsTheDownloadBeforeTheNext) {
  Object o = serve(kSix);
  auto r = fetch_object(
      store(), service(), nullptr, o, cancel,
      [&](std::uint64_t done, std::uint64_t total) {
        // Once resume has looked at the blocks on disk.
        if (progress.empty()) fs::create_directories(store().block_path(o.blocks[1]) / "in the way");
        progress.emplace_back(done, total);
      },
      clock_timing);
  ASSERT_FALSE(r);
  EXPECT_EQ(failure_text(r.error()), "Is a directory (os error 21)");
  EXPECT_EQ(ranges_asked(o), std::vector<std::string>{range_of_blocks(0, 3, kSix)});
  EXPECT_TRUE(fs::exists(store().block_path(o.blocks[0])));
  for (std::uint64_t i = 2; i < o.blocks.size(); ++i) {
    EXPECT_FALSE(fs::exists(store().block_path(o.blocks[i]))) << "block " << i;
  }
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, kSix}, {B, kSix}}));
  expect_no_temporary_blocks();
}

// The 503 calls for a wait of 2250 ms. Raising the flag in the third slice of 100 ms must end it
// at 300 ms, with no second request.
TEST_F(Download, CancelDuringBackOffStopsBeforeTheNextSlice) {
  Object o = serve(kSmall);
  server.script("objects/" + o.sha256, {unavailable()});
  int slices = 0;
  clock.on_sleep = [&] {
    if (++slices == 3) cancel = true;
  };
  EXPECT_EQ(failure_text(fetch(o).error()), "CANCELLED");
  EXPECT_EQ(slices, 3);  // no slice starts once the flag is up
  EXPECT_EQ(clock.slept, 300ms);
  EXPECT_EQ(server.requests().size(), 1u);
}

// The flag raised by another thread while a back-off slice is under way: that slice ends the
// wait, and no further one starts.
TEST_F(Download, CancelFromAnotherThreadDuringBackOffEndsWithinASlice) {
  Object o = serve(kSmall);
  server.script("objects/" + o.sha256, {unavailable()});
  // waiting tells the test that the download has entered its first slice, and raised tells the
  // download that the flag is up. Together they force the flag to change in the middle of a slice,
  // without relying on thread timing.
  std::promise<void> waiting;
  std::promise<void> raised;
  const std::shared_future<void> raised_seen = raised.get_future().share();
  // Used by the download's thread alone, so it needs no lock.
  bool told = false;
  // The first slice lasts until the flag is up; the fake clock then moves by that slice.
  DownloadTiming timing{clock_timing.jitter_ms, clock_timing.now, [&](std::chrono::nanoseconds d) {
                          // exchange gives false on the first call only. Later slices skip the
                          // block, since a second set_value on the same promise would throw.
                          if (!std::exchange(told, true)) {
                            waiting.set_value();
                            raised_seen.wait();
                          }
                          clock_timing.sleep(d);
                        }};
  // std::launch::async is needed: a deferred task would not start before get(), and the wait on
  // the next line would not end.
  std::future<Result<fs::path>> done =
      std::async(std::launch::async, [&] { return fetch_object(store(), service(), nullptr, o, cancel, {}, timing); });
  waiting.get_future().wait();
  // Read while the download's thread is held in raised_seen.wait(), so nothing moves the fake
  // clock at the same time.
  const auto raised_at = clock.now;
  // The flag goes up before the promise is set; the other way round the slice could end with the
  // flag still down.
  cancel = true;
  raised.set_value();
  auto r = done.get();
  EXPECT_EQ(failure_text(r.error()), "CANCELLED");
  // More than zero shows that the slice under way was finished, and at most 100 ms that no other
  // one followed.
  EXPECT_GT(clock.now - raised_at, 0ms);
  EXPECT_LE(clock.now - raised_at, 100ms);
}

// The arguments are the number of earlier failures, the server's Retry-After and the jitter in
// milliseconds; the answer is the longer of table step plus jitter and Retry-After, in seconds and
// nanoseconds. Step 2 is 15 s: against 15.000000001 s with no jitter the server's value wins,
// while against 14.999999999 s the table's 15.999 s does.
TEST_F(Download, BackOffTable) {
  EXPECT_EQ(back_off_wait(0, {}, 0), (Delay{2, 0}));
  EXPECT_EQ(back_off_wait(1, {}, 999), (Delay{5, 999000000}));
  EXPECT_EQ(back_off_wait(4, {}, 1), (Delay{60, 1000000}));
  EXPECT_EQ(back_off_wait(2, {15, 1}, 0), (Delay{15, 1}));
  EXPECT_EQ(back_off_wait(2, {14, 999999999}, 999), (Delay{15, 999000000}));
}

TEST_F(Download, BadDescriptorIsRefusedBeforeAnyRequest) {
  const Object good = serve(kSix);
  const Object small = serve(kSmall);
  struct Spoil {
    const char* name;
    Object object;
  };
  std::vector<Spoil> spoiled = {{"one block short", good},   {"no size", good},
                                {"size past 64 bits", good}, {"block escapes", good},
                                {"object escapes", small},   {"one block, other digest", small}};
  // Each copy breaks one rule and keeps the others where it can, so a refusal points to that rule.
  // The indices follow the order of the list above.
  spoiled[0].object.blocks.pop_back();
  spoiled[1].object.size = 0;
  spoiled[2].object.size = UINT64_MAX;  // block count arithmetic would wrap to 0
  spoiled[2].object.blocks.clear();
  // "../objects/" has 11 characters, the number cut from the digest, so the name keeps its length
  // of 64. A length check alone would accept it, and the block's path would leave blocks/.
  spoiled[3].object.blocks[5] = "../objects/" + good.sha256.substr(11);
  // The same for the object's own digest, with the 9 characters of "../trust/".
  spoiled[4].object.sha256 = "../trust/" + small.sha256.substr(9);
  // Kept equal to the object's digest, so the rule for one-block objects still holds and the
  // refusal comes from the digest's form.
  spoiled[4].object.blocks[0] = spoiled[4].object.sha256;
  // A well-formed digest, but not the object's: with a single block the two must be equal.
  spoiled[5].object.blocks[0] = good.sha256;
  for (const Spoil& s : spoiled) {
    auto r = fetch(s.object);
    EXPECT_EQ(r ? std::string("ok") : failure_text(r.error()), "object descriptor") << s.name;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(fs::is_empty(store().root() / "blocks"));
}

// A process killed in the middle of a download leaves its verified blocks; the next
// download asks only for the rest.
TEST_F(Download, KilledProcessResumesFromStoredBlocks) {
  Object o = serve(kSix);
  // The second request (blocks 4 and 5) drips so slowly that the child is killed in it.
  server.script("objects/" + o.sha256, {Fault{}, Fault{.drip_bytes = 1, .drip_delay = 60s}});
  write_file(dir / "ca.pem", server.ca_pem());
  // The order matches what download_child reads: the size, the object's digest, then the block
  // digests, one a line.
  std::string object_text = std::to_string(o.size) + "\n" + o.sha256 + "\n";
  for (const auto& b : o.blocks) object_text += b + "\n";
  write_file(dir / "object.txt", object_text);
  std::string program = std::string(QUILVANE_BIN_DIR) + "/download_child";
  std::vector<std::string> args = {program, (store().root()).string(), server.url(), (dir / "ca.pem").string(),
                                   (dir / "object.txt").string()};
  testing_support::ChildProcess child(args);
  ASSERT_TRUE(child.started());
  // The arrival of the second request is the sign that blocks 0 to 3 are done, which the resumed
  // range below confirms.
  bool asked = server.wait_for_requests(2, 60s);
  // Killed and waited for before any ASSERT, because a failed ASSERT returns at once and would
  // skip the clean-up.
  child.kill_now();
  (void)child.wait();
  ASSERT_TRUE(asked) << "the child never asked for its second range";
  // The child must have died from the kill and not have ended by itself, or nothing would be
  // proved about an interrupted download.
  ASSERT_FALSE(child.exited());
  EXPECT_EQ(ranges_asked(o), (std::vector<std::string>{range_of_blocks(0, 3, kSix), range_of_blocks(4, 5, kSix)}));

  // Without this the child's two ranges would stand before the resumed one in the next comparison.
  server.clear_requests();
  server.clear_faults();
  auto r = fetch(o);
  ASSERT_TRUE(r) << failure_text(r.error());
  EXPECT_EQ(ranges_asked(o), std::vector<std::string>{range_of_blocks(4, 5, kSix)});
  EXPECT_EQ(read_file(*r), object_bytes(kSix));
  expect_only_verified_blocks();
}

// Each stored block and the promoted object is replaced durably, in a real process: write, fsync,
// rename, fsync of blocks/ or objects/ before anything else is renamed.
TEST_F(Download, EveryStoredFileIsWrittenFlushedRenamedAndItsDirectoryFlushed) {
  // Two sizes for two routes: a one-block object is promoted from the shared staging, a six-block
  // one first stores each block and is then assembled.
  for (std::uint64_t size : {kSmall, kSix}) {
    SCOPED_TRACE(size);
    Object o = serve(size);
    write_file(dir / "ca.pem", server.ca_pem());
    std::string object_text = std::to_string(o.size) + "\n" + o.sha256 + "\n";
    for (const auto& b : o.blocks) object_text += b + "\n";
    write_file(dir / "object.txt", object_text);
    TempDir records;
    // Resolved once, then used for the child's argument, the shim's scope and the expected paths,
    // so all of them spell the directory alike.
    const fs::path root = fs::canonical(store().root());
    durability_testing::ShimSettings shim{.record = records / "calls", .scope = root};
    auto outcome =
        durability_testing::run_with_shim({std::string(QUILVANE_BIN_DIR) + "/download_child", root.string(),
                                           server.url(), (dir / "ca.pem").string(), (dir / "object.txt").string()},
                                          shim);
    ASSERT_EQ(outcome.status, 0);
    const auto calls = durability_testing::read_record(shim.record);
    // Exactly one rename into objects/, that of the object itself.
    EXPECT_EQ(durability_testing::renamed_into(calls, root / "objects"),
              std::vector<fs::path>{root / "objects" / o.sha256});
    std::set<std::string> targets;
    for (const auto& call : calls) {
      // Failed renames are left out, as they put no file in place. The set keeps each target once,
      // however often it was renamed to.
      if (call.name == "rename" && call.ok()) targets.insert(call.target);
    }
    for (const std::string& target : targets) EXPECT_EQ(durability_testing::replace_faults(calls, target), "");
  }
}

// A failed fsync of the object file fails the download, and the object never takes its name.
// Every block is stored already, so the calls come in the same order in each run: the first
// run finds the number of the object file's fsync, the second fails that call.
TEST_F(Download, FailedFsyncOfTheObjectFailsTheDownload) {
  Object o = serve(kSix);
  for (std::uint64_t i = 0; i < o.blocks.size(); ++i) store_block(o, i);
  write_file(dir / "ca.pem", server.ca_pem());
  std::string object_text = std::to_string(o.size) + "\n" + o.sha256 + "\n";
  for (const auto& b : o.blocks) object_text += b + "\n";
  write_file(dir / "object.txt", object_text);
  const fs::path root = fs::canonical(store().root());
  const std::vector<std::string> args = {std::string(QUILVANE_BIN_DIR) + "/download_child", root.string(), server.url(),
                                         (dir / "ca.pem").string(), (dir / "object.txt").string()};
  TempDir records;
  durability_testing::ShimSettings shim{.record = records / "calls", .scope = root};
  ASSERT_EQ(durability_testing::run_with_shim(args, shim).status, 0);
  const auto calls = durability_testing::read_record(shim.record);
  std::string object_file;
  for (const auto& call : calls) {
    if (call.name == "rename" && call.ok() && call.target == (root / "objects" / o.sha256).string()) {
      object_file = call.path;
    }
  }
  ASSERT_NE(object_file, "");
  unsigned long object_fsync = 0;
  for (const auto& call : calls) {
    if (call.name == "fsync" && call.path == object_file) object_fsync = call.number;
  }
  ASSERT_NE(object_fsync, 0u);
  fs::remove(root / "objects" / o.sha256);

  durability_testing::ShimSettings failing{.record = records / "failing", .scope = root, .fail_at = object_fsync};
  EXPECT_EQ(durability_testing::run_with_shim(args, failing).status, 1);
  const auto failed = durability_testing::read_record(failing.record);
  ASSERT_GE(failed.size(), object_fsync);
  EXPECT_EQ(failed[object_fsync - 1].name, "fsync");
  EXPECT_EQ(failed[object_fsync - 1].outcome, "failed:EIO");
  EXPECT_FALSE(fs::exists(root / "objects" / o.sha256));
  EXPECT_TRUE(server.requests().empty());
}

// ---- file_matches and promote -----------------------------------------------------------

class Files : public DownloadFixture {};

// Folds the three outcomes into one string, so a file that does not match ("false") stays distinct
// from one that could not be judged.
std::string matches(const Result<bool>& r) { return r ? (*r ? "true" : "false") : failure_text(r.error()); }

TEST_F(Files, FileMatches) {
  const std::string bytes = "some bytes";
  const std::string digest = sha256_hex(bytes);
  fs::path p = dir / "f";
  // A missing file is an ordinary mismatch, not an error.
  EXPECT_EQ(matches(file_matches(p, bytes.size(), digest, cancel)), "false");
  write_file(p, bytes);
  EXPECT_EQ(matches(file_matches(p, bytes.size(), digest, cancel)), "true");
  EXPECT_EQ(matches(file_matches(p, bytes.size() + 1, digest, cancel)), "false");
  EXPECT_EQ(matches(file_matches(p, bytes.size(), sha256_hex("other"), cancel)), "false");
  fs::create_symlink(p, dir / "link");
  // A symbolic link is refused even though the file behind it matches.
  EXPECT_EQ(failure_of(file_matches(dir / "link", bytes.size(), digest, cancel)), "ACCESS");
  fs::create_hard_link(p, dir / "hard");
  // The path is the original one, but the file now has a second name through which it could be
  // changed, and that is enough for a refusal.
  EXPECT_EQ(failure_of(file_matches(p, bytes.size(), digest, cancel)), "ACCESS");
  // Back to a single name, so that the next check meets the cancel flag and not ACCESS.
  fs::remove(dir / "hard");
  cancel = true;
  EXPECT_EQ(failure_of(file_matches(p, bytes.size(), digest, cancel)), "CANCELLED");
}

TEST_F(Files, FileMatchesReadsPastOneChunk) {
  // Three full chunks and 17 bytes more, so the digest has to be carried across reads and finished
  // with a partial one.
  const std::string& bytes = object_bytes(3 * kReadChunk + 17);
  write_file(dir / "f", bytes);
  EXPECT_EQ(matches(file_matches(dir / "f", bytes.size(), sha256_hex(bytes), cancel)), "true");
}

TEST_F(Files, Promote) {
  const std::string& bytes = object_bytes(kSmall, 4);
  Object o = object_for(bytes);
  fs::path target = store().object_path(o.sha256);
  // Makes a temporary file in the shared staging folder with the given content, ready to be
  // promoted.
  auto make = [&](std::string_view content) {
    auto file = TempFile::create(store().staging_path());
    EXPECT_TRUE(file);
    EXPECT_TRUE(file->write_all(content));
    return std::move(file).value();
  };

  TempFile wrong = make("not it");
  // The copy's content is checked against the object before anything appears at the target.
  EXPECT_EQ(failure_of(promote(wrong, o, target, cancel)), "BAD_OBJECT");
  EXPECT_FALSE(fs::exists(target));

  TempFile good = make(bytes);
  ASSERT_EQ(failure_of(promote(good, o, target, cancel)), "");
  EXPECT_EQ(read_file(target), bytes);

  // A matching target is kept as it is, and the copy is deleted at once.
  struct stat before{};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  TempFile again = make(bytes);
  // Noted before promote, so the test can still look for the copy once it should be gone.
  const fs::path copy = again.path();
  ASSERT_EQ(failure_of(promote(again, o, target, cancel)), "");
  EXPECT_FALSE(fs::exists(copy));
  struct stat after{};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // A rename would put another file, with another inode, at the target; the same number shows that
  // the existing one was left alone.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A wrong target is replaced.
  write_file(target, "damaged");
  TempFile repair = make(bytes);
  ASSERT_EQ(failure_of(promote(repair, o, target, cancel)), "");
  EXPECT_EQ(read_file(target), bytes);

  TempFile late = make(bytes);
  cancel = true;
  // Aims at a path where nothing exists yet, so the matching target above cannot satisfy the call
  // before the flag is seen.
  EXPECT_EQ(failure_of(promote(late, o, store().object_path(std::string(64, 'b')), cancel)), "CANCELLED");
}

}  // namespace
