/*
 * Creates real entries in a temporary directory and checks how disk::check_entry_type judges each
 * against the wanted kind, comparing failures as text. EntryKinds builds the common entries before
 * each test body, and its check method turns an entry name into a path and the result into a
 * string. The parameterised cases use those entries as they are, while the hard link and socket
 * tests first add one of their own. The last test bypasses the fixture to inspect the error
 * object.
 */
#include "disk/entry_type.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/failure.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

using testing_support::failure_of;

// Every kind of entry a profile directory can hold, built fresh for each case.
class EntryKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "file", "x");
    fs::create_directory(dir_ / "dir");
    fs::create_symlink(dir_ / "dir", dir_ / "link-to-dir");
    fs::create_symlink(dir_ / "file", dir_ / "link-to-file");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs without the
    // FIFO.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  }
  std::string check(const std::string& name, bool want_directory) {
    return failure_of(disk::check_entry_type(dir_ / name, want_directory));
  }
  TempDir dir_;
};

struct KindCase {
  const char* name;
  const char* entry;
  bool want_directory;
  const char* failure;
};
// GoogleTest finds this overload through the argument's namespace; without it a failing case would
// be shown as raw bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class CheckEntryType : public EntryKinds, public ::testing::WithParamInterface<KindCase> {};

TEST_P(CheckEntryType, Cases) { EXPECT_EQ(check(GetParam().entry, GetParam().want_directory), GetParam().failure); }

INSTANTIATE_TEST_SUITE_P(
    , CheckEntryType,
    ::testing::Values(KindCase{"FileWantedFile", "file", false, ""},
                      KindCase{"DirectoryWantedDirectory", "dir", true, ""},
                      KindCase{"FileWantedDirectory", "file", true, "Chemin inattendu"},
                      KindCase{"DirectoryWantedFile", "dir", false, "Chemin inattendu"},
                      KindCase{"LinkToDirectoryWantedDirectory", "link-to-dir", true, "Chemin inattendu"},
                      KindCase{"LinkToFileWantedFile", "link-to-file", false, "Chemin inattendu"},
                      KindCase{"DanglingLink", "dangling", false, "Chemin inattendu"},
                      KindCase{"FifoWantedFile", "fifo", false, "Chemin inattendu"},
                      KindCase{"Missing", "absent", false, "No such file or directory (os error 2)"},
                      KindCase{"MissingDirectory", "absent", true, "No such file or directory (os error 2)"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(EntryKinds, HardLinkRefusedUntilTheOtherNameIsGone) {
  fs::create_hard_link(dir_ / "file", dir_ / "second-name");
  EXPECT_EQ(check("file", false), "Lien physique interdit");
  // Removing the second name brings the link count from 2 back to 1, and the same file is accepted
  // again.
  fs::remove(dir_ / "second-name");
  EXPECT_EQ(check("file", false), "");
}

TEST_F(EntryKinds, SocketIsNotAFile) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (dir_.path() / "socket").string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  // copy writes no terminator; the zeroed struct and the strict size check above leave at least
  // one zero byte after the path.
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(check("socket", false), "Chemin inattendu");
  ::close(fd);
}

// The entry "file" exists but is used as a directory, so the system answers ENOTDIR (20) and not
// ENOENT (2).
TEST_F(EntryKinds, ComponentThatIsAFile) { EXPECT_EQ(check("file/below", false), "Not a directory (os error 20)"); }

TEST(CheckEntryTypeErrors, KeepsTheOsErrorNumber) {
  auto result = disk::check_entry_type("/nonexistent-quilvane-path", false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_errno, ENOENT);
  EXPECT_EQ(result.error().cause, nullptr);
}

}  // namespace
