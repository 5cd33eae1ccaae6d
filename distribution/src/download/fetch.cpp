// The download engine: ranges of at most four blocks, each block verified in the
// one block buffer before it is stored, resume from the block files, retries.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "distribution/download.hpp"
#include "sha256_stream.hpp"

namespace distribution {

namespace {

constexpr std::array<std::uint64_t, 5> kBackOffSeconds = {2, 5, 15, 30, 60};
constexpr int kMaxNetworkRetries = 5;
constexpr Delay kLongestWait{300, 0};
constexpr std::chrono::milliseconds kWaitSlice{100};
constexpr int kMaxBlockMismatches = 2;

std::unexpected<Error> cancelled() { return fail("CANCELLED"); }

std::unexpected<FetchFailure> network_read_failure(Error cause) {
  return std::unexpected(
      FetchFailure(DownloadError{DownloadError::Kind::network, {}, std::make_shared<const Error>(std::move(cause))}));
}

// One call of fetch_object: the state of the download of one object.
class Download {
 public:
  Download(const Store& store, const Service& service, const PlanCheck& confirm_plan, const Object& object, const CancelFlag& cancel,
           const Progress& progress, const DownloadTiming& timing)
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

  [[nodiscard]] Result<std::filesystem::path> run();

 private:
  std::uint64_t length_of(std::uint64_t i) const { return std::min(object_.size - i * kBlockSize, kBlockSize); }
  std::optional<std::uint64_t> first_missing() const {
    auto it = std::find(done_.begin(), done_.end(), false);
    if (it == done_.end()) return std::nullopt;
    return static_cast<std::uint64_t>(it - done_.begin());
  }
  void report(std::uint64_t done) const {
    if (progress_) progress_(done, object_.size);
  }

  [[nodiscard]] Result<> resume();
  [[nodiscard]] Result<> write_verified() const;
  [[nodiscard]] FetchResult<> fetch_run(std::uint64_t a, std::uint64_t b);
  [[nodiscard]] FetchResult<> read_block(HttpResponse& body, std::uint64_t length, std::string& digest);
  [[nodiscard]] Result<> keep_block(std::uint64_t i);
  // handle decides what a failed request means: a result ends the download, nullopt retries.
  [[nodiscard]] Result<std::optional<std::filesystem::path>> handle(FetchFailure failure);
  [[nodiscard]] Result<std::filesystem::path> assemble();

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
  std::string block_;  // the one block buffer
};

Result<std::filesystem::path> Download::run() {
  if (cancel_.load()) return cancelled();
  // Callers check descriptors against their own bounds; this keeps the block
  // arithmetic sound and every digest a plain file name before anything is asked.
  TRY(check_object(object_, UINT64_MAX, object_.format));
  if (TRY(file_matches(target_, object_.size, object_.sha256, cancel_))) {
    report(object_.size);
    return target_;
  }
  if (n_ >= 2) {
    TRY(ensure_directory(staging_));
    TRY(resume());
  }
  block_.reserve(static_cast<std::size_t>(std::min(object_.size, kBlockSize)));
  while (auto a = first_missing()) {
    if (cancel_.load()) return cancelled();
    std::uint64_t b = *a;
    while (b + 1 < n_ && !done_[b + 1] && b + 1 - *a < kMaxBlocksPerRequest) ++b;
    auto step = fetch_run(*a, b);
    if (step) {
      network_attempts_ = 0;
      continue;
    }
    if (auto finished = TRY(handle(std::move(step).error()))) return *finished;
  }
  if (n_ == 1) return target_;
  return assemble();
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

// write_verified records progress for observers; the download itself never reads it back.
Result<> Download::write_verified() const {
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
    if (!done_[i]) continue;
    if (!first) json += ',';
    json += std::to_string(i);
    first = false;
  }
  json += "]}";
  return write_atomic(staging_ / "verified.json", json);
}

FetchResult<> Download::fetch_run(std::uint64_t a, std::uint64_t b) {
  auto response = TRY(fetch_range(service_, object_, a * kBlockSize, b * kBlockSize + length_of(b) - 1));
  // A whole object resends every block; the ones already stored are verified and dropped.
  const std::uint64_t from = response.full ? 0 : a;
  const std::uint64_t to = response.full ? n_ - 1 : b;
  for (std::uint64_t i = from; i <= to; ++i) {
    std::string digest;
    TRY(read_block(response.body, length_of(i), digest));
    if (i == to) {
      char extra = 0;
      auto more = response.body.read(std::span<char>(&extra, 1));
      if (!more) return network_read_failure(std::move(more).error());
      if (*more != 0) return fail("BAD_OBJECT");
    }
    if (digest != object_.blocks[i]) return std::unexpected(FetchFailure(DownloadError{DownloadError::Kind::block}));
    if (!done_[i]) TRY(keep_block(i));
  }
  return {};
}

// read_block fills the block buffer with exactly `length` bytes, hashing as it reads.
FetchResult<> Download::read_block(HttpResponse& body, std::uint64_t length, std::string& digest) {
  block_.resize(static_cast<std::size_t>(length));
  Sha256Stream sha;
  std::size_t got = 0;
  while (got < block_.size()) {
    if (cancel_.load()) return cancelled();
    std::size_t want = std::min(kReadChunk, block_.size() - got);
    auto n = body.read(std::span<char>(block_.data() + got, want));
    if (!n) return network_read_failure(std::move(n).error());
    if (*n == 0) return network_read_failure(Error{"body ended early", nullptr, 0});
    sha.update(std::string_view(block_.data() + got, *n));
    got += *n;
  }
  digest = TRY(sha.hex());
  return {};
}

Result<> Download::keep_block(std::uint64_t i) {
  if (n_ == 1) {
    auto file = TRY(TempFile::create(staging_));
    TRY(file.write_all(block_));
    TRY(promote(file, object_, target_, cancel_));
    done_[i] = true;
    report(object_.size);
    return {};
  }
  TRY(write_atomic(store_.block_path(object_.blocks[i]), block_));
  done_[i] = true;
  bytes_done_ += length_of(i);
  TRY(write_verified());
  report(bytes_done_);
  return {};
}

Result<std::optional<std::filesystem::path>> Download::handle(FetchFailure failure) {
  if (auto* plain = std::get_if<Error>(&failure)) return std::unexpected(std::move(*plain));
  DownloadError& e = std::get<DownloadError>(failure);
  switch (e.kind) {
    case DownloadError::Kind::recheck:
      if (confirm_plan_) TRY(confirm_plan_());
      return fail("BAD_OBJECT");
    case DownloadError::Kind::range:
      if (range_retried_) return std::unexpected(e.error());
      if (confirm_plan_) TRY(confirm_plan_());
      if (TRY(file_matches(target_, object_.size, object_.sha256, cancel_))) {
        report(object_.size);
        return target_;
      }
      range_retried_ = true;
      if (n_ >= 2) {
        bytes_done_ = 0;
        std::fill(done_.begin(), done_.end(), false);
        TRY(resume());
      }
      return std::nullopt;
    case DownloadError::Kind::block: {
      auto a = first_missing();
      if (a && ++mismatches_[*a] > kMaxBlockMismatches) return fail("BAD_OBJECT");
      return std::nullopt;
    }
    case DownloadError::Kind::network: {
      if (network_attempts_ == kMaxNetworkRetries) return std::unexpected(e.error());
      Delay wait = back_off_wait(network_attempts_, e.delay, timing_.jitter_ms());
      if (wait > kLongestWait) return fail("NETWORK Retry-After " + std::to_string(wait.seconds));
      TRY(wait_cancellable(wait, cancel_, timing_));
      ++network_attempts_;
      return std::nullopt;
    }
  }
  return fail("BAD_OBJECT");
}

Result<std::filesystem::path> Download::assemble() {
  block_ = std::string();  // the stored blocks are read back one at a time instead
  auto file = TRY(TempFile::create(staging_));
  for (std::uint64_t i = 0; i < n_; ++i) {
    if (cancel_.load()) return cancelled();
    auto bytes = TRY(read_limited(store_.block_path(object_.blocks[i]), static_cast<std::size_t>(length_of(i))));
    if (!bytes || bytes->size() != length_of(i) || sha256_hex(*bytes) != object_.blocks[i]) return fail("BAD_OBJECT");
    TRY(file.write_all(*bytes));
    // Start writing back what is appended, so promote's fsync finds little left to do.
    ::sync_file_range(file.fd(), static_cast<off_t>(i * kBlockSize), static_cast<off_t>(bytes->size()),
                      SYNC_FILE_RANGE_WRITE);
  }
  TRY(promote(file, object_, target_, cancel_));
  // Leftovers of the staging area do no harm: failures to remove them are ignored.
  ::unlink((staging_ / "verified.json").c_str());
  ::rmdir(staging_.c_str());
  return target_;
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
  const auto deadline =
      timing.now() + std::chrono::seconds(wait.seconds) + std::chrono::nanoseconds(wait.nanoseconds);
  for (;;) {
    const auto now = timing.now();
    if (now >= deadline) return {};
    if (cancel.load()) return cancelled();
    timing.sleep(std::min<std::chrono::nanoseconds>(kWaitSlice, deadline - now));
  }
}

Result<std::filesystem::path> fetch_object(const Store& store, const Service& service, const PlanCheck& confirm_plan, const Object& object,
                                           const CancelFlag& cancel, const Progress& progress,
                                           const DownloadTiming& timing) {
  return Download(store, service, confirm_plan, object, cancel, progress, timing).run();
}

Result<std::filesystem::path> fetch_object(const Store& store, const Service& service, const PlanCheck& confirm_plan, const Object& object,
                                           const CancelFlag& cancel, const Progress& progress) {
  return fetch_object(store, service, confirm_plan, object, cancel, progress, DownloadTiming::system());
}

}  // namespace distribution
