// The download engine: ranges of at most four blocks, each block verified before it
// is stored, resume from the block files, retries. The calling thread reads the
// network; the block pipeline hashes, stores and assembles the blocks of a larger object.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "block_pipeline.hpp"
#include "distribution/download.hpp"
#include "promote.hpp"

namespace distribution {

namespace {

constexpr std::array<std::uint64_t, 5> kBackOffSeconds = {2, 5, 15, 30, 60};
constexpr int kMaxNetworkRetries = 5;
constexpr Delay kLongestWait{300, 0};
constexpr std::chrono::milliseconds kWaitSlice{100};
constexpr int kMaxBlockMismatches = 2;

std::unexpected<FetchFailure> network_read_failure(Error cause) {
  return std::unexpected(
      FetchFailure(DownloadError{DownloadError::Kind::network, {}, std::make_shared<const Error>(std::move(cause))}));
}

// One call of fetch_object: the state of the download of one object.
class Download {
 public:
  Download(const Store& store, const Service& service, const PlanCheck& confirm_plan, const Object& object,
           const CancelFlag& cancel, const Progress& progress, const DownloadTiming& timing)
      : store_(store),
        service_(service),
        confirm_plan_(confirm_plan),
        object_(object),
        cancel_(cancel),
        progress_(progress),
        timing_(timing),
        n_(object.blocks.size()),
        target_(store.object_path(object.sha256)),
        staging_(n_ == 1 ? store.staging_path() : store.staging_path(object.sha256)),
        done_(n_, false),
        mismatches_(n_, 0) {}

  // run gives the object at its name, open on the very file whose digest was checked.
  [[nodiscard]] Result<UniqueFd> run();

 private:
  std::uint64_t length_of(std::uint64_t i) const { return block_length(object_, i); }
  bool in_flight(std::uint64_t i) const { return pipeline_ && pipeline_->in_flight(i); }
  // first_missing: the first block neither done nor on its way to being stored.
  std::optional<std::uint64_t> first_missing() const {
    for (std::uint64_t i = 0; i < n_; ++i) {
      if (!done_[i] && !in_flight(i)) return i;
    }
    return std::nullopt;
  }
  void report(std::uint64_t done) const {
    if (progress_) progress_(done, object_.size);
  }

  [[nodiscard]] Result<> resume();
  [[nodiscard]] Result<> write_verified();
  // verified_json is the record, with the blocks `also` done too.
  [[nodiscard]] std::string verified_json(std::span<const std::uint64_t> also = {}) const;
  [[nodiscard]] FetchResult<> fetch_single();
  [[nodiscard]] FetchResult<> fetch_run(std::uint64_t a, std::uint64_t b);
  [[nodiscard]] FetchResult<> read_block(HttpResponse& body, std::span<char> out, Sha256Stream* sha,
                                         std::atomic<std::uint64_t>* filled = nullptr);
  [[nodiscard]] Result<> keep_single();
  // handle decides what a failed request means: true ends the download (the object is
  // proven), false retries.
  [[nodiscard]] Result<bool> handle(FetchFailure failure);
  // proven_target: true once the target holds the object; `proven_` then holds it open.
  [[nodiscard]] Result<bool> proven_target();

  const Store& store_;
  const Service& service_;
  const PlanCheck& confirm_plan_;
  const Object& object_;
  const CancelFlag& cancel_;
  const Progress& progress_;
  const DownloadTiming& timing_;
  const std::uint64_t n_;
  const std::filesystem::path target_;
  const std::filesystem::path staging_;
  std::vector<bool> done_;
  std::uint64_t bytes_done_ = 0;
  std::vector<int> mismatches_;
  int network_attempts_ = 0;
  bool range_retried_ = false;
  std::string block_;                      // the block buffer of a single-block object
  std::optional<BlockPipeline> pipeline_;  // multi-block objects
  UniqueFd proven_;                        // the target, once its digest matched
};

Result<bool> Download::proven_target() {
  std::optional<UniqueFd> held = TRY(open_matching(target_, object_.size, object_.sha256, cancel_));
  if (!held) return false;
  proven_ = std::move(*held);
  report(object_.size);
  return true;
}

Result<UniqueFd> Download::run() {
  if (cancel_.load()) return cancelled();
  // Callers check descriptors against their own bounds; this keeps the block
  // arithmetic sound and every digest a plain file name before anything is asked.
  TRY(check_object(object_, UINT64_MAX, object_.format));
  if (TRY(proven_target())) return std::move(proven_);
  if (n_ == 1) {
    block_.reserve(static_cast<std::size_t>(object_.size));
    while (!done_[0]) {
      if (cancel_.load()) return cancelled();
      auto step = fetch_single();
      if (step) {
        network_attempts_ = 0;
        continue;
      }
      if (TRY(handle(std::move(step).error()))) return std::move(proven_);
    }
    return std::move(proven_);
  }
  TRY(ensure_directory(staging_));
  TRY(resume());
  pipeline_.emplace(
      store_, object_, staging_, staging_ / "verified.json", cancel_,
      [this](std::span<const std::uint64_t> also) { return verified_json(also); },
      [this](std::uint64_t i) {
        done_[i] = true;
        bytes_done_ += length_of(i);
        report(bytes_done_);
      });
  while (auto a = first_missing()) {
    if (cancel_.load()) {
      auto settled = pipeline_->settle_all();
      if (!settled) return std::unexpected(failure_error(settled.error()));
      return cancelled();
    }
    std::uint64_t b = *a;
    while (b + 1 < n_ && !done_[b + 1] && !in_flight(b + 1) && b + 1 - *a < kMaxBlocksPerRequest) ++b;
    auto step = fetch_run(*a, b);
    if (step) {
      network_attempts_ = 0;
      continue;
    }
    if (TRY(handle(std::move(step).error()))) return std::move(proven_);
  }
  // Every block is verified; the last ones may still be on their way to disk.
  auto settled = pipeline_->settle_all();
  if (!settled) return std::unexpected(failure_error(settled.error()));
  proven_ = TRY(pipeline_->assemble(target_));
  // Leftovers of the staging area do no harm: failures to remove them are ignored.
  ::unlink((staging_ / "verified.json").c_str());
  ::rmdir(staging_.c_str());
  return std::move(proven_);
}

// resume marks every block whose file on disk still matches its digest.
Result<> Download::resume() {
  for (std::uint64_t i = 0; i < n_; ++i) {
    if (TRY(file_matches(store_.block_path(object_.blocks[i]), length_of(i), object_.blocks[i], cancel_))) {
      done_[i] = true;
      bytes_done_ += length_of(i);
    }
  }
  TRY(write_verified());
  report(bytes_done_);
  return {};
}

// verified.json records progress for observers; the download itself never reads it back.
std::string Download::verified_json(std::span<const std::uint64_t> also) const {
  std::string json = "{\"sha256\":";
  append_json_string(json, object_.sha256);
  json += ",\"size\":" + std::to_string(object_.size) + ",\"etag\":";
  std::string etag;
  etag.reserve(object_.sha256.size() + 2);
  etag.append(1, '"').append(object_.sha256).append(1, '"');
  append_json_string(json, etag);
  json += ",\"verified\":[";
  bool first = true;
  for (std::uint64_t i = 0; i < n_; ++i) {
    if (!done_[i] && std::find(also.begin(), also.end(), i) == also.end()) continue;
    if (!first) json += ',';
    json += std::to_string(i);
    first = false;
  }
  json += "]}";
  return json;
}

// write_verified writes the record now; no block is in flight.
Result<> Download::write_verified() { return write_atomic(staging_ / "verified.json", verified_json()); }

// fetch_single is the request of a single-block object: the block is hashed as it
// arrives and promoted straight to the target.
FetchResult<> Download::fetch_single() {
  auto response = TRY(fetch_range(service_, object_, 0, length_of(0) - 1));
  Sha256Stream sha;
  block_.resize(static_cast<std::size_t>(length_of(0)));
  TRY(read_block(response.body, block_, &sha));
  std::string digest = TRY(sha.hex());
  char extra = 0;
  auto more = response.body.read(std::span<char>(&extra, 1));
  if (!more) return network_read_failure(std::move(more).error());
  if (*more != 0) return fail("BAD_OBJECT");
  if (digest != object_.blocks[0]) return block_failure();
  TRY(keep_single());
  return {};
}

Result<> Download::keep_single() {
  auto file = TRY(TempFile::create(staging_));
  TRY(file.write_all(block_));
  proven_ = TRY(promote_open(file, object_, target_, cancel_));
  done_[0] = true;
  report(object_.size);
  return {};
}

// fetch_run reads the blocks of one response into the pipeline, which hashes and stores
// them while the next ones arrive; all are settled before it returns. Whatever fails
// here, every block before it is settled first, so its failure takes precedence, as it
// would one at a time.
FetchResult<> Download::fetch_run(std::uint64_t a, std::uint64_t b) {
  auto response = fetch_range(service_, object_, a * kBlockSize, b * kBlockSize + length_of(b) - 1);
  if (!response) {
    TRY(pipeline_->settle_all());
    return std::unexpected(std::move(response).error());
  }
  // A whole object resends every block; the ones already stored are verified and dropped.
  const std::uint64_t from = response->full ? 0 : a;
  const std::uint64_t to = response->full ? n_ - 1 : b;
  pipeline_->begin_response(from);
  for (std::uint64_t i = from; i <= to; ++i) {
    const auto receipt = TRY(pipeline_->receive(i, !done_[i]));
    auto got = read_block(response->body, receipt.space, nullptr, receipt.filled);
    if (got && i == to) {
      char extra = 0;
      auto more = response->body.read(std::span<char>(&extra, 1));
      if (!more) {
        got = network_read_failure(std::move(more).error());
      } else if (*more != 0) {
        got = std::unexpected(FetchFailure(Error{"BAD_OBJECT", nullptr, 0}));
      }
    }
    if (!got) {
      TRY(pipeline_->abandon());
      return got;
    }
    pipeline_->received();
  }
  // Every block of the response is stored before the next request.
  return pipeline_->settle_all();
}

// read_block fills `out` exactly, hashing as it reads when `sha` is given.
FetchResult<> Download::read_block(HttpResponse& body, std::span<char> out, Sha256Stream* sha,
                                   std::atomic<std::uint64_t>* filled) {
  std::size_t got = 0;
  while (got < out.size()) {
    if (pipeline_) TRY(pipeline_->settle_ready());
    if (cancel_.load()) return cancelled();
    std::size_t want = std::min(kReadChunk, out.size() - got);
    auto n = body.read(std::span<char>(out.data() + got, want));
    if (!n) return network_read_failure(std::move(n).error());
    if (*n == 0) return network_read_failure(Error{"body ended early", nullptr, 0});
    if (sha != nullptr) sha->update(std::string_view(out.data() + got, *n));
    got += *n;
    if (filled != nullptr) {
      filled->store(got, std::memory_order_release);
      filled->notify_all();
    }
  }
  return {};
}

Result<bool> Download::handle(FetchFailure failure) {
  if (auto* plain = std::get_if<Error>(&failure)) return std::unexpected(std::move(*plain));
  DownloadError& e = std::get<DownloadError>(failure);
  switch (e.kind) {
    case DownloadError::Kind::recheck:
      if (confirm_plan_) TRY(confirm_plan_());
      return fail("BAD_OBJECT");
    case DownloadError::Kind::range:
      if (range_retried_) return std::unexpected(e.error());
      if (confirm_plan_) TRY(confirm_plan_());
      if (TRY(proven_target())) return true;
      range_retried_ = true;
      if (n_ >= 2) {
        bytes_done_ = 0;
        std::fill(done_.begin(), done_.end(), false);
        TRY(resume());
      }
      return false;
    case DownloadError::Kind::block: {
      auto a = first_missing();
      if (a && ++mismatches_[*a] > kMaxBlockMismatches) return fail("BAD_OBJECT");
      return false;
    }
    case DownloadError::Kind::network: {
      if (network_attempts_ == kMaxNetworkRetries) return std::unexpected(e.error());
      Delay wait = back_off_wait(network_attempts_, e.delay, timing_.jitter_ms());
      if (wait > kLongestWait) return fail("NETWORK Retry-After " + std::to_string(wait.seconds));
      TRY(wait_cancellable(wait, cancel_, timing_));
      ++network_attempts_;
      return false;
    }
  }
  // Only a kind from outside the enumeration gets here.
  return std::unexpected(wrap("BAD_OBJECT", Error{"unknown download error", nullptr, 0}));
}

}  // namespace

const DownloadTiming& DownloadTiming::system() {
  static const DownloadTiming timing{
      [] {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        if (since.count() < 0) return std::uint32_t{0};
        return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
      },
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
  return timing;
}

Delay back_off_wait(int attempts, Delay delay, std::uint32_t jitter_ms) {
  Delay back_off{kBackOffSeconds[static_cast<std::size_t>(attempts)], jitter_ms * 1000000u};
  return std::max(delay, back_off);
}

Result<> wait_cancellable(Delay wait, const CancelFlag& cancel, const DownloadTiming& timing) {
  const auto deadline = timing.now() + std::chrono::seconds(wait.seconds) + std::chrono::nanoseconds(wait.nanoseconds);
  for (;;) {
    const auto now = timing.now();
    if (now >= deadline) return {};
    if (cancel.load()) return cancelled();
    timing.sleep(std::min<std::chrono::nanoseconds>(kWaitSlice, deadline - now));
  }
}

Result<ObjectFile> fetch_object_file(const Store& store, const Service& service, const PlanCheck& confirm_plan,
                                     const Object& object, const CancelFlag& cancel, const Progress& progress,
                                     const DownloadTiming& timing) {
  UniqueFd file = TRY(Download(store, service, confirm_plan, object, cancel, progress, timing).run());
  return ObjectFile(store.object_path(object.sha256), object, std::move(file));
}

Result<std::filesystem::path> fetch_object(const Store& store, const Service& service, const PlanCheck& confirm_plan,
                                           const Object& object, const CancelFlag& cancel, const Progress& progress,
                                           const DownloadTiming& timing) {
  ObjectFile file = TRY(fetch_object_file(store, service, confirm_plan, object, cancel, progress, timing));
  return file.path();
}

Result<std::filesystem::path> fetch_object(const Store& store, const Service& service, const PlanCheck& confirm_plan,
                                           const Object& object, const CancelFlag& cancel, const Progress& progress) {
  return fetch_object(store, service, confirm_plan, object, cancel, progress, DownloadTiming::system());
}

}  // namespace distribution
