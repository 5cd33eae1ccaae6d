// The download engine: ranges of at most four blocks, each block verified before it
// is stored, resume from the block files, retries. The calling thread reads the
// network and takes every decision in block order; worker threads hash and write.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "distribution/download.hpp"
#include "promote.hpp"
#include "workers.hpp"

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

// Block buffers of a multi-block download: one being received while the other is
// hashed and written, both at once. They are the download's memory: a block is synced
// and renamed after its buffer is free again.
constexpr std::size_t kBuffers = 2;
// Blocks in flight at most: received, and not yet durable at their names.
constexpr std::size_t kMaxInFlight = 8;
// Blocks are written as they arrive in pieces of this size (the last piece may be shorter).
constexpr std::uint64_t kWriteUnit = 1 << 20;
// Block checks of the assembly in flight at once.
constexpr std::size_t kChecks = 8;
// Threads hashing, writing and syncing blocks; at the end they also check the stored
// blocks while the assembled object is synced and hashed.
constexpr unsigned kWorkers = 8;
// Threads that wait for block files to reach the disk: one per block in flight.
constexpr unsigned kSyncers = kMaxInFlight;

std::unexpected<FetchFailure> block_failure() {
  return std::unexpected(FetchFailure(DownloadError{DownloadError::Kind::block}));
}

// write_at writes all of `bytes` at `offset` of `fd`, then starts writing them back so
// the final fsync finds little left to do.
[[nodiscard]] Result<> write_at(int fd, std::string_view bytes, std::uint64_t offset) {
  TRY(pwrite_all(fd, bytes, offset));
  ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE);
  return {};
}

// BlockBuffer is one block's memory, mapped apart from the heap: unmapping gives it
// back at once, where a freed heap block of this size stays with its thread's arena.
class BlockBuffer {
 public:
  BlockBuffer() = default;
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  ~BlockBuffer() { release(); }

  [[nodiscard]] Result<> map() {
    if (data_ != nullptr) return {};
    void* p = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return os_error(errno);
    data_ = static_cast<char*>(p);
    return {};
  }
  void release() {
    if (data_ != nullptr) ::munmap(data_, kBlockSize);
    data_ = nullptr;
  }
  std::span<char> first(std::uint64_t count) { return {data_, static_cast<std::size_t>(count)}; }
  std::string_view view() const { return {data_, length}; }

  // follow hands `use` the block's bytes in order as they arrive: each piece of `unit` bytes
  // (the last one shorter) once it is whole, or with a unit of 0 whatever has come, until
  // `use` refuses one. False when the receipt is abandoned before the block is whole. Writers
  // take whole units, so a block costs the same writes however the network cuts it.
  template <class Use>
  bool follow(std::uint64_t unit, Use use) const {
    std::uint64_t done = 0;
    while (done < length) {
      const std::uint64_t now = filled.load(std::memory_order_acquire);
      if (now == kAbandoned) return false;
      const std::uint64_t next = unit == 0 ? now : std::min<std::uint64_t>(done + unit, length);
      const std::uint64_t until = now >= next ? next : done;
      if (until <= done) {
        filled.wait(now, std::memory_order_acquire);
        continue;
      }
      if (!use(view().substr(done, until - done), done)) return true;
      done = until;
    }
    return true;
  }

  static constexpr std::uint64_t kAbandoned = UINT64_MAX;
  std::size_t length = 0;
  // Bytes received so far, or kAbandoned; readers of the block follow it as it grows.
  std::atomic<std::uint64_t> filled{0};

 private:
  char* data_ = nullptr;
};

// write_following writes the block at `offset` of `fd` as it arrives, in whole write units:
// true once all of it is written, false when its receipt was abandoned first.
[[nodiscard]] Result<bool> write_following(const BlockBuffer& buffer, int fd, std::uint64_t offset) {
  Result<> wrote;
  const bool whole = buffer.follow(kWriteUnit, [&](std::string_view piece, std::uint64_t at) {
    wrote = write_at(fd, piece, offset + at);
    return wrote.has_value();
  });
  TRY(std::move(wrote));
  return whole;
}

// check_stored_block is assembly's check of one block file, read in chunks: as
// read_limited(path, length) would, absent is false and a longer file "size limit";
// then the length and the digest must be the block's. With `object_fd` given, the
// bytes also go to their place in the object file; the whole digest checks them there.
[[nodiscard]] Result<bool> check_stored_block(const std::filesystem::path& path, std::uint64_t length,
                                              std::string_view digest, int object_fd, std::uint64_t offset) {
  std::optional<UniqueFd> fd = TRY(open_existing(path));
  if (!fd) return false;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return os_error(errno);
  if (static_cast<std::uint64_t>(st.st_size) > length) return fail("size limit");
  std::vector<char> buffer(kReadChunk);
  Sha256Stream sha;
  std::uint64_t total = 0;
  // One byte past the length proves a file that grew after the size check.
  while (total <= length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length + 1 - total));
    const ssize_t got = ::read(fd->get(), buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    if (total + chunk.size() > length) return fail("size limit");
    sha.update(chunk);
    if (object_fd >= 0) TRY(write_at(object_fd, chunk, offset + total));
    total += chunk.size();
  }
  return total == length && TRY(sha.hex()) == digest;
}

// TrailingDigest hashes the object file from its start while the download runs, up to
// where every block before is in place, so that the digest promote needs is mostly
// taken before assembly. finish() then gives what file_matches of the file would; on
// any trouble it leaves the verdict to file_matches itself.
class TrailingDigest {
 public:
  TrailingDigest(int fd, std::uint64_t size, const CancelFlag& cancel) : fd_(fd), size_(size), cancel_(cancel) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      // No thread: assembly hashes the file as promote would.
    }
  }
  ~TrailingDigest() { stop(); }
  TrailingDigest(const TrailingDigest&) = delete;
  TrailingDigest& operator=(const TrailingDigest&) = delete;

  bool running() const { return thread_.joinable(); }

  // extend: the first `ready` bytes of the file are final.
  void extend(std::uint64_t ready) {
    std::lock_guard lock(mutex_);
    ready_ = std::max(ready_, ready);
    changed_.notify_all();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] Result<bool> finish(const std::filesystem::path& path, std::string_view digest) {
    bool whole = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return failed_ || hashed_ == size_; });
      whole = !failed_;
    }
    stop();
    if (!whole) return file_matches(path, size_, digest, cancel_);
    // The rest of file_matches: the file is the single-link regular file at `path`, of
    // the object's size, ending there, and the flag was never raised meanwhile.
    std::optional<UniqueFd> opened = TRY(open_existing(path));
    if (!opened) return false;
    struct stat st{};
    if (::fstat(opened->get(), &st) != 0) return os_error(errno);
    if (static_cast<std::uint64_t>(st.st_size) != size_) return false;
    if (cancel_.load()) return fail("CANCELLED");
    char extra = 0;
    const ssize_t more = ::pread(opened->get(), &extra, 1, static_cast<off_t>(size_));
    if (more < 0) return os_error(errno);
    if (more != 0) return false;
    return TRY(sha_.hex()) == digest;
  }

 private:
  void loop() {
    std::vector<char> buffer(kReadChunk);
    for (;;) {
      std::uint64_t until = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || ready_ > hashed_; });
        if (stopping_) return;
        until = ready_;
      }
      std::uint64_t at = hashed_;
      while (at < until) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), until - at));
        const ssize_t got = cancel_.load() ? -1 : ::pread(fd_, buffer.data(), want, static_cast<off_t>(at));
        if (got <= 0) {
          if (got < 0 && errno == EINTR && !cancel_.load()) continue;
          std::lock_guard lock(mutex_);
          failed_ = true;
          changed_.notify_all();
          return;
        }
        sha_.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        at += static_cast<std::uint64_t>(got);
      }
      std::lock_guard lock(mutex_);
      hashed_ = at;
      changed_.notify_all();
    }
  }

  const int fd_;
  const std::uint64_t size_;
  const CancelFlag& cancel_;
  Sha256Stream sha_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t ready_ = 0;
  std::uint64_t hashed_ = 0;
  bool failed_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Gate puts the verdicts of one response's blocks in block order: a block is stored
// only once every block before it in the response has matched, as when they are
// handled one after the other.
struct Gate {
  explicit Gate(std::uint64_t first) : next(first) {}
  std::mutex mutex;
  std::condition_variable turn;
  std::uint64_t next;
  bool failed = false;
};

// BufferPool hands out the block buffers; a worker gives one back once written.
class BufferPool {
 public:
  explicit BufferPool(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      all_.push_back(std::make_unique<BlockBuffer>());
      free_.push_back(all_.back().get());
    }
  }
  BlockBuffer& acquire() {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [this] { return !free_.empty(); });
    BlockBuffer* buffer = free_.back();
    free_.pop_back();
    return *buffer;
  }
  void give_back(BlockBuffer& buffer) {
    std::lock_guard lock(mutex_);
    free_.push_back(&buffer);
    returned_.notify_one();
  }
  // unmap_all returns the memory; every buffer must be back.
  void unmap_all() {
    for (auto& buffer : all_) buffer->release();
  }

 private:
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<BlockBuffer>> all_;
  std::vector<BlockBuffer*> free_;
};

// Slot: one block on its way from the network to disk, and what the workers made of it.
struct Slot {
  BlockBuffer* buffer = nullptr;
  std::uint64_t index = 0;
  bool keep = false;             // not yet done: store it once verified
  bool store = false;            // verified, as every block before it in the response
  bool place_written = false;    // its copy in the object file is written (before `placed`)
  Result<> written;              // the temporary block file
  std::atomic<int> users{0};     // jobs still reading the buffer
  std::atomic<int> stages{0};    // the verdict and the temporary file, still to come
  std::uint64_t sequence = 0;    // blocks submitted before it
  bool dropped = false;          // verified, but let go unstored (before `stored`)
  Outcome<bool> received;        // whole, and the response ended where it should
  Outcome<bool> matched;         // its digest is the block's
  Outcome<Result<>> stored;      // the block file, durable at its name
  Outcome<bool> placed;          // the object file's copy is written (or not needed)
  std::optional<TempFile> temp;  // the block file, written, until it takes its name
};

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
        in_object_(n_, 0),
        mismatches_(n_, 0) {}
  ~Download() { drain(); }

  [[nodiscard]] Result<std::filesystem::path> run();

 private:
  std::uint64_t length_of(std::uint64_t i) const { return std::min(object_.size - i * kBlockSize, kBlockSize); }
  bool in_flight(std::uint64_t i) const {
    return std::any_of(in_flight_.begin(), in_flight_.end(), [i](const auto& s) { return s->index == i; });
  }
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
  [[nodiscard]] std::string verified_json() const;
  void journal();
  [[nodiscard]] Result<> replace_durably(const std::filesystem::path& path, std::string_view bytes);
  [[nodiscard]] Result<> flush_journal();
  [[nodiscard]] FetchResult<> journal_failure();
  [[nodiscard]] FetchResult<> fetch_single();
  [[nodiscard]] FetchResult<> fetch_run(std::uint64_t a, std::uint64_t b);
  [[nodiscard]] FetchResult<> read_block(HttpResponse& body, std::span<char> out, Sha256Stream* sha,
                                         std::atomic<std::uint64_t>* filled = nullptr);
  [[nodiscard]] Result<> keep_single();
  Slot& submit(BlockBuffer& buffer, std::uint64_t i, const std::shared_ptr<Gate>& gate, bool received);
  void abandon(Slot& slot);
  void judge(Slot& slot, Gate& gate);
  void write_temporary(Slot& slot);
  void stage_done(Slot& slot);
  void place(Slot& slot);
  void make_durable(Slot& slot);
  void let_go(Slot& slot);
  [[nodiscard]] FetchResult<> settle_front();
  [[nodiscard]] FetchResult<> settle_all();
  [[nodiscard]] FetchResult<> settle_ready();
  void count_settled(bool letting_go);
  void drain();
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
  std::vector<char> in_object_;  // blocks the object file already holds
  std::uint64_t bytes_done_ = 0;
  std::vector<int> mismatches_;
  int network_attempts_ = 0;
  bool range_retried_ = false;
  std::string block_;  // the block buffer of a single-block object

  // Multi-block objects: the object file, written as the blocks arrive, and the slots.
  std::optional<TempFile> object_file_;
  std::uint64_t placed_prefix_ = 0;         // leading blocks the object file holds
  std::optional<TrailingDigest> trailing_;  // destroyed before the file it reads
  BufferPool buffers_{kBuffers};
  std::uint64_t submitted_ = 0;
  // Blocks take their names in order, each once the one before is settled here, so a
  // block is never at its name before the download has taken in the one before.
  std::mutex settled_mutex_;
  std::condition_variable settled_turn_;
  std::uint64_t settled_ = 0;                    // blocks settled, in submission order
  bool letting_go_ = false;                      // a failure drops the blocks still in flight
  std::deque<std::unique_ptr<Slot>> in_flight_;  // ascending block order
  std::mutex rename_mutex_;                      // held from a rename to the fsync of its directory
  // The record's writes, each the settling of its block: the next block takes its name
  // only once the record holds this one, and a failed write lets every block go.
  std::mutex journal_mutex_;
  std::condition_variable journal_turn_;
  std::uint64_t journal_queued_ = 0;
  std::uint64_t journal_written_ = 0;
  std::optional<Error> journal_error_;
  // Last: destroyed first, so no job outlives what it refers to.
  std::optional<Workers> journal_;  // one thread: "verified.json" writes keep their order
  std::optional<Workers> syncers_;
  std::optional<Workers> workers_;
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
  if (n_ == 1) {
    block_.reserve(static_cast<std::size_t>(object_.size));
    while (!done_[0]) {
      if (cancel_.load()) return cancelled();
      auto step = fetch_single();
      if (step) {
        network_attempts_ = 0;
        continue;
      }
      if (auto finished = TRY(handle(std::move(step).error()))) return *finished;
    }
    return target_;
  }
  TRY(ensure_directory(staging_));
  workers_.emplace(kWorkers);
  syncers_.emplace(kSyncers);
  journal_.emplace(1);
  TRY(resume());
  // Written as the blocks arrive; without it, assembly makes the file as it would anyway.
  if (auto file = TempFile::create(staging_)) {
    object_file_.emplace(std::move(*file));
    trailing_.emplace(object_file_->fd(), object_.size, cancel_);
  }
  while (auto a = first_missing()) {
    if (cancel_.load()) {
      auto settled = settle_all();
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
    if (auto finished = TRY(handle(std::move(step).error()))) return *finished;
  }
  // Every block is verified; the last ones may still be on their way to disk.
  auto settled = settle_all();
  if (!settled) return std::unexpected(failure_error(settled.error()));
  TRY(flush_journal());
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

// verified.json records progress for observers; the download itself never reads it back.
std::string Download::verified_json() const {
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
  return json;
}

// write_verified writes the record now, after any write still queued.
Result<> Download::write_verified() {
  TRY(flush_journal());
  return write_atomic(staging_ / "verified.json", verified_json());
}

// replace_durably is write_atomic, with the rename and the directory's fsync made
// under the rename lock: a file is never renamed between another's rename and the
// fsync of that one's directory.
Result<> Download::replace_durably(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path parent = path.parent_path();
  TRY(check_path(parent));
  TempFile temp = TRY(TempFile::create(parent));
  TRY(temp.write_all(bytes));
  TRY(temp.sync());
  std::lock_guard renaming(rename_mutex_);
  TRY(temp.persist_replace(path));
  return sync_directory(parent);
}

// journal queues a write of the record as it stands, which settles the block just
// stored: the next one takes its name only once the record holds this one, and a
// failure drops every block still in flight, as the download ends with it.
void Download::journal() {
  {
    std::lock_guard lock(journal_mutex_);
    ++journal_queued_;
  }
  journal_->submit([this, json = verified_json()] {
    auto written = replace_durably(staging_ / "verified.json", json);
    count_settled(!written);
    std::lock_guard lock(journal_mutex_);
    if (!written && !journal_error_) journal_error_ = std::move(written).error();
    ++journal_written_;
    journal_turn_.notify_all();
  });
}

// flush_journal waits for every write of the record queued; the first failure ends the
// download ahead of anything that comes after it.
Result<> Download::flush_journal() {
  std::unique_lock lock(journal_mutex_);
  journal_turn_.wait(lock, [this] { return journal_written_ == journal_queued_; });
  if (journal_error_) return std::unexpected(*journal_error_);
  return {};
}

// journal_failure is flush_journal for the request loop: a failure drains the flight.
FetchResult<> Download::journal_failure() {
  auto flushed = flush_journal();
  if (!flushed) {
    drain();
    return std::unexpected(std::move(flushed).error());
  }
  return {};
}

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
  TRY(promote(file, object_, target_, cancel_));
  done_[0] = true;
  report(object_.size);
  return {};
}

// fetch_run reads the blocks of one response into the buffers; the workers hash and
// store them while the next ones arrive, and all are settled before it returns.
// Whatever fails here, every block before it is settled first, so its failure takes
// precedence, as it would one at a time.
FetchResult<> Download::fetch_run(std::uint64_t a, std::uint64_t b) {
  auto response = fetch_range(service_, object_, a * kBlockSize, b * kBlockSize + length_of(b) - 1);
  if (!response) {
    TRY(settle_all());
    return std::unexpected(std::move(response).error());
  }
  // A whole object resends every block; the ones already stored are verified and dropped.
  const std::uint64_t from = response->full ? 0 : a;
  const std::uint64_t to = response->full ? n_ - 1 : b;
  auto gate = std::make_shared<Gate>(from);
  for (std::uint64_t i = from; i <= to; ++i) {
    if (in_flight_.size() == kMaxInFlight) TRY(settle_front());
    BlockBuffer& buffer = buffers_.acquire();
    if (auto mapped = buffer.map(); !mapped) {
      buffers_.give_back(buffer);
      TRY(settle_all());
      return std::unexpected(std::move(mapped).error());
    }
    buffer.length = static_cast<std::size_t>(length_of(i));
    // With threads to run them, the block's digest and writes follow it as it arrives.
    const bool follow = workers_->threaded();
    buffer.filled.store(follow ? 0 : buffer.length);
    Slot* slot = follow ? &submit(buffer, i, gate, false) : nullptr;
    auto got = read_block(response->body, buffer.first(length_of(i)), nullptr, follow ? &buffer.filled : nullptr);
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
      if (slot != nullptr) {
        // A failure settled meanwhile may have drained the flight already.
        if (!in_flight_.empty() && in_flight_.back().get() == slot) abandon(*slot);
      } else {
        buffers_.give_back(buffer);
      }
      TRY(settle_all());
      return got;
    }
    if (slot != nullptr) {
      slot->received.set(true);
    } else {
      submit(buffer, i, gate, true);
    }
  }
  // Every block of the response is stored before the next request.
  return settle_all();
}

// read_block fills `out` exactly, hashing as it reads when `sha` is given.
FetchResult<> Download::read_block(HttpResponse& body, std::span<char> out, Sha256Stream* sha,
                                   std::atomic<std::uint64_t>* filled) {
  std::size_t got = 0;
  while (got < out.size()) {
    TRY(settle_ready());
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

// submit puts a block in flight and starts its jobs; `received` says it is already whole.
Slot& Download::submit(BlockBuffer& buffer, std::uint64_t i, const std::shared_ptr<Gate>& gate, bool received) {
  auto owned = std::make_unique<Slot>();
  Slot& slot = *owned;
  if (received) slot.received.set(true);
  slot.buffer = &buffer;
  slot.index = i;
  slot.keep = !done_[i];
  const bool place_it = slot.keep && object_file_;
  slot.users = 1 + (slot.keep ? 1 : 0) + (place_it ? 1 : 0);
  slot.stages = slot.keep ? 2 : 1;
  slot.sequence = submitted_++;
  in_flight_.push_back(std::move(owned));
  workers_->submit([this, &slot, gate] { judge(slot, *gate); });
  if (slot.keep) workers_->submit([this, &slot] { write_temporary(slot); });
  if (place_it) {
    workers_->submit([this, &slot] { place(slot); });
  } else {
    slot.placed.set(true);
  }
  return slot;
}

// stop_receipt tells the jobs of a block still arriving that the rest will not come.
void stop_receipt(Slot& slot) {
  if (slot.received.ready()) return;
  slot.buffer->filled.store(BlockBuffer::kAbandoned, std::memory_order_release);
  slot.buffer->filled.notify_all();
  slot.received.set(false);
}

// abandon ends the newest block in flight, whose receipt failed: its jobs stop, nothing
// of it is kept, and it leaves the flight as if it had never been submitted.
void Download::abandon(Slot& slot) {
  stop_receipt(slot);
  slot.matched.wait();
  slot.stored.wait();
  slot.placed.wait();
  in_flight_.pop_back();
  --submitted_;
}

void Download::let_go(Slot& slot) {
  if (--slot.users == 0) buffers_.give_back(*slot.buffer);
}

// judge runs on a worker: the digest, then the verdict in block order.
void Download::judge(Slot& slot, Gate& gate) {
  Sha256Stream sha;
  const bool whole = slot.buffer->follow(0, [&](std::string_view piece, std::uint64_t) {
    sha.update(piece);
    return true;
  });
  let_go(slot);
  if (!whole || !slot.received.wait()) {
    // Abandoned: no verdict, and the block after it in the response never comes.
    slot.matched.set(false);
    return stage_done(slot);
  }
  auto digest = sha.hex();
  const bool matches = digest && *digest == object_.blocks[slot.index];
  {
    std::unique_lock lock(gate.mutex);
    gate.turn.wait(lock, [&] { return gate.next == slot.index; });
    slot.store = matches && !gate.failed && slot.keep;
    if (!matches) gate.failed = true;
    ++gate.next;
    gate.turn.notify_all();
  }
  slot.matched.set(matches);
  stage_done(slot);
}

// write_temporary is the first half of the block file's write_atomic, made while the
// digest is taken: a temporary file, which takes the block's name only once verified.
void Download::write_temporary(Slot& slot) {
  const std::filesystem::path parent = store_.block_path(object_.blocks[slot.index]).parent_path();
  slot.written = [&]() -> Result<> {
    TRY(check_path(parent));
    slot.temp.emplace(TRY(TempFile::create(parent)));
    // An abandoned block gets no verdict, which drops its temporary file.
    TRY(write_following(*slot.buffer, slot.temp->fd(), 0));
    return {};
  }();
  let_go(slot);
  stage_done(slot);
}

// stage_done: once both the verdict and the temporary file are there, a verified block
// is made durable at its name; any other is dropped with its temporary file.
void Download::stage_done(Slot& slot) {
  if (--slot.stages != 0) return;
  if (!slot.store || !slot.written) {
    slot.temp.reset();
    Result<> stored = slot.store ? std::move(slot.written) : Result<>();
    return slot.stored.set(std::move(stored));
  }
  // Waiting for the disk is left to threads of its own, so it holds up no digest.
  syncers_->submit([this, &slot] { make_durable(slot); });
}

// make_durable ends the block file's write_atomic: fsync, rename, directory fsync. The
// rename waits for the block before to be settled; a download cancelled or failed
// meanwhile drops the block instead, as it would not have read it.
void Download::make_durable(Slot& slot) {
  const std::filesystem::path path = store_.block_path(object_.blocks[slot.index]);
  Result<> stored = [&]() -> Result<> {
    TRY(slot.temp->sync());
    {
      std::unique_lock lock(settled_mutex_);
      settled_turn_.wait(lock, [&] { return letting_go_ || settled_ >= slot.sequence; });
      if (letting_go_ || cancel_.load()) {
        slot.dropped = true;
        return {};
      }
    }
    std::lock_guard renaming(rename_mutex_);
    TRY(slot.temp->persist_replace(path));
    return sync_directory(path.parent_path());
  }();
  slot.temp.reset();
  slot.stored.set(std::move(stored));
}

// place writes the block at its place in the object file, also while the digest is
// taken: the object file is a temporary file too, and holds a block only once it is
// verified and stored. A failure only leaves the place to assembly, which reports it
// if it fails again.
void Download::place(Slot& slot) {
  const Result<bool> wrote = write_following(*slot.buffer, object_file_->fd(), slot.index * kBlockSize);
  slot.place_written = wrote && *wrote;
  let_go(slot);
  slot.placed.set(true);
}

// settle_front takes the verdict and the write of the oldest block in flight, and
// marks it done as a block handled alone would have been.
FetchResult<> Download::settle_front() {
  // The record of the block before comes first, as it was written before this one arrived.
  TRY(journal_failure());
  Slot& slot = *in_flight_.front();
  if (!slot.matched.wait()) {
    drain();
    return block_failure();
  }
  Result<> stored = slot.stored.wait();
  slot.placed.wait();
  const std::uint64_t i = slot.index;
  const bool keep = slot.keep && !slot.dropped;
  const bool in_object = slot.place_written;
  in_flight_.pop_front();
  if (!stored) {
    drain();
    return std::unexpected(std::move(stored).error());
  }
  if (keep) {
    done_[i] = true;
    in_object_[i] = in_object;
    while (placed_prefix_ < n_ && in_object_[placed_prefix_] != 0) ++placed_prefix_;
    if (trailing_) trailing_->extend(std::min(placed_prefix_ * kBlockSize, object_.size));
    bytes_done_ += length_of(i);
    // Reported before the record settles it: the next block is not at its name yet.
    report(bytes_done_);
    journal();
  } else {
    count_settled(false);
  }
  return {};
}

// count_settled lets the next block take its name, after the report of this one.
void Download::count_settled(bool letting_go) {
  std::lock_guard lock(settled_mutex_);
  ++settled_;
  letting_go_ = letting_go_ || letting_go;
  settled_turn_.notify_all();
}

// settle_ready settles the blocks at the front that need no more waiting.
FetchResult<> Download::settle_ready() {
  while (!in_flight_.empty()) {
    Slot& slot = *in_flight_.front();
    if (!slot.matched.ready() || !slot.stored.ready() || !slot.placed.ready()) break;
    TRY(settle_front());
  }
  return {};
}

FetchResult<> Download::settle_all() {
  while (!in_flight_.empty()) TRY(settle_front());
  return journal_failure();
}

// drain lets every job in flight end, keeping nothing of their blocks.
void Download::drain() {
  if (in_flight_.empty()) return;
  count_settled(true);
  for (auto& slot : in_flight_) stop_receipt(*slot);
  for (auto& slot : in_flight_) {
    slot->stored.wait();
    slot->placed.wait();
  }
  in_flight_.clear();
  // A record still being written settles its block too.
  (void)flush_journal();
  std::lock_guard lock(settled_mutex_);
  settled_ = submitted_;
  letting_go_ = false;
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
  // Only a kind from outside the enumeration gets here.
  return std::unexpected(wrap("BAD_OBJECT", Error{"unknown download error", nullptr, 0}));
}

// Check is the verdict on one stored block read back during assembly.
struct Check {
  std::uint64_t index = 0;
  Outcome<Result<bool>> outcome;
};

// assemble reads every stored block back and checks it, on the workers, and puts in
// the object file the ones it does not hold yet. When it holds them all, its fsync and
// its whole digest run at the same time as the block checks.
Result<std::filesystem::path> Download::assemble() {
  buffers_.unmap_all();
  TempFile file = object_file_ ? std::move(*object_file_) : TRY(TempFile::create(staging_));
  object_file_.reset();
  const bool complete = std::all_of(in_object_.begin(), in_object_.end(), [](char c) { return c != 0; });
  // The digest taken during the download holds only when assembly adds nothing.
  const bool trailing = complete && trailing_ && trailing_->running();
  if (trailing_ && !trailing) trailing_->stop();
  Outcome<Result<>> synced;
  Outcome<Result<bool>> matches;
  const auto sync_and_hash = [&] {
    workers_->submit([&] { synced.set(file.sync()); });
    if (trailing) return;
    workers_->submit([&] { matches.set(file_matches(file.path(), object_.size, object_.sha256, cancel_)); });
  };
  if (complete) sync_and_hash();
  // The jobs above refer to this frame, and the trailing digest to the file: whatever
  // happens below, they end first.
  struct Ending {
    bool started;
    bool hashing;
    Outcome<Result<>>& synced;
    Outcome<Result<bool>>& matches;
    std::optional<TrailingDigest>& trailing;
    ~Ending() {
      if (trailing) trailing->stop();
      if (!started) return;
      synced.wait();
      if (hashing) matches.wait();
    }
  } ending{complete, !trailing, synced, matches, trailing_};

  const int fd = file.fd();
  std::array<Check, kChecks> checks;
  std::deque<Check*> pending;
  std::vector<Check*> idle;
  for (Check& c : checks) idle.push_back(&c);
  // Waits for the oldest check; its failure ends the assembly once the others end.
  const auto settle = [&]() -> Result<> {
    Check& check = *pending.front();
    Result<bool> verdict = check.outcome.wait();
    pending.pop_front();
    idle.push_back(&check);
    if (!verdict || !*verdict) {
      for (Check* other : pending) other->outcome.wait();
      pending.clear();
      if (!verdict) return std::unexpected(std::move(verdict).error());
      return fail("BAD_OBJECT");
    }
    return {};
  };
  for (std::uint64_t i = 0; i < n_; ++i) {
    if (idle.empty()) TRY(settle());
    if (cancel_.load()) {
      while (!pending.empty()) TRY(settle());
      return cancelled();
    }
    Check& check = *idle.back();
    idle.pop_back();
    check.index = i;
    check.outcome.reset();
    pending.push_back(&check);
    const bool place = in_object_[i] == 0;
    workers_->submit([this, &check, fd, place] {
      const std::uint64_t block = check.index;
      check.outcome.set(check_stored_block(store_.block_path(object_.blocks[block]), length_of(block),
                                           object_.blocks[block], place ? fd : -1, block * kBlockSize));
    });
  }
  while (!pending.empty()) TRY(settle());
  if (!complete) sync_and_hash();
  ending.started = true;
  TRY(synced.wait());
  Result<bool> matched = trailing ? trailing_->finish(file.path(), object_.sha256) : std::move(matches.wait());
  TRY(promote_checked(file, object_, target_, cancel_, std::move(matched)));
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
  const auto deadline = timing.now() + std::chrono::seconds(wait.seconds) + std::chrono::nanoseconds(wait.nanoseconds);
  for (;;) {
    const auto now = timing.now();
    if (now >= deadline) return {};
    if (cancel.load()) return cancelled();
    timing.sleep(std::min<std::chrono::nanoseconds>(kWaitSlice, deadline - now));
  }
}

Result<std::filesystem::path> fetch_object(const Store& store, const Service& service, const PlanCheck& confirm_plan,
                                           const Object& object, const CancelFlag& cancel, const Progress& progress,
                                           const DownloadTiming& timing) {
  return Download(store, service, confirm_plan, object, cancel, progress, timing).run();
}

Result<std::filesystem::path> fetch_object(const Store& store, const Service& service, const PlanCheck& confirm_plan,
                                           const Object& object, const CancelFlag& cancel, const Progress& progress) {
  return fetch_object(store, service, confirm_plan, object, cancel, progress, DownloadTiming::system());
}

}  // namespace distribution
