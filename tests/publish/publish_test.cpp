// quilvane-publish, run as the release engineers run it: the real executable,
// fresh key sets per test, and the protocol library as the verdict on its output.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "distribution/protocol.hpp"
#include "manifest/manifest_draft.hpp"
#include "quilvane/anchor_root.hpp"
#include "support/corpus.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"
#include "tool_run.hpp"

namespace {

using distribution::Root;
using distribution::VerifiedRoot;
using publish_testing::run_publish;
using publish_testing::ToolRun;
using testing_support::failure_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Passed to verify_root as the time to judge at. A root is refused when that time is before its
// issue time, so the largest value keeps the clock out of the result. Expiry does not count here:
// roots that end in 2027 still verify at this time.
constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();
// Fixed times keep the documents the same from run to run, keys aside.
constexpr const char* kIssued = "2026-01-01T00:00:00Z";
// The anchor rule needs this to be exactly 365 days after kIssued, which holds because 2026 has no
// leap day. Rotated roots reuse the same end with a later issue time, so they live shorter, for
// example 306 days from 1 March.
constexpr const char* kExpires = "2027-01-01T00:00:00Z";  // 365 days
// The rotation times must not run backwards along a chain. Equal times pass, but a successor
// issued before its predecessor is refused as "root rotation".
constexpr const char* kIssued2 = "2026-02-01T00:00:00Z";
constexpr const char* kIssued3 = "2026-03-01T00:00:00Z";
// Later than the issue time of all the roots above and before their common expiry, so one pair of
// decision times works under the anchor and under rotated roots.
constexpr const char* kDecisionIssued = "2026-06-01T00:00:00Z";
// Also used as the clock in VerifyAsTheClientDoes, where it shows that a decision is already
// refused at the very second it expires.
constexpr const char* kDecisionExpires = "2026-06-08T00:00:00Z";  // 7 days
// The longest life a rollback may have: the DecisionRefused case that ends one second later is
// refused with "clock or expiry".
constexpr const char* kRollbackExpires = "2026-06-02T00:00:00Z";  // 1 day
// Midday of the issue day, so it falls inside both the seven-day window and the one-day rollback
// window.
constexpr const char* kDecisionNow = "2026-06-01T12:00:00Z";
// The same instant as kDecisionNow in Unix seconds, for calls into the library: 1 June is day 151
// after 1 January 2026, so 1767225600 + 151 * 86400 + 43200 = 1780315200. Change the two together.
constexpr std::int64_t kDecisionNowSeconds = 1780315200;

// failure_line is what the tool prints for a failure: the text and a newline.
std::string failure_line(const std::string& text) { return text + "\n"; }

// Shared base of the fixtures that run the tool. GoogleTest builds a new fixture object for each
// test, so each has its own dir_ and names such as "keys" or "r.json" can be reused from test to
// test. The helpers return paths inside dir_, ready to be passed on as arguments.
class PublishTool : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Returns the result without judging it, so tests of refusals call this directly and the others
  // go through ok.
  ToolRun run(const std::vector<std::string>& args) const { return run_publish(dir_.path(), args); }

  // ok runs a command that must succeed.
  ToolRun ok(const std::vector<std::string>& args) const {
    ToolRun r = run(args);
    // These have to be EXPECT and not ASSERT, because a fatal assertion can only return from a
    // void function. A failed command is therefore recorded and the caller carries on with the
    // result.
    EXPECT_EQ(r.status, 0) << r.err;
    // Success must also be silent on standard error, so a command that starts to print a warning
    // fails here even with status 0.
    EXPECT_EQ(r.err, "");
    return r;
  }

  // Returns the directory of the new set, which is what --keys and --new-keys take.
  std::string new_keys(const std::string& name) const {
    ok({"keys", "new", path(name)});
    return path(name);
  }

  std::string init_root(const std::string& keys, const std::string& out) const {
    // The tool checks a new anchor against the clock, so --now is pinned to the issue time.
    // Without it the result would depend on the day the tests run.
    ok({"root", "init", "--keys", keys, "--now", kIssued, "--issued", kIssued, "--expires", kExpires, "--out",
        path(out)});
    return path(out);
  }

  // rotate signs the successor of the last root of `chain` (the anchor first).
  std::string rotate(const std::vector<std::string>& chain, const std::string& old_keys, const std::string& new_keys,
                     const char* issued, const std::string& out) const {
    // Builds one --previous per root, in chain order. For {r1, r2} the call becomes "root rotate
    // --previous r1 --previous r2 --keys ...", and old_keys must then be the set that holds the
    // root keys of r2, the last one given.
    std::vector<std::string> args = {"root", "rotate"};
    for (const std::string& root : chain) args.insert(args.end(), {"--previous", root});
    // The expiry is the same for all rotations. The rule of exactly 365 days binds only the anchor
    // form, so a shorter life is accepted here.
    args.insert(args.end(), {"--keys", old_keys, "--new-keys", new_keys, "--issued", issued, "--expires", kExpires,
                             "--out", path(out)});
    ok(args);
    return path(out);
  }

  // Work directory of one test: key sets, inputs and outputs all live here, and run_publish
  // receives it as well.
  TempDir dir_;
};

// ---- keys new -----------------------------------------------------------------------

constexpr const char* kKeyFiles[] = {"root-1.key",  "root-2.key",     "root-3.key",     "launcher.key",  "system.key",
                                     "content.key", "recovery-1.key", "recovery-2.key", "recovery-3.key"};

// Checks the three results of a new key set: private files with an exact mode, a line of standard
// output for each of them, and a summary that can be handed out.
TEST_F(PublishTool, KeysNewWritesPrivateFilesOnlyTheOwnerMayRead) {
  ToolRun r = ok({"keys", "new", path("keys")});
  for (const char* name : kKeyFiles) {
    SCOPED_TRACE(name);
    struct stat st{};
    ASSERT_EQ(::stat(path(std::string("keys/") + name).c_str(), &st), 0);
    // The mask 07777 keeps the set-id and sticky bits as well as the permissions, so the mode must
    // be 0600 and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The space after the name makes this match the name as a whole word followed by more text,
    // not merely as part of a longer one.
    EXPECT_NE(r.out.find(std::string(name) + " "), std::string::npos);
    // rfind with position 0 can only match at the start, so this reads as "begins with". The same
    // idiom is used for message prefixes further down.
    EXPECT_EQ(read_file(path(std::string("keys/") + name)).rfind("{\"privateKey\":\"", 0), 0u);
  }
  std::string summary = read_file(path("keys/public-keys.json"));
  // Parsing with the canonical reader proves the form of the summary too: an empty failure text
  // means it was accepted within 65536 bytes.
  EXPECT_EQ(failure_of(distribution::parse_canonical_json(summary, 65536)), "");
  // The public summary never carries a private key.
  EXPECT_EQ(summary.find("privateKey"), std::string::npos);
}

TEST_F(PublishTool, KeysNewNeverReplacesAKeySet) {
  std::string keys = new_keys("keys");
  std::string before = read_file(keys + "/root-1.key");
  ToolRun again = run({"keys", "new", keys});
  EXPECT_EQ(again.status, 1);
  // The number is EEXIST on Linux. The message names root-1.key, so the run ends at that file, and
  // the comparison of its bytes below shows that nothing was written to it first.
  EXPECT_EQ(again.err, failure_line(keys + "/root-1.key: File exists (os error 17)"));
  EXPECT_EQ(read_file(keys + "/root-1.key"), before);
}

// One permission mode for root-1.key. An empty failure text marks a mode the tool must accept.
struct ModeCase {
  const char* name;
  mode_t mode;
  const char* failure;  // after "<file>: "
};
// GoogleTest finds this by argument-dependent lookup and prints the case name on failure. Without
// it the struct would be dumped as raw bytes, pointers included. The other case types below have
// one for the same reason.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class KeyFileMode : public PublishTool, public ::testing::WithParamInterface<ModeCase> {};

// What counts is whether a group or other bit is set at all: 0640 & 077 is 040 and is refused,
// while 0400 & 077 is 0 and passes. One bad file is enough to stop the run, although the two
// remaining root keys would meet the threshold by themselves.
TEST_P(KeyFileMode, RefusedWhenOthersMayAccessIt) {
  std::string keys = new_keys("keys");
  ASSERT_EQ(::chmod((keys + "/root-1.key").c_str(), GetParam().mode), 0);
  ToolRun r = run({"root", "init", "--keys", keys, "--now", kIssued, "--issued", kIssued, "--expires", kExpires,
                   "--out", path("r.json")});
  // Accepted modes end here, because the checks below are about the refusal.
  if (GetParam().failure[0] == '\0') {
    EXPECT_EQ(r.status, 0) << r.err;
    return;
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, failure_line(keys + "/root-1.key: " + GetParam().failure));
  // A refusal has to come before the output is created, or a failed run would leave a file that
  // looks like a result.
  EXPECT_FALSE(std::filesystem::exists(path("r.json")));
}

INSTANTIATE_TEST_SUITE_P(
    , KeyFileMode,
    ::testing::Values(ModeCase{"OwnerOnly", 0600, ""}, ModeCase{"OwnerReadOnly", 0400, ""},
                      ModeCase{"GroupReadable", 0640, "private key accessible to group or others (mode 0640)"},
                      ModeCase{"WorldReadable", 0604, "private key accessible to group or others (mode 0604)"},
                      ModeCase{"GroupWritable", 0620, "private key accessible to group or others (mode 0620)"}),
    [](const auto& p) { return std::string(p.param.name); });

// One way to put something other than the user's own regular file where a private key is expected.
struct KeyKindCase {
  const char* name;
  // A plain function pointer is enough, since the lambdas below capture nothing. They return void,
  // so they may use ASSERT, but a failure there leaves only the lambda and the test goes on.
  void (*replace)(const std::string& key);  // puts something else in the key file's place
  const char* failure;                      // after "<file>: "
};
void PrintTo(const KeyKindCase& c, std::ostream* os) { *os << c.name; }

class KeyFileKind : public PublishTool, public ::testing::WithParamInterface<KeyKindCase> {};

// Opening a FIFO for reading normally waits until a writer appears, and none ever does here. A
// tool that opened the key the ordinary way before looking at its type would hang in the Fifo case
// instead of failing.
TEST_P(KeyFileKind, RefusedWithoutBlocking) {
  std::string keys = new_keys("keys");
  std::string key = keys + "/root-1.key";
  // Only root may give a file to another user, so this single case is skipped for ordinary users
  // while the others still run.
  if (std::string_view(GetParam().name) == "OtherOwner" && ::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  GetParam().replace(key);
  ToolRun r = run({"root", "init", "--keys", keys, "--now", kIssued, "--issued", kIssued, "--expires", kExpires,
                   "--out", path("r.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, failure_line(key + ": " + GetParam().failure));
  EXPECT_FALSE(std::filesystem::exists(path("r.json")));
}

INSTANTIATE_TEST_SUITE_P(, KeyFileKind,
                         ::testing::Values(KeyKindCase{"Fifo",
                                                       [](const std::string& key) {
                                                         // The FIFO gets mode 0600, so the permission check
                                                         // cannot be what refuses it and the file type must
                                                         // be.
                                                         std::filesystem::remove(key);
                                                         ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
                                                       },
                                                       "private key is not a regular file"},
                                           KeyKindCase{"SymbolicLink",
                                                       [](const std::string& key) {
                                                         // The link points at the real key, with its owner
                                                         // and mode unchanged. Only the link itself can cause
                                                         // the refusal, which is ELOOP, number 40 on Linux.
                                                         std::filesystem::rename(key, key + ".real");
                                                         std::filesystem::create_symlink(key + ".real", key);
                                                       },
                                                       "Too many levels of symbolic links (os error 40)"},
                                           KeyKindCase{"OtherOwner",
                                                       [](const std::string& key) {
                                                         // This runs only as root, so the id just has to
                                                         // differ from the user the tool runs as.
                                                         ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
                                                       },
                                                       "private key owned by another user"}),
                         [](const auto& p) { return std::string(p.param.name); });

// A key set has three root key files and the threshold is two. With root-1.key gone the anchor can
// still be signed; once root-3.key is gone too, one key is left and the run fails.
TEST_F(PublishTool, SigningNeedsOnlyAsManyKeyFilesAsTheThreshold) {
  std::string keys = new_keys("keys");
  std::filesystem::remove(keys + "/root-1.key");
  init_root(keys, "r.json");
  std::filesystem::remove(keys + "/root-3.key");
  ToolRun r = run({"root", "init", "--keys", keys, "--now", kIssued, "--issued", kIssued, "--expires", kExpires,
                   "--out", path("r2.json")});
  EXPECT_EQ(r.status, 1);
  // The message names the role and the directory rather than one file, since either of the two
  // absent keys would have been enough.
  EXPECT_EQ(r.err, failure_line("missing private keys of role root in " + keys));
}

// The target is launcher.key, which does not sign a root. The refusal therefore covers the other
// private keys of the set as well as those used in this run.
TEST_F(PublishTool, OutputNeverLandsOnAPrivateKey) {
  std::string keys = new_keys("keys");
  std::string key = read_file(keys + "/launcher.key");
  ToolRun by_name = run({"root", "init", "--keys", keys, "--now", kIssued, "--issued", kIssued, "--expires", kExpires,
                         "--out", keys + "/launcher.key"});
  EXPECT_EQ(by_name.status, 1);
  EXPECT_EQ(by_name.err, failure_line(keys + "/launcher.key: refusing to write over a private key file"));
  // A copy under another name is recognised by its content.
  write_file(path("backup"), key);
  ToolRun by_content = run({"root", "init", "--keys", keys, "--now", kIssued, "--issued", kIssued, "--expires",
                            kExpires, "--out", path("backup")});
  EXPECT_EQ(by_content.status, 1);
  EXPECT_EQ(by_content.err, failure_line(path("backup") + ": refusing to write over a private key file"));
  // Both messages could be right and the damage already done, so the contents of both files are
  // compared with the bytes read before the first run.
  EXPECT_EQ(read_file(keys + "/launcher.key"), key);
  EXPECT_EQ(read_file(path("backup")), key);
}

// Writes two different anchors to one path. The second runs from 1 February 2026 to 1 February
// 2027, again exactly 365 days, so it is valid and differs from the first in its issue time.
TEST_F(PublishTool, OutputReplacesADocumentWholeAndLeavesNoTemporaryFile) {
  std::string keys = new_keys("keys");
  init_root(keys, "root.json");
  ok({"root", "init", "--keys", keys, "--now", kIssued2, "--issued", kIssued2, "--expires", "2027-02-01T00:00:00Z",
      "--out", path("root.json")});
  auto root = distribution::verify_root(read_file(path("root.json")), nullptr, kMaxTime);
  ASSERT_TRUE(root);
  // The issue time tells the two documents apart, and the successful verification before it shows
  // that no part of the old one is left.
  EXPECT_EQ((*root)->issued_at, kIssued2);
  // Temporary files are recognised by the prefix ".tmp". If the tool came to name them
  // differently, this loop would pass without checking anything, so the prefix here must follow
  // the tool.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
  ToolRun missing = run({"root", "init", "--keys", keys, "--now", kIssued, "--issued", kIssued, "--expires", kExpires,
                         "--out", path("absent/root.json")});
  EXPECT_EQ(missing.status, 1);
  // The error must name the path the user gave, not a temporary name used on the way. Number 2 is
  // ENOENT.
  EXPECT_EQ(missing.err, failure_line(path("absent/root.json") + ": No such file or directory (os error 2)"));
}

// ---- root init / rotate / verify ------------------------------------------------------

TEST_F(PublishTool, RootInitGivesTheAnchorForm) {
  std::string keys = new_keys("keys");
  std::string root_path = init_root(keys, "root.json");
  std::string bytes = read_file(root_path);
  // The size is the same for each new key set, because only key ids and signatures differ between
  // runs and these have a fixed length. The compiled-in anchor is held to the same number at the
  // end of the file.
  EXPECT_EQ(bytes.size(), 1106u);
  auto root = distribution::verify_root(bytes, nullptr, kMaxTime);
  ASSERT_EQ(failure_of(root), "");
  EXPECT_EQ((*root)->version, 1u);
  EXPECT_EQ((*root)->issued_at, kIssued);
  EXPECT_EQ((*root)->expires_at, kExpires);
  auto envelope = distribution::read_envelope(bytes, 65536);
  ASSERT_TRUE(envelope);
  // Two signatures although three root keys were at hand: the tool signs with as many as the
  // threshold needs and no more.
  EXPECT_EQ(envelope->signatures.size(), 2u);
  // root verify prints the version of the last root it was given. The clock here equals the issue
  // time, so that first second already counts as valid.
  EXPECT_EQ(ok({"root", "verify", root_path, "--now", "2026-01-01T00:00:00Z"}).out, "1\n");
  struct stat st{};
  ASSERT_EQ(::stat(root_path.c_str(), &st), 0);
  // Only the owner's bits are checked, as the document is public and the remaining bits may depend
  // on the umask.
  EXPECT_EQ(st.st_mode & 0600, 0600u);
}

TEST_F(PublishTool, RootInitRefusesWhatTheVerifierRefuses) {
  std::string keys = new_keys("keys");
  // The anchor form lives exactly 365 days, though a root may live 366.
  for (const char* expires :
       {"2027-01-02T00:00:00Z", "2026-12-31T23:59:59Z", "2027-01-01T00:00:01Z", "2025-12-31T00:00:00Z"}) {
    // The spans tried are, in order, 366 days, one second under 365 days, one second over, and an
    // expiry before the issue time. All must give the same message, so the limit is exact to the
    // second.
    SCOPED_TRACE(expires);
    ToolRun wrong_span = run({"root", "init", "--keys", keys, "--now", kIssued, "--issued", kIssued, "--expires",
                              expires, "--out", path("r.json")});
    EXPECT_EQ(wrong_span.status, 1);
    EXPECT_EQ(wrong_span.err, failure_line("--expires: an anchor root is valid for exactly 365 days"));
  }
  // A space stands where the format wants a "T". Only the option name at the start of the message
  // is compared.
  ToolRun bad_time = run({"root", "init", "--keys", keys, "--now", kIssued, "--issued", "2026-01-01 00:00:00Z",
                          "--expires", kExpires, "--out", path("r.json")});
  EXPECT_EQ(bad_time.status, 1);
  EXPECT_EQ(bad_time.err.rfind("--issued: ", 0), 0u) << bad_time.err;
  // None of the refused runs above may have created the file. This has to be checked before the
  // next command, which succeeds and writes to the same path.
  EXPECT_FALSE(std::filesystem::exists(path("r.json")));
  // Across a leap day 365 days end a calendar day early.
  ok({"root", "init", "--keys", keys, "--now", "2027-06-01T00:00:00Z", "--issued", "2027-06-01T00:00:00Z", "--expires",
      "2028-05-31T00:00:00Z", "--out", path("r.json")});
}

// An anchor the clock is before or past would only fail later, in status and on every client.
TEST_F(PublishTool, RootInitRefusesAnAnchorTheClockIsOutside) {
  std::string keys = new_keys("keys");
  struct Case {
    const char* issued;
    const char* expires;
    // The start of the expected message. It stops just before the clock reading, which is
    // different in each run.
    std::string failure;
  };
  const Case cases[] = {
      {"2999-01-01T00:00:00Z", "3000-01-01T00:00:00Z",
       "the anchor root is not valid yet: issued at 2999-01-01T00:00:00Z, the clock reads "},
      {kIssued, kExpires, "the anchor root expired at 2027-01-01T00:00:00Z, the clock reads "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.issued);
    // No --now is given, so the tool has to take the time from the clock.
    ToolRun r =
        run({"root", "init", "--keys", keys, "--issued", c.issued, "--expires", c.expires, "--out", path("r.json")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.failure, 0), 0u) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("r.json")));
  }
  // --now names the time it is checked at.
  ToolRun at_now = run({"root", "init", "--keys", keys, "--issued", kIssued, "--expires", kExpires, "--now",
                        "2027-01-01T00:00:00Z", "--out", path("r.json")});
  // The clock stands exactly at the expiry and the anchor is refused, while one second earlier it
  // is accepted below. The valid span therefore includes the issue time and excludes the expiry.
  EXPECT_EQ(at_now.err, failure_line("the anchor root expired at 2027-01-01T00:00:00Z, the clock reads "
                                     "2027-01-01T00:00:00Z; clients would refuse every decision under it: sign a "
                                     "new one with --issued now, or set the clock"));
  ok({"root", "init", "--keys", keys, "--issued", kIssued, "--expires", kExpires, "--now", "2026-12-31T23:59:59Z",
      "--out", path("r.json")});
  // One second before the issue time is too early. The text differs from that of an expired anchor
  // because the remedy differs, and both are compared in full.
  ToolRun early = run({"root", "init", "--keys", keys, "--issued", kIssued, "--expires", kExpires, "--now",
                       "2025-12-31T23:59:59Z", "--out", path("r2.json")});
  EXPECT_EQ(early.err, failure_line("the anchor root is not valid yet: issued at 2026-01-01T00:00:00Z, the clock "
                                    "reads 2025-12-31T23:59:59Z; clients would refuse every decision until then: "
                                    "sign it with --issued now, or set the clock"));
  // The same anchor is judged at the clock by repo init and root verify --anchor.
  ToolRun repo = run({"repo", "init", path("repo"), "--root", path("r.json")});
  EXPECT_EQ(repo.err.rfind("--root " + path("r.json") + ": the anchor root expired at 2027-01-01T00:00:00Z", 0), 0u)
      << repo.err;
  EXPECT_FALSE(std::filesystem::exists(path("repo")));
  // With --anchor the expiry counts. Plain root verify accepts a root that has expired, which is
  // what lets the RootChain tests verify theirs in the year 9999.
  EXPECT_EQ(run({"root", "verify", "--anchor", path("r.json")}).status, 1);
  EXPECT_EQ(ok({"root", "verify", "--anchor", path("r.json"), "--now", kIssued}).out, "1\n");
}

TEST_F(PublishTool, RootVerifyNowDefaultsToTheClock) {
  std::string keys = new_keys("keys");
  // A root issued in 2999 can be made today only because --now moves the clock of root init as
  // well.
  ok({"root", "init", "--keys", keys, "--now", "2999-01-01T00:00:00Z", "--issued", "2999-01-01T00:00:00Z", "--expires",
      "3000-01-01T00:00:00Z", "--out", path("future.json")});
  ToolRun r = run({"root", "verify", path("future.json")});
  EXPECT_EQ(r.status, 1);
  // The same file passes in the next line with --now at its issue time, so the clock alone makes
  // the difference.
  EXPECT_EQ(r.err, failure_line(path("future.json") + ": clock or expiry"));
  EXPECT_EQ(ok({"root", "verify", path("future.json"), "--now", "2999-01-01T00:00:00Z"}).out, "1\n");
}

// Builds a chain of three roots, an anchor and two rotations, with a key set of its own for each.
// The tests change, reorder or extend the chain and compare what the tool says with what the
// library says in this process.
class RootChain : public PublishTool {
 protected:
  void SetUp() override {
    std::string k1 = new_keys("k1");
    std::string k2 = new_keys("k2");
    std::string k3 = new_keys("k3");
    std::string r1 = init_root(k1, "r1.json");
    std::string r2 = rotate({r1}, k1, k2, kIssued2, "r2.json");
    // r2 moves from k1 to k2 and r3 from k2 to k3. Each rotation is signed with the set that the
    // last root so far names, so the order of the calls cannot be changed.
    chain_ = {r1, r2, rotate({r1, r2}, k2, k3, kIssued3, "r3.json")};
    // The root accepted last. It is empty for the first file, which makes the pointer null and
    // tells verify_root to treat that file as an anchor.
    std::optional<VerifiedRoot> previous;
    for (const std::string& file : chain_) {
      original_.push_back(read_file(file));
      auto root = distribution::verify_root(original_.back(), previous ? &*previous : nullptr, kMaxTime);
      // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests never
      // work on a broken chain or on vectors of unequal length.
      ASSERT_EQ(failure_of(root), "") << file;
      roots_.push_back(*root);
      previous = *root;
    }
  }

  // client_verdict verifies the chain in this process, as the client would, with
  // `bytes` in place of file `changed`; the roots before it are known good.
  std::string client_verdict(std::size_t changed, const std::string& bytes) const {
    std::optional<VerifiedRoot> current;
    // Rebuilds the state just before the changed file. For file 2 it verifies original_[1] against
    // roots_[0]; for file 1 it verifies original_[0] as an anchor; for file 0 there is nothing
    // before it and current stays empty.
    if (changed > 0)
      current =
          *distribution::verify_root(original_[changed - 1], changed > 1 ? &roots_[changed - 2] : nullptr, kMaxTime);
    // Goes on to the end of the chain, since a changed root that still passed by itself could make
    // its successor fail. The file named in the verdict is then that successor, just as the tool
    // would report it.
    for (std::size_t i = changed; i < chain_.size(); ++i) {
      auto next =
          distribution::verify_root(i == changed ? bytes : original_[i], current ? &*current : nullptr, kMaxTime);
      if (!next) return chain_[i] + ": " + failure_of(next);
      current = *next;
    }
    return "";
  }

  std::vector<std::string> verify_args() const {
    // A time far past all issue times, for the same reason as kMaxTime in client_verdict. With the
    // clock out of the way on both sides, the two verdicts can only differ over the documents.
    std::vector<std::string> args = {"root", "verify", "--now", "9999-12-31T23:59:59Z"};
    args.insert(args.end(), chain_.begin(), chain_.end());
    return args;
  }

  // chain_, original_ and roots_ run in parallel: entry i is the path, the untouched bytes and the
  // verified form of root i + 1. Tests may overwrite the files, so original_ is what they restore
  // from.
  std::vector<std::string> chain_;
  std::vector<std::string> original_;
  std::vector<VerifiedRoot> roots_;
};

TEST_F(RootChain, TwoRotationsVerify) {
  EXPECT_EQ(ok(verify_args()).out, "3\n");
  EXPECT_EQ(roots_.back()->version, 3u);
  auto r2 = distribution::read_envelope(original_[1], 65536);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->signatures.size(), 4u);  // two by each root role
}

// Re-issuing with the same keys: the shared root keys sign once and count for both roles.
TEST_F(RootChain, RotationToTheSameKeysNeedsOnlyTheirSignatures) {
  // The issue time equals that of r3. A successor may be issued in the same second as its
  // predecessor, only not earlier.
  std::string r4 = rotate(chain_, path("k3"), path("k3"), kIssued3, "r4.json");
  auto envelope = distribution::read_envelope(read_file(r4), 65536);
  ASSERT_TRUE(envelope);
  // A rotation between different sets carries four signatures, two for each root role. Here both
  // roles hold the same keys, so two signatures meet both thresholds.
  EXPECT_EQ(envelope->signatures.size(), 2u);
  std::vector<std::string> args = verify_args();
  args.push_back(r4);
  EXPECT_EQ(ok(args).out, "4\n");
}

TEST_F(RootChain, RotationOutOfOrderOrAloneIsRefused) {
  // Leaves out r2, so version 3 follows version 1. The message names r3, the first file that does
  // not fit on what came before.
  ToolRun skipped = run({"root", "verify", chain_[0], chain_[2], "--now", kDecisionNow});
  EXPECT_EQ(skipped.status, 1);
  EXPECT_EQ(skipped.err, failure_line(chain_[2] + ": root rotation"));
  // A rotated root carries its predecessor's signatures: it is no anchor.
  ToolRun alone = run({"root", "verify", chain_[1], "--now", kDecisionNow});
  EXPECT_EQ(alone.status, 1);
  // Read as an anchor, r2 is judged by its own root keys alone, and the two signatures made with
  // k1 are by keys it does not list there.
  EXPECT_EQ(alone.err, failure_line(chain_[1] + ": unauthorized signature"));
}

TEST_F(RootChain, RotationNeedsThePreviousRootKeys) {
  // A key set that no root of the chain names. As --keys it must be refused, while as --new-keys
  // it would be fine.
  std::string stranger = new_keys("stranger");
  ToolRun r =
      run({"root", "rotate", "--previous", chain_[0], "--previous", chain_[1], "--previous", chain_[2], "--keys",
           stranger, "--new-keys", stranger, "--issued", kIssued3, "--expires", kExpires, "--out", path("r4.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, failure_line("--keys: not the root keys of the previous root"));
  // Now the keys are right, but the issue time is 1 February and r3 was issued on 1 March. The
  // prefix "new root" shows that the tool verifies what it has just signed before it writes it.
  ToolRun earlier =
      run({"root", "rotate", "--previous", chain_[0], "--previous", chain_[1], "--previous", chain_[2], "--keys",
           path("k3"), "--new-keys", stranger, "--issued", kIssued2, "--expires", kExpires, "--out", path("r4.json")});
  EXPECT_EQ(earlier.status, 1);
  EXPECT_EQ(earlier.err, failure_line("new root: root rotation"));
}

// Every byte of the chain is covered: a change anywhere is refused by the client, and
// the tool reports exactly the client's verdict. The client's check runs at every position;
// the tool (each run a process) at a fixed-seed sample of them, first and last bytes included.
TEST_F(RootChain, TamperedByteAnywhereIsRefused) {
  // Starting a process for each byte would take far too long. Eight runs for each of the three
  // files make 24 in all.
  constexpr std::size_t kToolRunsPerFile = 8;
  std::mt19937 draw(20261225);
  for (std::size_t file = 0; file < chain_.size(); ++file) {
    const std::size_t size = original_[file].size();
    // A set, so that repeated draws do not count towards the eight. It starts with the first and
    // last byte, which leaves six positions to be drawn.
    std::set<std::size_t> sampled = {0, size - 1};
    while (sampled.size() < std::min(kToolRunsPerFile, size)) sampled.insert(draw() % size);
    for (std::size_t at = 0; at < size; ++at) {
      SCOPED_TRACE(chain_[file] + " byte " + std::to_string(at));
      std::string tampered = original_[file];
      // Flipping the lowest bit always gives a different byte, for example "1" becomes "0". A
      // replacement by a fixed character could leave some positions as they were.
      tampered[at] = static_cast<char>(tampered[at] ^ 0x01);
      std::string verdict = client_verdict(file, tampered);
      // An empty verdict would mean that the client accepts the changed chain. This holds at each
      // position, whether or not the tool is run for it.
      EXPECT_NE(verdict, "");
      if (sampled.contains(at)) {
        write_file(chain_[file], tampered);
        ToolRun r = run(verify_args());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, failure_line(verdict));
        // A refused chain must not print a version, because a script might read that as success.
        EXPECT_EQ(r.out, "");
      }
    }
    // Restores the file before the next round, so that the tool never sees more than one changed
    // file at a time.
    write_file(chain_[file], original_[file]);
  }
}

// One edit with a known outcome. The field file is an index into chain_, and from is replaced by
// to at the first place where it occurs.
struct TamperCase {
  const char* name;
  std::size_t file;
  const char* from;
  const char* to;
  const char* failure;  // after "<file>: "
};
void PrintTo(const TamperCase& c, std::ostream* os) { *os << c.name; }

class RootTamper : public RootChain, public ::testing::WithParamInterface<TamperCase> {};

TEST_P(RootTamper, Message) {
  const TamperCase& c = GetParam();
  std::string bytes = original_[c.file];
  auto at = bytes.find(c.from);
  // Stops the test if the text to be changed is no longer in the document. Otherwise replace would
  // throw for the position npos.
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, std::string_view(c.from).size(), c.to);
  write_file(chain_[c.file], bytes);
  ToolRun r = run(verify_args());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, failure_line(chain_[c.file] + ": " + c.failure));
}

// The messages also fix the order of the checks. Each edit of a version or the appId breaks the
// signatures too, yet a rotation that skips a version is reported as "root rotation" and a wrong
// appId as "root identity". Only the anchor's version change gets as far as "signature
// verification". Reordering the checks in the verifier would change these texts.
INSTANTIATE_TEST_SUITE_P(
    , RootTamper,
    ::testing::Values(TamperCase{"AnchorVersion", 0, "\"version\":1}", "\"version\":2}", "signature verification"},
                      TamperCase{"RotationVersionSkips", 1, "\"version\":2}", "\"version\":3}", "root rotation"},
                      TamperCase{"TrailingSpace", 2, "}}", "}} ", "non-canonical JSON"},
                      TamperCase{"AnchorIdentity", 0, "\"appId\":\"Quilvane\"", "\"appId\":\"Quilvant\"",
                                 "root identity"},
                      TamperCase{"KeyIdUppercase", 2, "{\"keyId\":\"", "{\"keyId\":\"A", "repeated or invalid key"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- decisions -------------------------------------------------------------------------

struct DecisionCase {
  const char* name;
  const char* mode;
  // The version decided on. For a rollback it is lower than highest, as in 1.9.0 against 2.0.0; in
  // the other round trip cases the two are equal.
  const char* version;
  const char* highest;
  const char* expires;
  // When set, the arguments name retired.json, and the test has to write that file before it runs
  // the tool.
  bool retirements;
};
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

// Gives each test a key set, an anchor signed with it and complete argument lists for decision
// sign. Tests build the list with sign_args, change single values where needed and run it through
// sign, or write the manifest themselves and use run.
class DecisionFixture : public PublishTool {
 protected:
  void SetUp() override {
    keys_ = new_keys("keys");
    root_ = init_root(keys_, "root.json");
    // The digest a rollback names as withdrawn. No such manifest needs to exist: the tests only
    // need a well-formed digest that differs from the one being signed.
    withdrawn_ = distribution::sha256_hex("an earlier manifest");
  }

  // sign runs decision sign after writing, as "--manifest", a valid manifest for the
  // component, platform and version the arguments name.
  ToolRun sign(const std::vector<std::string>& args) const {
    // Returns the argument that follows an option. The option must be in the list, because there
    // is no check for a failed search. If it is given more than once, the first one counts.
    auto value = [&](const char* option) { return *(std::find(args.begin(), args.end(), option) + 1); };
    write_manifest(value("--component"), value("--version"));
    return run(args);
  }

  void write_manifest(const std::string& component, const std::string& version) const {
    // Any component other than "system" gets the launcher draft, so the caller has to know that
    // its component fits one of the two.
    manifest_fixtures::ManifestDraft draft =
        component == "system" ? manifest_fixtures::system_draft() : manifest_fixtures::launcher_draft();
    draft.version = version;
    write_file(path("manifest.json"), draft.bytes());
  }

  std::vector<std::string> sign_args(const DecisionCase& c, const std::string& out) const {
    // The sequence is fixed at 6, so the rollback record below can name 5 as the decision it
    // withdraws. Each option appears once with its value right after it, and the tests rely on
    // that when they search for an option and replace the next element.
    std::vector<std::string> args = {"decision",  "sign",        "--keys",    keys_,           "--root",
                                     root_,       "--component", "launcher",  "--platform",    "linux-x64",
                                     "--channel", "stable",      "--version", c.version,       "--highest",
                                     c.highest,   "--sequence",  "6",         "--manifest",    path("manifest.json"),
                                     "--mode",    c.mode,        "--issued",  kDecisionIssued, "--expires",
                                     c.expires,   "--out",       out};
    // Only a rollback may carry these two options; the tool rejects them with other modes. For a
    // highest version of 2.0.0 the record reads "5:2.0.0:<digest>".
    if (std::string_view(c.mode) == "rollback") {
      args.insert(args.end(),
                  {"--rollback-of", "5:" + std::string(c.highest) + ":" + withdrawn_, "--reason", "crash at start"});
    }
    if (c.retirements) args.insert(args.end(), {"--retirements", path("retired.json")});
    return args;
  }

  std::string keys_;
  std::string root_;
  std::string withdrawn_;
};

class DecisionRoundTrip : public DecisionFixture, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionRoundTrip, SignedDecisionVerifies) {
  const DecisionCase& c = GetParam();
  // Written in all cases, though only those with retirements set refer to it.
  write_file(path("retired.json"), "[\"" + withdrawn_ + "\"]");
  ToolRun signed_run = sign(sign_args(c, path("d.json")));
  ASSERT_EQ(signed_run.status, 0) << signed_run.err;
  ToolRun verified = ok({"decision", "verify", "--root", root_, "--component", "launcher", "--platform", "linux-x64",
                         "--channel", "stable", "--now", kDecisionNow, path("d.json")});
  // The line gives mode, version, sequence and the version of the root in force, for example
  // "publish 1.2.3 sequence 6 root 1".
  EXPECT_EQ(verified.out, std::string(c.mode) + " " + c.version + " sequence 6 root 1\n");

  auto root = distribution::verify_root(read_file(root_), nullptr, kMaxTime);
  ASSERT_TRUE(root);
  // A second check without the tool's own verify command, so a mistake shared by its sign and
  // verify commands would still show. It also gives access to the fields compared below.
  auto accepted = distribution::verify_decision(*root, read_file(path("d.json")), {"launcher", "linux-x64", "stable"},
                                                kDecisionNowSeconds);
  ASSERT_EQ(failure_of(accepted), "");
  const distribution::Decision* d = &**accepted;
  // The digest and size must be those of the manifest on disk, which sign wrote just before it ran
  // the tool.
  EXPECT_EQ(d->manifest_sha256, distribution::sha256_hex(read_file(path("manifest.json"))));
  EXPECT_EQ(d->manifest_size, read_file(path("manifest.json")).size());
  EXPECT_EQ(d->rollback_of.has_value(), std::string_view(c.mode) == "rollback");
  ASSERT_EQ(d->retirements.has_value(), c.retirements);
  if (c.retirements) {
    EXPECT_EQ(d->retirements->sha256, distribution::sha256_hex(read_file(path("retired.json"))));
    // A file this small is a single block. That block holds the whole content, so its digest is
    // the same as the digest of the file.
    EXPECT_EQ(d->retirements->blocks, std::vector<std::string>{d->retirements->sha256});
  }
}

INSTANTIATE_TEST_SUITE_P(
    , DecisionRoundTrip,
    ::testing::Values(DecisionCase{"Publish", "publish", "1.2.3", "1.2.3", kDecisionExpires, false},
                      DecisionCase{"Refresh", "refresh", "1.2.3", "1.2.3", kDecisionExpires, false},
                      DecisionCase{"Rollback", "rollback", "1.9.0", "2.0.0", kRollbackExpires, false},
                      DecisionCase{"PublishWithRetirements", "publish", "2.0.1", "2.0.1", kDecisionExpires, true}),
    [](const auto& p) { return std::string(p.param.name); });

struct RefusedCase {
  const char* name;
  // A flat list in the form of option, value, option, value. An empty list leaves the arguments as
  // they are, for the cases where only the retirements file is bad.
  std::vector<std::string> change;         // option, value pairs replacing those of a valid rollback
  // Without a value no file is written and --retirements is left out of the arguments.
  std::optional<std::string> retirements;  // content of retired.json
  const char* failure;                     // "DIR/" stands for the work directory
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class DecisionRefused : public DecisionFixture, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(DecisionRefused, NothingIsWritten) {
  const RefusedCase& c = GetParam();
  // Starts from a rollback that would be accepted, so the one change made by the case is the only
  // reason for a refusal.
  DecisionCase base{"", "rollback", "1.9.0", "2.0.0", kRollbackExpires, c.retirements.has_value()};
  if (c.retirements) write_file(path("retired.json"), *c.retirements);
  std::vector<std::string> args = sign_args(base, path("d.json"));
  for (std::size_t i = 0; i + 1 < c.change.size(); i += 2) {
    auto it = std::find(args.begin(), args.end(), c.change[i]);
    // Catches a misspelt option in the table, which would otherwise write past the end of the
    // list.
    ASSERT_NE(it, args.end()) << c.change[i];
    *(it + 1) = c.change[i + 1];
  }
  // Written directly and not through sign, which would take component and version from the changed
  // arguments. The manifest has to stay that of launcher 1.9.0, even when the case passes
  // "recovery" or "1.09.0".
  write_manifest("launcher", "1.9.0");
  ToolRun r = run(args);
  EXPECT_EQ(r.status, 1);
  std::string failure = c.failure;
  // Replaces the three letters and keeps the slash, so "DIR/retired.json" becomes the full path.
  // The table is built before a test has its directory, hence the placeholder.
  if (auto at = failure.find("DIR/"); at != std::string::npos) failure.replace(at, 3, dir_.path().string());
  EXPECT_EQ(r.err, failure_line(failure));
  EXPECT_FALSE(std::filesystem::exists(path("d.json")));
}

// The prefix tells where a case is caught: "new decision:" comes from verifying the finished
// decision, an option name from reading that input. BlankReason uses U+3000, a space outside
// ASCII, so blank means Unicode white space. IssuedBeforeTheRoot starts one second before the
// anchor does and RollbackLongerThanADay ends one second late. RetirementsUnsorted puts the digest
// of "b" characters ahead of that of "a" characters.
INSTANTIATE_TEST_SUITE_P(
    , DecisionRefused,
    ::testing::Values(
        RefusedCase{"BlankReason", {"--reason", " \u3000 "}, std::nullopt, "new decision: rollback target"},
        RefusedCase{"ReasonWithTab", {"--reason", "bad\tbuild"}, std::nullopt, "new decision: rollback target"},
        RefusedCase{"WithdrawsItsOwnTarget",
                    {"--rollback-of", "5:1.9.0:" + std::string(64, 'a')},
                    std::nullopt,
                    "new decision: rollback target"},
        RefusedCase{"RollbackLongerThanADay",
                    {"--expires", "2026-06-02T00:00:01Z"},
                    std::nullopt,
                    "new decision: clock or expiry"},
        RefusedCase{"IssuedBeforeTheRoot",
                    {"--issued", "2025-12-31T23:59:59Z", "--expires", "2026-01-01T00:00:00Z"},
                    std::nullopt,
                    "new decision: clock or expiry"},
        RefusedCase{"VersionNotCanonical", {"--version", "1.09.0"}, std::nullopt, "--version: version"},
        RefusedCase{"SequenceZero", {"--sequence", "0"}, std::nullopt, "new decision: decision identity"},
        RefusedCase{"NotASigningRole",
                    {"--component", "recovery"},
                    std::nullopt,
                    "--component: no signing role named recovery"},
        RefusedCase{"RetirementsUnsorted",
                    {},
                    "[\"" + std::string(64, 'b') + "\",\"" + std::string(64, 'a') + "\"]",
                    "--retirements DIR/retired.json: retirements"},
        RefusedCase{"RetirementsEmpty", {}, "[]", "--retirements DIR/retired.json: retirements"},
        RefusedCase{"RetirementsNotCanonical", {}, "[ ]", "--retirements DIR/retired.json: non-canonical JSON"}),
    [](const auto& p) { return std::string(p.param.name); });

// An anchor has no predecessor: a signature by any key but its root keys makes it one the
// client refuses, so neither signing under it nor rotating from it may go on.
TEST_F(DecisionFixture, AnchorWithAStraySignatureIsRefused) {
  // The stray signature has the right shape, with a key id of 64 hex digits and 88 characters of
  // base64. It is therefore refused because of who signed and not because it is malformed.
  std::string bytes = read_file(root_);
  const std::string stray = "{\"keyId\":\"" + std::string(64, 'f') + "\",\"sig\":\"" + std::string(86, 'A') + "==\"}";
  auto at = bytes.find("],\"signed\":");
  ASSERT_NE(at, std::string::npos);
  // Inserted just before the bracket that closes the signature list. The genuine signatures and
  // the signed part stay as they were, so the extra entry is the only fault.
  bytes.insert(at, "," + stray);
  write_file(path("stray.json"), bytes);
  auto client = distribution::verify_root(bytes, nullptr, kMaxTime);
  // Settles first what the client says, since the two runs of the tool below have to end in the
  // same words.
  ASSERT_EQ(failure_of(client), "unauthorized signature");

  DecisionCase publish{"", "publish", "1.2.3", "1.2.3", kDecisionExpires, false};
  std::vector<std::string> args = sign_args(publish, path("d.json"));
  *(std::find(args.begin(), args.end(), "--root") + 1) = path("stray.json");
  ToolRun refused = sign(args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, failure_line("--root: " + path("stray.json") + ": unauthorized signature"));
  EXPECT_FALSE(std::filesystem::exists(path("d.json")));

  ToolRun rotated = run({"root", "rotate", "--previous", path("stray.json"), "--keys", keys_, "--new-keys", keys_,
                         "--issued", kIssued2, "--expires", kExpires, "--out", path("r2.json")});
  EXPECT_EQ(rotated.status, 1);
  EXPECT_EQ(rotated.err, failure_line("--previous: " + path("stray.json") + ": unauthorized signature"));
  EXPECT_FALSE(std::filesystem::exists(path("r2.json")));
}

TEST_F(DecisionFixture, VerifyAsTheClientDoes) {
  DecisionCase publish{"", "publish", "1.2.3", "1.2.3", kDecisionExpires, false};
  ASSERT_EQ(sign(sign_args(publish, path("d.json"))).status, 0);
  // Only the channel and the clock vary, so each refusal below can be put down to the one value
  // that was changed.
  auto verify = [&](const std::string& channel, const char* now) {
    return run({"decision", "verify", "--root", root_, "--component", "launcher", "--platform", "linux-x64",
                "--channel", channel, "--now", now, path("d.json")});
  };
  // The decision was signed for stable. A client on another channel must not take it, although
  // signature and times are in order.
  ToolRun beta = verify("beta", kDecisionNow);
  EXPECT_EQ(beta.status, 1);
  EXPECT_EQ(beta.err, failure_line(path("d.json") + ": decision identity"));
  ToolRun expired = verify("stable", kDecisionExpires);
  EXPECT_EQ(expired.status, 1);
  EXPECT_EQ(expired.err, failure_line(path("d.json") + ": clock or expiry"));
  // Under a rotated root the decision names the wrong root version.
  std::string next = new_keys("next");
  std::string rotated = rotate({root_}, keys_, next, kIssued2, "root2.json");
  ToolRun stale = run({"decision", "verify", "--root", root_, "--root", rotated, "--component", "launcher",
                       "--platform", "linux-x64", "--channel", "stable", "--now", kDecisionNow, path("d.json")});
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.err, failure_line(path("d.json") + ": decision identity"));
}

// The last --root given is the one in force, so the decision has to be signed with the keys of the
// set rotated to. The earlier root is passed along because a rotated root cannot be verified
// without it.
TEST_F(DecisionFixture, SignsUnderARotatedRootWithItsKeys) {
  std::string next = new_keys("next");
  std::string rotated = rotate({root_}, keys_, next, kIssued2, "root2.json");
  std::vector<std::string> args = {"decision",    "sign",
                                   "--keys",      next,
                                   "--root",      root_,
                                   "--root",      rotated,
                                   "--component", "system",
                                   "--platform",  "linux-x64",
                                   "--channel",   "stable",
                                   "--version",   "3.0.0",
                                   "--highest",   "3.0.0",
                                   "--sequence",  "1",
                                   "--manifest",  path("manifest.json"),
                                   "--mode",      "publish",
                                   "--issued",    kDecisionIssued,
                                   "--expires",   kDecisionExpires,
                                   "--out",       path("d.json")};
  ToolRun signed_run = sign(args);
  ASSERT_EQ(signed_run.status, 0) << signed_run.err;
  ToolRun verified = ok({"decision", "verify", "--root", root_, "--root", rotated, "--component", "system",
                         "--platform", "linux-x64", "--channel", "stable", "--now", kDecisionNow, path("d.json")});
  // The output says root 2: the decision names the version of the rotated root, not that of the
  // anchor.
  EXPECT_EQ(verified.out, "publish 3.0.0 sequence 1 root 2\n");
  // The old set's system key is not the rotated root's.
  args[3] = keys_;
  // Changing args[3], the value of --keys, is the only difference from the run that worked. The
  // tool compares the key with the root before it signs, and so names the role that does not
  // match.
  ToolRun wrong = sign(args);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, failure_line("--keys: the key set's system role is not the root's"));
}

// ---- json ---------------------------------------------------------------------------------

struct JsonCase {
  const char* name;
  // The document exactly as it is written to disk, which may be wrong on purpose.
  std::string input;
  const char* check;         // failure of json check after "<file>: ", "" for canonical
  std::string canonicalize;  // output, or failure after "<file>: " when it starts with '!'
};
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class JsonVerbs : public PublishTool, public ::testing::WithParamInterface<JsonCase> {};

// Puts each input through both verbs. check only judges the bytes as they stand, while
// canonicalize reads strict JSON and rewrites it. It refuses only what has no canonical form, so
// white space or unsorted members fail the first verb and pass the second.
TEST_P(JsonVerbs, CheckAndCanonicalize) {
  const JsonCase& c = GetParam();
  write_file(path("doc.json"), c.input);
  ToolRun check = run({"json", "check", path("doc.json")});
  // check reports through its status and standard error alone and prints nothing, whatever the
  // outcome.
  EXPECT_EQ(check.out, "");
  if (c.check[0] == '\0') {
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.err, "");
  } else {
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, failure_line(path("doc.json") + ": " + c.check));
  }
  ToolRun canonical = run({"json", "canonicalize", path("doc.json")});
  if (c.canonicalize.starts_with('!')) {
    EXPECT_EQ(canonical.status, 1);
    EXPECT_EQ(canonical.out, "");
    EXPECT_EQ(canonical.err, failure_line(path("doc.json") + ": " + c.canonicalize.substr(1)));
  } else {
    EXPECT_EQ(canonical.status, 0) << canonical.err;
    EXPECT_EQ(canonical.out, c.canonicalize);
    // What canonicalize prints, check accepts.
    write_file(path("out.json"), canonical.out);
    // Runs the output through the tool once more, so the expected texts in the table are
    // themselves shown to be canonical.
    EXPECT_EQ(run({"json", "check", path("out.json")}).status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    , JsonVerbs,
    ::testing::Values(
        JsonCase{"Canonical", "{\"a\":[1,\"x\"],\"b\":{}}", "", "{\"a\":[1,\"x\"],\"b\":{}}"},
        JsonCase{"Whitespace", "{ \"a\" : 1 }\n", "non-canonical JSON", "{\"a\":1}"},
        JsonCase{"Unsorted", "{\"b\":1,\"a\":2}", "non-canonical JSON", "{\"a\":2,\"b\":1}"},
        JsonCase{"RepeatedMember", "{\"a\":1,\"a\":2}", "non-canonical JSON",
                 "!repeated member \"a\": non-canonical JSON"},
        JsonCase{"RepeatedMemberEscaped", "{\"b\":{\"a\":1,\"\\u0061\":1}}", "non-canonical JSON",
                 "!repeated member \"\\u0061\": non-canonical JSON"},
        JsonCase{"SameNameInOtherObjects", "[{\"a\":1},{\"a\":{\"a\":2}}]", "", "[{\"a\":1},{\"a\":{\"a\":2}}]"},
        JsonCase{"NegativeZeroText", "[\"-0\",-10]", "JSON value", "!JSON value"},
        JsonCase{"Utf16Order", "{\"\xee\x80\x80\":1,\"\xf0\x9f\x98\x80\":2}", "non-canonical JSON",
                 "{\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":1}"},
        JsonCase{"Escapes", "[\"\\u0041\\/\\u001F\"]", "non-canonical JSON", "[\"A/\\u001f\"]"},
        JsonCase{"LargestInteger", "[9007199254740991]", "", "[9007199254740991]"},
        JsonCase{"IntegerTooLarge", "[9007199254740992]", "JSON value", "!JSON value"},
        JsonCase{"BeyondSixtyFourBits", "[ 123456789012345678901234567890]", "JSON value", "!JSON value"},
        JsonCase{"NegativeZero", "[1, -0]", "non-canonical JSON", "!negative zero: non-canonical JSON"},
        JsonCase{"True", "{\"a\": true}", "JSON value", "!JSON value"},
        JsonCase{"Fraction", "[1.0]", "JSON value", "!JSON value"},
        JsonCase{"SixteenLevels", std::string(16, '[') + std::string(16, ']'), "",
                 std::string(16, '[') + std::string(16, ']')},
        JsonCase{"SeventeenLevels", std::string(17, '[') + std::string(17, ']'), "JSON depth", "!JSON depth"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PublishTool, JsonCheckLimitAndReaderErrors) {
  write_file(path("doc.json"), "[1,2,3]");
  // The document is 7 bytes long, so a limit equal to the size passes and one byte less is
  // refused.
  EXPECT_EQ(run({"json", "check", "--limit", "7", path("doc.json")}).status, 0);
  ToolRun over = run({"json", "check", "--limit", "6", path("doc.json")});
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.err, failure_line(path("doc.json") + ": document size"));
  write_file(path("bad.json"), "[1,");
  for (const char* verb : {"check", "canonicalize"}) {
    SCOPED_TRACE(verb);
    ToolRun bad = run({"json", verb, path("bad.json")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err.rfind(path("bad.json") + ": ", 0), 0u) << bad.err;
    // The 3 stands for the colon, the space and the newline around the message. More than that
    // means the reader did give a reason, whose wording is left open.
    EXPECT_GT(bad.err.size(), path("bad.json").size() + 3);
  }
  ToolRun missing = run({"json", "check", path("absent.json")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, failure_line(path("absent.json") + ": No such file or directory (os error 2)"));
}

// The tool's reader for arbitrary JSON is strict: every file the suite says must be read
// is read (its canonical form then passes the canonical check, or the writer names why
// there is none), and every file it says must be refused is refused by the reader.
TEST_F(PublishTool, CanonicalizeReadsExactlyStrictJson) {
  const std::filesystem::path corpus = std::filesystem::path(QUILVANE_SHARED_DIR) / "corpus/json/test_parsing";
  QUILVANE_NEED_CORPUS(corpus);
  std::size_t cases = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string name = entry.path().filename().string();
    const bool must_read = name.starts_with("y_");
    // Names starting with "y_" must be read and those with "n_" refused. Files with another prefix
    // are skipped and not counted.
    if (!must_read && !name.starts_with("n_")) continue;
    SCOPED_TRACE(name);
    ++cases;
    ToolRun r = run({"json", "canonicalize", entry.path().string()});
    const std::string prefix = entry.path().string() + ": ";
    // Refused for what the canonical form cannot hold, or would silently drop.
    const bool writer_refused = r.err == failure_line(prefix + "JSON value") ||
                                r.err == failure_line(prefix + "JSON depth") ||
                                r.err.ends_with(": non-canonical JSON\n");
    if (must_read) {
      if (r.status == 0) {
        // An empty failure text shows that the output passes the canonical reader, here with a
        // limit of 1 MiB.
        EXPECT_EQ(failure_of(distribution::parse_canonical_json(r.out, 1 << 20)), "");
      } else {
        EXPECT_EQ(r.status, 1);
        // A valid file may still have no canonical form, for instance because it holds a fraction
        // or true. It must then fail with one of the writer's messages, since another text would
        // mean that the reader rejected valid JSON.
        EXPECT_TRUE(writer_refused) << r.err;
      }
    } else {
      EXPECT_EQ(r.status, 1);
      // The opposite also matters: if invalid input were stopped only by the writer, the reader
      // would have let it through.
      EXPECT_FALSE(writer_refused) << r.err;
      EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    }
  }
  // Keeps the test from passing on an empty or mostly missing corpus, where the loop would check
  // little or nothing.
  EXPECT_GT(cases, 250u);
}

// ---- usage ---------------------------------------------------------------------------------

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  const char* first_line;  // of standard error
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class Usage : public PublishTool, public ::testing::WithParamInterface<UsageCase> {};

// Status 2 is for a command line that cannot be understood, status 1 for a request that was
// understood and refused. The complaint comes first and the usage text follows on its own line.
TEST_P(Usage, ExitsTwo) {
  ToolRun r = run(GetParam().args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), GetParam().first_line);
  EXPECT_NE(r.err.find("\nusage: quilvane-publish "), std::string::npos) << r.err;
}

// File names such as "k", "r" and "m" are not created by the test, so these errors must be found
// before any file is opened. The sequence 9007199254740992 is 2^53, one more than allowed, and
// "01" fails for its leading zero. A sequence of 0 is well formed and gets past this stage;
// DecisionRefused has it refused later with status 1. RepeatedOption also shows that "--limit=2"
// counts as giving the option.
INSTANTIATE_TEST_SUITE_P(
    , Usage,
    ::testing::Values(
        UsageCase{"Nothing", {}, "missing command"}, UsageCase{"UnknownGroup", {"publish"}, "unknown command publish"},
        UsageCase{"MissingVerb", {"root"}, "missing command"},
        UsageCase{"UnknownVerb", {"root", "sign"}, "unknown command root sign"},
        UsageCase{"MissingPositional", {"keys", "new"}, "missing argument"},
        UsageCase{"StatusOfNothing", {"status"}, "missing argument: REPO, or --url URL"},
        UsageCase{"StatusCaWithoutUrl", {"status", "repo", "--cacert", "ca.pem"}, "--cacert goes with --url"},
        UsageCase{"ExtraPositional", {"keys", "new", "a", "b"}, "unexpected argument b"},
        UsageCase{"UnknownOption", {"root", "verify", "--clock", "now", "r.json"}, "unknown option --clock"},
        UsageCase{"MissingValue", {"root", "verify", "r.json", "--now"}, "option --now needs a value"},
        UsageCase{"RepeatedOption", {"json", "check", "--limit", "1", "--limit=2", "f"}, "option --limit given twice"},
        UsageCase{"MissingOption",
                  {"root", "init", "--keys", "k", "--issued", "now", "--expires", "now"},
                  "missing option --out (or --public FILE... --draft FILE, for keys held apart)"},
        UsageCase{"BadLimit", {"json", "check", "--limit", "-1", "f"}, "--limit must be a decimal number of bytes"},
        UsageCase{"BadMode",
                  {"decision",  "sign",       "--keys",     "k",         "--root",     "r",         "--component",
                   "launcher",  "--platform", "p",          "--channel", "c",          "--version", "1.0.0",
                   "--highest", "1.0.0",      "--sequence", "1",         "--manifest", "m",         "--mode",
                   "push",      "--issued",   "now",        "--expires", "now",        "--out",     "o"},
                  "--mode must be publish, refresh or rollback"},
        UsageCase{"BadSequence",
                  {"decision",  "sign",       "--keys",     "k",         "--root",     "r",         "--component",
                   "launcher",  "--platform", "p",          "--channel", "c",          "--version", "1.0.0",
                   "--highest", "1.0.0",      "--sequence", "01",        "--manifest", "m",         "--mode",
                   "publish",   "--issued",   "now",        "--expires", "now",        "--out",     "o"},
                  "--sequence must be a decimal number of at most 9007199254740991"},
        UsageCase{"SequenceBeyondJsonIntegers",
                  {"decision",    "sign",     "--keys",     "k",       "--root",     "r",
                   "--component", "launcher", "--platform", "p",       "--channel",  "c",
                   "--version",   "1.0.0",    "--highest",  "1.0.0",   "--sequence", "9007199254740992",
                   "--manifest",  "m",        "--mode",     "publish", "--issued",   "now",
                   "--expires",   "now",      "--out",      "o"},
                  "--sequence must be a decimal number of at most 9007199254740991"},
        UsageCase{"RollbackSequenceBeyondJsonIntegers",
                  {"decision",   "sign",     "--keys",        "k",
                   "--root",     "r",        "--component",   "launcher",
                   "--platform", "p",        "--channel",     "c",
                   "--version",  "1.0.0",    "--highest",     "1.0.1",
                   "--sequence", "2",        "--manifest",    "m",
                   "--mode",     "rollback", "--rollback-of", "9007199254740992:1.0.1:" + std::string(64, 'a'),
                   "--reason",   "why",      "--issued",      "now",
                   "--expires",  "now",      "--out",         "o"},
                  "--rollback-of must be SEQUENCE:VERSION:DIGEST"},
        UsageCase{"RollbackWithoutRecord",
                  {"decision",  "sign",       "--keys",     "k",         "--root",     "r",         "--component",
                   "launcher",  "--platform", "p",          "--channel", "c",          "--version", "1.0.0",
                   "--highest", "1.0.1",      "--sequence", "2",         "--manifest", "m",         "--mode",
                   "rollback",  "--issued",   "now",        "--expires", "now",        "--out",     "o"},
                  "--rollback-of and --reason go with --mode rollback, and only with it"},
        UsageCase{"PublishWithReason",
                  {"decision",   "sign", "--keys",     "k",   "--root",    "r",       "--component", "launcher",
                   "--platform", "p",    "--channel",  "c",   "--version", "1.0.0",   "--highest",   "1.0.0",
                   "--sequence", "2",    "--manifest", "m",   "--mode",    "publish", "--reason",    "why",
                   "--issued",   "now",  "--expires",  "now", "--out",     "o"},
                  "--rollback-of and --reason go with --mode rollback, and only with it"},
        UsageCase{"BadRollbackRecord",
                  {"decision",   "sign", "--keys",     "k",   "--root",    "r",        "--component",   "launcher",
                   "--platform", "p",    "--channel",  "c",   "--version", "1.0.0",    "--highest",     "1.0.1",
                   "--sequence", "2",    "--manifest", "m",   "--mode",    "rollback", "--rollback-of", "1:1.0.1",
                   "--reason",   "why",  "--issued",   "now", "--expires", "now",      "--out",         "o"},
                  "--rollback-of must be SEQUENCE:VERSION:DIGEST"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PublishTool, HelpOnEveryVerb) {
  const std::vector<std::vector<std::string>> verbs = {
      {"keys", "new"},      {"root", "init"},       {"root", "rotate"}, {"root", "verify"},
      {"decision", "sign"}, {"decision", "verify"}, {"json", "check"},  {"json", "canonicalize"}};
  // Copied on purpose, as the loop appends --help to the arguments.
  for (std::vector<std::string> args : verbs) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    std::string prefix = "usage: quilvane-publish " + args[0] + " " + args[1];
    args.push_back("--help");
    // Going through ok means that help asked for is a success and goes to standard output, while
    // the same text after a usage error goes to standard error.
    ToolRun r = ok(args);
    EXPECT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  }
  // Commands that are one verb of their own.
  for (std::string verb : {"release", "refresh", "rollback", "retire", "status"}) {
    SCOPED_TRACE(verb);
    ToolRun r = ok({verb, "--help"});
    EXPECT_EQ(r.out.rfind("usage: quilvane-publish " + verb + " ", 0), 0u) << r.out;
    // More than the bare usage line: these verbs have to explain themselves as well.
    EXPECT_GT(r.out.size(), 200u);
  }
  EXPECT_EQ(ok({"repo", "init", "--help"})
                .out.rfind("usage: quilvane-publish repo init REPO --root FILE [--now T] [--no-wait] [--dry-run]\n", 0),
            0u);
  EXPECT_EQ(ok({"--help"}).out.rfind("usage: quilvane-publish", 0), 0u);
  EXPECT_EQ(ok({"root", "--help"}).out.rfind("usage: quilvane-publish root init", 0), 0u);
  // The component is there but DIR and the options are not. The missing option is reported first,
  // followed by the usage of this verb alone.
  ToolRun missing = run({"release", "launcher"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err.rfind("missing option --platform\nusage: quilvane-publish release COMPONENT DIR ", 0), 0u)
      << missing.err;
}

// The tool's own usage is made from the verb tables: every command, then the notes.
TEST_F(PublishTool, HelpListsEveryCommandFromItsTable) {
  const std::string help = ok({"--help"}).out;
  EXPECT_EQ(help.rfind("usage: quilvane-publish GROUP COMMAND [ARGUMENTS]\n", 0), 0u) << help;
  for (const char* line :
       {"  repo init\n", "  release | refresh | rollback | retire\n", "  sign | promote\n", "  status\n",
        "  keys new | show\n", "  root init | rotate | verify\n", "  decision sign | verify\n",
        "  json check | canonicalize\n", "  manifest check\n", "  nginx-config\n", "  edge-config\n"}) {
    // Each entry is matched with its indent and line end, so a verb added to a group also has to
    // be added to this list.
    EXPECT_NE(help.find(line), std::string::npos) << line << help;
  }
  EXPECT_NE(help.find("\nVerbs that write a repository take REPO/publish.lock for their whole run"), std::string::npos);
  EXPECT_TRUE(help.ends_with("status: 0 all good, 1 something expires soon, 3 something is wrong.\n")) << help;
  const ToolRun none = run({});
  // Running the tool without arguments prints the same text as --help, after one line that says
  // what was wrong.
  EXPECT_EQ(none.err, "missing command\n" + help);
}

// The manual page is made from the tool's own help: every verb has its section, and the page is
// dated with the release's changelog entry.
TEST_F(PublishTool, ManualPageCoversEveryVerb) {
  const std::string page = testing_support::read_file(std::string(QUILVANE_PACKAGING_DIR) + "/quilvane-publish.1");
  ASSERT_FALSE(page.empty());
  // The verbs without a group are listed by hand. Those in groups are read from the tool's help
  // below, so a new one is covered without a change here.
  std::vector<std::string> verbs = {"release", "refresh", "rollback", "retire",
                                    "status",  "sign",    "promote",  "nginx-config"};
  for (const char* group : {"keys", "root", "decision", "json", "manifest", "repo"}) {
    ToolRun r = ok({group, "--help"});
    const std::string prefix = "usage: quilvane-publish " + std::string(group) + " ";
    // The help of a group has one usage line for each verb. The word after the group name, up to a
    // space or line end, is the verb: "usage: quilvane-publish root init ..." gives "root init".
    for (std::size_t at = r.out.find(prefix); at != std::string::npos; at = r.out.find(prefix, at + 1)) {
      const std::size_t start = at + prefix.size();
      verbs.push_back(std::string(group) + " " + r.out.substr(start, r.out.find_first_of(" \n", start) - start));
    }
  }
  // Eight verbs are in the list from the start, so this asks for at least eight more from the
  // groups. If the format of the help changed and nothing matched, the test would fail here
  // instead of checking less.
  EXPECT_GT(verbs.size(), 15u);
  for (const std::string& verb : verbs) EXPECT_NE(page.find(".SS \"" + verb + "\"\n"), std::string::npos) << verb;

  const std::string changelog =
      testing_support::read_file(std::string(QUILVANE_SOURCE_DIR) + "/packaging/changelog.in");
  // Finds the first signature line of the changelog, the one starting with " -- ", and skips the
  // weekday up to the comma and space.
  const std::size_t dated = changelog.find(", ", changelog.find("\n -- ")) + 2;  // "25 Dec 2026 ..."
  // Cuts the date at the space after the year. In "25 Dec 2026 ..." the search from dated + 3
  // starts at the month, finds the space behind it, and the next space after that one ends the
  // date.
  const std::string day_month_year =
      changelog.substr(dated, changelog.find(' ', changelog.find(' ', dated + 3) + 1) - dated);
  const std::string month = day_month_year.substr(day_month_year.find(' ') + 1, 3);
  const std::string year = day_month_year.substr(day_month_year.rfind(' ') + 1);
  const std::size_t th = page.find(".TH QUILVANE-PUBLISH 1 \"");
  ASSERT_NE(th, std::string::npos);
  // The text searched for is 24 characters long, so the date starts there and runs to the closing
  // quote.
  const std::string date = page.substr(th + 24, page.find('"', th + 24) - th - 24);
  // Only month and year are compared, the month by its first three letters, so both "Dec 2026" and
  // "December 2026" match an entry of that month.
  EXPECT_EQ(date.substr(0, 3), month) << date;
  EXPECT_TRUE(date.ends_with(" " + year)) << date;
}

// What each component requires is listed where a release engineer looks: release --help and
// the manual page.
TEST_F(PublishTool, ReleaseHelpAndManualListWhatEachComponentRequires) {
  std::string manual = read_file(std::string(QUILVANE_PACKAGING_DIR) + "/quilvane-publish.1");
  std::string plain;  // without roff's escaped hyphens and joins
  for (std::size_t i = 0; i < manual.size(); ++i) {
    // Turns "\-" into "-" and drops "\c", so "quilvane\-client" can be found as "quilvane-client".
    // The increment skips the second character of the pair. On the last character compare sees a
    // shorter string and does not match, so reading i + 1 stays within the text.
    if (manual.compare(i, 2, "\\-") == 0 || manual.compare(i, 2, "\\c") == 0) {
      if (manual[i + 1] == '-') plain += '-';
      ++i;
      continue;
    }
    plain += manual[i];
  }
  const std::string help = ok({"release", "--help"}).out;
  for (const char* needed : {"quilvane_launcher",
                             "quilvane_client",
                             "quilvane_server",
                             ".exe",
                             "win-x64",
                             "linux-x64",
                             "common",
                             "quilvane-launcher=",
                             "quilvane-client",
                             "quilvane-engine",
                             "quilvane-game-server",
                             "quilvane-maps",
                             "launcherApi=",
                             "contentApi=",
                             "networkProtocol=",
                             "mapFormat=",
                             "--bundles",
                             "base, optional or session",
                             "stable and beta",
                             "QVMAP02",
                             "40 hex"}) {
    SCOPED_TRACE(needed);
    EXPECT_NE(help.find(needed), std::string::npos) << help;
    // Checked in both places, so a requirement cannot be added to the help and forgotten in the
    // manual or the other way round. The manual is not printed on failure because of its length.
    EXPECT_NE(plain.find(needed), std::string::npos);
  }
}

// ---- the compiled-in anchor ---------------------------------------------------------------

TEST(Anchor, CompiledInRootIsAVerifiedAnchor) {
  // The anchor is compiled in as an array of bytes with a separate size, so the view has to be
  // given the length explicitly.
  std::string_view anchor(reinterpret_cast<const char*>(quilvane_anchor_root), quilvane_anchor_root_size);
  EXPECT_EQ(anchor.size(), 1106u);
  auto root = distribution::verify_root(anchor, nullptr, kMaxTime);
  ASSERT_EQ(failure_of(root), "");
  EXPECT_EQ((*root)->version, 1u);
  // The file and the compiled bytes must be identical, since the next test passes the file to the
  // tool in place of the compiled anchor.
  EXPECT_EQ(read_file(QUILVANE_ANCHOR_ROOT_FILE), anchor);
}

// Shows that the development key set belongs to the compiled-in root by signing a decision under
// it and having the library accept the result.
TEST(Anchor, DevelopmentKeysSignForTheCompiledInRoot) {
  if (std::string_view(QUILVANE_DEV_KEYS_DIR).empty()) GTEST_SKIP() << "built with a release anchor";
  const std::string keys = QUILVANE_DEV_KEYS_DIR;
  for (const char* name : kKeyFiles) {
    SCOPED_TRACE(name);
    struct stat st{};
    ASSERT_EQ(::stat((keys + "/" + name).c_str(), &st), 0);
    // The tool refuses key files that group or others may access, so a checkout with wider modes
    // is reported here by file name before the signing step fails.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // This test has no fixture behind it and makes its own directory, which keeps the output away
  // from the development keys.
  TempDir dir;
  manifest_fixtures::ManifestDraft draft = manifest_fixtures::launcher_draft();
  draft.version = "1.0.0";
  write_file(dir / "manifest.json", draft.bytes());
  auto root = distribution::verify_root(read_file(QUILVANE_ANCHOR_ROOT_FILE), nullptr, kMaxTime);
  ASSERT_TRUE(root);
  // The anchor's own issue time serves as the time of the decision. It lies within the life of the
  // root whatever dates the anchor carries, so the test does not depend on the clock.
  const std::int64_t issued = *distribution::parse_timestamp((*root)->issued_at);
  // Seven days in seconds, 604800, the same span as the publish decisions above.
  const std::string expires = *distribution::format_timestamp(issued + 7 * 86400);
  ToolRun sign = run_publish(dir.path(), {"decision",    "sign",
                                          "--keys",      keys,
                                          "--root",      QUILVANE_ANCHOR_ROOT_FILE,
                                          "--component", "launcher",
                                          "--platform",  "linux-x64",
                                          "--channel",   "stable",
                                          "--version",   "1.0.0",
                                          "--highest",   "1.0.0",
                                          "--sequence",  "1",
                                          "--manifest",  (dir / "manifest.json").string(),
                                          "--mode",      "publish",
                                          "--issued",    (*root)->issued_at,
                                          "--expires",   expires,
                                          "--out",       (dir / "d.json").string()});
  ASSERT_EQ(sign.status, 0) << sign.err;
  // Judged at the second of issue, which counts as valid for the root and the decision alike.
  EXPECT_EQ(failure_of(distribution::verify_decision(*root, read_file(dir / "d.json"),
                                                     {"launcher", "linux-x64", "stable"}, issued)),
            "");
}

}  // namespace
