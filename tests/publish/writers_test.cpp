// Two writers on one repository: the second waits for the first (or is refused at once with
// --no-wait), and a writer that bypassed the lock is never overwritten. The first writer is held
// at a chosen durable call by the durability shim, so the order of events is the test's, not
// the scheduler's.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "distribution/protocol.hpp"
#include "support/child_process.hpp"
#include "support/durability_record.hpp"
#include "support/failure.hpp"
#include "support/temp_dir.hpp"
#include "tool_run.hpp"

namespace {

namespace fs = std::filesystem;
using distribution::ChannelTarget;
using publish_testing::run_publish;
using publish_testing::ToolRun;
using testing_support::ChildProcess;
using testing_support::ChildStream;
using testing_support::failure_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

const ChannelTarget kStable{"launcher", "linux-x64", "stable"};

using publish_testing::clock_now;
using publish_testing::snapshot;
using publish_testing::stamp;

// Held is a quilvane-publish run stopped before one of its durable calls, until go().
class Held {
 public:
  Held(const fs::path& scratch, std::vector<std::string> args, const fs::path& scope, unsigned long stop_at)
      : scratch_(scratch) {
    durability_testing::ShimSettings settings;
    settings.scope = scope;
    settings.stop_at = stop_at;
    settings.record = scratch / "held.record";
    args.insert(args.begin(), publish_testing::publish_path());
    child_.emplace(args, ChildOptions{.added = durability_testing::shim_environment(settings),
                                      .output = ChildStream::file(scratch / "held.out"),
                                      .error = ChildStream::file(scratch / "held.err")});
    int status = 0;
    stopped_ = child_->started() && ::waitpid(child_->pid(), &status, WUNTRACED) == child_->pid() && WIFSTOPPED(status);
  }

  bool stopped() const { return stopped_; }
  pid_t pid() const { return child_->pid(); }
  std::vector<durability_testing::Call> calls() const {
    return durability_testing::read_record(scratch_ / "held.record");
  }

  ToolRun go() {
    child_->signal(SIGCONT);
    ToolRun run;
    run.status = child_->wait();
    run.out = read_file(scratch_ / "held.out");
    run.err = read_file(scratch_ / "held.err");
    return run;
  }

 private:
  using ChildOptions = testing_support::ChildOptions;
  fs::path scratch_;
  std::optional<ChildProcess> child_;
  bool stopped_ = false;
};

// Writers: a repository with 1.0.0 and 1.1.0 published (sequence 2), and the runs to race.
struct Writers : public ::testing::Test {
  void SetUp() override {
    keys = path("keys");
    ok({"keys", "new", keys});
    const std::int64_t issued = clock_now() - 86400;
    ok({"root", "init", "--keys", keys, "--issued", stamp(issued), "--expires", stamp(issued + 365 * 86400), "--out",
        path("anchor.json")});
    repo = path("repo");
    ok({"repo", "init", repo, "--root", path("anchor.json")});
    ok(release("1.0.0"));
    first_manifest = decision().manifest_sha256;
    ok(release("1.1.0"));
  }

  std::string path(const std::string& name) const { return (dir.path() / name).string(); }
  fs::path channel(const std::string& in = "") const {
    return fs::path(in.empty() ? repo : in) / "api/v2/channels/launcher/linux-x64/stable";
  }
  ToolRun run(const std::vector<std::string>& args) const { return run_publish(dir.path(), args); }
  ToolRun ok(const std::vector<std::string>& args) const {
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  // release gives the arguments of a release of `version`, from a directory of its own (a
  // release refuses a file that changes while it reads it).
  std::vector<std::string> release(const std::string& version, const std::string& into = "") const {
    const std::string dir_of = path("dir-" + version);
    fs::create_directories(dir_of);
    write_file(dir_of + "/quilvane_launcher", "#!/bin/sh\n");
    fs::permissions(dir_of + "/quilvane_launcher", fs::perms::owner_all);
    write_file(dir_of + "/notes.txt", "edition " + version + "\n");
    return {"release",
            "launcher",
            dir_of,
            "--platform",
            "linux-x64",
            "--channel",
            "stable",
            "--version",
            version,
            "--repo",
            into.empty() ? repo : into,
            "--keys",
            keys,
            "--source",
            "quilvane-launcher=0123456789abcdef0123456789abcdef01234567",
            "--provides",
            "launcherApi=1"};
  }
  std::vector<std::string> stream(const std::string& verb, const std::vector<std::string>& more = {},
                                  const std::string& into = "") const {
    std::vector<std::string> args = {verb,        "launcher", "--platform", "linux-x64",
                                     "--channel", "stable",   "--repo",     into.empty() ? repo : into,
                                     "--keys",    keys};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // decision reads the served channel with the client's code (every decision here is signed
  // under the anchor).
  distribution::Decision decision() const {
    auto root = distribution::verify_root(read_file(fs::path(repo) / "api/v2/roots/1"), nullptr, clock_now());
    EXPECT_EQ(failure_of(root), "");
    auto d = distribution::verify_decision(*root, read_file(channel()), kStable, clock_now());
    EXPECT_EQ(failure_of(d), "");
    return *d;
  }

  // hold starts a release of `version` and stops it just after it has locked and read the
  // repository: its first durable call creates the lock file, its second starts writing.
  Held hold(const std::string& version) const { return Held(dir.path(), release(version), fs::canonical(repo), 2); }

  std::string waiting_text(const Held& held) const {
    return "waiting for another quilvane-publish (pid " + std::to_string(held.pid()) + "), which is writing " + repo;
  }

  TempDir dir;
  std::string keys;
  std::string repo;
  std::string first_manifest;
};

// The second writer of each kind waits for the held release, then works from what that
// release published: both land, in order, with consecutive sequences.
struct SecondWriter {
  const char* name;
  std::vector<std::string> (*args)(const Writers&);
  std::uint64_t sequence_after;  // of the channel once both have ended
  const char* version_after;
};

class WritersRace : public Writers, public ::testing::WithParamInterface<SecondWriter> {};

TEST_P(WritersRace, SecondWaitsAndBothLandInOrder) {
  const SecondWriter& second = GetParam();
  ok({"keys", "new", path("new-keys")});
  Held first = hold("1.2.0");
  ASSERT_TRUE(first.stopped());
  const auto calls = first.calls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(fs::path(calls.front().path).filename(), "publish.lock");

  std::vector<std::string> words = second.args(*this);
  words.insert(words.begin(), publish_testing::publish_path());
  ChildProcess waiting(words, {.output = ChildStream::file(path("second.out")), .error = ChildStream::pipe()});
  auto said = waiting.read_line();
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, waiting_text(first));

  ToolRun released = first.go();
  EXPECT_EQ(released.status, 0) << released.err;
  EXPECT_NE(released.out.find("publish 1.2.0 (highest 1.2.0), sequence 3,"), std::string::npos) << released.out;
  EXPECT_EQ(waiting.read_all(), "");
  EXPECT_EQ(waiting.wait(), 0) << read_file(path("second.out"));
  const distribution::Decision d = decision();
  EXPECT_EQ(d.sequence, second.sequence_after);
  EXPECT_EQ(d.version, second.version_after);
  if (std::string(second.name) == "RootRotate") {
    EXPECT_TRUE(fs::exists(fs::path(repo) / "api/v2/roots/2"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    , WritersRace,
    ::testing::Values(SecondWriter{"Release", [](const Writers& w) { return w.release("1.3.0"); }, 4, "1.3.0"},
                      SecondWriter{"Refresh", [](const Writers& w) { return w.stream("refresh"); }, 4, "1.2.0"},
                      SecondWriter{"Rollback",
                                   [](const Writers& w) {
                                     return w.stream("rollback", {"--to", "1.1.0", "--reason", "crashes"});
                                   },
                                   4, "1.1.0"},
                      SecondWriter{"Retire",
                                   [](const Writers& w) {
                                     std::vector<std::string> args = w.stream("retire");
                                     args.insert(args.begin() + 2, w.first_manifest);
                                     return args;
                                   },
                                   4, "1.2.0"},
                      SecondWriter{"RootRotate",
                                   [](const Writers& w) {
                                     return std::vector<std::string>{"root",       "rotate",          "--repo",
                                                                     w.repo,       "--keys",          w.keys,
                                                                     "--new-keys", w.path("new-keys")};
                                   },
                                   3, "1.2.0"}),
    [](const auto& p) { return std::string(p.param.name); });

// With --no-wait the second writer is refused at once and writes nothing; the first lands.
TEST_F(Writers, NoWaitRefusesAtOnce) {
  Held first = hold("1.2.0");
  ASSERT_TRUE(first.stopped());
  const auto before = snapshot(repo);
  std::vector<std::string> args = release("1.3.0");
  args.push_back("--no-wait");
  ToolRun refused = run(args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "--repo: " + repo + ": another quilvane-publish (pid " + std::to_string(first.pid()) +
                             ") is writing this repository; run again when it has ended (without --no-wait, the verb "
                             "waits for it)\n");
  EXPECT_EQ(snapshot(repo), before);
  EXPECT_EQ(first.go().status, 0);
  EXPECT_EQ(decision().version, "1.2.0");
  EXPECT_EQ(decision().sequence, 3u);
}

// A writer that went around the lock (another copy of the tool on a copy of the tree, synced
// back) moved the channel while the release worked: the release writes no channel document.
TEST_F(Writers, ChannelMovedBehindTheLockIsNotOverwritten) {
  const std::string copy = path("copy");
  fs::copy(repo, copy, fs::copy_options::recursive);
  Held first = hold("1.2.0");
  ASSERT_TRUE(first.stopped());
  ok(stream("refresh", {}, copy));
  const std::string theirs = read_file(channel(copy));
  const std::string ours = read_file(channel());
  fs::copy_file(channel(copy), channel(), fs::copy_options::overwrite_existing);

  ToolRun refused = first.go();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, channel().string() + ": the channel document changed while this run worked (read " +
                             distribution::sha256_hex(ours) + ", now " + distribution::sha256_hex(theirs) +
                             "): another writer published; nothing more was written, run the verb again\n");
  EXPECT_EQ(read_file(channel()), theirs);
  EXPECT_EQ(decision().sequence, 3u);
  EXPECT_EQ(decision().version, "1.1.0");
}

// The same for a root that appeared behind the lock: the decision would be signed under a
// root the clients that fetch the new one refuse.
TEST_F(Writers, RootRotatedBehindTheLockIsNotOverwritten) {
  ok({"keys", "new", path("new-keys")});
  const std::string copy = path("copy");
  fs::copy(repo, copy, fs::copy_options::recursive);
  Held first = hold("1.2.0");
  ASSERT_TRUE(first.stopped());
  ok({"root", "rotate", "--repo", copy, "--keys", keys, "--new-keys", path("new-keys")});
  fs::copy_file(fs::path(copy) / "api/v2/roots/2", fs::path(repo) / "api/v2/roots/2");
  const std::string before = read_file(channel());

  ToolRun refused = first.go();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, (fs::path(repo) / "api/v2/roots/2").string() +
                             ": a newer root appeared while this run worked; nothing more was written, run the verb "
                             "again\n");
  EXPECT_EQ(read_file(channel()), before);
}

// Writing verbs on a directory that is no repository say so and leave no lock file there.
TEST_F(Writers, NoRepositoryNoLockFile) {
  fs::create_directories(path("empty"));
  ToolRun refused = run(release("1.2.0", path("empty")));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "--repo: " + path("empty") + ": not a repository (no api/v2/roots/1)\n");
  EXPECT_FALSE(fs::exists(path("empty/publish.lock")));
}

}  // namespace
