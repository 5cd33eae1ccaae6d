// The ledger file: its byte-exact form, strict reading, bounds, persistence and lock.

#include <gtest/gtest.h>
#include <simdjson.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ledger_support.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ledger_testing;
namespace fs = std::filesystem;

// The decision stored under "m1" in small_trust, with both optional members set so that one text
// covers every nested object of the format. Its fields and the manifest inside kSmall must change
// together: WriteTrust.ExactBytes compares the bytes, and ReadTrust.ReadsTheWrittenForm compares
// the decision read back with this one.
Decision stored_rollback() {
  Decision d;
  d.schema = 2;
  d.app_id = "Quilvane";
  d.type = "channel";
  d.component = "launcher";
  d.platform = "linux-x64";
  d.channel = "stable";
  d.version = "1.0.0";
  d.highest_version = "1.1.0";
  d.sequence = 10;
  d.root_version = 1;
  d.manifest_sha256 = "m1";
  d.manifest_size = 100;
  d.mode = "rollback";
  d.issued_at = "2026-01-01T00:00:00Z";
  d.expires_at = "2026-01-02T00:00:00Z";
  // The reason holds a two-byte character and a quote: é must be written as raw UTF-8 and the
  // quote as \". It is the only é in kSmall, and the InvalidUtf8 case depends on finding it there.
  d.rollback_of = Rollback{9, "1.1.0", "m0", "é\""};
  // The last field stays empty, so no "format" key appears in the text. The ObjectFormatAllowed
  // case shows that the reader still accepts one.
  d.retirements = Object{3, "s", {"s"}, std::nullopt};
  return d;
}

// In-memory counterpart of kSmall. Decisions (10 before 9) and retired digests (y before x) are
// given out of order, while the expected text has 9 before 10 and x before y, so the exact-bytes
// test also covers sorting.
Trust small_trust() {
  Trust t;
  // A placeholder that is not the digest of the test anchor document. read_trust accepts it, but
  // load_ledger compares anchors and refuses it, so file tests that need a loadable ledger go
  // through valid_text.
  t.anchor = "a";
  t.roots = {"r\"1"};
  t.last_time = 5;
  t.versions = {{"launcher/linux-x64/1.0.0", "m1"}};
  t.bundles = {{"b/1", "f"}};
  Stream& s = t.streams["launcher/linux-x64/stable"];
  s.sequence = 10;
  s.envelope = "e";
  s.highest = "1.1.0";
  s.issued_at = "2026-01-01T00:00:00Z";
  s.decisions = {{10, {"1.0.0", "m1"}}, {9, {"1.1.0", "m0"}}};
  s.retired = {"y", "x"};
  s.pending = true;
  s.manifests = {{"m1", stored_rollback()}};
  s.proofs = {{"m1", "p"}};
  return t;
}

// Both the expected output of write_trust and the base text for every ReadCase edit. The edits
// look for literal fragments of it, so a change in spelling, spacing or key order here can leave a
// case without its target or move the edit to another place.
const std::string kSmall =
    R"({"anchor":"a","roots":["r\"1"],"last_time":5,"versions":{"launcher/linux-x64/1.0.0":"m1"},)"
    R"("bundles":{"b/1":"f"},"streams":{"launcher/linux-x64/stable":{"sequence":10,"envelope":"e",)"
    R"("highest":"1.1.0","issued_at":"2026-01-01T00:00:00Z","decisions":{"9":["1.1.0","m0"],)"
    R"("10":["1.0.0","m1"]},"retired":["x","y"],"pending":true,"manifests":{"m1":{"schema":2,)"
    R"("appId":"Quilvane","type":"channel","component":"launcher","platform":"linux-x64",)"
    R"("channel":"stable","version":"1.0.0","highestVersion":"1.1.0","sequence":10,"rootVersion":1,)"
    R"("manifestSha256":"m1","manifestSize":100,"mode":"rollback","issuedAt":"2026-01-01T00:00:00Z",)"
    R"("expiresAt":"2026-01-02T00:00:00Z","rollbackOf":{"sequence":9,"version":"1.1.0",)"
    R"("manifestSha256":"m0","reason":"é\""},"retirements":{"size":3,"sha256":"s","blocks":["s"]}}},)"
    R"("proofs":{"m1":"p"}}}})";

TEST(WriteTrust, ExactBytes) { EXPECT_EQ(write_trust(small_trust()), kSmall); }

// A new ledger stores the SHA-256 of the anchor bytes, not the bytes themselves, and writes empty
// collections as [] or {} rather than leaving their keys out.
TEST(WriteTrust, NewLedger) {
  EXPECT_EQ(write_trust(new_trust("anchor bytes")),
            R"({"anchor":")" + sha256_hex("anchor bytes") +
                R"(","roots":[],"last_time":0,"versions":{},"bundles":{},"streams":{}})");
}

TEST(WriteTrust, OrdersMapsByBytesAndSequencesByNumber) {
  Trust t = new_trust("x");
  // The expected order is Z (0x5A), a (0x61), é (first byte 0xC3): plain byte order, with no case
  // folding or locale.
  t.versions = {{"é", "3"}, {"a", "2"}, {"Z", "1"}};
  Stream& s = t.streams["k"];
  // Sorted as text, these keys would come out as 10, 100, 18446744073709551615, 2. The expected
  // order is numeric: 2, 10, 100, then the largest 64-bit value, written with all its digits.
  s.decisions = {{100, {"v", "m"}}, {2, {"v", "m"}}, {10, {"v", "m"}}, {18446744073709551615u, {"v", "m"}}};
  s.retired = {"é", "b", "B"};
  s.pending = false;
  Decision plain = stored_rollback();
  // Unset optional members must vanish from the text, not appear as null, which the reader refuses
  // for rollbackOf.
  plain.rollback_of.reset();
  plain.retirements.reset();
  s.manifests = {{"m", plain}};
  const std::string text = write_trust(t);
  EXPECT_NE(text.find(R"("versions":{"Z":"1","a":"2","é":"3"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("decisions":{"2":["v","m"],"10":["v","m"],"100":["v","m"],)"
                      R"("18446744073709551615":["v","m"]})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("retired":["B","b","é"],"pending":false)"), std::string::npos);
  // With nothing after expiresAt, the first brace closes the decision and the second closes the
  // manifests map, which proves that neither optional key was written.
  EXPECT_NE(text.find(R"("expiresAt":"2026-01-02T00:00:00Z"}},)"), std::string::npos);
  EXPECT_NE(text.find(R"(,"proofs":{}})"), std::string::npos);
}

// Checks the round trip twice: as bytes, and by comparing the decoded decision field values, so an
// error that the writer and reader share cannot hide behind matching text.
TEST(ReadTrust, ReadsTheWrittenForm) {
  auto t = read_trust(kSmall);
  ASSERT_EQ(failure_of(t), "");
  EXPECT_EQ(write_trust(*t), kSmall);
  const Stream& s = t->streams.at("launcher/linux-x64/stable");
  EXPECT_TRUE(s.manifests.at("m1") == stored_rollback());
  EXPECT_EQ(s.decisions.at(9).second, "m0");
  EXPECT_TRUE(s.pending);
}

// proofs is the one stream member whose absence is tested as allowed. It reads as an empty map,
// and the next write puts it back as "proofs":{}, so such a ledger does not round-trip byte for
// byte.
TEST(ReadTrust, ProofsMayBeMissingAndWhitespaceSurround) {
  std::string text = kSmall;
  // The leading comma is cut together with the member, so what remains is still valid JSON.
  text.replace(text.find(R"(,"proofs":{"m1":"p"})"), std::string(R"(,"proofs":{"m1":"p"})").size(), "");
  auto t = read_trust(" \n\t" + text + "\r\n ");
  ASSERT_EQ(failure_of(t), "");
  EXPECT_TRUE(t->streams.begin()->second.proofs.empty());
  EXPECT_NE(write_trust(*t).find(R"("proofs":{})"), std::string::npos);
}

// One edit of kSmall and the exact result of reading the edited text. An empty failure means the
// text must load. The pointers are not owned: they refer to string literals or to the buffer of
// kSmall, both of which live as long as the test program.
struct ReadCase {
  const char* name;
  const char* from;  // replaced once in the valid text
  const char* to;
  std::string failure;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadTrustStrict : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTrustStrict, Cases) {
  std::string text = kSmall;
  // Only the first match is edited, so a pattern must carry enough context to hit the intended
  // place: "sequence":10,"envelope" names the sequence of the stream, not that of the manifest.
  // The assertion below stops an outdated pattern from leaving the text unedited, which would let
  // the cases that expect success pass without testing anything.
  const std::size_t at = text.find(GetParam().from);
  ASSERT_NE(at, std::string::npos) << GetParam().from;
  text.replace(at, std::string_view(GetParam().from).size(), GetParam().to);
  EXPECT_EQ(failure_of(read_trust(text)), GetParam().failure);
}

// Syntax errors are expected with simdjson's own message for the code, so the table does not
// repeat the library's wording.
std::string reader(simdjson::error_code code) { return simdjson::error_message(code); }

// Errors come from two layers. 9223372036854775808 (2^63) parses but exceeds a signed 64-bit
// last_time, so it is "mistyped"; 18446744073709551616 (2^64) fits no 64-bit integer and fails in
// the parser. The same digits as a decision key are only a string to the parser, so there the
// ledger's own check reports them. In DuplicateStream the repeated key wins over the missing
// members of its empty object.
INSTANTIATE_TEST_SUITE_P(
    , ReadTrustStrict,
    ::testing::Values(
        ReadCase{"ExtraKey", R"({"anchor")", R"({"comment":"","anchor")", "unknown member comment"},
        ReadCase{"KeyInOtherCase", R"("last_time")", R"("Last_time")", "unknown member Last_time"},
        ReadCase{"DuplicateKey", R"("roots":)", R"("anchor":"a","roots":)", "duplicate member anchor"},
        ReadCase{"MissingKey", R"("bundles":{"b/1":"f"},)", "", "missing member bundles"},
        ReadCase{"MissingStreamKey", R"("pending":true,)", "", "missing member pending"},
        ReadCase{"MissingDecisionKey", R"("mode":"rollback",)", "", "missing member mode"},
        ReadCase{"UnknownStreamKey", R"("pending":true)", R"("pending":true,"note":1)", "unknown member note"},
        ReadCase{"UnknownRollbackKey", R"("reason")", R"("why":"","reason")", "unknown member why"},
        ReadCase{"UnknownObjectKey", R"("blocks":["s"])", R"("blocks":["s"],"extra":0)", "unknown member extra"},
        ReadCase{"ObjectFormatAllowed", R"("blocks":["s"])", R"("blocks":["s"],"format":"zip")", ""},
        ReadCase{"KeysInOtherOrder", R"("anchor":"a","roots":["r\"1"])", R"("roots":["r\"1"],"anchor":"a")", ""},
        ReadCase{"AnchorNumber", R"("anchor":"a")", R"("anchor":1)", "mistyped member anchor"},
        ReadCase{"RootsNotStrings", R"(["r\"1"])", R"([1])", "mistyped member roots"},
        ReadCase{"LastTimeNegative", R"("last_time":5)", R"("last_time":-5)", ""},
        ReadCase{"LastTimeAboveInt64", R"("last_time":5)", R"("last_time":9223372036854775808)",
                 "mistyped member last_time"},
        ReadCase{"LastTimeFraction", R"("last_time":5)", R"("last_time":5.0)", "mistyped member last_time"},
        ReadCase{"LastTimeNull", R"("last_time":5)", R"("last_time":null)", "mistyped member last_time"},
        ReadCase{"SequenceNegative", R"("sequence":10,"envelope")", R"("sequence":-1,"envelope")",
                 "mistyped member sequence"},
        ReadCase{"SequenceMax", R"("sequence":10,"envelope")", R"("sequence":18446744073709551615,"envelope")", ""},
        ReadCase{"SequenceTooLarge", R"("sequence":10,"envelope")", R"("sequence":18446744073709551616,"envelope")",
                 reader(simdjson::NUMBER_ERROR)},
        ReadCase{"SequenceExponent", R"("sequence":10,"envelope")", R"("sequence":1e1,"envelope")",
                 "mistyped member sequence"},
        ReadCase{"PendingNumber", R"("pending":true)", R"("pending":1)", "mistyped member pending"},
        ReadCase{"VersionValueNumber", R"(1.0.0":"m1"})", R"(1.0.0":1})", "mistyped member versions"},
        ReadCase{"DuplicateVersionKey", R"("launcher/linux-x64/1.0.0":"m1")",
                 R"("launcher/linux-x64/1.0.0":"m1","launcher/linux-x64/1.0.0":"m1")",
                 "duplicate member launcher/linux-x64/1.0.0"},
        ReadCase{"DuplicateStream", R"(}}}})", R"(}},"launcher/linux-x64/stable":{}}})",
                 "duplicate member launcher/linux-x64/stable"},
        ReadCase{"DecisionKeyLeadingZero", R"("9":[)", R"("09":[)", "mistyped member decisions"},
        ReadCase{"DecisionKeyNotNumber", R"("9":[)", R"("x":[)", "mistyped member decisions"},
        ReadCase{"DecisionKeyNegative", R"("9":[)", R"("-9":[)", "mistyped member decisions"},
        ReadCase{"DecisionKeyTooLarge", R"("9":[)", R"("18446744073709551616":[)", "mistyped member decisions"},
        ReadCase{"DecisionKeyDuplicate", R"("10":[)", R"("9":[)", "duplicate member 9"},
        ReadCase{"DecisionPairShort", R"(["1.1.0","m0"])", R"(["1.1.0"])", "mistyped member decisions"},
        ReadCase{"DecisionPairLong", R"(["1.1.0","m0"])", R"(["1.1.0","m0","x"])", "mistyped member decisions"},
        ReadCase{"DecisionPairNumber", R"(["1.1.0","m0"])", R"(["1.1.0",0])", "mistyped member decisions"},
        ReadCase{"RetiredDuplicate", R"(["x","y"])", R"(["x","x"])", "duplicate member x"},
        ReadCase{"RetiredUnordered", R"(["x","y"])", R"(["y","x"])", ""},
        ReadCase{"RetiredNotList", R"(["x","y"])", R"({"x":"y"})", "mistyped member retired"},
        ReadCase{"ManifestNotObject", R"("manifests":{"m1":{)", R"("manifests":{"m1":[],"m2":{)",
                 "mistyped member manifests"},
        ReadCase{"RollbackOfNull",
                 R"("rollbackOf":{"sequence":9,"version":"1.1.0","manifestSha256":"m0","reason":"é\""})",
                 R"("rollbackOf":null)", "mistyped member rollbackOf"},
        ReadCase{"BlocksNotStrings", R"("blocks":["s"])", R"("blocks":[1])", "mistyped member blocks"},
        ReadCase{"ProofNumber", R"({"m1":"p"})", R"({"m1":7})", "mistyped member proofs"},
        ReadCase{"StreamsList", R"("streams":{)", R"("streams":[{)", reader(simdjson::TAPE_ERROR)},
        ReadCase{"TrailingValue", R"(}}}})", R"(}}}}{})", reader(simdjson::TAPE_ERROR)},
        ReadCase{"TrailingComma", R"("f"},)", R"("f",},)", reader(simdjson::TAPE_ERROR)},
        ReadCase{"InvalidUtf8", "é", "\xc3", reader(simdjson::UTF8_ERROR)},
        ReadCase{"Truncated", R"("proofs":{"m1":"p"}}}})", R"("proofs":{"m1":"p"})", reader(simdjson::TAPE_ERROR)},
        ReadCase{"NotAnObject", kSmall.c_str(), "[]", "mistyped member ledger"},
        ReadCase{"Empty", kSmall.c_str(), "", reader(simdjson::EMPTY)},
        ReadCase{"DeepNesting", R"("p")", R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])",
                 reader(simdjson::DEPTH_ERROR)}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Files ------------------------------------------------------------------

class LedgerFile : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests may use store_ without
  // checking it. It is optional because the store can only be created once dir_ exists.
  void SetUp() override {
    auto store = open_store(dir_ / "store", anchor_document());
    ASSERT_EQ(failure_of(store), "");
    store_.emplace(std::move(*store));
  }
  fs::path path() const { return store_->ledger_path(); }
  void put(std::string_view bytes) const { write_file(path(), bytes); }
  std::string on_disk() const { return read_file(path()); }
  // valid_text: a ledger of the test anchor that loads.
  std::string valid_text() const {
    // The anchor must be the digest of the same document that SetUp passes to open_store,
    // otherwise loading ends in "trust anchor changed".
    Trust t = small_trust();
    t.anchor = sha256_hex(anchor_document());
    return write_trust(t);
  }
  // The returned ledger holds the lock for as long as it lives, so a test must let it go before
  // opening the same store again. The check is non-fatal because ASSERT macros need a function
  // that returns void.
  Ledger open() const {
    auto ledger = open_ledger(*store_);
    EXPECT_EQ(failure_of(ledger), "");
    return std::move(*ledger);
  }

  // Declared before store_ so that it is destroyed after it.
  TempDir dir_;
  std::optional<Store> store_;
};

// Opening creates the ledger in memory only; the file first appears with save_ledger.
TEST_F(LedgerFile, AbsentFileIsANewLedgerAndIsNotWritten) {
  Ledger ledger = open();
  EXPECT_EQ(ledger.path, store_->root() / "trust" / "ledger-v2.json");
  EXPECT_EQ(write_trust(ledger.trust), write_trust(new_trust(anchor_document())));
  EXPECT_FALSE(fs::exists(path()));
  ASSERT_EQ(failure_of(save_ledger(ledger)), "");
  EXPECT_EQ(on_disk(), write_trust(new_trust(anchor_document())));
}

TEST_F(LedgerFile, OtherAnchorIsRefusedAndKept) {
  put(kSmall);  // anchor "a"
  // load_ledger returns the bare reason, while open_ledger puts "UNTRUSTED: " before it. Callers
  // can thus tell a bad ledger from a lock failure, which has no such prefix.
  EXPECT_EQ(failure_of(load_ledger(path(), anchor_document())), "trust anchor changed");
  EXPECT_EQ(failure_of(open_ledger(*store_)), "UNTRUSTED: trust anchor changed");
  EXPECT_EQ(on_disk(), kSmall);
  // The failed open released the lock: the ledger opens once the file is fixed.
  put(valid_text());
  EXPECT_EQ(write_trust(open().trust), valid_text());
}

TEST_F(LedgerFile, MalformedIsUntrusted) {
  std::string text = valid_text();
  // Position 1 is just after the opening brace, so the text stays valid JSON and only the unknown
  // member can cause the refusal.
  text.insert(1, R"("comment":"x",)");
  put(text);
  EXPECT_EQ(failure_of(open_ledger(*store_)), "UNTRUSTED: unknown member comment");
  EXPECT_EQ(on_disk(), text);
}

TEST_F(LedgerFile, HardLinkedLedgerIsRefused) {
  put(valid_text());
  // The content is valid; the second name for the same file is the sole reason for the refusal.
  fs::create_hard_link(path(), dir_ / "other");
  EXPECT_EQ(failure_of(open_ledger(*store_)), "UNTRUSTED: ACCESS");
}

// A lock failure is the lock's own error, not a ledger error.
TEST_F(LedgerFile, LockErrorIsReturnedUnchanged) {
  // A symbolic link stands where the lock file belongs. Opening must fail instead of following it.
  fs::create_symlink(dir_ / "elsewhere", store_->lock_path());
  EXPECT_EQ(failure_of(open_ledger(*store_)), "ACCESS");
}

// The bound holds on reading: a file of exactly 128 MiB loads, one byte more does not.
TEST_F(LedgerFile, ReadBound) {
  std::string text = valid_text();
  // Trailing spaces are legal whitespace, so the file reaches the limit without any change to the
  // ledger it holds. The extra space further down would be just as legal, which leaves the size as
  // the only ground for refusal.
  text.resize(kMaxLedgerBytes, ' ');
  put(text);
  auto loaded = load_ledger(path(), anchor_document());
  ASSERT_EQ(failure_of(loaded), "");
  EXPECT_EQ(write_trust(*loaded), valid_text());
  text += ' ';
  put(text);
  EXPECT_EQ(failure_of(open_ledger(*store_)), "UNTRUSTED: size limit");
}

// The bound holds on writing: exactly 128 MiB is saved, one byte more is refused
// and the file keeps its previous content.
TEST_F(LedgerFile, WriteBound) {
  put(valid_text());
  Ledger ledger = open();
  // The empty root is added before measuring, so base already counts its comma and two quotes.
  // Each 'r' then adds exactly one byte, as it needs no escape.
  ledger.trust.roots.push_back("");
  const std::size_t base = write_trust(ledger.trust).size();
  // The total is base + (kMaxLedgerBytes - base + 1), one byte over the limit. Removing one 'r'
  // below gives exactly the limit.
  ledger.trust.roots.back().assign(kMaxLedgerBytes - base + 1, 'r');
  EXPECT_EQ(failure_of(save_ledger(ledger)), "trust ledger quota");
  EXPECT_EQ(on_disk(), valid_text());
  ledger.trust.roots.back().pop_back();
  ASSERT_EQ(failure_of(save_ledger(ledger)), "");
  EXPECT_EQ(fs::file_size(path()), kMaxLedgerBytes);
  auto loaded = load_ledger(path(), anchor_document());
  ASSERT_EQ(failure_of(loaded), "");
  EXPECT_EQ(loaded->roots.back().size(), kMaxLedgerBytes - base);
}

TEST_F(LedgerFile, FailedSaveKeepsPreviousContent) {
  put(valid_text());
  // Opened before the directory is swapped, so the lock is already held and the failure can only
  // come from the save.
  Ledger ledger = open();
  ledger.trust.last_time = 99;
  // The trust directory is replaced by a link to itself: the write must not follow it.
  fs::rename(store_->root() / "trust", store_->root() / "real-trust");
  fs::create_directory_symlink("real-trust", store_->root() / "trust");
  EXPECT_EQ(failure_of(save_ledger(ledger)), "ACCESS");
  // Read through the real directory name, to show that the save did not reach the old file through
  // the link.
  EXPECT_EQ(read_file(store_->root() / "real-trust" / "ledger-v2.json"), valid_text());
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(store_->root() / "real-trust")) left.push_back(entry.path());
  EXPECT_EQ(left.size(), 2u);  // the lock and the ledger, no temporary file
}

// A ledger built by real admissions: two rotations, three streams, rollbacks,
// retirements, receipts and a non-ASCII reason survive save, load and save.
Trust rich_trust() {
  Trust trust = new_trust(anchor_document());
  RootDraft v1 = test_keys(0).root_draft();
  RootDraft v2 = rotation_draft(v1, test_keys(1));
  RootDraft v3 = rotation_draft(v2, test_keys(2));
  // Each root is accepted against the one before it, and the first has no predecessor. Only v2 and
  // v3 are added to the ledger, in that order; the ledger itself starts from the anchor document.
  VerifiedRoot r1 = accept_root(v1);
  VerifiedRoot r2 = accept_root(v2, &r1);
  VerifiedRoot r3 = accept_root(v3, &r2);
  EXPECT_EQ(failure_of(add_root(trust, v2.sign(), r2)), "");
  EXPECT_EQ(failure_of(add_root(trust, v3.sign(), r3)), "");

  // Takes one decision through its full course: sign, admit, settle, record the manifest. The
  // draft is passed by value, so the caller can go on changing its own copy for the next sequence.
  auto run = [&](DecisionDraft draft, std::optional<std::string> list, const VerifiedRoot& root) {
    SignedDecision d = sign_decision(draft, std::move(list), root);
    EXPECT_EQ(failure_of(admit_decision(trust, d.stream_key, d.decision, d.digest)), "");
    EXPECT_EQ(failure_of(settle(trust, d)), "");
    EXPECT_EQ(failure_of(record_manifest(trust, d.stream_key, d.decision, ManifestForTests::make({}), d.document)), "");
  };
  for (auto [channel, base] : {std::pair{"stable", 0}, std::pair{"beta", 10}}) {
    DecisionDraft d = test_keys(2).decision_draft({"launcher", "linux-x64", channel});
    d.keys = &test_keys(2);
    d.root_version = 3;
    for (std::uint64_t seq = 1; seq <= 9; seq += (seq == 3 ? 4 : 1)) {  // 1, 2, 3, 7, 8, 9: a gap
      // Channels share version bindings, so each channel gets versions of its own.
      release(d, seq, "1." + std::to_string(seq) + "." + std::to_string(base), base + static_cast<int>(seq));
      run(d, std::nullopt, r3);
    }
    // Goes back to the release made at sequence 8, so version and number must repeat what the loop
    // used: "1.8.0" with 8 for stable, "1.8.10" with 18 for beta. The reason mixes accents,
    // Cyrillic, an emoji, quotes and a backslash to exercise escaping.
    withdraw(d, "1.8." + std::to_string(base), base + 8, "écran noir au démarrage — ошибка 🎮 \"quoted\" \\ end");
    // Retires the release of sequence 3 (number 3 for stable, 13 for beta) and 99, which belongs
    // to no release made here. The list is set on the draft before signing, and the same text goes
    // to run.
    std::string list = retirement_list({base + 3, 99});
    d.set_retirements(list);
    run(d, list, r3);
  }
  DecisionDraft system = test_keys(2).decision_draft({"system", "linux-x64", "stable"});
  system.keys = &test_keys(2);
  system.root_version = 3;
  release(system, 5, "2.0.0", 50);
  system.make_refresh();
  run(system, std::nullopt, r3);
  // One stream left pending, as a run that saved before fetching its retirements.
  DecisionDraft pending = test_keys(2).decision_draft({"content", "linux-x64", "stable"});
  pending.keys = &test_keys(2);
  pending.root_version = 3;
  release(pending, 4, "3.0.0", 60);
  SignedDecision p = sign_decision(pending, std::nullopt, r3);
  // Admission without settle or record_manifest is what leaves this stream pending.
  EXPECT_EQ(failure_of(admit_decision(trust, p.stream_key, p.decision, p.digest)), "");
  return trust;
}

TEST_F(LedgerFile, SaveLoadSaveIsIdentical) {
  Trust rich = rich_trust();
  // The launcher's stable and beta channels, system and content.
  ASSERT_EQ(rich.streams.size(), 4u);
  {
    // The inner scope ends this ledger's life and releases its lock; without it, the second open
    // below would wait for a lock held by this same test.
    Ledger ledger = open();
    // The whole trust state is replaced. It was built from the same anchor document, so the saved
    // file still passes the anchor check on the next open.
    ledger.trust = rich;
    ASSERT_EQ(failure_of(save_ledger(ledger)), "");
  }
  const std::string first = on_disk();
  EXPECT_EQ(first, write_trust(rich));
  EXPECT_NE(first.find("écran noir au démarrage — ошибка 🎮 \\\"quoted\\\" \\\\ end"), std::string::npos);
  Ledger ledger = open();
  ASSERT_EQ(failure_of(save_ledger(ledger)), "");
  EXPECT_EQ(on_disk(), first);
  EXPECT_EQ(failure_of(trusted_root(ledger, anchor_document(), kTestNow)), "");
  // Every stored receipt still checks after the round trip.
  for (const auto& [key, stream] : ledger.trust.streams) {
    for (const auto& [digest, decision] : stream.manifests) {
      SCOPED_TRACE(key + " " + decision.version);
      // Retired manifests must still be reported as such, so the loop also proves that the retired
      // set survived, not only the receipts.
      const bool retired = stream.retired.contains(digest);
      EXPECT_EQ(failure_of(check_receipt(ledger, anchor_document(), key, digest)), retired ? "retired" : "");
    }
  }
  // The content stream never went through record_manifest, so the loop above does not cover it and
  // its state is checked here by digest.
  EXPECT_EQ(failure_of(check_receipt(ledger, anchor_document(), "content/linux-x64/stable", manifest_digest(60))),
            "pending retirements");
}

// ---- Two processes ------------------------------------------------------------

constexpr const char* kChildStore = "QV_LEDGER_CHILD_STORE";

// Run by the child process of OpenWaitsForTheHolder only.
TEST(LedgerChild, DISABLED_OpensAfterRelease) {
  const char* root = std::getenv(kChildStore);
  ASSERT_NE(root, nullptr);
  auto store = open_store(root, anchor_document());
  ASSERT_EQ(failure_of(store), "");
  auto ledger = open_ledger(*store);  // blocks while the parent holds the ledger
  ASSERT_EQ(failure_of(ledger), "");
  EXPECT_EQ(ledger->trust.last_time, 42);  // the holder's save is visible
  ledger->trust.last_time = 43;
  ASSERT_EQ(failure_of(save_ledger(*ledger)), "");
}

// waiting_on_flock: /proc/locks lists `pid` as blocked on a flock.
bool waiting_on_flock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    if (words.size() >= 6 && words[1] == "->" && words[2] == "FLOCK" && words[5] == std::to_string(pid)) {
      return true;
    }
  }
  return false;
}

// Sleeps for 5 ms between polls.
void pause_briefly() {
  timespec delay{0, 5'000'000};
  nanosleep(&delay, nullptr);
}

TEST_F(LedgerFile, OpenWaitsForTheHolder) {
  // Optional, so that the ledger can be destroyed, and its lock released, in the middle of the
  // test.
  std::optional<Ledger> held = open();
  // The child is this same test program, started again with a filter for a single test.
  const std::string self = fs::read_symlink("/proc/self/exe");
  std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=LedgerChild.DISABLED_OpensAfterRelease"};
  testing_support::ChildProcess child(args, {.added = {std::string(kChildStore) + "=" + store_->root().string()}});
  ASSERT_TRUE(child.started());

  // One deadline of 60 seconds is shared by both loops, so time spent waiting for the child to
  // block is taken from the time it has to finish.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool blocked = false;
  // Waits for the kernel to report the child as blocked instead of sleeping for a fixed time.
  // Releasing earlier could let the child open without ever having waited.
  while (std::chrono::steady_clock::now() < deadline) {
    if (waiting_on_flock(child.pid())) {
      blocked = true;
      break;
    }
    ASSERT_EQ(child.try_wait(), std::nullopt) << "the child finished while the ledger was held";
    pause_briefly();
  }
  EXPECT_TRUE(blocked);
  // Saved while the lock is still held, so the child cannot read the ledger before the 42 is on
  // disk.
  held->trust.last_time = 42;
  ASSERT_EQ(failure_of(save_ledger(*held)), "");
  held.reset();  // releases the lock

  std::optional<int> done;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    done = child.try_wait();
    if (!done) pause_briefly();
  }
  if (!done) FAIL() << "the child did not finish";  // killed and reaped with `child`
  // Tells a normal exit from death by a signal; the status of 0 then means that the child's own
  // assertions passed.
  EXPECT_TRUE(child.exited());
  EXPECT_EQ(*done, 0);
  auto after = load_ledger(path(), anchor_document());
  ASSERT_EQ(failure_of(after), "");
  // GoogleTest also exits with 0 when a filter matches nothing, so the child's 43 is the proof
  // that its test really ran and saved.
  EXPECT_EQ(after->last_time, 43);
}

}  // namespace
