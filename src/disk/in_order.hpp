#pragma once
// Independent steps on a few threads with the verdict of running them one after the other.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "distribution/base.hpp"
#include "distribution/error.hpp"

namespace disk {

// Each worker holds a read buffer and a hash; hashing is bound by the processors, and more
// workers than these gain nothing on any machine a player has.
inline constexpr unsigned kMaxWorkers = 32;

// worker_count: `asked` threads (0: one per processor, at most kMaxWorkers), never more than steps.
inline unsigned worker_count(unsigned asked, std::size_t steps) {
  unsigned count = asked != 0 ? asked : std::clamp(distribution::usable_processors(), 1U, kMaxWorkers);
  return static_cast<unsigned>(std::min<std::size_t>(count, std::max<std::size_t>(steps, 1)));
}

// run_in_order calls step(i, worker) for i in [0, count) on `workers` threads, the calling thread
// being worker 0, and gives success or the error of the lowest failing i: what calling them in
// order and stopping at the first failure gives. Steps are handed out in order and none after a
// failed one is started, so every step before it finishes and the lowest index is the verdict.
// `step` must not throw; a thread that cannot be created leaves its share to the others.
template <class Step>
[[nodiscard]] distribution::Result<> run_in_order(std::size_t count, unsigned workers, Step&& step) {
  std::vector<std::optional<distribution::Error>> errors(count);  // each slot written by one thread
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{count};
  auto work = [&](unsigned worker) {
    for (;;) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count || i > first_failure.load(std::memory_order_acquire)) return;
      distribution::Result<> done = step(i, worker);
      if (done) continue;
      errors[i] = std::move(done).error();
      std::size_t seen = first_failure.load(std::memory_order_relaxed);
      while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_acq_rel)) {
      }
    }
  };
  std::vector<std::jthread> helpers;
  for (unsigned w = 1; w < workers; ++w) {
    try {
      helpers.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
  for (std::jthread& helper : helpers) helper.join();
  std::size_t first = first_failure.load();
  if (first == count) return {};
  return std::unexpected(std::move(*errors[first]));
}

}  // namespace disk
