/*
 * Moves fsync and close onto one worker thread fed by a bounded queue. While that thread runs,
 * mutex_ guards the queue, the flags and the first failure, and changed_ wakes writer and worker
 * alike. Call finish before destruction, since the destructor reports nothing and drops waiting
 * files unflushed.
 */
#include "disk/file_flusher.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace disk {

using distribution::os_error;
using distribution::Result;

namespace {

// flush_and_close: fsync, then close; either failure is the OS error.
Result<> flush_and_close(distribution::UniqueFd fd) {
  if (::fsync(fd.get()) != 0) return os_error(errno);
  // release gives up ownership first, so the descriptor is not closed a second time on
  // destruction.
  if (::close(fd.release()) != 0) return os_error(errno);
  return {};
}

}  // namespace

FileFlusher::FileFlusher() {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    // No thread: hand_over flushes in line.
  }
}

FileFlusher::~FileFlusher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<> FileFlusher::hand_over(distribution::UniqueFd fd) {
  if (!thread_.joinable()) {
    TRY(failure());
    Result<> flushed = flush_and_close(std::move(fd));
    if (!flushed) failure_ = flushed.error();
    return flushed;
  }
  std::unique_lock lock(mutex_);
  // The file being flushed has left the queue, so with 8 waiting up to 9 are held here.
  changed_.wait(lock, [this] { return failure_ || queue_.size() < kMaxWaiting; });
  if (failure_) return std::unexpected(*failure_);
  queue_.push_back(std::move(fd));
  changed_.notify_all();
  return {};
}

Result<> FileFlusher::failure() {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

Result<> FileFlusher::finish() {
  std::unique_lock lock(mutex_);
  // The worker pops a file before flushing it, so an empty queue alone would not mean done.
  changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void FileFlusher::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping with files still waiting: they are closed unflushed, as the caller gave up.
    if (stopping_ || queue_.empty()) {
      queue_.clear();
      return;
    }
    distribution::UniqueFd fd = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    const bool flush = !failure_;
    lock.unlock();
    Result<> flushed = flush ? flush_and_close(std::move(fd)) : Result<>();
    // Closes a file skipped after a failure, before busy_ clears and finish can return.
    fd.reset();
    lock.lock();
    busy_ = false;
    if (!flushed && !failure_) failure_ = std::move(flushed).error();
    changed_.notify_all();
  }
}

}  // namespace disk
