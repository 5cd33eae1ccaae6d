#pragma once
// Flushing written files to stable storage behind the writer, in the order they were written.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "distribution/base.hpp"
#include "distribution/error.hpp"

namespace disk {

// FileFlusher flushes and closes the files handed to it on a thread of its own, one after the
// other in the order given, while the caller writes the next ones. Its failure is the first one
// a flush in line would have met: every call after it gives that failure, so the caller stops
// there as it would have. Files handed over after a failure are closed without a flush. Without
// a thread to be had, each file is flushed as it is handed over.
class FileFlusher {
 public:
  FileFlusher();
  ~FileFlusher();  // waits for the flush in progress; the files still waiting are closed
  FileFlusher(const FileFlusher&) = delete;
  FileFlusher& operator=(const FileFlusher&) = delete;

  // hand_over queues a written file, or gives an earlier flush's failure.
  [[nodiscard]] distribution::Result<> hand_over(distribution::UniqueFd fd);
  // failure: an earlier flush's failure, if any, without waiting for the flushes in line.
  [[nodiscard]] distribution::Result<> failure();
  // finish waits for every file handed over to be flushed and closed.
  [[nodiscard]] distribution::Result<> finish();

 private:
  // A few files at most wait, so a slow disk never holds many descriptors open.
  static constexpr std::size_t kMaxWaiting = 8;
  void loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<distribution::UniqueFd> queue_;
  std::optional<distribution::Error> failure_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace disk
