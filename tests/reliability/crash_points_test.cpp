// Every crash point of a run, and every failing durable call: the test build of the program runs
// one scenario under the durability shim, which numbers the calls that make state durable under
// its home (XDG_DATA_HOME and the profile in it) and keeps what each flush made durable. Then, for
// each call k, the same run starts again from the same state and is killed at k, or sees k fail
// with EIO or ENOSPC, or loses power just before k. After a kill the run after it must start a
// verified launcher and find a readable boot record, a ledger that loads, and nothing unverified
// in the store. A failed call must end the run as the rules say (support/power_loss.hpp builds
// what it made durable, which must hold up as well). A power loss is harder than a kill, the page
// cache is lost too: every state the disk may then hold starts the next run, first without the
// service.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bootstrap/boot_record.hpp"
#include "distribution/ledger.hpp"
#include "support/durability_record.hpp"
#include "support/failure.hpp"
#include "support/launcher_release.hpp"
#include "support/loopback_https.hpp"
#include "support/power_loss.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"
#include "update/update_service.hpp"

namespace {

namespace fs = std::filesystem;
using durability_testing::ChildOutcome;
using durability_testing::ShimSettings;
using testing_support::LoopbackHttps;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::test_keys;

constexpr int kKilled = 128 + 9;
constexpr unsigned kWorkers = 3;

// Where one run's files live: HOME and XDG_DATA_HOME below `root`, an empty PATH directory (no
// dialog program to find), the profile inside.
struct Home {
  fs::path root;
  fs::path data() const { return root / "data"; }
  fs::path profile() const { return data() / "quilvane" / "launcher"; }
  fs::path cache() const { return profile() / "bootstrap" / "cache"; }
  std::vector<std::string> environment(std::uint16_t port) const {
    return {"PATH=" + (root / "bin").string(),
            "XDG_DATA_HOME=" + data().string(),
            "HOME=" + (root / "home").string(),
            "QUILVANE_TEST_SERVICE_PORT=" + std::to_string(port),
            "DISPLAY=",
            "WAYLAND_DISPLAY="};
  }
  std::vector<std::string> launcher_runs() const {
    std::vector<std::string> lines;
    std::ifstream in(data() / "launcher-runs");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// noise: bytes DEFLATE cannot shrink, the same on every call.
std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (char& c : bytes) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    c = static_cast<char>(state >> 56);
  }
  return bytes;
}

// The service and the releases a scenario publishes on it, in the order of its runs.
class Service {
 public:
  Service() : server_(activation_testing::program_test_service()) {
    server_.put("roots/2", testing_support::Route::metadata(rotation_.sign()));
  }
  LoopbackHttps& server() { return server_; }
  std::uint16_t port() { return server_.port(); }

  // publish serves `version` as the channel's release, signed by the keys of the newest root.
  // `payload` bytes of noise in one more file make an archive of several blocks.
  activation_testing::ArchivedRelease publish(const std::string& version, std::uint64_t sequence, bool ready = true,
                                              const std::string& retirements = "", std::size_t payload = 0) {
    const bool rotated = third_.has_value();
    auto files =
        activation_testing::launcher_files(version, activation_testing::launcher_script(version, {.ready = ready}));
    if (payload != 0) files.emplace_back("lib/payload.bin", noise(payload));
    auto release =
        activation_testing::archived_release(version, sequence, files, test_keys(rotated ? 2 : 1), rotated ? 3 : 2);
    if (!retirements.empty()) {
      release.release.decision.set_retirements(retirements);
      server_.put_object(retirements);
    }
    activation_testing::publish_archived(server_, release);
    digests_[version] = release.digest();
    return release;
  }
  // Every version published, with its manifest's digest.
  const std::map<std::string, std::string>& digests() const { return digests_; }
  // rotate serves a third root, made by other keys, that the next release is signed under.
  void rotate() {
    third_ = update_testing::current_rotation(rotation_, test_keys(2));
    server_.put("roots/3", testing_support::Route::metadata(third_->sign()));
  }

 private:
  LoopbackHttps server_;
  testing_support::RootDraft rotation_ = update_testing::current_rotation(test_keys().root_draft(), test_keys(1));
  std::optional<testing_support::RootDraft> third_;
  std::map<std::string, std::string> digests_;
};

// ClosedPort: a loopback port held bound but never listened on, so a connection to it is refused
// at once: the service is unreachable for as long as this lives.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no loopback port to hold";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

ChildOutcome run_program(const Home& home, std::uint16_t port, const ShimSettings& settings = {}) {
  return durability_testing::run_with_shim(
      {std::string(QUILVANE_BIN_DIR) + "/quilvane-bootstrap-test", "--check-window"}, settings, home.environment(port));
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// store_faults names what the store keeps at a final name that is not what its name says.
// Temporary files (".tmp" and six characters) may be left by a crash; they are never read.
std::vector<std::string> store_faults(const Home& home) {
  std::vector<std::string> faults;
  for (const char* area : {"objects", "manifests", "blocks"}) {
    const fs::path directory = home.cache() / area;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".tmp") && name.size() == 10) continue;
      if (!entry.is_regular_file() || testing_support::sha256_hex_of(read_file(entry.path())) != name) {
        faults.push_back(std::string(area) + "/" + name);
      }
    }
  }
  return faults;
}

// state_faults checks what must hold at any moment, a crash included: a boot record that reads
// when there is one, a ledger that loads, a store holding only what its names say.
std::string state_faults(const Home& home) {
  std::error_code ignored;
  const fs::path record = home.profile() / "boot-active.json";
  if (fs::exists(record, ignored) && !bootstrap::parse_boot_record(read_file(record))) return "unreadable boot record";
  auto ledger = distribution::load_ledger(home.cache() / "trust" / "ledger-v2.json",
                                          read_file(fs::path(QUILVANE_TEST_SERVICE_DIR) / "anchor.json"));
  if (!ledger) return "ledger: " + testing_support::failure_of(ledger);
  std::vector<std::string> faults = store_faults(home);
  if (!faults.empty()) return "unverified in the store: " + faults.front();
  return "";
}

// after_run checks what the run after a crash or failure must give; "" when it all holds.
std::string after_run(const Home& home, std::uint16_t port, const std::set<std::string>& versions) {
  const std::size_t before = home.launcher_runs().size();
  const ChildOutcome next = run_program(home, port);
  if (next.status != 0) {
    std::error_code ignored;
    const fs::path error = home.profile() / "boot-error.json";
    return "next run ended with " + std::to_string(next.status) +
           (fs::exists(error, ignored) ? ": " + read_file(error) : "");
  }
  const std::vector<std::string> runs = home.launcher_runs();
  if (runs.size() <= before) return "no launcher ran";
  const std::string last = runs.back();
  const std::string version = last.substr(0, last.find(' '));
  if (!versions.contains(version) || !last.ends_with(" --check-window")) return "launcher run \"" + last + "\"";
  if (!fs::exists(home.profile() / "boot-active.json")) return "no boot record";
  return state_faults(home);
}

// The launcher version of the last line of launcher-runs, or "" when none ran.
std::string last_version(const Home& home) {
  const std::vector<std::string> runs = home.launcher_runs();
  return runs.empty() ? "" : runs.back().substr(0, runs.back().find(' '));
}

// lost_in: what a run left in `live` that the state a power loss left in `durable` does not hold
// as it is: its boot record, its ledger, a file under a final name of the store. "" when nothing.
std::string lost_in(const Home& live, const Home& durable) {
  std::error_code ignored;
  const auto bytes = [&](const fs::path& path) {
    return fs::exists(path, ignored) ? std::optional<std::string>(read_file(path)) : std::nullopt;
  };
  for (const fs::path& file : {fs::path("boot-active.json"), fs::path("bootstrap/cache/trust/ledger-v2.json")}) {
    if (bytes(live.profile() / file) != bytes(durable.profile() / file)) return file.string() + " is not durable";
  }
  for (const char* area : {"objects", "manifests", "blocks"}) {
    for (const auto& entry : fs::directory_iterator(live.cache() / area, ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".tmp")) continue;
      if (bytes(entry.path()) != bytes(durable.cache() / area / name))
        return std::string(area) + "/" + name + " is not durable";
    }
  }
  return "";
}

// startable: the manifests of the boot record of `slots_of` that the ledger of `ledger_of` still
// vouches for. A stream still waiting for its retirements vouches for none of its releases.
std::set<std::string> startable(const Home& slots_of, const Home& ledger_of) {
  std::error_code ignored;
  std::set<std::string> manifests;
  if (!fs::exists(slots_of.profile() / "boot-active.json", ignored)) return manifests;
  auto ledger = distribution::load_ledger(ledger_of.cache() / "trust" / "ledger-v2.json",
                                          read_file(fs::path(QUILVANE_TEST_SERVICE_DIR) / "anchor.json"));
  if (!ledger) return manifests;
  bool pending = false;
  std::set<std::string> retired;
  for (const auto& [key, stream] : ledger->streams) {
    pending = pending || stream.pending;
    retired.insert(stream.retired.begin(), stream.retired.end());
  }
  const auto slots = bootstrap::parse_boot_record(read_file(slots_of.profile() / "boot-active.json"));
  if (!slots) return manifests;
  for (const auto& entry : {slots->active, slots->previous}) {
    if (entry && !pending && !retired.contains(entry->manifest)) manifests.insert(entry->manifest);
  }
  return manifests;
}

// What a run without the service must do on the state a power loss left: start a launcher the boot
// record names and the ledger still vouches for (`wanted` when given), or, with none, fail in French
// and leave nothing wrong behind; after such a failure a run with the service starts an expected
// launcher. "" when it all holds.
std::string after_power_loss(const Home& home, std::uint16_t offline, std::uint16_t online,
                             const std::map<std::string, std::string>& digests, const std::set<std::string>& versions,
                             const std::string& wanted) {
  std::error_code ignored;
  const std::set<std::string> startable_before = startable(home, home);
  const std::size_t before = home.launcher_runs().size();
  const ChildOutcome next = run_program(home, offline);
  if (next.status == 0) {
    if (home.launcher_runs().size() <= before) return "offline: no launcher ran";
    const std::string version = last_version(home);
    if (!wanted.empty() && version != wanted) return "offline: started " + version + ", not " + wanted;
    if (!digests.contains(version) || !startable_before.contains(digests.at(version))) {
      return "offline: started " + version + ", which the boot record does not name";
    }
    return state_faults(home);
  }
  const std::string error = fs::exists(home.profile() / "boot-error.json", ignored)
                                ? read_file(home.profile() / "boot-error.json")
                                : std::string("no boot-error.json");
  if (next.status != 1) return "offline: ended with " + std::to_string(next.status) + ": " + error;
  if (!startable_before.empty()) return "offline: failed although the boot record names a launcher: " + error;
  if (!wanted.empty()) return "offline: failed after the run had ended: " + error;
  if (error.find("Aucun lanceur vérifié disponible") == std::string::npos) return "offline: failed with " + error;
  if (std::string fault = state_faults(home); !fault.empty()) return "after the offline failure: " + fault;
  const std::string online_failure = after_run(home, online, versions);
  return online_failure.empty() ? "" : "online: " + online_failure;
}

// A scenario: the runs that prepare its state, then what the service offers for the run under test
// and the launchers that may then be started.
struct Scenario {
  const char* name;
  std::function<void(Service&, const std::function<void()>& install)> prepare;
  std::set<std::string> versions;
  std::vector<std::string> directories{};  // made below the home before anything runs
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class CrashPoints : public ::testing::TestWithParam<Scenario> {
 protected:
  // Prepares the scenario's state in snapshot/ and records the run under test over the whole tree,
  // keeping what each of its flushes made durable.
  void SetUp() override {
    snapshot_ = Home{dir_ / "snapshot"};
    fs::create_directories(snapshot_.root / "bin");
    for (const std::string& directory : GetParam().directories) fs::create_directories(snapshot_.root / directory);
    GetParam().prepare(service_, [&] {
      const ChildOutcome outcome = run_program(snapshot_, service_.port());
      ASSERT_EQ(outcome.status, 0) << read_file(snapshot_.profile() / "boot-error.json");
    });
    ASSERT_FALSE(HasFatalFailure());
    recorded_ = copy("recorded");
    ShimSettings settings;
    settings.record = dir_ / "record";
    settings.scope = recorded_.root;
    settings.keep = kept_;
    fs::create_directories(kept_);
    ASSERT_EQ(run_program(recorded_, service_.port(), settings).status, 0);
    calls_ = durability_testing::read_record(settings.record);
    ASSERT_FALSE(calls_.empty());
    finished_ = last_version(recorded_);
    recovery_ = recovery_of(recorded_);
  }

  Home copy(const std::string& name) {
    Home home{dir_ / name};
    copy_tree(snapshot_.root, home.root);
    return home;
  }

  static std::string recovery_of(const Home& home) {
    std::error_code ignored;
    const fs::path recovery = home.profile() / "boot-recovery.json";
    return fs::exists(recovery, ignored) ? read_file(recovery) : "";
  }

  // each_call runs `check` for every call number on a few threads; it gives the failures.
  std::vector<std::string> each_call(const std::function<std::string(unsigned long)>& check) {
    std::atomic<unsigned long> next{1};
    std::mutex lock;
    std::vector<std::string> failures;
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        for (unsigned long k = next++; k <= calls_.size(); k = next++) {
          std::string failure = check(k);
          if (failure.empty()) continue;
          std::lock_guard guard(lock);
          failures.push_back("call " + std::to_string(k) + " (" + calls_[k - 1].name + " " + calls_[k - 1].path +
                             "): " + failure);
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    std::sort(failures.begin(), failures.end());
    return failures;
  }

  // judge_failed_run: what the rules give for a run that saw one call fail with "(os error N)"
  // `named`: its French failure naming that error, or a launcher started; one other than the run
  // without the failure starts is a fallback, whose recovery record names the error. A run that
  // did not fall back gives in `done` the launcher it started: what it did is to be durable.
  std::string judge_failed_run(const Home& home, const ChildOutcome& outcome, std::size_t runs_before,
                               const std::string& named, std::string& done) const {
    std::error_code ignored;
    if (outcome.status == 1) {
      // Only a profile directory that could not be made leaves no place for the record.
      if (!fs::exists(home.profile() / "bootstrap", ignored)) return "";
      if (!fs::exists(home.profile() / "boot-error.json", ignored)) return "failed without its failure record";
      const std::string error = read_file(home.profile() / "boot-error.json");
      if (error.find(named) == std::string::npos) return "failed with " + error;
      return "";
    }
    if (outcome.status != 0) return "ended with " + std::to_string(outcome.status);
    if (home.launcher_runs().size() <= runs_before) return "ended without starting a launcher";
    // The launcher of the run without the failure, or one the state before the run already held
    // and the ledger, after it, still vouches for.
    const std::string version = last_version(home);
    const auto& digests = service_.digests();
    if (version != finished_ &&
        (!digests.contains(version) || !startable(snapshot_, home).contains(digests.at(version)))) {
      return "started " + version;
    }
    const std::string recovery = recovery_of(home);
    const bool fell_back = version != finished_ || (recovery != recovery_of(snapshot_) && recovery != recovery_);
    if (fell_back && recovery.find(named) == std::string::npos) {
      return "started " + version + " with the recovery record \"" + recovery + "\"";
    }
    if (!fell_back) done = version;
    return "";
  }

  // One failing call k with `errno_name`: the run ends as the rules give (judge_failed_run), what it
  // made durable starts the next run without the service as a power loss would leave it (the same
  // launcher, when the run did not fall back), and the run after it starts a launcher.
  std::string fail_call(unsigned long k, const std::string& errno_name, int number,
                        std::atomic<unsigned long>& failed_runs) {
    const std::string name = errno_name + "-" + std::to_string(k);
    const Home home = copy(name);
    ShimSettings settings;
    settings.scope = home.root;
    settings.fail_at = k;
    settings.fail_errno = errno_name;
    settings.record = dir_ / (name + ".record");
    settings.keep = dir_ / (name + ".kept");
    fs::create_directories(settings.keep);
    const std::size_t runs_before = home.launcher_runs().size();
    const ChildOutcome outcome = run_program(home, service_.port(), settings);
    if (outcome.status == 1 && ++failed_runs == 1) {
      std::cout << "[ failed calls ] first run failure: " << errno_name << " at call " << k << " ("
                << calls_[k - 1].name << " " << calls_[k - 1].path.substr(recorded_.root.string().size()) << ")\n";
    }
    std::string done;
    std::string failure =
        judge_failed_run(home, outcome, runs_before, "(os error " + std::to_string(number) + ")", done);
    if (failure.empty()) {
      const durability_testing::PowerLoss model(snapshot_.root, home.root,
                                                durability_testing::read_record(settings.record), settings.keep);
      if (!model.unfollowed().empty()) failure = "the model lost track: " + model.unfollowed().front();
      const Home durable{dir_ / (name + ".durable")};
      if (failure.empty()) {
        model.build(model.states_before(std::numeric_limits<unsigned long>::max()).front(), durable.root);
        failure = state_faults(durable);
        if (failure.empty() && !done.empty()) failure = lost_in(home, durable);
        if (failure.empty()) {
          failure = after_power_loss(durable, offline_.port(), service_.port(), service_.digests(), GetParam().versions,
                                     done);
        }
        if (!failure.empty()) failure = "what it made durable: " + failure;
      }
      fs::remove_all(durable.root);
    }
    if (failure.empty()) failure = after_run(home, service_.port(), GetParam().versions);
    fs::remove_all(home.root);
    fs::remove_all(settings.keep);
    return failure;
  }

  TempDir dir_;
  Service service_;
  const ClosedPort offline_;
  Home snapshot_;
  Home recorded_;
  fs::path kept_ = dir_ / "kept";
  std::vector<durability_testing::Call> calls_;
  std::string finished_;  // the launcher the recorded run started
  std::string recovery_;  // its boot-recovery.json, "" for none
};

TEST_P(CrashPoints, EveryKillLeavesAStartableProfile) {
  std::atomic<unsigned long> killed{0};
  const std::vector<std::string> failures = each_call([&](unsigned long k) {
    const Home home = copy("kill-" + std::to_string(k));
    ShimSettings settings;
    settings.scope = home.root;
    settings.kill_at = k;
    const ChildOutcome outcome = run_program(home, service_.port(), settings);
    if (outcome.status == kKilled) ++killed;
    std::string failure = state_faults(home);
    if (!failure.empty()) failure = "right after the kill: " + failure;
    if (failure.empty()) failure = after_run(home, service_.port(), GetParam().versions);
    fs::remove_all(home.root);
    return failure;
  });
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  const auto in_blocks = std::count_if(calls_.begin(), calls_.end(), [](const durability_testing::Call& call) {
    return call.path.find("/cache/blocks/") != std::string::npos ||
           call.target.find("/cache/blocks/") != std::string::npos;
  });
  std::cout << "[ crash points ] " << GetParam().name << ": " << calls_.size() << " durable calls (" << in_blocks
            << " on blocks), " << killed << " kills\n";
  EXPECT_EQ(killed, calls_.size());
}

TEST_P(CrashPoints, EveryFailedCallEndsCleanly) {
  for (const auto& [name, number] : {std::pair{"EIO", EIO}, std::pair{"ENOSPC", ENOSPC}}) {
    std::atomic<unsigned long> failed_runs{0};
    const std::vector<std::string> failures =
        each_call([&](unsigned long k) { return fail_call(k, name, number, failed_runs); });
    for (const std::string& failure : failures) ADD_FAILURE() << name << " at " << failure;
    std::cout << "[ failed calls ] " << GetParam().name << " " << name << ": " << calls_.size() << " calls, "
              << failed_runs << " runs ended in their failure, the others started a launcher\n";
  }
}

// For each call k and the end of the run, every state the disk may hold after power is lost just
// before it (each tree once, wherever it first appears) starts the next run.
TEST_P(CrashPoints, EveryPowerLossLeavesAStartableProfile) {
  const auto& calls = calls_;
  const durability_testing::PowerLoss model(snapshot_.root, recorded_.root, calls, kept_);
  for (const std::string& unfollowed : model.unfollowed()) ADD_FAILURE() << "the model lost track: " << unfollowed;

  std::vector<durability_testing::LossState> states;
  std::vector<bool> ended;  // the state is the one the finished run leaves
  std::set<std::string> seen;
  const std::string end = model.signature(model.states_before(calls.size() + 1).front());
  std::size_t considered = 0;
  for (unsigned long k = 1; k <= calls.size() + 1; ++k) {
    for (durability_testing::LossState& state : model.states_before(k)) {
      ++considered;
      std::string signature = model.signature(state);
      if (!seen.insert(signature).second) continue;
      ended.push_back(signature == end);
      states.push_back(std::move(state));
    }
  }
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::vector<std::string> failures;
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < states.size(); i = next++) {
        const durability_testing::LossState& state = states[i];
        const Home home{dir_ / ("power-" + std::to_string(i))};
        model.build(state, home.root);
        std::string failure = state_faults(home);
        if (!failure.empty()) failure = "right after the loss: " + failure;
        // After the last call, nothing but the finished run may be found.
        const bool at_end = ended[i];
        if (failure.empty() && at_end) failure = lost_in(recorded_, home);
        if (failure.empty()) {
          failure = after_power_loss(home, offline_.port(), service_.port(), service_.digests(), GetParam().versions,
                                     at_end ? finished_ : "");
        }
        fs::remove_all(home.root);
        if (failure.empty()) continue;
        std::lock_guard guard(lock);
        const std::string at = state.before > calls.size()
                                   ? "after the last call"
                                   : "before call " + std::to_string(state.before) + " (" +
                                         calls[state.before - 1].name + " " + calls[state.before - 1].path + ")";
        failures.push_back("power lost " + at + ", " + state.kind + ": " + failure);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  std::sort(failures.begin(), failures.end());
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  std::cout << "[ power loss ] " << GetParam().name << ": " << calls.size() << " durable calls, " << considered
            << " states considered, " << states.size() << " distinct states tried\n";
}

std::string retirement_of(const activation_testing::ArchivedRelease& release) {
  return "[\"" + release.digest() + "\"]";
}

INSTANTIATE_TEST_SUITE_P(
    , CrashPoints,
    ::testing::Values(Scenario{"FirstInstall", [](Service& s, const auto&) { s.publish("1.0.0", 1); }, {"1.0.0"}},
                      Scenario{"FirstInstallOfAnArchiveOfTwoBlocks",
                               [](Service& s, const auto&) {
                                 s.publish("1.0.0", 1, true, "", distribution::kBlockSize + 4096);
                               },
                               {"1.0.0"}},
                      // The profile is there, its bootstrap directory is not: the store's directories
                      // must be made durable in it like the rest.
                      Scenario{"FirstInstallIntoAnEmptyProfile",
                               [](Service& s, const auto&) { s.publish("1.0.0", 1); },
                               {"1.0.0"},
                               {"data/quilvane/launcher"}},
                      Scenario{"UpdateKeepsAPreviousSlot",
                               [](Service& s, const auto& install) {
                                 s.publish("1.0.0", 1);
                                 install();
                                 s.publish("1.0.1", 2);
                               },
                               {"1.0.0", "1.0.1"}},
                      Scenario{"FallbackFromABrokenRelease",
                               [](Service& s, const auto& install) {
                                 s.publish("1.0.0", 1);
                                 install();
                                 s.publish("1.0.1", 2, false);
                               },
                               {"1.0.0"}},
                      Scenario{"UpdateStoresARootRotation",
                               [](Service& s, const auto& install) {
                                 s.publish("1.0.0", 1);
                                 install();
                                 s.rotate();
                                 s.publish("1.0.1", 2);
                               },
                               {"1.0.0", "1.0.1"}},
                      Scenario{"UpdateAppliesARetirementList",
                               [](Service& s, const auto& install) {
                                 const auto first = s.publish("1.0.0", 1);
                                 install();
                                 s.publish("1.0.1", 2, true, retirement_of(first));
                               },
                               {"1.0.1"}},
                      Scenario{"UpdateRemovesAnOldGeneration",
                               [](Service& s, const auto& install) {
                                 s.publish("1.0.0", 1);
                                 install();
                                 s.publish("1.0.1", 2);
                                 install();
                                 s.publish("1.0.2", 3);
                               },
                               {"1.0.1", "1.0.2"}}),
    [](const ::testing::TestParamInfo<Scenario>& param_info) { return std::string(param_info.param.name); });

}  // namespace
