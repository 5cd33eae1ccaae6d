/*
 * Takes the place of fsync for the whole test program: the guard's constructor records a
 * directory's device and inode and arms the override, which then answers EIO for matching
 * descriptors and forwards other calls.
 */
#include "failing_fsync.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

struct Target {
  dev_t device = 0;
  ino_t inode = 0;
};

std::atomic<bool> armed{false};
Target target;  // written only while disarmed

bool is_target(int fd) {
  struct stat status{};
  return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_dev == target.device &&
         status.st_ino == target.inode;
}

}  // namespace

extern "C" int fsync(int fd) {
  if (armed.load() && is_target(fd)) {
    errno = EIO;
    return -1;
  }
  using Fsync = int (*)(int);
  // RTLD_NEXT skips this definition and finds the next fsync in load order; a plain call here
  // would recurse.
  static const Fsync next = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd);
}

namespace fault_testing {

FailingDirectoryFlush::FailingDirectoryFlush(const std::filesystem::path& directory) {
  struct stat status{};
  if (::stat(directory.c_str(), &status) == 0) target = Target{status.st_dev, status.st_ino};
  // Armed last, so that a thread seeing the flag also sees the target written before it.
  armed.store(true);
}

FailingDirectoryFlush::~FailingDirectoryFlush() { armed.store(false); }

}  // namespace fault_testing
