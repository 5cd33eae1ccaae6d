// The repository's writer lock.

#include "writer_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace publish {

using distribution::fail;
using distribution::Result;

namespace {

// Takes the lock by opening the lock file and trying for a write lock without blocking; on a
// conflict it looks up the holder's pid, then either fails or blocks until the lock is free. The
// returned WriterLock owns the descriptor, and the lock lasts only as long as that stays open.
// POSIX also drops it when the process closes any other descriptor of the same file, so nothing
// else here should open it. Length 0 means up to the end of the file however far it grows, so an
// empty file can be locked.
flock whole_file(short type) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// holder gives the pid of the process holding the lock, or 0 when it was released meanwhile.
pid_t holder(int fd) {
  // F_GETLK overwrites the probe with a conflicting lock, or sets its type to F_UNLCK when there
  // is none.
  flock probe = whole_file(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return 0;
  return probe.l_pid;
}

}  // namespace

Result<WriterLock> WriterLock::acquire(const std::string& repo_dir, bool wait) {
  const std::string path = repo_dir + "/" + kLockFileName;
  // A write lock needs a descriptor open for writing, hence O_RDWR although no data is written;
  // O_NOFOLLOW makes a symbolic link at this path an error.
  distribution::UniqueFd opened(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!opened.valid()) return std::unexpected(distribution::wrap(path, distribution::os_error_value(errno)));
  const int fd = opened.get();
  WriterLock lock(std::move(opened));
  bool said = false;
  for (;;) {
    flock want = whole_file(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &want) == 0) return lock;
    // POSIX lets a conflict report either value; anything else is a real failure.
    if (errno != EACCES && errno != EAGAIN) {
      return std::unexpected(distribution::wrap(path, distribution::os_error_value(errno)));
    }
    const pid_t pid = holder(fd);
    if (pid == 0) continue;  // released between the two calls
    const std::string who = "another quilvane-publish (pid " + std::to_string(pid) + ")";
    if (!wait) {
      return fail(repo_dir + ": " + who + " is writing this repository; run again when it has ended (without " +
                  "--no-wait, the verb waits for it)");
    }
    if (!said) {
      std::string text = "waiting for " + who + ", which is writing " + repo_dir + "\n";
      (void)!::write(STDERR_FILENO, text.data(), text.size());
      said = true;
    }
    flock blocking = whole_file(F_WRLCK);
    if (::fcntl(fd, F_SETLKW, &blocking) == 0) return lock;
    // A signal can interrupt the wait; the loop then starts over, and `said` keeps the message
    // from repeating.
    if (errno != EINTR) return std::unexpected(distribution::wrap(path, distribution::os_error_value(errno)));
  }
}

Result<WriterLock> lock_repository(const std::string& repo_dir, bool wait) {
  struct stat st{};
  // This has to run before acquire, whose O_CREAT would otherwise create the lock file.
  if (::lstat((repo_dir + "/api/v2/roots/1").c_str(), &st) != 0) {
    return fail(repo_dir + ": not a repository (no api/v2/roots/1)");
  }
  return WriterLock::acquire(repo_dir, wait);
}

}  // namespace publish
