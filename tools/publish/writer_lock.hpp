#pragma once
// One writer at a time: every verb that writes a repository holds an exclusive lock on
// REPO/"publish.lock" (outside the served api/v2 tree) from before it reads the repository
// until it ends. The lock is a POSIX record lock, so the kernel releases it when the process
// ends however it ends, and a waiting writer can name the holder's pid.

#include <string>
#include <utility>

#include "distribution/base.hpp"
#include "distribution/error.hpp"

namespace publish {

inline constexpr const char* kLockFileName = "publish.lock";

class WriterLock {
 public:
  // acquire locks `repo_dir`'s lock file, creating it when absent. When another process holds
  // it: with `wait`, says once on standard error that it waits and for which pid, then waits;
  // without, fails at once ("REPO: another quilvane-publish (pid N) is writing this repository
  // ..."). Errors name the lock file.
  [[nodiscard]] static distribution::Result<WriterLock> acquire(const std::string& repo_dir, bool wait);

 private:
  explicit WriterLock(distribution::UniqueFd fd) : fd_(std::move(fd)) {}
  distribution::UniqueFd fd_;
};

// lock_repository is acquire for a verb that writes the existing repository `repo_dir`: a
// directory that is no repository is refused as Repository::open refuses it, and no lock file
// is left there.
[[nodiscard]] distribution::Result<WriterLock> lock_repository(const std::string& repo_dir, bool wait);

}  // namespace publish
