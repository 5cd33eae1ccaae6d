// The durability seam on a small ASan-or-not program: what it records, where it kills, what it
// fails, and the reader's judgement of a replace; the corpus guard.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/corpus.hpp"
#include "support/durability_record.hpp"
#include "support/power_loss.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace durability_testing;
using testing_support::TempDir;
using testing_support::write_file;

// QUILVANE_BIN_DIR has to be a string literal supplied by the build, and it is the directory in
// which the probe binary is expected.
std::string probe_program() { return std::string(QUILVANE_BIN_DIR) + "/durability_probe"; }

// The probe works in one temporary directory while its record goes to another, so the record file
// lies outside the scope that `run` sets and never shows up in a tree of `dir`.
struct Probe {
  TempDir work;
  TempDir records;
  fs::path dir;
  fs::path record;
  // `dir` and `record` are built from the two TempDir members, which therefore have to be declared
  // first. canonical resolves symbolic links, so expected paths do not depend on how the temporary
  // directory is reached. "old" has to exist before the run because the probe's last call unlinks
  // it.
  Probe() : dir(fs::canonical(work.path())), record(records / "record") { write_file(dir / "old", "x"); }
  // The settings are taken by value and their record and scope are overwritten, so a case cannot
  // choose those two through this method. A test that needs another scope calls run_with_shim
  // itself.
  ChildOutcome run(ShimSettings settings) {
    settings.record = record;
    settings.scope = dir;
    return run_with_shim({probe_program(), dir.string()}, settings);
  }
};

// Flattens each call to number, name, path, target and outcome, so a whole record compares as a
// list of strings. An empty target is dropped along with its space: a flush gives "6 fsync /d ok",
// a rename "5 rename /d/a /d/b ok".
std::vector<std::string> lines_of(const std::vector<Call>& calls) {
  std::vector<std::string> lines;
  for (const Call& call : calls) {
    lines.push_back(std::to_string(call.number) + " " + call.name + " " + call.path +
                    (call.target.empty() ? "" : " " + call.target) + " " + call.outcome);
  }
  return lines;
}

TEST(DurabilityShim, RecordsEveryDurableCallInOrderAndLeavesChildrenUnobserved) {
  Probe probe;
  ChildOutcome outcome = probe.run({});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "ok\n");  // no "observed": the variables were removed at load
  const std::string d = probe.dir.string();
  EXPECT_EQ(lines_of(read_record(probe.record)),
            (std::vector<std::string>{"1 open " + d + "/.tmp-probe ok", "2 write " + d + "/.tmp-probe ok",
                                      "3 write " + d + "/.tmp-probe ok", "4 fsync " + d + "/.tmp-probe ok",
                                      "5 rename " + d + "/.tmp-probe " + d + "/target ok", "6 fsync " + d + " ok",
                                      "7 mkdir " + d + "/made ok", "8 unlink " + d + "/old ok"}));
  auto calls = read_record(probe.record);
  EXPECT_EQ(replace_faults(calls, probe.dir / "target"), "");
  EXPECT_EQ(renamed_into(calls, probe.dir), std::vector<fs::path>{probe.dir / "target"});
  // Before call 6 only the directory is pending: call 4 flushed the file after its last write, but
  // the rename of call 5 has not been flushed. Before call 7 the flush of call 6 has cleared that.
  // Number 9 is one past the last call and so asks about the end of the run, where mkdir and
  // unlink have both changed the directory yet yield a single entry.
  EXPECT_EQ(unflushed_before(calls, 6, probe.dir), std::vector<std::string>{"directory " + d});
  EXPECT_EQ(unflushed_before(calls, 7, probe.dir), std::vector<std::string>{});
  EXPECT_EQ(unflushed_before(calls, 9, probe.dir), std::vector<std::string>{"directory " + d});
  // A rename is looked up by its destination: call 5 has .tmp-probe as its path and "target" as
  // its target.
  EXPECT_EQ(first_call(calls, "rename", probe.dir / "target"), 5u);
}

TEST(DurabilityShim, CallsOutsideTheScopeAreNeitherNumberedNorRecorded) {
  Probe probe;
  ShimSettings settings;
  settings.record = probe.record;
  // This scope does not exist when the probe starts; the probe creates it. The mkdir that was call
  // 7 under the wider scope is number 1 here, which shows that numbers count calls within the
  // scope and not all calls of the process.
  settings.scope = probe.dir / "made";
  EXPECT_EQ(run_with_shim({probe_program(), probe.dir.string()}, settings).status, 0);
  EXPECT_EQ(lines_of(read_record(probe.record)),
            std::vector<std::string>{"1 mkdir " + probe.dir.string() + "/made ok"});
}

TEST(DurabilityShim, KillsTheProcessInsteadOfTheChosenCall) {
  Probe probe;
  ChildOutcome outcome = probe.run({.kill_at = 5});
  // 128 + 9 is the shell's way of reporting death by signal 9, SIGKILL. The "ok" line is missing
  // because the process never reached its end.
  EXPECT_EQ(outcome.status, 128 + 9);
  EXPECT_EQ(outcome.output, "");
  auto calls = read_record(probe.record);
  // An assertion rather than an expectation, since back() on an empty vector is undefined. The
  // fifth entry is the rename itself: it is recorded as "killed" although it never took effect, so
  // the temporary file is still there and the target is not.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls.back().outcome, "killed");
  EXPECT_TRUE(fs::exists(probe.dir / ".tmp-probe"));
  EXPECT_FALSE(fs::exists(probe.dir / "target"));
}

// tree_of: "name=bytes" for each file, "name/" for each directory, under `root`, in name order.
std::string tree_of(const fs::path& root) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Names are relative to `root`, so trees built in different temporary directories compare
    // equal.
    const std::string name = fs::relative(entry.path(), root).string();
    entries.push_back(entry.is_directory() ? name + "/" : name + "=" + testing_support::read_file(entry.path()));
  }
  // Directory iteration has no specified order, so the entries are sorted to make the text
  // repeatable.
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const std::string& entry : entries) text += (text.empty() ? "" : " ") + entry;
  return text;
}

// The probe's replace, mkdir and unlink, with power lost before each call and after the last: the
// states the model gives, each as the tree it builds.
TEST(PowerLoss, GivesWhatTheDiskMayHoldBeforeEachCall) {
  Probe probe;
  // The run changes probe.dir, so the model needs its own copy of the starting state. It has to
  // match what Probe's constructor writes: "old" holding "x".
  TempDir before;
  write_file(before / "old", "x");
  TempDir kept;
  ShimSettings settings;
  // The shim and the model must be given the same directory here.
  settings.keep = kept.path();
  ASSERT_EQ(probe.run(settings).status, 0);
  const PowerLoss model(before.path(), probe.dir, read_record(probe.record), kept.path());
  EXPECT_EQ(model.unfollowed(), std::vector<std::string>{});
  // Each state is built in its own numbered subdirectory, so nothing left from one can appear in
  // the tree of the next. The trees are turned into text before `built` is removed at the end of
  // the lambda.
  auto trees = [&](unsigned long number) {
    std::vector<std::string> out;
    TempDir built;
    int n = 0;
    for (const LossState& state : model.states_before(number)) {
      const fs::path into = built / std::to_string(n++);
      model.build(state, into);
      out.push_back(state.kind + ": " + tree_of(into));
    }
    return out;
  };
  using Trees = std::vector<std::string>;
  EXPECT_EQ(trees(1), (Trees{"durable only: old=x"}));
  // Flushed bytes under a name its directory has not kept yet.
  EXPECT_EQ(trees(5), (Trees{"durable only: old=x", "every pending operation: .tmp-probe=new bytes old=x"}));
  // Before the directory's flush the rename may have happened or not.
  EXPECT_EQ(trees(6), (Trees{"durable only: old=x", "every pending operation: old=x target=new bytes",
                             "pending call 1: .tmp-probe=new bytes old=x"}));
  // The directory flush of call 6 settles both the creation and the rename, so one state remains.
  EXPECT_EQ(trees(7), (Trees{"durable only: old=x target=new bytes"}));
  // The mkdir of call 7 and the unlink of call 8 are both unflushed and independent of each other,
  // which gives four states: neither, both, or either one alone.
  EXPECT_EQ(trees(9), (Trees{"durable only: old=x target=new bytes", "every pending operation: made/ target=new bytes",
                             "pending call 7: made/ old=x target=new bytes", "pending call 8: target=new bytes"}));
}

// A case selects its call by number or by path and call name. `output` is the line the probe
// prints, the failed call and its errno value, so "fsync 28" stands for ENOSPC on Linux.
struct FailCase {
  const char* name;
  ShimSettings settings;
  const char* output;
  const char* outcome;  // the record's outcome of the failed call
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the raw bytes of the struct.
void PrintTo(const FailCase& c, std::ostream* out) { *out << c.name; }

class DurabilityShimFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(DurabilityShimFails, TheChosenCallFailsWithTheChosenErrorAndDoesNothing) {
  Probe probe;
  ChildOutcome outcome = probe.run(GetParam().settings);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, GetParam().output);
  auto calls = read_record(probe.record);
  ASSERT_FALSE(calls.empty());
  // The probe stops at its first failed call, so the failure is the last entry of the record. No
  // case lets the rename succeed, hence no target in any of them.
  EXPECT_EQ(calls.back().outcome, GetParam().outcome);
  EXPECT_FALSE(fs::exists(probe.dir / "target"));
}

// Numbers follow the full record above: 4 is the file flush, 1 the creation. A path setting may be
// just a fragment, and for a rename it matches the destination. In the last case the open of
// .tmp-probe also matches the path but goes through, because only "write" is listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DurabilityShimFails,
    ::testing::Values(
        FailCase{"FileFlushByNumberWithNoSpace", {.fail_at = 4, .fail_errno = "ENOSPC"}, "fsync 28\n", "failed:ENOSPC"},
        FailCase{"CreationByNumberDefaultsToEio", {.fail_at = 1}, "open 5\n", "failed:EIO"},
        FailCase{"RenameByPathAndCall",
                 {.fail_path = "/target", .fail_calls = "mkdir,rename", .fail_errno = "EIO"},
                 "rename 5\n",
                 "failed:EIO"},
        FailCase{"WriteByPath", {.fail_path = ".tmp-probe", .fail_calls = "write"}, "write 5\n", "failed:EIO"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Hand-made records for the reader's verdict on one replace of /d/x.
struct ReplaceCase {
  const char* name;
  std::vector<Call> calls;
  const char* faults;
};
void PrintTo(const ReplaceCase& c, std::ostream* out) { *out << c.name; }

// Every call made here has the outcome "ok", so the verdicts below turn on the order, names and
// paths of the calls alone.
Call call(unsigned long number, const char* name, const char* path, const char* target = "") {
  return Call{number, 1, name, path, target, "ok", ""};
}

class ReplaceVerdict : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceVerdict, Cases) { EXPECT_EQ(replace_faults(GetParam().calls, "/d/x"), GetParam().faults); }

// The file's flush must lie between its last write and the rename, and the directory's flush
// between that rename and the next rename into the directory. An unlink in between is tolerated,
// as DataFlushCounts shows with call 5, whereas a rename in the same place is a fault even though
// a flush follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceVerdict,
    ::testing::Values(
        ReplaceCase{"Durable",
                    {call(1, "open", "/d/.t"), call(2, "write", "/d/.t"), call(3, "fsync", "/d/.t"),
                     call(4, "rename", "/d/.t", "/d/x"), call(5, "fsync", "/d")},
                    ""},
        ReplaceCase{"DataFlushCounts",
                    {call(1, "open", "/d/.t"), call(2, "write", "/d/.t"), call(3, "fdatasync", "/d/.t"),
                     call(4, "rename", "/d/.t", "/d/x"), call(5, "unlink", "/d/y"), call(6, "fsync", "/d")},
                    ""},
        ReplaceCase{"NoRename", {call(1, "open", "/d/.t"), call(2, "write", "/d/.t")}, "no rename onto /d/x"},
        ReplaceCase{"NoFileFlush",
                    {call(1, "open", "/d/.t"), call(2, "write", "/d/.t"), call(3, "rename", "/d/.t", "/d/x"),
                     call(4, "fsync", "/d")},
                    "no fsync of /d/.t after its last write before it became /d/x"},
        ReplaceCase{"WriteAfterTheFlush",
                    {call(1, "open", "/d/.t"), call(2, "write", "/d/.t"), call(3, "fsync", "/d/.t"),
                     call(4, "write", "/d/.t"), call(5, "rename", "/d/.t", "/d/x"), call(6, "fsync", "/d")},
                    "no fsync of /d/.t after its last write before it became /d/x"},
        ReplaceCase{"NothingWritten",
                    {call(1, "open", "/d/.t"), call(2, "fsync", "/d/.t"), call(3, "rename", "/d/.t", "/d/x"),
                     call(4, "fsync", "/d")},
                    "no write to /d/.t before it became /d/x"},
        ReplaceCase{"NoDirectoryFlush",
                    {call(1, "open", "/d/.t"), call(2, "write", "/d/.t"), call(3, "fsync", "/d/.t"),
                     call(4, "rename", "/d/.t", "/d/x")},
                    "no fsync of /d after /d/.t became /d/x"},
        ReplaceCase{"DirectoryFlushOnlyAfterTheNextRename",
                    {call(1, "open", "/d/.t"), call(2, "write", "/d/.t"), call(3, "fsync", "/d/.t"),
                     call(4, "rename", "/d/.t", "/d/x"), call(5, "rename", "/d/.u", "/d/y"), call(6, "fsync", "/d")},
                    "no fsync of /d after /d/.t became /d/x"},
        ReplaceCase{"OtherDirectoryFlushed",
                    {call(1, "open", "/d/.t"), call(2, "write", "/d/.t"), call(3, "fsync", "/d/.t"),
                     call(4, "rename", "/d/.t", "/d/x"), call(5, "fsync", "/e")},
                    "no fsync of /d after /d/.t became /d/x"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

// A corpus test on a checkout without the corpora: skipped with one line, or failed in CI.
void needs_missing_corpus() { QUILVANE_NEED_CORPUS(std::filesystem::path("/nonexistent/corpus")); }

TEST(Corpus, AbsentCorpusIsNamedAndFailsWhenRequired) {
  // CI may run the tests with this variable set, so the first half clears it to get the skipping
  // message.
  ASSERT_EQ(unsetenv("QUILVANE_REQUIRE_CORPORA"), 0);
  EXPECT_EQ(testing_support::corpus_absence(QUILVANE_BIN_DIR), "");
  EXPECT_EQ(testing_support::corpus_absence("/nonexistent/corpus"),
            "test corpus absent: /nonexistent/corpus; skipping");
  ASSERT_EQ(setenv("QUILVANE_REQUIRE_CORPORA", "1", 1), 0);
  // EXPECT_FATAL_FAILURE cannot use local variables of the test, and a fatal failure returns from
  // the function it occurs in. The macro under test therefore sits in a void function without
  // parameters.
  EXPECT_FATAL_FAILURE(needs_missing_corpus(),
                       "test corpus absent: /nonexistent/corpus (required: QUILVANE_REQUIRE_CORPORA=1)");
  ASSERT_EQ(unsetenv("QUILVANE_REQUIRE_CORPORA"), 0);
}

}  // namespace
