/*
 * Checks where the profile is placed and how its directories and lock file come into being.
 * Argument lists and environment values go straight to the resolver, first to see how paths are
 * joined and refused, then on a real tree with symbolic links. The remaining tests work in a
 * temporary directory of their own: they take the instance lock or create the runtime directory,
 * some with a file or link planted in the way. Tests of permission bits clear the umask for the
 * call alone and restore it before they assert.
 */
#include "bootstrap/profile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/failure.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using bootstrap::Invocation;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

using testing_support::failure_of;

struct ProfileCase {
  const char* name;
  std::vector<std::string> arguments;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  const char* profile;  // expected directory, or the failure text when `failure` is set
  bool failure = false;
};
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class ResolveProfileDir : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ResolveProfileDir, Cases) {
  const auto& c = GetParam();
  // The two environment values travel inside the Invocation, so no case has to change this
  // process's own variables.
  auto profile = bootstrap::resolve_profile_dir(Invocation{c.arguments, c.xdg_data_home, c.home});
  if (c.failure) {
    EXPECT_EQ(failure_of(profile), c.profile);
  } else {
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_EQ(failure_of(profile), "");
    EXPECT_EQ(profile->string(), c.profile);
  }
}

const std::vector<std::string> kPlain = {"quilvane-bootstrap"};

// XDG_DATA_HOME counts only when it is absolute; "data" falls back to HOME, where a relative value
// is an error. Paths are joined as text, so "/a/../b//" keeps its dots and both slashes.
// --local-port is matched as a prefix, which is why --local-portal is refused too, and in each
// position including the program name's. That refusal also comes before a missing HOME is
// reported.
INSTANTIATE_TEST_SUITE_P(
    , ResolveProfileDir,
    ::testing::Values(
        ProfileCase{"XdgWinsOverHome", kPlain, "/data", "/home/u", "/data/quilvane/launcher"},
        ProfileCase{"XdgTrailingSlash", kPlain, "/data/", "/home/u", "/data/quilvane/launcher"},
        ProfileCase{"XdgWithoutHome", kPlain, "/data", std::nullopt, "/data/quilvane/launcher"},
        ProfileCase{"XdgKeptUnnormalised", kPlain, "/a/../b//", std::nullopt, "/a/../b//quilvane/launcher"},
        ProfileCase{"HomeWhenXdgUnset", kPlain, std::nullopt, "/home/u", "/home/u/.local/share/quilvane/launcher"},
        ProfileCase{"HomeWhenXdgEmpty", kPlain, "", "/home/u", "/home/u/.local/share/quilvane/launcher"},
        ProfileCase{"HomeWhenXdgRelative", kPlain, "data", "/home/u/", "/home/u/.local/share/quilvane/launcher"},
        ProfileCase{"RootHome", kPlain, std::nullopt, "/", "/.local/share/quilvane/launcher"},
        ProfileCase{"HomeRelative", kPlain, std::nullopt, "home/u", "Emplacement de profil invalide", true},
        ProfileCase{"HomeEmptyJoinsAsText", kPlain, "", "", "/.local/share/quilvane/launcher"},
        ProfileCase{"HomeUnset", kPlain, "relative", std::nullopt, "Profil utilisateur absent", true},
        ProfileCase{"NothingSet", kPlain, std::nullopt, std::nullopt, "Profil utilisateur absent", true},
        ProfileCase{"LocalPortAlone", {"b", "--local-port"}, "/data", "/h", "Canal local désactivé", true},
        ProfileCase{"LocalPortValue",
                    {"b", "--check-window", "--local-port=8080"},
                    "/data",
                    "/h",
                    "Canal local désactivé",
                    true},
        ProfileCase{"LocalPortal", {"b", "--local-portal"}, "/data", "/h", "Canal local désactivé", true},
        ProfileCase{"LocalPortAsProgramName", {"--local-port"}, "/data", "/h", "Canal local désactivé", true},
        ProfileCase{"LocalPortBeforeMissingHome",
                    {"b", "--local-port=1"},
                    std::nullopt,
                    std::nullopt,
                    "Canal local désactivé",
                    true},
        ProfileCase{"ShorterPrefixIgnored",
                    {"b", "--local-por", "-local-port", " --local-port"},
                    "/data",
                    "/h",
                    "/data/quilvane/launcher"}),
    [](const auto& p) { return std::string(p.param.name); });

// Links above the profile are resolved where the base exists; what does not exist yet, and the
// profile's own part, are kept as written.
struct RealBaseCase {
  const char* name;
  const char* xdg_data_home;  // under the test directory; nullptr: from HOME
  const char* home;           // under the test directory
  const char* profile;        // expected, under the test directory's real path
};
void PrintTo(const RealBaseCase& c, std::ostream* os) { *os << c.name; }

class ResolveProfileLinks : public ::testing::TestWithParam<RealBaseCase> {};

TEST_P(ResolveProfileLinks, Cases) {
  TempDir dir;
  // Expected paths start from the real path, since the temporary directory may itself lie below a
  // link that the resolver would follow.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "var" / "home" / "u");
  fs::create_directories(real / "share-elsewhere");
  fs::create_directory_symlink(real / "var" / "home", real / "home");
  fs::create_directories(real / "var" / "home" / "u" / ".local");
  // Together with the link above, /home/u/.local/share now passes through two links: home leads to
  // var/home, and share leads to share-elsewhere.
  fs::create_directory_symlink(real / "share-elsewhere", real / "var" / "home" / "u" / ".local" / "share");
  const auto& c = GetParam();
  auto under = [&](const char* p) -> std::optional<std::string> {
    if (p == nullptr) return std::nullopt;
    // Plain text is appended because the values start with a slash, and fs::path's operator/ would
    // then drop the base. It also keeps doubled and trailing slashes as the case wrote them.
    return real.string() + p;
  };
  auto profile = bootstrap::resolve_profile_dir(Invocation{{"b"}, under(c.xdg_data_home), under(c.home)});
  ASSERT_EQ(failure_of(profile), "");
  EXPECT_EQ(profile->string(), real.string() + c.profile);
}

// In MissingPartKeptAsWritten, /home/u exists and becomes /var/home/u, while new//data/ does not
// and is carried over with its slashes. ResolvedWhenItExists names a directory that is there, so
// its "/./" disappears. In MissingHomeUnderALink only /home exists, and it alone is resolved.
INSTANTIATE_TEST_SUITE_P(
    , ResolveProfileLinks,
    ::testing::Values(
        RealBaseCase{"HomeUnderALink", nullptr, "/home/u", "/share-elsewhere/quilvane/launcher"},
        RealBaseCase{"XdgIsALink", "/var/home/u/.local/share", "/x", "/share-elsewhere/quilvane/launcher"},
        RealBaseCase{"MissingPartKeptAsWritten", "/home/u/new//data/", "/x", "/var/home/u/new//data/quilvane/launcher"},
        RealBaseCase{"MissingHomeUnderALink", nullptr, "/home/v", "/var/home/v/.local/share/quilvane/launcher"},
        RealBaseCase{"NoLinkKeptAsWritten", "/var/home/u/missing//x/", "/x",
                     "/var/home/u/missing//x/quilvane/launcher"},
        RealBaseCase{"ResolvedWhenItExists", "/var/./home/u", "/x", "/var/home/u/quilvane/launcher"}),
    [](const auto& p) { return std::string(p.param.name); });

// Joins as text: a slash is added unless the left part already ends in one, and slashes already
// there are not merged, so "/a//" and "b" give "/a//b".
TEST(Join, AddsOneSeparatorOnlyWhenMissing) {
  EXPECT_EQ(bootstrap::join("/a", "b"), "/a/b");
  EXPECT_EQ(bootstrap::join("/a/", "b"), "/a/b");
  EXPECT_EQ(bootstrap::join("/a//", "b"), "/a//b");
  EXPECT_EQ(bootstrap::join("", "b"), "/b");
}

class InstanceLock : public ::testing::Test {
 protected:
  // Two levels that the fixture does not create, so taking the lock has to create both.
  fs::path profile() const { return dir_ / "deep" / "profile"; }
  fs::path lock_file() const { return profile() / "bootstrap" / "instance.lock"; }
  TempDir dir_;
};

TEST_F(InstanceLock, CreatesEveryParentWithOpenModes) {
  // With no mask, the modes asked for appear unchanged as 0777 and 0666; a common mask of 022
  // would turn them into 0755 and 0644. The mask belongs to the whole process and is restored
  // before the first ASSERT, which could leave the test early.
  mode_t old_mask = ::umask(0);
  auto lock = bootstrap::acquire_instance_lock(profile());
  ::umask(old_mask);
  ASSERT_EQ(failure_of(lock), "");
  for (const fs::path& directory : {dir_ / "deep", profile(), profile() / "bootstrap"}) {
    struct stat status{};
    ASSERT_EQ(::lstat(directory.c_str(), &status), 0) << directory;
    EXPECT_EQ(status.st_mode & 07777, 0777u) << directory;
  }
  struct stat status{};
  ASSERT_EQ(::lstat(lock_file().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0666u);
  EXPECT_EQ(status.st_size, 0);
  // An flock lasts until each descriptor for the open file is closed. A started program that
  // inherited this one could keep the lock held after the bootstrap has ended.
  EXPECT_NE(::fcntl(lock->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(InstanceLock, SecondHolderRefusedUntilTheFirstCloses) {
  auto first = bootstrap::acquire_instance_lock(profile());
  ASSERT_EQ(failure_of(first), "");
  // flock belongs to the open file, so a second open in this process conflicts like another
  // process would.
  auto second = bootstrap::acquire_instance_lock(profile());
  // Has to stop here if the lock was granted, as error() is read below.
  ASSERT_FALSE(second);
  EXPECT_EQ(failure_of(second),
            "Une autre instance utilise cette installation: Resource temporarily unavailable (os "
            "error 11)");
  // On Linux EWOULDBLOCK is the same number as EAGAIN, the 11 in the text above.
  EXPECT_EQ(second.error().os_errno, EWOULDBLOCK);
  // Closes the only descriptor of the first lock, which releases it.
  first->reset();
  EXPECT_EQ(failure_of(bootstrap::acquire_instance_lock(profile())), "");
}

TEST_F(InstanceLock, ExistingLockFileKeepsItsContent) {
  fs::create_directories(profile() / "bootstrap");
  write_file(lock_file(), "left by someone");
  // The lock lives in a temporary, so it is released at the end of this statement. Opening the
  // file must not truncate it.
  ASSERT_EQ(failure_of(bootstrap::acquire_instance_lock(profile())), "");
  EXPECT_EQ(read_file(lock_file()), "left by someone");
}

// What stands at P/"bootstrap" before the run: only a real directory will do, and nothing is
// created through whatever is there instead.
struct InTheWayCase {
  const char* name;
  // Puts something at `bootstrap`; `elsewhere` is an empty directory for links to point into.
  void (*plant)(const fs::path& bootstrap, const fs::path& elsewhere);
  const char* failure;
};
void PrintTo(const InTheWayCase& c, std::ostream* os) { *os << c.name; }

class BootstrapInTheWay : public InstanceLock, public ::testing::WithParamInterface<InTheWayCase> {};

TEST_P(BootstrapInTheWay, Cases) {
  fs::create_directories(profile());
  fs::create_directory(dir_ / "elsewhere");
  GetParam().plant(profile() / "bootstrap", dir_ / "elsewhere");
  EXPECT_EQ(failure_of(bootstrap::acquire_instance_lock(profile())), GetParam().failure);
  // A link that was followed would leave a trace here: a lock file in the directory, or a new
  // entry at the dangling link's target.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

INSTANTIATE_TEST_SUITE_P(
    , BootstrapInTheWay,
    ::testing::Values(InTheWayCase{"LinkToADirectory",
                                   [](const fs::path& b, const fs::path& e) { fs::create_directory_symlink(e, b); },
                                   "Chemin inattendu"},
                      // Creating the directory itself fails: the name is taken by something that is not one.
                      InTheWayCase{"RegularFile", [](const fs::path& b, const fs::path&) { write_file(b, ""); },
                                   "File exists (os error 17)"},
                      InTheWayCase{"DanglingLink",
                                   [](const fs::path& b, const fs::path& e) { fs::create_symlink(e / "x", b); },
                                   "File exists (os error 17)"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(InstanceLock, ProfileBelowAFile) {
  // The file stands where the profile's parent belongs, so creating anything below it gives
  // ENOTDIR.
  write_file(dir_ / "deep", "");
  EXPECT_EQ(failure_of(bootstrap::acquire_instance_lock(profile())), "Not a directory (os error 20)");
}

TEST_F(InstanceLock, LockFileThatIsALinkIsNotFollowed) {
  fs::create_directories(profile() / "bootstrap");
  // The link's target does not exist, and creating through the link would make it. There is no
  // loop: ELOOP is also what open reports under O_NOFOLLOW when the last component is a link.
  fs::create_symlink(dir_ / "outside.lock", lock_file());
  EXPECT_EQ(failure_of(bootstrap::acquire_instance_lock(profile())), "Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(fs::exists(dir_ / "outside.lock"));
}

class RuntimeDir : public ::testing::Test {
 protected:
  fs::path runtime() const { return dir_ / "runtime"; }
  // Uses the temporary directory itself as the profile, so the runtime directory's parent already
  // exists.
  std::string ensure() { return failure_of(bootstrap::ensure_runtime_dir(dir_.path())); }
  TempDir dir_;
};

TEST_F(RuntimeDir, CreatedWhenMissingAndKeptWhenPresent) {
  mode_t old_mask = ::umask(0);
  auto created = bootstrap::ensure_runtime_dir(dir_.path());
  ::umask(old_mask);
  ASSERT_EQ(failure_of(created), "");
  EXPECT_EQ(*created, runtime());
  struct stat status{};
  ASSERT_EQ(::lstat(runtime().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0777u);
  // A file inside the directory shows that the second call takes the directory as it is and does
  // not recreate it.
  write_file(runtime() / "kept", "");
  EXPECT_EQ(ensure(), "");
  EXPECT_TRUE(fs::exists(runtime() / "kept"));
}

TEST_F(RuntimeDir, RegularFileRefused) {
  write_file(runtime(), "");
  EXPECT_EQ(ensure(), "Chemin inattendu");
}

TEST_F(RuntimeDir, LinkToDirectoryRefused) {
  fs::create_directory(dir_ / "elsewhere");
  // The target is a real directory, so a test that followed the link would accept it; the refusal
  // depends on looking at the link itself.
  fs::create_directory_symlink(dir_ / "elsewhere", runtime());
  EXPECT_EQ(ensure(), "Chemin inattendu");
}

TEST_F(RuntimeDir, MissingProfile) {
  // Only the last level is created here: without the profile, making absent/runtime fails with
  // ENOENT. The instance lock, by contrast, creates the parents it lacks.
  EXPECT_EQ(failure_of(bootstrap::ensure_runtime_dir(dir_ / "absent")), "No such file or directory (os error 2)");
}

}  // namespace
