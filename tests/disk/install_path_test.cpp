/*
 * Tests how disk::resolve_install_path turns a manifest path into a path below a root, and how
 * disk::verify_file checks a file's kind, length and digest. Both are driven by tables of cases: a
 * hook alters a fresh temporary directory, the function runs, and its failure text is compared, an
 * empty text meaning success. A replacement mkdir, sharing its state through counted_mkdir, lets
 * the threaded test count directory creations. That test must set the prefix and reset the counter
 * before arming, and join its threads before disarming.
 */
#include "disk/install_path.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <latch>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "distribution/protocol.hpp"
#include "fixtures.hpp"
#include "support/temp_dir.hpp"

namespace counted_mkdir {

// Storing true here publishes the plain string below: a thread that loads true also sees the
// prefix written before it.
std::atomic<bool> armed{false};
std::string below;  // set only while disarmed
std::atomic<int> calls{0};

}  // namespace counted_mkdir

// This test program's own mkdir, in front of the C library's: while armed, it counts the calls
// for paths below one directory.
extern "C" int mkdir(const char* path, mode_t mode) {
  // The flag is tested first, so the prefix is not read while disarmed. Attempts are counted
  // before their result is known, so a call that ends in EEXIST counts too.
  if (counted_mkdir::armed.load() && std::string_view(path).starts_with(counted_mkdir::below)) ++counted_mkdir::calls;
  using Mkdir = int (*)(const char*, mode_t);
  // RTLD_NEXT finds the definition after this one in the search order; calling mkdir by name would
  // recurse. The static is initialised once, even when threads arrive together.
  static const Mkdir next = reinterpret_cast<Mkdir>(::dlsym(RTLD_NEXT, "mkdir"));
  // A failed lookup is reported like a failing mkdir, through errno, instead of calling a null
  // pointer.
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(path, mode);
}

namespace {

namespace fs = std::filesystem;
using disk_test::failure_of;
using disk_test::permissions_of;
using testing_support::TempDir;
using testing_support::write_file;

// ---- resolve_install_path --------------------------------------------------------------------

struct ResolveCase {
  // Becomes part of the gtest name, so it must be unique in the table and use only letters and
  // digits.
  const char* name;
  const char* path;
  bool create;
  // Runs once the root exists, and may be null when the empty root is enough.
  std::function<void(const fs::path& root)> prepare;
  const char* failure;
};
// gtest finds this by argument-dependent lookup and prints the case name instead of the struct's
// raw bytes.
void PrintTo(const ResolveCase& c, std::ostream* out) { *out << c.name; }

class ResolveInstallPath : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveInstallPath, Cases) {
  TempDir dir;
  fs::path root = dir / "root";
  fs::create_directory(root);
  if (GetParam().prepare) GetParam().prepare(root);
  auto resolved = disk::resolve_install_path(root, GetParam().path, GetParam().create);
  EXPECT_EQ(failure_of(resolved), GetParam().failure);
  if (resolved) {
    EXPECT_EQ(*resolved, root / GetParam().path);
  }
}

// The empty first argument leaves out the instantiation prefix. PathRuleFirst removes the root yet
// expects the path error, which pins the order: the path's text is judged before the disk.
INSTANTIATE_TEST_SUITE_P(
    , ResolveInstallPath,
    ::testing::Values(
        ResolveCase{"TopLevel", "BUILD.json", false, nullptr, ""},
        ResolveCase{"LastComponentNotChecked", "lib/x", false,
                    [](const fs::path& r) {
                      // The link sits at the file's own name and leads out of the root, yet
                      // resolving succeeds: only the directories on the way are checked.
                      fs::create_directory(r / "lib");
                      fs::create_symlink("/etc/passwd", r / "lib/x");
                    },
                    ""},
        ResolveCase{"MissingParentWithoutCreate", "lib/a/b", false, nullptr, "No such file or directory (os error 2)"},
        ResolveCase{"MissingParentCreated", "lib/a/b", true, nullptr, ""},
        ResolveCase{"SystemOnlyPath", "assets/font/Roboto/Roboto-VariableFont_wdth,wght.ttf", true, nullptr, ""},
        ResolveCase{"PathRuleFirst", "lib/../x", true, [](const fs::path& r) { fs::remove(r); }, "path segment"},
        ResolveCase{"ReservedName", "lib/CON", true, nullptr, "reserved name"},
        ResolveCase{"RootMissing", "x", false, [](const fs::path& r) { fs::remove(r); },
                    "No such file or directory (os error 2)"},
        ResolveCase{"RootIsALink", "x", false,
                    [](const fs::path& r) {
                      // The root's name still leads to a real directory, so the refusal is due to
                      // the link itself.
                      fs::rename(r, r.string() + "-real");
                      fs::create_directory_symlink(r.string() + "-real", r);
                    },
                    "Chemin inattendu"},
        ResolveCase{"ParentIsAFile", "lib/x", true, [](const fs::path& r) { write_file(r / "lib", "f"); },
                    "Chemin inattendu"},
        ResolveCase{"ParentIsALinkToADirectory", "lib/x", true,
                    [](const fs::path& r) {
                      fs::create_directory(r / "real");
                      fs::create_directory_symlink(r / "real", r / "lib");
                    },
                    "Chemin inattendu"},
        ResolveCase{"DanglingLinkOnTheWay", "lib/x", true,
                    [](const fs::path& r) { fs::create_symlink(r / "nowhere", r / "lib"); }, "Chemin inattendu"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ResolveInstallPathCreate, MakesDirectoriesWith0777BeforeTheUmask) {
  // With mask 027, a mode of 0777 becomes 0777 & ~027 = 0750, the value expected below.
  disk_test::UmaskScope umask(027);
  TempDir dir;
  ASSERT_EQ(failure_of(disk::resolve_install_path(dir.path(), "a/b/c/file", true)), "");
  EXPECT_EQ(permissions_of(dir / "a"), 0750u);
  EXPECT_EQ(permissions_of(dir / "a/b/c"), 0750u);
  // Only the parents are created; the last component is left to the caller.
  EXPECT_FALSE(fs::exists(dir / "a/b/c/file"));
}

// Threads making the same directories at the same moment all find real directories, and each
// directory is made by one mkdir: a durable call more or less from one run to the next would
// shift every crash point after it.
TEST(ResolveInstallPathCreate, ThreadsMakingTheSameDirectoriesMakeEachOnce) {
  constexpr int kThreads = 16;
  // A race may not show in one run, so it is repeated, each round in a fresh directory.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    std::vector<std::string> failures(kThreads);
    std::latch start(kThreads);
    // The trailing slash keeps the temporary directory itself, and siblings whose names merely
    // begin alike, out of the count.
    counted_mkdir::below = dir.path().string() + "/";
    counted_mkdir::calls.store(0);
    counted_mkdir::armed.store(true);
    {
      // The jthreads join at the end of this block, so disarming and reading the results happen
      // after the last call.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          // Holds the threads until the sixteenth arrives, so that their calls overlap.
          start.arrive_and_wait();
          // Thread 5 asks for a/b/c/d1/f5: all threads compete for the three upper directories,
          // and eight for each of d0 and d1.
          const std::string path = "a/b/c/d" + std::to_string(t % 2) + "/f" + std::to_string(t);
          // Each thread writes only its own element of a vector that is already full size, so no
          // lock is needed.
          failures[static_cast<std::size_t>(t)] = failure_of(disk::resolve_install_path(dir.path(), path, true));
        });
      }
    }
    counted_mkdir::armed.store(false);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << t;
    EXPECT_EQ(counted_mkdir::calls.load(), 5) << "a, a/b, a/b/c, a/b/c/d0 and a/b/c/d1";
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c/d0"));
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c/d1"));
  }
}

// ---- verify_file -----------------------------------------------------------------------------

struct VerifyCase {
  const char* name;
  // Alters the file after it is written, while the expected length and digest stay those of the
  // original content.
  std::function<void(const fs::path& file)> change;
  const char* failure;
};
void PrintTo(const VerifyCase& c, std::ostream* out) { *out << c.name; }

class VerifyFile : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyFile, Cases) {
  TempDir dir;
  const std::string content(300000, 'q');  // more than two read chunks
  write_file(dir / "f", content);
  if (GetParam().change) GetParam().change(dir / "f");
  EXPECT_EQ(failure_of(disk::verify_file(dir / "f", content.size(), distribution::sha256_hex(content))),
            GetParam().failure);
}

INSTANTIATE_TEST_SUITE_P(
    , VerifyFile,
    ::testing::Values(
        VerifyCase{"Intact", nullptr, ""},
        VerifyCase{"OneByteShort", [](const fs::path& f) { fs::resize_file(f, 299999); }, "Taille incorrecte"},
        VerifyCase{"OneByteLong", [](const fs::path& f) { fs::resize_file(f, 300001); }, "Taille incorrecte"},
        VerifyCase{"SameLengthOtherBytes", [](const fs::path& f) { write_file(f, std::string(300000, 'r')); },
                   "Contenu altéré"},
        VerifyCase{"Missing", [](const fs::path& f) { fs::remove(f); }, "No such file or directory (os error 2)"},
        VerifyCase{"Link",
                   [](const fs::path& f) {
                     // The link leads to the intact bytes, so length and digest would match if it
                     // were followed.
                     fs::rename(f, f.string() + "-real");
                     fs::create_symlink(f.string() + "-real", f);
                   },
                   "Chemin inattendu"},
        VerifyCase{"HardLinked", [](const fs::path& f) { fs::create_hard_link(f, f.string() + "-2"); },
                   "Lien physique interdit"},
        VerifyCase{"Directory",
                   [](const fs::path& f) {
                     fs::remove(f);
                     fs::create_directory(f);
                   },
                   "Chemin inattendu"},
        VerifyCase{"Fifo",
                   [](const fs::path& f) {
                     fs::remove(f);
                     // Opening a FIFO for reading normally blocks until a writer comes, so a plain
                     // open here would hang the test.
                     ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
                   },
                   "Chemin inattendu"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(VerifyFileGrowth, MoreBytesThanTheLengthSaid) {
  // A procfs file reports length 0 yet yields bytes: the running count, not the length, decides.
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc";
  // The stated length 0 agrees with the reported one, so the first byte read is already one too
  // many.
  EXPECT_EQ(failure_of(disk::verify_file("/proc/self/status", 0, distribution::sha256_hex(""))),
            "Taille supérieure à la taille signée");
}

}  // namespace
