#pragma once
// Workers: a few threads of the download's own, so that the network, the digests and
// the disk overlap. Jobs report back through JobResult; the calling thread keeps every
// decision, in block order.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "distribution/error.hpp"

namespace distribution {

class Workers {
 public:
  // Starts up to `count` threads; with none to be had, jobs run inside submit().
  explicit Workers(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  // Runs what is queued to the end: jobs refer to their submitter's state.
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // threaded: jobs run on threads of their own, not inside submit().
  bool threaded() const { return !threads_.empty(); }

  // Jobs start in the order submitted.
  void submit(std::function<void()> job) {
    if (threads_.empty()) {
      job();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// JobResult is the result of one job, waited for by the thread that submitted it.
template <class T>
class JobResult {
 public:
  // The waiter may destroy this as soon as it sees the value: nothing of it is
  // touched after the lock is let go.
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    known_ = true;
    changed_.notify_all();
  }
  T& wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return known_; });
    return value_;
  }
  bool ready() {
    std::lock_guard lock(mutex_);
    return known_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    known_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool known_ = false;
  T value_{};
};

}  // namespace distribution
