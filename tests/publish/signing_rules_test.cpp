// What the tool refuses to sign or to build on: manifests a client would refuse, roots not
// reached through the chain from the anchor, anchors of the wrong lifetime, and inputs that
// would block it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "distribution/manifest.hpp"
#include "distribution/protocol.hpp"
#include "manifest/manifest_draft.hpp"
#include "support/failure.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"
#include "tool_run.hpp"

namespace {

namespace fs = std::filesystem;
using publish_testing::run_program;
using publish_testing::run_publish;
using publish_testing::ToolRun;
using testing_support::failure_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Runs the publishing tool as a child program and pins its exit status, its error text and whether
// an output file appeared. Signing tests start from a fresh directory with new keys and an anchor
// root, then vary one input of a sign command that otherwise succeeds. Lifetime tests sign their
// own anchors around today's date and give the same document to the CMake check, repo init and
// root verify, which must agree. A refusal has to leave nothing behind, so most failing runs are
// followed by a check that the output does not exist.
constexpr const char* kIssued = "2026-01-01T00:00:00Z";
constexpr const char* kExpires = "2027-01-01T00:00:00Z";  // 365 days

// GoogleTest builds a new fixture object for each test, so keys, anchor and output files are never
// shared between tests.
class Signing : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = path("keys");
    ok({"keys", "new", keys_});
    anchor_ = path("anchor.json");
    // The clock is pinned to the issue time through --now, so the fixture does not depend on the
    // day the tests run.
    ok({"root", "init", "--keys", keys_, "--now", kIssued, "--issued", kIssued, "--expires", kExpires, "--out",
        anchor_});
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  ToolRun run(const std::vector<std::string>& args) const { return run_publish(dir_.path(), args); }
  // For steps that must succeed. It uses EXPECT because GoogleTest's ASSERT macros cannot be used
  // in a function that returns a value; after a failure the test goes on, with the tool's error
  // text in the report.
  ToolRun ok(const std::vector<std::string>& args) const {
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  // A complete set of sign arguments apart from the roots, with a seven-day decision for launcher
  // 1.2.3 on linux-x64. Manifests in these tests have to match those three values to get past the
  // identity check. The caller's arguments go last and may hold other flags too, which the FIFO
  // test uses to repeat --manifest.
  std::vector<std::string> sign_args(const std::vector<std::string>& roots) const {
    std::vector<std::string> args = {"decision",    "sign",
                                     "--keys",      keys_,
                                     "--component", "launcher",
                                     "--platform",  "linux-x64",
                                     "--channel",   "stable",
                                     "--version",   "1.2.3",
                                     "--highest",   "1.2.3",
                                     "--sequence",  "1",
                                     "--manifest",  path("m.json"),
                                     "--mode",      "publish",
                                     "--issued",    "2026-06-01T00:00:00Z",
                                     "--expires",   "2026-06-08T00:00:00Z",
                                     "--out",       path("d.json")};
    args.insert(args.end(), roots.begin(), roots.end());
    return args;
  }

  // Both strings below are paths inside this directory and are empty until SetUp has run.
  TempDir dir_;
  std::string keys_;
  std::string anchor_;
};

// ---- decision sign: only what a client admits and then accepts -------------------------------

struct ManifestCase {
  // Also the suffix of the generated test name, so it must be unique in its list and use only
  // letters, digits and underscores.
  const char* name;
  // A function rather than ready bytes, so the manifest is built inside the running test and not
  // while the tests are being registered.
  std::string (*bytes)();
  const char* failure;  // after "--manifest FILE: "; "" = the client's own verdict
};
// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }

class SignManifest : public Signing, public ::testing::WithParamInterface<ManifestCase> {};

TEST_P(SignManifest, RefusedBeforeSigning) {
  const ManifestCase& c = GetParam();
  const std::string bytes = c.bytes();
  write_file(path("m.json"), bytes);
  ToolRun r = run(sign_args({"--root", anchor_}));
  EXPECT_EQ(r.status, 1);
  std::string failure = c.failure;
  // With no fixed text, the expectation comes from the client's own validator, run on the same
  // bytes with a decision drafted for them. Tool and client then have to give the same reason,
  // even if its wording changes.
  if (failure.empty()) {
    manifest_fixtures::ManifestDraft draft = manifest_fixtures::launcher_draft();
    failure = failure_of(distribution::validate_manifest(bytes, draft.decision_for(bytes)));
    // If the client accepted the bytes there would be no reason to compare with, so the case stops
    // here.
    ASSERT_NE(failure, "");
  }
  // The whole error output is compared, so an extra line fails the test as well.
  EXPECT_EQ(r.err, "--manifest " + path("m.json") + ": " + failure + "\n");
  EXPECT_FALSE(fs::exists(path("d.json")));
}

INSTANTIATE_TEST_SUITE_P(
    , SignManifest,
    ::testing::Values(ManifestCase{"OtherPlatform",
                                   [] {
                                     auto d = manifest_fixtures::launcher_draft("win-x64");
                                     // The version agrees with the sign arguments, leaving win-x64
                                     // against linux-x64 as the mismatch under test.
                                     d.version = "1.2.3";
                                     return d.bytes();
                                   },
                                   "manifest identity"},
                      ManifestCase{"OtherVersion",
                                   [] {
                                     auto d = manifest_fixtures::launcher_draft();
                                     // One patch step away from the 1.2.3 that the sign arguments
                                     // name.
                                     d.version = "1.2.4";
                                     return d.bytes();
                                   },
                                   "manifest identity"},
                      ManifestCase{"OtherComponent",
                                   [] {
                                     auto d = manifest_fixtures::system_draft();
                                     d.version = "1.2.3";
                                     return d.bytes();
                                   },
                                   "manifest identity"},
                      ManifestCase{"NoProvenance",
                                   [] {
                                     auto d = manifest_fixtures::launcher_draft();
                                     d.version = "1.2.3";
                                     // The identity is right here, so the refusal can only come
                                     // from the missing BUILD.json entry. find_file gives an
                                     // index, cast to signed for the iterator arithmetic.
                                     d.files.erase(d.files.begin() + static_cast<long>(d.find_file("BUILD.json")));
                                     return d.bytes();
                                   },
                                   "missing provenance"},
                      ManifestCase{"NotAManifest", [] { return std::string("{\"not\":\"a manifest\"}"); }, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// The counterpart of the refusals above: the same arguments with a matching manifest succeed, so
// those failures come from the manifest and not from the command line.
TEST_F(Signing, ValidManifestSigns) {
  manifest_fixtures::ManifestDraft draft = manifest_fixtures::launcher_draft();
  draft.version = "1.2.3";
  write_file(path("m.json"), draft.bytes());
  ok(sign_args({"--root", anchor_}));
  EXPECT_TRUE(fs::exists(path("d.json")));
}

// A root is trusted only through the chain from the anchor: never by itself, never once superseded.
TEST_F(Signing, RootsComeFromTheChain) {
  manifest_fixtures::ManifestDraft draft = manifest_fixtures::launcher_draft();
  draft.version = "1.2.3";
  write_file(path("m.json"), draft.bytes());
  ok({"repo", "init", path("repo"), "--root", anchor_, "--now", kIssued});
  // Adds root 2 to the repository, which makes the anchor a superseded root for the rest of this
  // test.
  ok({"root", "rotate", "--repo", path("repo"), "--keys", keys_, "--new-keys", keys_, "--issued",
      "2026-02-01T00:00:00Z"});
  const std::string second = path("repo") + "/api/v2/roots/2";
  struct Case {
    std::vector<std::string> roots;
    std::string failure;
  };
  // In order: an old root next to a repository that has a newer one, a later root without its
  // predecessors, a chain whose second link is version 1 again, and no root at all.
  std::vector<Case> cases = {
      {{"--repo", path("repo"), "--root", anchor_},
       "--root: " + anchor_ + ": not the newest root of " + path("repo") + " (version 2)"},
      // Rotated to the same keys, root 2 verifies by itself: only its chain says it is root 2.
      {{"--root", second}, "--root: " + second + ": root version 2 needs its whole chain from the anchor, or --repo"},
      {{"--root", anchor_, "--root", anchor_}, "--root: " + anchor_ + ": root rotation"},
      {{}, "--root: --root or --repo is required"},
  };
  // These refusals must run before the successful signing below, because that one creates the
  // d.json whose absence is checked here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    ToolRun r = run(sign_args(c.roots));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.failure + "\n");
    EXPECT_FALSE(fs::exists(path("d.json")));
  }
  // Given the repository alone, the tool signs under its newest root. The verify step gets the
  // full chain, anchor first, and a time inside the decision's week; its output confirms root 2.
  ToolRun under_repo = ok(sign_args({"--repo", path("repo")}));
  ToolRun verified =
      ok({"decision", "verify", "--root", anchor_, "--root", second, "--component", "launcher", "--platform",
          "linux-x64", "--channel", "stable", "--now", "2026-06-01T12:00:00Z", path("d.json")});
  EXPECT_EQ(verified.out, "publish 1.2.3 sequence 1 root 2\n");
  // Rotating from a superseded root is refused the same way.
  ToolRun stale =
      run({"root", "rotate", "--previous", anchor_, "--repo", path("repo"), "--keys", keys_, "--new-keys", keys_});
  EXPECT_EQ(stale.err, "--previous: " + anchor_ + ": not the newest root of " + path("repo") + " (version 2)\n");
  EXPECT_FALSE(fs::exists(path("repo") + "/api/v2/roots/3"));
}

// ---- anchors ---------------------------------------------------------------------------

// An anchor from `issued_day` days after today's midnight (UTC), valid for `days` days.
struct Span {
  std::string issued;
  std::string expires;
};
Span span_of(std::int64_t issued_day, std::int64_t days) {
  // Integer division drops the time of day: 1000000 / 86400 is 11, and 11 * 86400 gives 950400,
  // the midnight before.
  const std::int64_t midnight = static_cast<std::int64_t>(std::time(nullptr)) / 86400 * 86400;
  const std::int64_t issued = midnight + issued_day * 86400;
  return {*distribution::format_timestamp(issued), *distribution::format_timestamp(issued + days * 86400)};
}

// Signed directly with the test keys instead of through root init, so a case can have whatever
// span it asks for.
std::string anchor_of_span(const Span& span) {
  testing_support::RootDraft draft = testing_support::test_keys().root_draft();
  draft.issued_at = span.issued;
  draft.expires_at = span.expires;
  return draft.sign();
}

struct AnchorCase {
  const char* name;
  // Negative values lie in the past: -366 with 365 days expires at yesterday's midnight. The case
  // issued in the future uses 2, so it is still in the future if midnight passes during the run.
  std::int64_t issued_day;  // from today's midnight
  std::int64_t days;
  // What is refused after "<file>: ", from the anchor's times; null = accepted.
  std::string (*failure)(const Span& span);
};
void PrintTo(const AnchorCase& c, std::ostream* os) { *os << c.name; }

class AnchorLifetime : public ::testing::TestWithParam<AnchorCase> {};

// The build's own check step, run as the build runs it, and repo init, refuse an anchor that
// does not live exactly 365 days, or that the clock is before or past.
TEST_P(AnchorLifetime, BuildCheckAndRepositoryAgree) {
  const AnchorCase& c = GetParam();
  TempDir dir;
  // Computed once and used for both the document and the expected message, so the two cannot
  // disagree when the date changes midway.
  const Span span = span_of(c.issued_day, c.days);
  const std::string document = (dir / "anchor.json").string();
  write_file(document, anchor_of_span(span));
  ASSERT_EQ(read_file(document).size(), 1106u);
  const std::string stamp = (dir / "verified.stamp").string();
  // CMake needs the -D definitions before -P for the script to see them.
  ToolRun build = run_program(dir.path(), QUILVANE_CMAKE_COMMAND,
                              {"-DPUBLISH=" + publish_testing::publish_path(), "-DDOCUMENT=" + document,
                               "-DSTAMP=" + stamp, "-P", std::string(QUILVANE_SOURCE_DIR) + "/cmake/anchor.cmake"});
  // No --now here or in the verify run: the tool reads the real clock, which is why the spans are
  // laid out from today.
  ToolRun init = run_publish(dir.path(), {"repo", "init", (dir / "repo").string(), "--root", document});
  ToolRun verify = run_publish(dir.path(), {"root", "verify", "--anchor", document});
  if (c.failure == nullptr) {
    EXPECT_EQ(build.status, 0) << build.err;
    EXPECT_TRUE(fs::exists(stamp));
    EXPECT_EQ(init.status, 0) << init.err;
    EXPECT_EQ(verify.out, "1\n") << verify.err;
    return;
  }
  EXPECT_NE(build.status, 0);
  EXPECT_FALSE(fs::exists(stamp));
  // All three programs must report this same text: repo init puts "--root " before it, root verify
  // prints it bare, and the build check places it inside a longer sentence.
  const std::string message = document + ": " + c.failure(span);
  // CMake wraps long messages: compare without spaces and line breaks.
  auto squash = [](const std::string& text) {
    // Applied to both sides of the comparison, so "not an\n  anchor" and "not an anchor" both
    // become "notananchor".
    std::string out;
    for (char ch : text) {
      if (ch != ' ' && ch != '\n') out += ch;
    }
    return out;
  };
  EXPECT_NE(squash(build.err).find(squash("QUILVANE_ROOT_DOCUMENT " + document + " is not an anchor root: " + message)),
            std::string::npos)
      << build.err;
  // One line each, starting with the message (a refused time goes on to say what to do).
  EXPECT_EQ(init.status, 1);
  // rfind with position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(init.err.rfind("--root " + message, 0), 0u) << init.err;
  // The first line break must be the last character, so there is exactly one line. Empty output
  // would give npos on both sides; the prefix test before it rules that out.
  EXPECT_EQ(init.err.find('\n'), init.err.size() - 1) << init.err;
  EXPECT_FALSE(fs::exists(dir / "repo"));
  EXPECT_EQ(verify.status, 1);
  EXPECT_EQ(verify.err.rfind(message, 0), 0u) << verify.err;
  EXPECT_EQ(verify.err.find('\n'), verify.err.size() - 1) << verify.err;
}

std::string wrong_span(const Span& span) {
  // Worked out from the timestamps in the document, not from the case's number. Both are
  // midnights, so the division is exact, and a 366-day span reads "not 366".
  const std::int64_t days =
      (*distribution::parse_timestamp(span.expires) - *distribution::parse_timestamp(span.issued)) / 86400;
  return "an anchor root is valid for exactly 365 days, not " + std::to_string(days) + " (" + span.issued + " to " +
         span.expires + ")";
}

// The first three cases start today and differ in length, on either side of the one accepted
// value. The last two have the right length, so only the clock can refuse them.
INSTANTIATE_TEST_SUITE_P(
    , AnchorLifetime,
    ::testing::Values(
        AnchorCase{"ThreeHundredSixtyFiveDays", 0, 365, nullptr},
        AnchorCase{"ThreeHundredSixtySixDays", 0, 366, wrong_span}, AnchorCase{"OneDay", 0, 1, wrong_span},
        AnchorCase{"NotValidYet", 2, 365,
                   [](const Span& span) { return "the anchor root is not valid yet: issued at " + span.issued; }},
        AnchorCase{"Expired", -366, 365,
                   [](const Span& span) { return "the anchor root expired at " + span.expires; }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Signing, RepositoryKeepsItsAnchor) {
  ok({"repo", "init", path("repo"), "--root", anchor_, "--now", kIssued});
  // Repeating init with the same anchor succeeds and changes nothing about which root the
  // repository rests on.
  EXPECT_EQ(ok({"repo", "init", path("repo"), "--root", anchor_, "--now", kIssued}).out,
            path("repo") + ": repository with anchor root 1\n");
  ok({"keys", "new", path("other")});
  // Same dates as the first anchor but other keys, so the keys are what makes it a different root.
  ok({"root", "init", "--keys", path("other"), "--now", kIssued, "--issued", kIssued, "--expires", kExpires, "--out",
      path("a2.json")});
  ToolRun r = run({"repo", "init", path("repo"), "--root", path("a2.json"), "--now", kIssued});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, path("repo") + ": already a repository with another anchor (" + path("repo") + "/api/v2/roots/1)\n");
  // The refused init must leave the stored root byte for byte as it was.
  EXPECT_EQ(read_file(path("repo") + "/api/v2/roots/1"), read_file(anchor_));
}

// ---- inputs that would block ------------------------------------------------------------

TEST_F(Signing, FifoInputIsRefusedWithoutBlocking) {
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a tool
  // that simply opened its input would hang the test.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"json", "check", path("pipe")}, {"json", "canonicalize", path("pipe")}, {"root", "verify", path("pipe")}}) {
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, path("pipe") + ": not a regular file\n");
  }
  ToolRun sign = run(sign_args({"--root", anchor_, "--manifest", path("pipe")}));
  // Status 2 marks a bad command line, as opposed to the 1 of a refused input, so this run never
  // gets to judge the pipe.
  EXPECT_EQ(sign.status, 2);  // --manifest given twice
  // To reach the file check, the value after the existing --manifest is replaced in place, leaving
  // the flag given once.
  std::vector<std::string> args = sign_args({"--root", anchor_});
  *(std::find(args.begin(), args.end(), "--manifest") + 1) = path("pipe");
  EXPECT_EQ(run(args).err, path("pipe") + ": not a regular file\n");
}

}  // namespace
