// quilvane-publish manifest check, run as a release engineer runs it: the real
// executable on manifests written by the shared builders, with the library's own
// validate_manifest and bundle_fingerprints as the verdict on what it prints.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "distribution/manifest.hpp"
#include "manifest/manifest_draft.hpp"
#include "support/temp_dir.hpp"
#include "tool_run.hpp"

namespace {

using manifest_fixtures::ManifestDraft;
using publish_testing::run_publish;
using publish_testing::ToolRun;
using testing_support::TempDir;
using testing_support::write_file;

// expected_summary is what the tool must print for a manifest the library accepts.
std::string expected_summary(const ManifestDraft& draft, const std::string& bytes) {
  // The decision is made from the same bytes that are validated, so document and decision cannot
  // disagree here.
  auto manifest = distribution::validate_manifest(bytes, draft.decision_for(bytes));
  if (!manifest) {
    // Records the failure and returns an empty text, so the comparison in the calling test fails
    // as well instead of going on with a missing manifest.
    ADD_FAILURE() << "draft does not validate: " << distribution::failure_text(manifest.error());
    return {};
  }
  std::uint64_t total = 0;
  for (const distribution::FileEntry& file : (*manifest)->files) total += file.size;
  // The hash and the first size belong to the manifest document itself; the total is the sum of
  // the sizes of the files it lists. For the launcher draft the last two lines read "files: 3" and
  // "total size: 13000300 bytes".
  std::string text = "manifest: " + distribution::sha256_hex(bytes) + " (" + std::to_string(bytes.size()) +
                     " bytes)\nfiles: " + std::to_string((*manifest)->files.size()) +
                     "\ntotal size: " + std::to_string(total) + " bytes\n";
  // Called for manifests of each component. One without bundles must give an empty list and not an
  // error, or the Launcher and System cases would fail here.
  auto fingerprints = distribution::bundle_fingerprints(*manifest);
  if (!fingerprints) {
    ADD_FAILURE() << "no fingerprints";
    return {};
  }
  // Keeps the order in which the library lists the fingerprints, so the tool has to print them in
  // that order too. The key already has the form ID/REVISION, such as core/1.
  for (const distribution::BundleFingerprint& f : *fingerprints) text += "bundle " + f.key + " " + f.digest + "\n";
  return text;
}

// GoogleTest builds a new fixture for each test, so each one has its own directory and the same
// file names can be used again without clashes.
class ManifestCheck : public ::testing::Test {
 protected:
  // The full path matters beyond opening the file: the tool repeats the argument in its error
  // lines, and the tests compare those against this same text.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  ToolRun run(const std::vector<std::string>& args) const { return run_publish(dir_.path(), args); }

  // check writes `draft` and runs the verb with the draft's own identity.
  ToolRun check(const ManifestDraft& draft, const std::string& name = "manifest.json") const {
    write_file(path(name), draft.bytes());
    // The identity comes from the draft, so it agrees with the manifest and any refusal has
    // another cause. Identity mismatches need run with options written out.
    return run({"manifest", "check", path(name), "--component", draft.component, "--platform", draft.platform,
                "--version", draft.version});
  }

  // Holds the written manifests for as long as the fixture lives, so one test can run the tool
  // several times on the same file.
  TempDir dir_;
};

// ---- Accepted manifests -------------------------------------------------------------

struct ValidCase {
  const char* name;
  // A function, so the draft is built when the test runs. The lambdas also bring builders called
  // with and without a platform under one signature.
  ManifestDraft (*make)();
  // Written by hand and not taken from the library, so lines missing from both the tool and the
  // expected summary are still noticed.
  std::size_t bundle_lines;
};
void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.name; }

// Uses WithParamInterface because ManifestCheck already derives from Test; TestWithParam would
// bring in a second Test base.
class ManifestCheckValid : public ManifestCheck, public ::testing::WithParamInterface<ValidCase> {};

// Compares the whole output with the summary built from the library, then counts the bundle lines
// separately against the number in the row.
TEST_P(ManifestCheckValid, PrintsCountTotalAndFingerprints) {
  ManifestDraft draft = GetParam().make();
  // check asks the draft for its bytes again when it writes the file, so the hash comparison
  // relies on the draft giving the same bytes each time.
  std::string bytes = draft.bytes();
  ToolRun r = check(draft);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected_summary(draft, bytes));
  std::size_t bundle_lines = 0;
  // The newline in the pattern makes it match only at the start of a line, and the manifest line
  // always comes first, so no bundle line is missed. Going on from at + 1 still finds the newline
  // that ends one bundle line and opens the next, giving 2 for the content draft.
  for (std::size_t at = r.out.find("\nbundle "); at != std::string::npos; at = r.out.find("\nbundle ", at + 1)) {
    ++bundle_lines;
  }
  EXPECT_EQ(bundle_lines, GetParam().bundle_lines);
}

INSTANTIATE_TEST_SUITE_P(, ManifestCheckValid,
                         ::testing::Values(ValidCase{"Launcher", [] { return manifest_fixtures::launcher_draft(); }, 0},
                                           ValidCase{"LauncherWin",
                                                     [] { return manifest_fixtures::launcher_draft("win-x64"); }, 0},
                                           ValidCase{"System", [] { return manifest_fixtures::system_draft(); }, 0},
                                           ValidCase{"Content", [] { return manifest_fixtures::content_draft(); }, 2}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ManifestCheck, PrintsFigures) {
  // Figures written out by hand once, so a summary computed wrongly on both sides fails.
  ManifestDraft draft = manifest_fixtures::launcher_draft();
  ToolRun r = check(draft);
  ASSERT_EQ(r.status, 0) << r.err;
  // The newlines at both ends pin complete lines, so a longer number that merely contains these
  // digits would not match.
  EXPECT_NE(r.out.find("\nfiles: 3\ntotal size: 13000300 bytes\n"), std::string::npos) << r.out;
}

// Fixes the bundle keys and their order by hand, while the digests come from the library, as they
// depend on the whole draft.
TEST_F(ManifestCheck, ContentFingerprintLines) {
  ManifestDraft draft = manifest_fixtures::content_draft();
  ToolRun r = check(draft);
  ASSERT_EQ(r.status, 0) << r.err;
  auto manifest = distribution::validate_manifest(draft.bytes(), draft.decision());
  ASSERT_TRUE(manifest);
  auto fingerprints = distribution::bundle_fingerprints(*manifest);
  ASSERT_TRUE(fingerprints);
  // Stops the test before at is used on a list that is too short.
  ASSERT_EQ(fingerprints->size(), 2u);
  EXPECT_EQ(fingerprints->at(0).key, "core/1");
  EXPECT_EQ(fingerprints->at(1).key, "arena/2");
  // Searching for both lines as one text checks that they are adjacent and in order: core/1 comes
  // before arena/2, so they are not sorted by name.
  EXPECT_NE(r.out.find("bundle core/1 " + fingerprints->at(0).digest + "\nbundle arena/2 " +
                       fingerprints->at(1).digest + "\n"),
            std::string::npos)
      << r.out;
}

// ---- Refused manifests: exit 1, the rule's text under the file's name ----------------

struct FailCase {
  const char* name;
  ManifestDraft (*make)();
  // The bare text of the rule; the test adds the path before it and the newline after it.
  const char* failure;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class ManifestCheckRefused : public ManifestCheck, public ::testing::WithParamInterface<FailCase> {};

// Standard output must stay empty, so the tool may not print part of a summary before it finds the
// fault. The error is compared in full, which rules out a second message.
TEST_P(ManifestCheckRefused, ExitsOneWithRuleText) {
  ToolRun r = check(GetParam().make());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, path("manifest.json") + ": " + GetParam().failure + "\n");
}

// Each row takes a valid draft and breaks one rule, so the expected text can come only from that
// change.
INSTANTIATE_TEST_SUITE_P(, ManifestCheckRefused,
                         ::testing::Values(FailCase{"MissingProvenance",
                                                    [] {
                                                      ManifestDraft d = manifest_fixtures::launcher_draft();
                                                      d.files.erase(d.files.begin());  // BUILD.json
                                                      return d;
                                                    },
                                                    "missing provenance"},
                                           FailCase{"SystemOnlyPathInLauncher",
                                                    [] {
                                                      ManifestDraft d = manifest_fixtures::launcher_draft();
                                                      // The file entry is an ordinary one; its name alone
                                                      // makes it unfit for a launcher manifest.
                                                      d.add_file(manifest_fixtures::plain_file("libstdc++-6.dll"));
                                                      return d;
                                                    },
                                                    "system-only path"},
                                           FailCase{"SystemMetadata",
                                                    [] {
                                                      ManifestDraft d = manifest_fixtures::system_draft();
                                                      // An empty object is enough: the system manifest is
                                                      // refused for having the member at all, whatever it
                                                      // holds.
                                                      d.requirements = manifest_fixtures::JsonValue::object();
                                                      return d;
                                                    },
                                                    "system metadata"},
                                           FailCase{"ContentCycle",
                                                    [] {
                                                      ManifestDraft d = manifest_fixtures::content_draft();
                                                      (*d.bundles)[0].usage = "optional";
                                                      (*d.bundles)[0].depends_on = {"arena"};
                                                      return d;
                                                    },
                                                    "bundle dependency cycle or depth"},
                                           FailCase{"ContentOrphan",
                                                    [] {
                                                      // The file list stays as it was, but the first
                                                      // bundle now claims only index 0. A file it claimed
                                                      // before is left without a bundle.
                                                      ManifestDraft d = manifest_fixtures::content_draft();
                                                      (*d.bundles)[0].file_indexes = {0};
                                                      return d;
                                                    },
                                                    "orphan file"}),
                         [](const auto& p) { return std::string(p.param.name); });

// The file is the same valid launcher manifest for linux-x64 at 1.2.3 throughout. Each row changes
// one of the three options, so each of them must be compared with the document.
TEST_F(ManifestCheck, IdentityFromTheCommandLine) {
  write_file(path("m.json"), manifest_fixtures::launcher_draft().bytes());
  // Order within a row is component, platform, version. The first row spells out its type because
  // the loop cannot deduce one from nested braces alone; the others follow it.
  for (std::vector<std::string> identity : {std::vector<std::string>{"system", "linux-x64", "1.2.3"},
                                            {"launcher", "win-x64", "1.2.3"},
                                            {"launcher", "linux-x64", "1.2.4"}}) {
    ToolRun r = run({"manifest", "check", path("m.json"), "--component", identity[0], "--platform", identity[1],
                     "--version", identity[2]});
    EXPECT_EQ(r.status, 1) << identity[0] << " " << identity[1] << " " << identity[2];
    EXPECT_EQ(r.err, path("m.json") + ": manifest identity\n");
  }
}

TEST_F(ManifestCheck, UnreadableOrOversizedDocument) {
  ManifestDraft draft = manifest_fixtures::launcher_draft();
  // One space after the document is harmless to an ordinary JSON parser, but the bytes are no
  // longer the canonical form. The options match the draft, so this is the only fault.
  write_file(path("spaced.json"), draft.bytes() + " ");
  ToolRun spaced = run({"manifest", "check", path("spaced.json"), "--component", "launcher", "--platform", "linux-x64",
                        "--version", "1.2.3"});
  EXPECT_EQ(spaced.status, 1);
  EXPECT_EQ(spaced.err, path("spaced.json") + ": non-canonical JSON\n");

  // One byte over the limit, and the content is not JSON either. Expecting the size text shows
  // that the length is checked before any parsing.
  write_file(path("big.json"), std::string(distribution::kMaxManifestBytes + 1, ' '));
  ToolRun big = run({"manifest", "check", path("big.json"), "--component", "launcher", "--platform", "linux-x64",
                     "--version", "1.2.3"});
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(big.err, path("big.json") + ": document size\n");

  // This file is deliberately not written. A file that cannot be opened ends with status 1, like a
  // refused manifest; status 2 is for wrong usage.
  ToolRun missing = run({"manifest", "check", path("absent.json"), "--component", "launcher", "--platform", "linux-x64",
                         "--version", "1.2.3"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, path("absent.json") + ": No such file or directory (os error 2)\n");
}

// ---- Usage --------------------------------------------------------------------------

constexpr const char* kUsage = "usage: quilvane-publish manifest check FILE --component C --platform P --version V\n";

// Each command line has one fault. The tool must print nothing on standard output, and on standard
// error the message followed by the usage line.
TEST_F(ManifestCheck, BadUsageExitsTwo) {
  // The manifest is valid, so a nonzero status can come only from the arguments.
  write_file(path("m.json"), manifest_fixtures::launcher_draft().bytes());
  const std::string file = path("m.json");
  struct UsageCase {
    std::vector<std::string> args;
    std::string message;
  };
  // Besides missing and surplus arguments, the last row has a version with a leading zero, 1.02.3.
  // It is a usage error with status 2, while a well-formed version that does not match the
  // manifest gives status 1.
  const std::vector<UsageCase> cases = {
      {{"manifest", "check", file, "--platform", "linux-x64", "--version", "1.2.3"}, "missing option --component"},
      {{"manifest", "check", "--component", "launcher", "--platform", "linux-x64", "--version", "1.2.3"},
       "missing argument"},
      {{"manifest", "check", file, file, "--component", "launcher", "--platform", "linux-x64", "--version", "1.2.3"},
       "unexpected argument " + file},
      {{"manifest", "check", file, "--component", "launcher", "--platform", "linux-x64", "--version", "1.2.3",
        "--strict"},
       "unknown option --strict"},
      {{"manifest", "check", file, "--component", "launcher", "--platform", "linux-x64", "--version", "1.02.3"},
       "--version must be a release version MAJOR.MINOR.PATCH"},
  };
  for (const UsageCase& c : cases) {
    ToolRun r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n" + kUsage);
  }
  // An unknown verb is reported with its group, as "manifest lint", and still gets the usage line
  // of the group.
  ToolRun verb = run({"manifest", "lint", file});
  EXPECT_EQ(verb.status, 2);
  // The literal is turned into a std::string because two character pointers cannot be joined with
  // +.
  EXPECT_EQ(verb.err, std::string("unknown command manifest lint\n") + kUsage);
}

TEST_F(ManifestCheck, Help) {
  // No file and no options are given, so help must be answered before the required arguments are
  // checked.
  ToolRun r = run({"manifest", "check", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Only the start is compared, as the help of the verb goes on to describe its output after the
  // usage line.
  EXPECT_TRUE(r.out.starts_with(kUsage)) << r.out;
  EXPECT_NE(r.out.find("bundle ID/REVISION FINGERPRINT"), std::string::npos) << r.out;

  // Help for the group alone is the usage line and nothing more, so here the whole output is
  // compared.
  ToolRun group = run({"manifest", "--help"});
  EXPECT_EQ(group.status, 0);
  EXPECT_EQ(group.out, kUsage);
}

}  // namespace
