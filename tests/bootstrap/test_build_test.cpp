// The program's test build against the loopback service on the port it is given: what a
// player's run does with no service, a hostile one and a good one, and where it keeps its store.

#include "support/program_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bootstrap/durable_json.hpp"
#include "bootstrap/run.hpp"
#include "bootstrap/store.hpp"
#include "distribution/base.hpp"
#include "distribution/ledger.hpp"
#include "support/durability_record.hpp"
#include "support/launcher_release.hpp"
#include "support/loopback_https.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"
#include "update/update_service.hpp"

namespace {

namespace fs = std::filesystem;
using bootstrap_testing::Outcome;
using bootstrap_testing::run_program;
using testing_support::failure_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::test_keys;
using namespace update_testing;

const std::string kNoLauncher = "Aucun lanceur vérifié disponible: ";

class TestBuild : public ::testing::Test {
 protected:
  fs::path profile() const { return dir / "data" / "quilvane" / "launcher"; }
  fs::path cache() const { return profile() / "bootstrap" / "cache"; }
  std::vector<std::string> environment() const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + (dir / "data").string(),
                                    "HOME=" + (dir / "home").string()};
    if (port_ != 0) env.push_back("QUILVANE_TEST_SERVICE_PORT=" + std::to_string(port_));
    return env;
  }
  // serve starts the test service and has the program's runs talk to it.
  std::unique_ptr<LoopbackHttps> serve() {
    auto server = std::make_unique<LoopbackHttps>(activation_testing::program_test_service());
    port_ = server->port();
    return server;
  }
  Outcome run(const std::vector<std::string>& arguments = {"--check-window"}) const {
    return run_program(arguments, environment(), false, "quilvane-bootstrap-test");
  }
  // A release of the archived launcher under the rotated root.
  static activation_testing::ArchivedRelease archived(const std::string& version, std::uint64_t sequence,
                                                      bool ready = true) {
    return activation_testing::archived_release(
        version, sequence,
        activation_testing::launcher_files(
            version, activation_testing::launcher_script(version, {.ready = ready, .records_start = true})),
        test_keys(1), 2);
  }
  std::vector<std::string> launcher_runs() const {
    std::vector<std::string> lines;
    std::ifstream in(dir / "data" / "launcher-runs");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::set<std::string> generations() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(profile() / "runtime")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  std::string boot_record() const { return read_file(profile() / "boot-active.json"); }
  // The compiled-in anchor is old: a current rotation to other keys brings it up to date.
  static Release serve_rotation(LoopbackHttps& server) {
    server.put("roots/2",
               testing_support::Route::metadata(current_rotation(test_keys().root_draft(), test_keys(1)).sign()));
    return launcher_release("1.0.0", 1, test_keys(1), 2);
  }
  void expect_failure(const Outcome& outcome, const std::string& text) const {
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.standard_error, text + "\n");
    EXPECT_EQ(read_file(profile() / "boot-error.json"), bootstrap::json_string(text));
  }

  TempDir dir;

 private:
  std::uint16_t port_ = 0;
};

TEST_F(TestBuild, WithoutServiceTheRunEndsWithNetwork) {
  Outcome outcome = run();
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(outcome.standard_error.starts_with(kNoLauncher + "NETWORK: ")) << outcome.standard_error;
  EXPECT_TRUE(fs::is_directory(cache() / "blocks"));
}

TEST_F(TestBuild, WronglySignedChannelIsUntrusted) {
  auto served = serve();
  LoopbackHttps& server = *served;
  Release release = serve_rotation(server);
  release.decision.signers = {&test_keys(0).launcher};  // the key the rotation replaced
  publish(server, release);
  expect_failure(run(), kNoLauncher + "UNTRUSTED: signature threshold");
  EXPECT_FALSE(fs::exists(cache() / "manifests" / release.decision.manifest_sha256));
}

TEST_F(TestBuild, ValidServiceInstallsTheLauncherAndChecksItOnce) {
  auto served = serve();
  LoopbackHttps& server = *served;
  serve_rotation(server);
  const auto release = archived("1.0.0", 1);
  const std::string document = activation_testing::publish_archived(server, release);
  const Outcome outcome = run();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.standard_error, "");

  std::vector<std::string> asked;
  for (const auto& request : server.requests()) asked.push_back(request.resource);
  ASSERT_GE(asked.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 4),
            (std::vector<std::string>{"roots/2", "roots/3", kChannelPath, manifest_path(release.release)}));
  EXPECT_EQ(asked[4], "objects/" + testing_support::sha256_hex_of(release.archive));
  // Then the plan is confirmed before and after the readiness check.
  EXPECT_EQ(server.requests_for(kChannelPath).size(), 3u);
  EXPECT_EQ(read_file(cache() / "manifests" / release.digest()), release.release.manifest);
  auto trust =
      distribution::load_ledger(cache() / "trust" / "ledger-v2.json", testing_support::test_keys().root_draft().sign());
  ASSERT_TRUE(trust) << failure_of(trust);
  EXPECT_EQ(trust->roots.size(), 1u);
  EXPECT_EQ(trust->streams.at(kStream).proofs.at(release.digest()), document);
  EXPECT_TRUE(fs::is_regular_file(profile() / "bootstrap" / "instance.lock"));

  const std::set<std::string> installed = generations();
  ASSERT_EQ(installed.size(), 1u);
  const std::string generation = *installed.begin();
  EXPECT_EQ(boot_record(), "{\"active\":{\"generation\":\"" + generation + "\",\"manifest\":\"" + release.digest() +
                               "\"},\"previous\":null}");
  const fs::path launcher = profile() / "runtime" / generation / "quilvane_launcher";
  EXPECT_EQ(read_file(launcher), activation_testing::launcher_script("1.0.0", {.records_start = true}));
  EXPECT_EQ(fs::status(launcher).permissions(), fs::perms(0755));
  // Freshly installed: the check of activation is the only one.
  EXPECT_EQ(launcher_runs(), (std::vector<std::string>{"1.0.0 --check-window"}));
  EXPECT_EQ(read_file(profile() / "webview-check.json"), "{\"view\":true}");
  EXPECT_FALSE(fs::exists(profile() / "boot-error.json"));
  EXPECT_FALSE(fs::exists(profile() / "boot-recovery.json"));

  // The next run finds the release installed: nothing is downloaded or written, and the run
  // checks the launcher itself.
  server.clear_requests();
  EXPECT_EQ(run().exit_code, 0);
  EXPECT_EQ(server.requests().front().resource, "roots/3");
  for (const auto& request : server.requests()) EXPECT_FALSE(request.resource.starts_with("objects/"));
  EXPECT_EQ(generations(), installed);
  EXPECT_EQ(boot_record(), "{\"active\":{\"generation\":\"" + generation + "\",\"manifest\":\"" + release.digest() +
                               "\"},\"previous\":null}");
  EXPECT_EQ(launcher_runs(), (std::vector<std::string>{"1.0.0 --check-window", "1.0.0 --check-window"}));
}

// What a first install leaves is on disk before anything names it: every file replaced (boot
// record, ledger, manifest, object, download state) went through write, fsync, rename and fsync
// of its directory, and the generation's files and directories, and P/"runtime", were flushed
// before the boot record's rename.
TEST_F(TestBuild, FirstInstallIsDurableBeforeTheBootRecordNamesIt) {
  const auto server = serve();
  serve_rotation(*server);
  const auto release = archived("1.0.0", 1);
  activation_testing::publish_archived(*server, release);
  TempDir records;
  const fs::path profile_dir = fs::canonical(dir.path()) / "data" / "quilvane" / "launcher";
  durability_testing::ShimSettings shim;
  shim.record = records / "calls";
  shim.scope = fs::canonical(dir.path());
  std::vector<std::string> env = environment();
  for (const std::string& entry : durability_testing::shim_environment(shim)) env.push_back(entry);
  const Outcome outcome = run_program({"--check-window"}, env, false, "quilvane-bootstrap-test");
  ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;

  const auto calls = durability_testing::read_record(shim.record);
  std::set<std::string> replaced;
  for (const auto& call : calls) {
    if (call.name == "rename" && call.ok()) replaced.insert(call.target);
  }
  const fs::path store = profile_dir / "bootstrap" / "cache";
  for (const fs::path& expected :
       {profile_dir / "boot-active.json", store / "trust" / "ledger-v2.json", store / "manifests" / release.digest(),
        store / "objects" / testing_support::sha256_hex_of(release.archive)}) {
    EXPECT_TRUE(replaced.contains(expected.string())) << expected;
  }
  for (const std::string& target : replaced) EXPECT_EQ(durability_testing::replace_faults(calls, target), "");

  const unsigned long record = durability_testing::first_call(calls, "rename", profile_dir / "boot-active.json");
  ASSERT_NE(record, 0u);
  EXPECT_EQ(durability_testing::unflushed_before(calls, record, profile_dir / "runtime"), std::vector<std::string>{});
  // The shim saw the extraction itself: the launcher was created in a build directory.
  const std::string generation = *generations().begin();
  EXPECT_NE(durability_testing::first_call(calls, "open", profile_dir / "runtime" / generation / "quilvane_launcher"),
            0u);
}

TEST_F(TestBuild, NewReleaseThatFailsItsCheckFallsBackToTheActive) {
  auto served = serve();
  LoopbackHttps& server = *served;
  serve_rotation(server);
  activation_testing::publish_archived(server, archived("1.0.0", 1));
  ASSERT_EQ(run().exit_code, 0);
  const std::string record = boot_record();
  const std::set<std::string> installed = generations();

  activation_testing::publish_archived(server, archived("1.0.1", 2, false));
  const Outcome outcome = run();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.standard_error, "");
  EXPECT_EQ(read_file(profile() / "boot-recovery.json"), bootstrap::json_string("Démarrage du lanceur interrompu"));
  EXPECT_EQ(boot_record(), record);
  EXPECT_EQ(generations(), installed);
  EXPECT_EQ(launcher_runs(),
            (std::vector<std::string>{"1.0.0 --check-window", "1.0.1 --check-window", "1.0.0 --check-window"}));
}

// A named pipe held open both ways: the launcher's write never blocks, and the test waits for it
// by poll, bounded.
class StartSignal {
 public:
  explicit StartSignal(const fs::path& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    fd_ = distribution::UniqueFd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(fd_.valid());
  }
  // send writes `line` for a launcher that reads this pipe.
  void send(const std::string& line) const {
    EXPECT_EQ(::write(fd_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The first line the launcher wrote, or "" when none came within 60 s.
  std::string wait() const {
    pollfd ready{fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 60'000) != 1) return "";
    char buffer[256];
    ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
  }

 private:
  distribution::UniqueFd fd_;
};

TEST_F(TestBuild, NormalRunStartsTheCheckedLauncherAndDoesNotWait) {
  auto served = serve();
  LoopbackHttps& server = *served;
  serve_rotation(server);
  activation_testing::publish_archived(server, archived("1.0.0", 1));
  fs::create_directories(dir / "data");
  StartSignal started(dir / "data" / "started");
  const Outcome outcome = run({"--stay-open"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.standard_error, "");
  EXPECT_EQ(started.wait(), "started --stay-open\n");
  EXPECT_EQ(launcher_runs(), (std::vector<std::string>{"1.0.0 --stay-open --check-window", "1.0.0 --stay-open"}));
}

// A launcher whose check-window mode runs `check` (its other mode starts nothing).
std::string checking_launcher(const std::string& check) {
  return "#!/bin/sh\nD=\"$XDG_DATA_HOME\"\ncase \" $* \" in\n  *' --check-window '*)\n" + check + "\n ;;\nesac\n";
}

// A bootstrap killed during a readiness check takes the launcher under check with it: that
// launcher can no longer leave a receipt during the next run's check, whose own launcher
// leaves one that does not say ready.
TEST_F(TestBuild, KilledBootstrapLeavesNoCheckedLauncherBehind) {
  auto served = serve();
  serve_rotation(*served);
  fs::create_directories(dir / "data");
  const StartSignal first_started(dir / "data" / "first-started"), first_go(dir / "data" / "first-go"),
      first_done(dir / "data" / "first-done"), second_started(dir / "data" / "second-started"),
      second_go(dir / "data" / "second-go");
  // The first launcher writes a good receipt late, when the test lets it.
  activation_testing::publish_archived(
      *served,
      activation_testing::archived_release(
          "1.0.0", 1,
          activation_testing::launcher_files(
              "1.0.0", checking_launcher("echo $$ > \"$D/first-started\"\nread line < \"$D/first-go\"\n"
                                         "printf '{\"view\":true}' > \"$D/quilvane/launcher/webview-check.json\"\n"
                                         "echo done > \"$D/first-done\"")),
          test_keys(1), 2));
  testing_support::ChildProcess first =
      bootstrap_testing::start_program({"--check-window"}, environment(), "quilvane-bootstrap-test");
  ASSERT_TRUE(first.started());
  const std::string launcher = first_started.wait();
  ASSERT_NE(launcher, "");
  const distribution::UniqueFd launcher_fd(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(launcher), 0)));
  first.kill_now();
  ASSERT_EQ(first.wait(), 128 + SIGKILL);
  pollfd ended{launcher_fd.get(), POLLIN, 0};
  const bool launcher_died = !launcher_fd.valid() || ::poll(&ended, 1, 10'000) == 1;
  EXPECT_TRUE(launcher_died) << "the launcher under check outlived its bootstrap";

  activation_testing::publish_archived(
      *served, activation_testing::archived_release(
                   "1.0.1", 2,
                   activation_testing::launcher_files(
                       "1.0.1", checking_launcher("printf '{}' > \"$D/quilvane/launcher/webview-check.json\"\n"
                                                  "echo ready > \"$D/second-started\"\nread line < \"$D/second-go\"")),
                   test_keys(1), 2));
  auto second = std::async(std::launch::async, [this] { return run(); });
  EXPECT_EQ(second_started.wait(), "ready\n");
  if (!launcher_died) {  // let the leftover write during this check, as it would
    first_go.send("go\n");
    EXPECT_EQ(first_done.wait(), "done\n");
  }
  second_go.send("go\n");
  expect_failure(second.get(), kNoLauncher + "Le lanceur ne répond pas");
}

// Only the launcher under check dies with the bootstrap: one started for use lives on. (It lets
// go of standard error, the pipe the test reads until the bootstrap's end.)
TEST_F(TestBuild, StartedLauncherOutlivesTheBootstrap) {
  auto served = serve();
  serve_rotation(*served);
  fs::create_directories(dir / "data");
  const StartSignal go(dir / "data" / "go"), started(dir / "data" / "started");
  const std::string script =
      "#!/bin/sh\nD=\"$XDG_DATA_HOME\"\ncase \" $* \" in\n"
      "  *' --check-window '*) printf '{\"view\":true}' > \"$D/quilvane/launcher/webview-check.json\" ;;\n"
      "  *) exec 2>/dev/null; read line < \"$D/go\"; echo alive > \"$D/started\" ;;\nesac\n";
  activation_testing::publish_archived(
      *served, activation_testing::archived_release("1.0.0", 1, activation_testing::launcher_files("1.0.0", script),
                                                    test_keys(1), 2));
  EXPECT_EQ(run({}).exit_code, 0);  // the bootstrap has exited
  go.send("go\n");
  EXPECT_EQ(started.wait(), "alive\n");
}

// A bootstrap started with SIGCHLD ignored still learns how its readiness check ended.
TEST_F(TestBuild, IgnoredChildSignalDoesNotHideTheLauncherExit) {
  auto served = serve();
  LoopbackHttps& server = *served;
  serve_rotation(server);
  activation_testing::publish_archived(server, archived("1.0.0", 1));
  std::vector<std::string> words = {"/bin/bash", "-c", "trap '' CHLD; exec \"$0\" \"$@\"",
                                    std::string(QUILVANE_BIN_DIR) + "/quilvane-bootstrap-test", "--check-window"};
  testing_support::ChildProcess child(words, {.environment = environment()});
  ASSERT_TRUE(child.started());
  const int code = child.wait();
  EXPECT_TRUE(child.exited() && code == 0) << code;
  EXPECT_FALSE(fs::exists(profile() / "boot-error.json")) << read_file(profile() / "boot-error.json");
  EXPECT_EQ(launcher_runs(), (std::vector<std::string>{"1.0.0 --check-window"}));
}

// The port setting is the test build's alone: the shipped program holds no trace of it and,
// given it, talks to its compiled-in service, never to the loopback one.
TEST_F(TestBuild, OnlyTheTestBuildReadsTheServicePort) {
  const std::string variable = "QUILVANE_TEST_SERVICE_PORT";
  EXPECT_NE(read_file(fs::path(QUILVANE_BIN_DIR) / "quilvane-bootstrap-test").find(variable), std::string::npos);
  EXPECT_EQ(read_file(fs::path(QUILVANE_BIN_DIR) / "quilvane-bootstrap").find(variable), std::string::npos);

  auto served = serve();
  serve_rotation(*served);
  const Outcome outcome = run_program({"--check-window"}, environment(), false, "quilvane-bootstrap");
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(outcome.standard_error.starts_with(kNoLauncher + "NETWORK: ")) << outcome.standard_error;
  EXPECT_TRUE(served->requests().empty());
  EXPECT_EQ(run().exit_code, 1);  // the test build asks the loopback service
  EXPECT_FALSE(served->requests().empty());
}

struct LinkCase {
  const char* name;
  const char* link;       // under XDG_DATA_HOME, pointing at a real directory
  const char* untouched;  // what must not appear in that directory; nullptr: it stays empty
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class StoreLinks : public TestBuild, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(StoreLinks, FailTheRunWithAccess) {
  const fs::path link = dir / "data" / GetParam().link;
  fs::create_directories(link.parent_path());
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", link);
  expect_failure(run(), "ACCESS");
  if (GetParam().untouched == nullptr) {
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  } else {
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / GetParam().untouched));
  }
}

INSTANTIATE_TEST_SUITE_P(
    , StoreLinks,
    ::testing::Values(LinkCase{"Blocks", "quilvane/launcher/bootstrap/cache/blocks", nullptr},
                      LinkCase{"StoreRoot", "quilvane/launcher/bootstrap/cache", "objects"},
                      // The lock follows it (only P/"bootstrap" itself must be real); the store does not.
                      LinkCase{"AboveTheProfile", "quilvane", "launcher/bootstrap/cache"}),
    [](const auto& p) { return std::string(p.param.name); });

// Links above the profile belong to the desktop (a /home leading to /var/home, a data directory
// kept elsewhere): the run follows them and keeps its store in the real directory.
struct BaseLinkCase {
  const char* name;
  const char* link;           // under the test directory, to "real"
  const char* xdg_data_home;  // under the test directory; nullptr: unset
  const char* home;           // under the test directory
  const char* store;          // where the store is made, under "real"
};
void PrintTo(const BaseLinkCase& c, std::ostream* os) { *os << c.name; }

class BaseLinks : public TestBuild, public ::testing::WithParamInterface<BaseLinkCase> {};

TEST_P(BaseLinks, AreFollowed) {
  const auto& c = GetParam();
  fs::create_directories(dir / "real");
  fs::create_directories((dir / c.link).parent_path());
  fs::create_directory_symlink(dir / "real", dir / c.link);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (dir / c.home).string()};
  if (c.xdg_data_home != nullptr) env.push_back("XDG_DATA_HOME=" + (dir / c.xdg_data_home).string());
  const Outcome outcome = run_program({"--check-window"}, env, false, "quilvane-bootstrap-test");
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(outcome.standard_error.starts_with(kNoLauncher + "NETWORK: ")) << outcome.standard_error;
  EXPECT_TRUE(fs::is_directory(dir / "real" / c.store / "quilvane" / "launcher" / "bootstrap" / "cache" / "objects"));
}

INSTANTIATE_TEST_SUITE_P(, BaseLinks,
                         ::testing::Values(BaseLinkCase{"DataHomeIsALink", "data", "data", "h", ""},
                                           BaseLinkCase{"HomeUnderALink", "home", nullptr, "home/u", "u/.local/share"},
                                           BaseLinkCase{"MissingDataHomeUnderALink", "mnt", "mnt/games/data", "h",
                                                        "games/data"}),
                         [](const auto& p) { return std::string(p.param.name); });

// In process, with the unit settings: the store is opened in the profile before the runtime
// directory, and with nothing installed the update's error ends the run.
TEST(RunBootstrap, OpensTheStoreInTheProfileThenUpdates) {
  TempDir dir;
  bootstrap::Invocation invocation{{"quilvane-bootstrap"}, dir.path().string(), std::nullopt};
  const fs::path profile = dir / "quilvane" / "launcher";
  fs::create_directories(profile);
  testing_support::write_file(profile / "runtime", "");  // fails the step after the store
  EXPECT_EQ(failure_of(bootstrap::run_bootstrap(invocation, true)), "Chemin inattendu");
  for (const char* name : {"objects", "blocks", "staging", "trust", "manifests"}) {
    EXPECT_TRUE(fs::is_directory(profile / "bootstrap" / "cache" / name)) << name;
  }

  fs::remove(profile / "runtime");
  auto result = bootstrap::run_bootstrap(invocation, true);
  EXPECT_TRUE(failure_of(result).starts_with(kNoLauncher + "NETWORK: ")) << failure_of(result);
  EXPECT_TRUE(fs::is_directory(profile / "runtime"));
}

TEST(OpenBootstrapStore, UsesTheCompiledInAnchor) {
  TempDir dir;
  auto store = bootstrap::open_bootstrap_store(dir.path());
  ASSERT_TRUE(store) << failure_of(store);
  EXPECT_EQ(store->root(), dir / "bootstrap" / "cache");
  EXPECT_EQ(store->anchor_document(), bootstrap::compiled_anchor_document());
  auto service = bootstrap::open_bootstrap_service();
  ASSERT_TRUE(service) << failure_of(service);
  EXPECT_EQ(service->base_url(), "https://127.0.0.1:1/api/v2");
}

}  // namespace
