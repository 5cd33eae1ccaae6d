// Players behind a caching edge: Debian's Traffic Server configured by quilvane-publish
// edge-config in front of the nginx origin, and the program's test build installing and updating
// through it. What the origin's access log shows is what a CDN would save or cost the service.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "distribution/download.hpp"
#include "distribution/protocol.hpp"
#include "distribution/service.hpp"
#include "e2e/edge_journey.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::between;
using e2e::EdgeJourney;
using e2e::log_lines;
using e2e::origin_requests;
using e2e::OriginRequest;
using testing_support::TempDir;

constexpr std::uint64_t kBlock = distribution::kBlockSize;

// The slashes on both sides matter: for the area objects, /api/v2/objects/ab is kept and
// /api/v2/objects-2/ab is not.
std::vector<OriginRequest> under(const std::vector<OriginRequest>& requests, std::string_view area) {
  std::vector<OriginRequest> found;
  for (const OriginRequest& r : requests) {
    if (r.path.starts_with("/api/v2/" + std::string(area) + "/")) found.push_back(r);
  }
  return found;
}

std::uint64_t body_bytes(const std::vector<OriginRequest>& requests) {
  std::uint64_t total = 0;
  for (const OriginRequest& r : requests) total += r.body_bytes;
  return total;
}

// edge_objects: the edge's log lines of object requests, each with its cache verdict.
std::vector<std::string> edge_objects(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.find("/api/v2/objects/") != std::string::npos) found.push_back(line);
  }
  return found;
}

// Gives the form an ETag or If-Range header carries: abc becomes "abc", the quotes being part of
// the value.
std::string in_quotes(std::string_view text) {
  std::string q(1, '"');
  q.append(text);
  q.push_back('"');
  return q;
}

// True for an empty list as well, so callers check for that first.
bool all_say(const std::vector<std::string>& lines, std::string_view verdict) {
  for (const std::string& line : lines) {
    if (line.find(verdict) == std::string::npos) return false;
  }
  return true;
}

// Google Test makes a new fixture for each test, so each has its own directory and servers.
// journey_ is declared after dir_ and therefore destroyed first: the edge is stopped before dir_
// goes.
class EdgeService : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip, like a failed ASSERT below, keeps the test body from running, so the body uses
    // journey() only once journey_ is filled.
    if (::access(e2e::kTrafficServer, X_OK) != 0) {
      GTEST_SKIP() << e2e::kTrafficServer << " is missing (scripts/setup installs trafficserver): no edge test";
    }
    journey_.emplace(dir_.path());
    ASSERT_TRUE(journey_->start());
  }

  EdgeJourney& journey() { return *journey_; }
  int edge_port() { return journey_->edge().port(); }
  std::vector<std::string> origin_log() { return log_lines(journey_->origin().access_log()); }
  std::vector<std::string> edge_log() { return log_lines(journey_->edge().access_log()); }

  TempDir dir_;
  std::optional<EdgeJourney> journey_;
};

// The steps build on one another and cannot be reordered: the first install fills the edge's cache
// for the second, the update starts from the first player's profile, and the resumed run needs the
// blocks the killed one left. mark() before and after a run bounds the log lines that belong to
// it.
TEST_F(EdgeService, PlayersInstallResumeAndUpdateThroughTheEdge) {
  const auto first = e2e::noisy_release("1.0.0", 1, 5 * kBlock + 1000);
  ASSERT_TRUE(journey().publish(first));

  {
    SCOPED_TRACE("first install: every range comes from the origin once");
    const e2e::Player player = journey().player("first");
    const std::string from = journey().edge().mark();
    const auto outcome = player.run(edge_port());
    ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
    EXPECT_EQ(player.active_manifest(), first.digest());
    const std::string to = journey().edge().mark();
    const auto objects = under(origin_requests(between(origin_log(), from, to)), "objects");
    EXPECT_FALSE(objects.empty());
    // The sum is exact in both directions: a range the origin sent twice would raise it above the
    // archive's size, and one it never sent would leave it below.
    EXPECT_EQ(body_bytes(objects), first.archive.size());
    const auto edge = edge_objects(between(edge_log(), from, to));
    EXPECT_TRUE(!edge.empty() && all_say(edge, "TCP_MISS")) << testing::PrintToString(edge);
  }

  {
    SCOPED_TRACE("second fresh profile: objects and manifest from the edge, the channel from the origin");
    const e2e::Player player = journey().player("second");
    const std::string from = journey().edge().mark();
    const auto outcome = player.run(edge_port());
    ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
    EXPECT_EQ(player.active_manifest(), first.digest());
    const std::string to = journey().edge().mark();
    const auto asked = origin_requests(between(origin_log(), from, to));
    EXPECT_TRUE(under(asked, "objects").empty());
    EXPECT_TRUE(under(asked, "manifests").empty());
    // The channel document is served with no-store, so a run's question about it goes through to
    // the origin; that is how a new release becomes known.
    EXPECT_FALSE(under(asked, "channels").empty());
    const auto edge = edge_objects(between(edge_log(), from, to));
    EXPECT_TRUE(!edge.empty() && all_say(edge, "TCP_HIT")) << testing::PrintToString(edge);
  }

  // player() only builds a path from the name, so this is the profile that already has 1.0.0
  // installed.
  const e2e::Player updating = journey().player("first");
  // A payload of 15 blocks and 1000 bytes takes up at least 16 blocks, which gives the polling
  // below time to see the halfway point before the update is done.
  const auto second = e2e::noisy_release("2.0.0", 2, 15 * kBlock + 1000);
  ASSERT_TRUE(journey().publish(second));
  std::uintmax_t stored = 0;
  {
    SCOPED_TRACE("an update killed at half of its blocks");
    const std::vector<std::string> blocks = e2e::block_digests(second.archive);
    auto run = updating.start(edge_port());
    ASSERT_TRUE(run.started());
    const std::uintmax_t half = second.archive.size() / 2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The loop ends at half the bytes, when the run ends by itself, or after 60 seconds. The
    // checks after it tell these apart: a run that finished normally does not give 128 + SIGKILL,
    // and a timeout leaves stored below half.
    while (updating.stored_bytes(blocks) < half && !run.try_wait() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.kill_now();
    ASSERT_EQ(run.wait(), 128 + SIGKILL) << "the update ended before it was killed";
    // Counted only after wait(), when the process can add no more blocks; the loop's last count
    // may already be out of date.
    stored = updating.stored_bytes(blocks);
    ASSERT_GE(stored, half);
    // Keeps the later subtraction for missing from wrapping or giving zero, and shows the run was
    // cut short.
    ASSERT_LT(stored, second.archive.size());
    EXPECT_EQ(updating.active_manifest(), first.digest());
  }

  {
    SCOPED_TRACE("the next run resumes through the edge, fetching only the missing blocks");
    const std::string from = journey().edge().mark();
    const auto outcome = updating.run(edge_port());
    ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
    EXPECT_EQ(updating.active_manifest(), second.digest());
    const std::string to = journey().edge().mark();
    const auto objects = under(origin_requests(between(origin_log(), from, to)), "objects");
    // The edge may still finish, for its cache, the request the killed run had under way: at
    // most one request's blocks more than were missing.
    const std::uint64_t missing = second.archive.size() - stored;
    const std::string seen = "stored " + std::to_string(stored) + " of " + std::to_string(second.archive.size()) +
                             "; the edge saw " + testing::PrintToString(edge_objects(between(edge_log(), from, to)));
    EXPECT_GT(body_bytes(objects), 0u) << seen;
    // With 9 of 16 full blocks stored, missing is 7 blocks, and the bound is those 7 plus
    // kMaxBlocksPerRequest.
    EXPECT_LE(body_bytes(objects), missing + distribution::kMaxBlocksPerRequest * kBlock) << seen;
  }

  {
    SCOPED_TRACE("a release published now is seen by the very next run");
    const auto third = e2e::noisy_release("3.0.0", 3, 1000);
    ASSERT_TRUE(journey().publish(third));
    const auto outcome = updating.run(edge_port());
    ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
    EXPECT_EQ(updating.active_manifest(), third.digest());
  }
}

// What the client checks arrives as the origin sent it, whatever the client asks of the edge.
TEST_F(EdgeService, HeadersPassAsTheOriginSentThem) {
  const auto release = e2e::noisy_release("1.0.0", 1, 1000);
  ASSERT_TRUE(journey().publish(release));
  auto service = distribution::open_service({journey().edge().url(), journey().ca_pem()});
  ASSERT_TRUE(service) << distribution::failure_text(service.error());
  const std::string object = testing_support::sha256_hex_of(release.archive);
  // The expected ETag is the digest of these bytes, so signing again has to give the same document
  // publish() wrote.
  const std::string channel = release.release.decision.sign();
  const std::string range = "bytes=0-9";
  struct Case {
    std::string name, path;
    std::vector<distribution::HttpHeader> headers;
    int status;
    std::string etag, cache_control;
  };
  // The three requests for existing documents offer gzip, to show that nothing on the way
  // compresses them. If-Range names the object's current ETag; with another value the answer would
  // be 200 and the whole archive, not 206.
  const std::vector<Case> cases = {
      {"Channel",
       update_testing::kChannelPath,
       {{"Accept-Encoding", "gzip"}, {"Cache-Control", "no-cache"}},
       200,
       in_quotes(distribution::sha256_hex(channel)),
       "no-store"},
      {"Manifest",
       update_testing::manifest_path(release.release),
       {{"Accept-Encoding", "gzip"}},
       200,
       in_quotes(release.digest()),
       "public, max-age=31536000, immutable"},
      {"ObjectRange",
       "objects/" + object,
       {{"Accept-Encoding", "gzip"}, {"Range", range}, {"If-Range", in_quotes(object)}},
       206,
       in_quotes(object),
       "public, max-age=31536000, immutable"},
      {"OutsideTheRepository", "../../etc/passwd", {}, 404, "", ""},
      {"UnknownArea", "keys/root", {}, 404, "", ""},
  };
  for (int pass = 0; pass < 2; ++pass) {  // from the origin, then from the edge's cache
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (pass == 0 ? " first" : " again"));
      auto response = service->http().get(service->base_url() + "/" + c.path, c.headers);
      ASSERT_TRUE(response) << distribution::failure_text(response.error());
      EXPECT_EQ(response->status(), c.status);
      using Values = std::vector<std::string_view>;
      // The whole list of values is compared: an empty one means the header is absent, and a
      // single entry below means it was sent once.
      EXPECT_EQ(response->header_values("Content-Encoding"), Values{});
      EXPECT_EQ(response->header_values("Via"), Values{});
      if (c.status == 404) continue;
      EXPECT_EQ(response->header_values("ETag"), Values{c.etag});
      EXPECT_EQ(response->header_values("Cache-Control"), Values{c.cache_control});
      if (c.status == 206) {
        EXPECT_EQ(response->header_values("Content-Range"),
                  Values{"bytes 0-9/" + std::to_string(release.archive.size())});
      }
    }
  }
}

// The check of the live service that release engineers run finds at the edge, cold and then
// warm, what it finds at the origin: roots, the channel document, its manifest and its archive.
TEST_F(EdgeService, LiveStatusPassesAtTheEdgeAsAtTheOrigin) {
  const auto release = e2e::noisy_release("1.0.0", 1, kBlock + 1000);
  ASSERT_TRUE(journey().publish(release));
  struct Case {
    const char* name;
    std::string url;
  };
  // The order matters: EdgeFirst finds nothing of this release in the edge's cache, as the Origin
  // case goes past the edge, and its requests fill the cache for the last case.
  const std::vector<Case> cases = {{"Origin", journey().origin().url()},
                                   {"EdgeFirst", journey().edge().url()},
                                   {"EdgeFromItsCache", journey().edge().url()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir_.path() / "status.log";
    const int status = e2e::run_program({std::string(QUILVANE_BIN_DIR) + "/quilvane-publish", "status", "--url", c.url,
                                         "--cacert", journey().ca_file().string(), "--json"},
                                        log);
    const std::string report = testing_support::read_file(log);
    EXPECT_EQ(status, 0) << report;
    // The whole report is compared as text, url included, so a reordered key, an extra note or a
    // changed count fails here.
    EXPECT_EQ(report,
              "{\"exit\":0,\"faults\":[],\"live\":{\"answers\":5,\"problems\":[],\"streams\":[\"launcher/"
              "linux-x64/stable\"],\"url\":\"" +
                  c.url + "\"},\"notes\":[],\"warnings\":[]}\n");
  }
}

}  // namespace
