/*
 * Verifies one slot's files on a worker thread that writes verdict_; the owner reads it only after
 * joining, so it needs no lock.
 */
#include "bootstrap/generation_check.hpp"

#include <system_error>
#include <utility>

#include "disk/tree.hpp"

namespace bootstrap {

GenerationCheck::GenerationCheck(Entry entry, std::filesystem::path directory,
                                 std::vector<distribution::FileEntry> files)
    : entry_(std::move(entry)), directory_(std::move(directory)), files_(std::move(files)) {
  try {
    thread_ = std::jthread([this] { verdict_ = disk::verify_generation(directory_, files_, 0, &stop_); });
  } catch (const std::system_error&) {
    stopped_ = true;  // no thread to be had: the slot is checked when it is used, as without one
  }
}

// The jthread's own destructor signals only its stop token, which the worker doesn't take, so it
// would wait out the whole check.
GenerationCheck::~GenerationCheck() { stop(); }

void GenerationCheck::finish() {
  if (thread_.joinable()) thread_.join();
}

std::optional<distribution::Result<>> GenerationCheck::verdict(const Entry& entry,
                                                               const std::filesystem::path& directory) {
  // Compared before joining, so asking about another slot returns without waiting.
  if (stopped_ || entry != entry_ || directory != directory_) return std::nullopt;
  finish();
  return verdict_;
}

void GenerationCheck::stop() {
  stopped_ = true;
  // Relaxed suffices: the flag carries no data, and the join orders the rest.
  stop_.store(true, std::memory_order_relaxed);
  finish();
}

}  // namespace bootstrap
