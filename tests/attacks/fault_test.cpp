// A hostile machine around the program's test build: a full disk, a service that goes away or
// asks to wait, a wrong clock, a read-only profile, a stopped instance holding the lock. Each
// run ends in a fallback to the installed launcher or a French failure, and the launcher is
// still there for the next run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bootstrap/durable_json.hpp"
#include "scene.hpp"
#include "update/update_service.hpp"

namespace {

namespace fs = std::filesystem;
using attack_testing::ArchivedRelease;
using attack_testing::Scene;
using testing_support::Fault;
using testing_support::Route;

const std::string kNoLauncher = "Aucun lanceur vérifié disponible: ";

// Fixture for the fault cases: each one calls install_first, breaks something, runs the program
// again and checks what the profile still holds. A case that needs a SmallDisk makes it before
// install_first, because a mount hides whatever was already in the directory.
class Faults : public ::testing::Test {
 protected:
  // The run used the installed 1.0.0 after recording `recovery`, and kept nothing unverified.
  void expect_fallback(const bootstrap_testing::Outcome& outcome, const std::string& recovery) {
    EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_error;
    EXPECT_EQ(outcome.standard_error, "");
    // read_or_empty gives an empty string for a missing file, while a JSON string has at least its
    // two quotes, so a run that recorded nothing fails here too.
    EXPECT_EQ(scene.read_or_empty(scene.profile() / "boot-recovery.json"), bootstrap::json_string(recovery));
    // back() on an empty vector is undefined, so the helper stops here when no launcher has run.
    ASSERT_FALSE(scene.launcher_runs().empty());
    EXPECT_EQ(scene.launcher_runs().back(), "1.0.0 --check-window");
    EXPECT_EQ(scene.unverified_leftovers(), std::vector<std::string>{});
  }
  // dir must stay declared before scene: scene's initializer uses its path, and members are
  // destroyed in reverse order, so the server is gone before the directory.
  testing_support::TempDir dir;
  Scene scene{dir / "data"};
};

// ---- The service ----------------------------------------------------------------------------

std::string archive_path(const ArchivedRelease& release) {
  // The digest of the archive is also its file name under the cache's objects/, which is why the
  // extraction case can look for the same name on disk.
  return "objects/" + testing_support::sha256_hex_of(release.archive);
}

TEST_F(Faults, ServiceVanishingMidBlockIsRetriedAndInstalls) {
  ASSERT_NO_FATAL_FAILURE(scene.install_first());
  const ArchivedRelease next = Scene::release("1.0.1", 2);
  scene.publish(next);
  // The script holds one fault, so only the first request is cut, after 100 bytes. The retry gets
  // the whole archive, which makes the two requests counted below.
  scene.server().script(archive_path(next), {Fault{.cut_after = 100}});
  const auto outcome = scene.run();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_error;
  EXPECT_EQ(scene.server().requests_for(archive_path(next)).size(), 2u);
  EXPECT_EQ(scene.launcher_runs().back(), "1.0.1 --check-window");
  EXPECT_FALSE(fs::exists(scene.profile() / "boot-recovery.json"));
}

// Cut in the second block: the first is kept and only the second is asked for again.
TEST_F(Faults, ServiceVanishingInTheSecondBlockResumesFromIt) {
  ASSERT_NO_FATAL_FAILURE(scene.install_first());
  const ArchivedRelease next = Scene::two_block_release();
  scene.publish(next);
  // The cut comes after 4194304 + 1000 = 4195304 bytes: the first 4 MiB block is complete and the
  // second has only 1000 bytes. The next request starts at 4194304, not 4195304, so a partial
  // block is fetched again from its start.
  scene.server().script(archive_path(next), {Fault{.cut_after = (4u << 20) + 1000}});
  const auto outcome = scene.run();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_error;
  const auto asked = scene.server().requests_for(archive_path(next));
  ASSERT_EQ(asked.size(), 2u);
  // The end of an HTTP byte range is inclusive, hence size - 1.
  const std::string last = std::to_string(next.archive.size() - 1);
  EXPECT_EQ(asked[0].header("Range"), "bytes=0-" + last);
  EXPECT_EQ(asked[1].header("Range"), "bytes=4194304-" + last);
  EXPECT_EQ(scene.launcher_runs().back(), "1.0.1 --check-window");
}

TEST_F(Faults, ServiceVanishingThenAskingForALongWaitFallsBack) {
  ASSERT_NO_FATAL_FAILURE(scene.install_first());
  const ArchivedRelease next = Scene::release("1.0.1", 2);
  scene.publish(next);
  scene.server().script(archive_path(next), {Fault{.cut_after = 100}});
  // The scripted cut answers the first request and the standing 503 answers the retry. The wait of
  // 400 s is not taken, so there are two requests and no third, and the recovery text carries the
  // refused number.
  scene.server().always(archive_path(next), Fault{.status = 503, .set_headers = {{"Retry-After", "400"}}});
  expect_fallback(scene.run(), "NETWORK Retry-After 400");
  EXPECT_EQ(scene.server().requests_for(archive_path(next)).size(), 2u);
}

TEST_F(Faults, StormOfUnavailableWithALongRetryAfterFallsBackAtOnce) {
  ASSERT_NO_FATAL_FAILURE(scene.install_first());
  const ArchivedRelease next = Scene::release("1.0.1", 2);
  scene.publish(next);
  // 301 s is refused on the first answer, hence a single request, whereas the 1 s of
  // ShortStormOfUnavailableIsWaitedOut is waited for. The two cases hold the wait limit from both
  // sides.
  scene.server().always(archive_path(next), Fault{.status = 503, .set_headers = {{"Retry-After", "301"}}});
  expect_fallback(scene.run(), "NETWORK Retry-After 301");
  EXPECT_EQ(scene.server().requests_for(archive_path(next)).size(), 1u);
}

TEST_F(Faults, ShortStormOfUnavailableIsWaitedOut) {
  ASSERT_NO_FATAL_FAILURE(scene.install_first());
  const ArchivedRelease next = Scene::release("1.0.1", 2);
  scene.publish(next);
  scene.server().script(archive_path(next), {Fault{.status = 503, .set_headers = {{"Retry-After", "1"}}}});
  const auto outcome = scene.run();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_error;
  EXPECT_EQ(scene.server().requests_for(archive_path(next)).size(), 2u);
  EXPECT_EQ(scene.launcher_runs().back(), "1.0.1 --check-window");
}

// A root whose body stops arriving for longer than the time limit on each wait for bytes (45 s):
// the request is cut there and the run falls back. A slow body that keeps arriving is not cut.
TEST_F(Faults, StalledBodyIsCutAtTheWaitLimit) {
  ASSERT_NO_FATAL_FAILURE(scene.install_first());
  scene.server().put("roots/3", Route::metadata(std::string(4000, ' ')));
  // The 4000 bytes go out in pieces of 2000 with pauses of 47 s, just over the 45 s limit on one
  // wait. If that limit is raised, the delay has to grow with it, or the body of spaces arrives
  // whole and the run fails for another reason.
  scene.server().always("roots/3", Fault{.drip_bytes = 2000, .drip_delay = std::chrono::milliseconds(47000)});
  // Forgets the requests made during install_first, so that the count below covers this run alone.
  scene.server().clear_requests();
  const auto outcome = scene.run();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_error;
  const std::string recovery = scene.read_or_empty(scene.profile() / "boot-recovery.json");
  // Only the start and the words "timed out" are compared, as the rest of the message is not fixed
  // here. The leading quote is there because the file holds a JSON string.
  EXPECT_TRUE(recovery.starts_with("\"NETWORK: ") && recovery.find("timed out") != std::string::npos) << recovery;
  EXPECT_EQ(scene.server().requests_for("roots/3").size(), 1u);
  EXPECT_EQ(scene.launcher_runs().back(), "1.0.0 --check-window");
}

TEST_F(Faults, UnavailableChannelFallsBack) {
  ASSERT_NO_FATAL_FAILURE(scene.install_first());
  // Each answer asks for a wait short enough to be accepted, but the 503 never ends, so the run
  // has to give up by itself. The record is then a bare NETWORK, without the Retry-After value
  // that a refused wait leaves.
  scene.server().always(update_testing::kChannelPath, Fault{.status = 503, .set_headers = {{"Retry-After", "1"}}});
  expect_fallback(scene.run(), "NETWORK");
}

// ---- The clock ------------------------------------------------------------------------------

// The program under libfaketime: the wall clock moved by `offset`, the monotonic one left alone.
std::vector<std::string> clock_moved(const std::string& offset) {
  // AddressSanitizer stops a program at startup when another library is loaded ahead of its
  // runtime, as LD_PRELOAD does. verify_asan_link_order=0 turns that check off, so that a
  // sanitized build can run here too.
  return {"LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1", "FAKETIME=" + offset,
          "DONT_FAKE_MONOTONIC=1", "ASAN_OPTIONS=verify_asan_link_order=0"};
}
// The dynamic loader only warns about a preload it cannot find and goes on, so without this check
// the program would run under the right clock and the cases would fail for no useful reason.
bool faketime_present() { return fs::exists("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"); }

TEST_F(Faults, ClockSetBackBeforeTheLastAdmittedDecisionFallsBack) {
  if (!faketime_present()) GTEST_SKIP() << "libfaketime is not installed (scripts/setup)";
  ASSERT_NO_FATAL_FAILURE(scene.install_first());
  scene.publish(Scene::release("1.0.1", 2));
  const std::string ledger = scene.state().ledger;
  expect_fallback(scene.run({"--check-window"}, clock_moved("-2h")), "UNTRUSTED: clock reversed");
  // The refused run must leave the ledger byte for byte as it was; the run at the right time below
  // then starts from the same record and can accept the update.
  EXPECT_EQ(scene.state().ledger, ledger);
  // Back at the right time, the update goes on.
  EXPECT_EQ(scene.run().exit_code, 0);
  EXPECT_EQ(scene.launcher_runs().back(), "1.0.1 --check-window");
}

TEST_F(Faults, ClockSetForwardPastTheRootFallsBack) {
  if (!faketime_present()) GTEST_SKIP() << "libfaketime is not installed (scripts/setup)";
  ASSERT_NO_FATAL_FAILURE(scene.install_first());
  scene.publish(Scene::release("1.0.1", 2));
  const std::string ledger = scene.state().ledger;
  expect_fallback(scene.run({"--check-window"}, clock_moved("+400d")), "UNTRUSTED: clock or expiry");
  // Nothing from the shifted clock may reach the ledger: a time 400 days ahead kept there could
  // make the next run, at the right time, look like a clock set back.
  EXPECT_EQ(scene.state().ledger, ledger);
  EXPECT_EQ(scene.run().exit_code, 0);
  EXPECT_EQ(scene.launcher_runs().back(), "1.0.1 --check-window");
}

// ---- The lock -------------------------------------------------------------------------------

TEST_F(Faults, LockHeldByAStoppedInstanceFailsInFrenchAndKeepsTheLauncher) {
  ASSERT_NO_FATAL_FAILURE(scene.install_first());
  const fs::path lock = scene.profile() / "bootstrap" / "instance.lock";
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    // The child leaves with _exit, so it does not run the cleanup of the test process it was
    // copied from. Status 2 means that it did not get the lock, which the WIFSTOPPED check below
    // catches.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(2);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  int status = 0;
  // WUNTRACED makes waitpid return when the child stops, not only when it ends. The child stops
  // after taking the lock, so the lock is surely held before the program starts.
  ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  const auto before = scene.state();

  const auto outcome = scene.run();
  const std::string text =
      "Une autre instance utilise cette installation: Resource temporarily unavailable (os error 11)";
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.standard_error, text + "\n");
  EXPECT_EQ(scene.read_or_empty(scene.profile() / "boot-error.json"), bootstrap::json_string(text));
  EXPECT_EQ(scene.state().boot_record, before.boot_record);
  EXPECT_EQ(scene.state().generations, before.generations);
  EXPECT_EQ(scene.state().ledger, before.ledger);

  // SIGKILL ends even a stopped process, while SIGTERM would stay pending until it was continued.
  // The waitpid after it makes sure that the process is gone, and its lock with it, before the
  // next run.
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_EQ(scene.run().exit_code, 0);
  EXPECT_EQ(scene.launcher_runs().back(), "1.0.0 --check-window");
}

// ---- The file system ------------------------------------------------------------------------

// A tmpfs of `bytes` on `at`, in a mount namespace of this process alone (so nothing outlives
// the test); unmounted when destroyed.
class SmallDisk {
 public:
  // A failed mount does not throw: it leaves its text in error(), and the caller skips the test,
  // since these calls need privileges a test machine may not give. Threads and processes started
  // afterwards inherit the namespace, so the program sees the small disk as well.
  SmallDisk(const fs::path& at, std::uint64_t bytes) : at_(at) {
    fs::create_directories(at);
    // A new namespace starts with the propagation of the old one, and / is often shared. Making
    // every mount private keeps the tmpfs from appearing on the host.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error_ = std::string("mount namespace: ") + std::strerror(errno);
      return;
    }
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::string("tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    // A lazy unmount works even if a file on the disk is still open. The disk is local to the test
    // body, so it goes before the fixture's server and temporary directory.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }
  bool make_read_only(bool read_only = true) const {
    // A remount without MS_RDONLY makes the disk writable again. The kernel refuses to go
    // read-only while a file is open for writing, so callers check the result.
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | (read_only ? MS_RDONLY : 0), nullptr) == 0;
  }
  // fill takes all but `keep` bytes of the free space with one file.
  void fill(std::uint64_t keep) const {
    struct statvfs stats{};
    if (::statvfs(at_.c_str(), &stats) != 0) return;
    const std::uint64_t available = static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize;
    // Both numbers are unsigned: without this return, available - keep would wrap to a huge count.
    if (available <= keep) return;
    std::ofstream out(at_ / "filler", std::ios::binary);
    const std::string chunk(65536, 'f');
    // Writes 64 KiB at a time with a shorter last piece, and stops early if a write fails. With 6
    // MiB free and keep at 256 KiB, it writes 5.75 MiB, or 92 chunks.
    for (std::uint64_t left = available - keep; left > 0 && out;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  void empty() const { fs::remove(at_ / "filler"); }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

// `size` bytes of `letters` different values: about 8 / log2(letters) times compressible.
std::string noise(std::size_t size, unsigned letters = 256) {
  // The fixed seed gives the same bytes, and so the same archive, on each run. With 2 letters the
  // text is only 'a' and 'b'; with 256 the sum wraps around and covers all byte values.
  std::mt19937 random(7);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>('a' + random() % letters);
  return text;
}

// Serves `next`'s archive so that the disk fills (all but `keep` bytes) as its body is sent.
void fill_while_serving(Scene& scene, const ArchivedRelease& next, const SmallDisk& disk, std::uint64_t keep) {
  // The flag is shared by all copies of the callback, so the disk is filled once, on the first
  // piece of the body. Later pieces, retries and later runs are served normally.
  auto filled = std::make_shared<bool>(false);
  const std::string bytes = next.archive;
  scene.server().put(archive_path(next), Route::generated_object(bytes.size(), testing_support::sha256_hex_of(bytes),
                                                                 [bytes, filled, &disk, keep](
                                                                     std::uint64_t offset, char* out, std::size_t n) {
                                                                   if (!*filled) {
                                                                     *filled = true;
                                                                     // The disk fills before the first bytes are handed
                                                                     // over, so the program meets a full disk while the
                                                                     // server's data stays correct.
                                                                     disk.fill(keep);
                                                                   }
                                                                   std::memcpy(out, bytes.data() + offset, n);
                                                                 }));
}

TEST_F(Faults, DiskFillingDuringTheDownloadFallsBack) {
  SmallDisk disk(dir / "data", 8 << 20);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  ASSERT_NO_FATAL_FAILURE(scene.install_first());
  attack_testing::Files files = attack_testing::release_files("1.0.1");
  // Random bytes do not compress, so the archive is over 1 MiB and cannot fit in the 256 KiB that
  // are kept.
  files.emplace_back("lib/assets.bin", noise(1 << 20));
  const ArchivedRelease next = Scene::release("1.0.1", 2, files);
  scene.publish(next);
  fill_while_serving(scene, next, disk, 256 << 10);
  expect_fallback(scene.run(), "No space left on device (os error 28)");

  // The same route stays in place; its flag is already set, so this run downloads without the disk
  // filling again.
  disk.empty();
  EXPECT_EQ(scene.run().exit_code, 0);
  EXPECT_EQ(scene.launcher_runs().back(), "1.0.1 --check-window");
}

TEST_F(Faults, DiskFillingBeforeTheExtractionFallsBack) {
  SmallDisk disk(dir / "data", 8 << 20);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  ASSERT_NO_FATAL_FAILURE(scene.install_first());
  attack_testing::Files files = attack_testing::release_files("1.0.1");
  files.emplace_back("lib/assets.bin", noise(2 << 20, 2));  // a small archive, a large tree
  const ArchivedRelease next = Scene::release("1.0.1", 2, files);
  // One of two letters carries one bit, so 2 MiB pack into roughly 256 KiB. The archive must fit
  // in the 1 MiB kept free and the unpacked tree must not, or the failure would come at the wrong
  // step.
  ASSERT_LT(next.archive.size(), 512u << 10);
  scene.publish(next);
  fill_while_serving(scene, next, disk, 1 << 20);
  expect_fallback(scene.run(), "No space left on device (os error 28)");
  // The archive is in the store under its digest, which shows that the download was complete and
  // that the space ran out afterwards.
  EXPECT_TRUE(fs::exists(scene.cache() / "objects" / testing_support::sha256_hex_of(next.archive)));

  disk.empty();
  EXPECT_EQ(scene.run().exit_code, 0);
  EXPECT_EQ(scene.launcher_runs().back(), "1.0.1 --check-window");
}

// The disk is full from the moment the channel is answered: the ledger cannot be saved, so the
// run falls back; the recovery record cannot be written either, which the run ignores.
TEST_F(Faults, DiskFullWhenTheLedgerIsSavedFallsBack) {
  SmallDisk disk(dir / "data", 8 << 20);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  ASSERT_NO_FATAL_FAILURE(scene.install_first());
  const ArchivedRelease next = Scene::release("1.0.1", 2);
  const std::string document = scene.publish(next);
  auto filled = std::make_shared<bool>(false);
  Route channel = Route::channel(document);
  channel.generate = [document, filled, &disk](std::uint64_t offset, char* out, std::size_t n) {
    if (!*filled) {
      *filled = true;
      disk.fill(0);
    }
    std::memcpy(out, document.data() + offset, n);
  };
  // The route now takes its body from generate, so the length has to be given apart and the fixed
  // bytes are dropped.
  channel.size = document.size();
  channel.bytes.clear();
  scene.server().put(update_testing::kChannelPath, channel);
  const auto before = scene.state();
  const auto outcome = scene.run();
  // expect_fallback cannot serve here, because it requires the recovery record that this full disk
  // keeps from being written.
  EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_error;
  EXPECT_EQ(outcome.standard_error, "");
  EXPECT_FALSE(fs::exists(scene.profile() / "boot-recovery.json"));
  EXPECT_EQ(scene.launcher_runs().back(), "1.0.0 --check-window");
  EXPECT_EQ(scene.state().ledger, before.ledger);
  EXPECT_EQ(scene.state().boot_record, before.boot_record);
  EXPECT_EQ(scene.state().generations, before.generations);
  EXPECT_EQ(scene.unverified_leftovers(), std::vector<std::string>{});

  disk.empty();
  scene.server().put(update_testing::kChannelPath, Route::channel(document));
  EXPECT_EQ(scene.run().exit_code, 0);
  EXPECT_EQ(scene.launcher_runs().back(), "1.0.1 --check-window");
}

TEST_F(Faults, ReadOnlyProfileFailsWithTheSystemErrorAndKeepsTheLauncher) {
  SmallDisk disk(dir / "data", 8 << 20);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  ASSERT_NO_FATAL_FAILURE(scene.install_first());
  scene.publish(Scene::release("1.0.1", 2));
  const auto before = scene.state();
  // A read-only mount stops writes even for root, which file permissions would not, and mounting
  // the disk already takes such rights.
  ASSERT_TRUE(disk.make_read_only());
  const auto outcome = scene.run();
  // The lock file cannot be opened for writing: the run stops before anything else, with the
  // system's own text (no record can be written either).
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.standard_error, "Read-only file system (os error 30)\n");
  EXPECT_FALSE(fs::exists(scene.profile() / "boot-error.json"));
  EXPECT_EQ(scene.state().boot_record, before.boot_record);
  EXPECT_EQ(scene.state().generations, before.generations);
  EXPECT_EQ(scene.state().ledger, before.ledger);

  ASSERT_TRUE(disk.make_read_only(false));
  EXPECT_EQ(scene.run().exit_code, 0);
  EXPECT_EQ(scene.launcher_runs().back(), "1.0.1 --check-window");
}

}  // namespace
