/*
 * Checks on real descriptors what FileFlusher does with the files it is given. Ownership moves in
 * through hand_over, and finish tells how the flushes went. One test expects success and closed
 * descriptors; the other expects the first error again from finish, failure and hand_over.
 */
#include "disk/file_flusher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using disk::FileFlusher;
using disk_test::failure_of;
using distribution::UniqueFd;
using testing_support::TempDir;

// O_EXCL makes an existing name fail, so each call needs a fresh path.
UniqueFd written_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd.valid()) << path;
  EXPECT_EQ(::write(fd.get(), "bytes", 5), 5);
  return fd;
}

// A pipe cannot be flushed: fsync of it fails with EINVAL, as a failing disk would with EIO.
UniqueFd unflushable() {
  std::array<int, 2> ends{};
  EXPECT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
  ::close(ends[1]);
  return UniqueFd(ends[0]);
}

// Only EBADF proves the number closed; after another fcntl error it still counts as open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(FileFlusher, FlushesAndClosesEveryFileHandedOver) {
  TempDir dir;
  FileFlusher flusher;
  std::vector<int> descriptors;
  for (int i = 0; i < 20; ++i) {
    UniqueFd fd = written_file(dir.path() / std::to_string(i));
    // Taken before the move gives the descriptor away, so that the number can be probed after
    // finish.
    descriptors.push_back(fd.get());
    ASSERT_TRUE(flusher.hand_over(std::move(fd)));
  }
  ASSERT_TRUE(flusher.finish());
  EXPECT_TRUE(flusher.failure());
  // Nothing opened meanwhile could have taken one of the numbers.
  for (int fd : descriptors) EXPECT_FALSE(is_open(fd)) << fd;
}

TEST(FileFlusher, TheFirstFailedFlushIsEveryLaterAnswer) {
  TempDir dir;
  FileFlusher flusher;
  ASSERT_TRUE(flusher.hand_over(written_file(dir.path() / "before")));
  ASSERT_TRUE(flusher.hand_over(unflushable()));
  // Handing over the pipe is itself expected to succeed; finish must report its error.
  const std::string failed = failure_of(flusher.finish());
  EXPECT_EQ(failed, failure_of(distribution::Result<>(distribution::os_error(EINVAL))));
  EXPECT_EQ(failure_of(flusher.failure()), failed);
  EXPECT_EQ(failure_of(flusher.hand_over(written_file(dir.path() / "after"))), failed);
  EXPECT_EQ(failure_of(flusher.finish()), failed);
}

}  // namespace
