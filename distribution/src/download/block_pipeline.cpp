// The block pipeline: buffers, workers, syncers, the trailing digest, the blocks in
// flight and assembly's checks. The calling thread takes every decision in block order;
// worker threads hash and write.

#include "block_pipeline.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "promote.hpp"

namespace distribution {

namespace {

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

// write_at writes all of `bytes` at `offset` of `fd`, then starts writing them back so
// the final fsync finds little left to do.
[[nodiscard]] Result<> write_at(int fd, std::string_view bytes, std::uint64_t offset) {
  TRY(pwrite_all(fd, bytes, offset));
  ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE);
  return {};
}

}  // namespace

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

namespace {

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

}  // namespace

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

// The state of a block in flight. Each change is made by the one job that knows it, and
// reaches the next reader through the outcome that reader waits for:
//   receiving -> judged   its digest matches, as every one before it in the response, and it
//                         is to be kept (judge)
//   judged -> writing     its temporary file is written too; being made durable (stage_done)
//   writing -> durable    at its name (make_durable)
//   -> dropped            not to be kept, abandoned, behind a block that failed its digest,
//                         or let go by a failure or a cancel before its rename
//   -> failed             its digest is not the block's, or its file could not be stored
enum class BlockState { receiving, judged, writing, durable, dropped, failed };

// Slot: one block on its way from the network to disk, and what the workers made of it.
struct Slot {
  BlockBuffer* buffer = nullptr;
  std::uint64_t index = 0;
  bool keep = false;  // not yet done: store it once verified
  BlockState state = BlockState::receiving;
  bool place_written = false;    // its copy in the object file is written (before `placed`)
  Result<> written;              // the temporary block file
  std::atomic<int> users{0};     // jobs still reading the buffer
  std::atomic<int> stages{0};    // the verdict and the temporary files, still to come
  std::uint64_t sequence = 0;    // blocks submitted before it
  JobResult<bool> received;      // whole, and the response ended where it should
  JobResult<bool> matched;       // its digest is the block's
  JobResult<Result<>> stored;    // the block file, durable at its name
  JobResult<bool> placed;        // the object file's copy is written (or not needed)
  std::optional<TempFile> temp;  // the block file, written, until it takes its name
  // The record once this block is stored, written and synced ahead in a temporary file of
  // its own, which takes the record's name right after the block takes its own.
  std::string record;
  std::optional<TempFile> record_temp;
  Result<> record_written;  // the temporary record file
  Result<> recorded;        // the record, durable at its name (after `stored`)
};

BlockPipeline::BlockPipeline(const Store& store, const Object& object, const std::filesystem::path& staging,
                             std::filesystem::path record, const CancelFlag& cancel, RecordOf record_of,
                             Settled settled)
    : store_(store),
      object_(object),
      cancel_(cancel),
      n_(object.blocks.size()),
      staging_(staging),
      record_(std::move(record)),
      record_of_(std::move(record_of)),
      settled_report_(std::move(settled)),
      in_object_(n_, 0),
      buffers_(std::make_unique<BufferPool>(kBuffers)),
      syncers_(kSyncers),
      workers_(kWorkers) {
  if (auto file = TempFile::create(staging_)) {
    object_file_.emplace(std::move(*file));
    trailing_ = std::make_unique<TrailingDigest>(object_file_->fd(), object_.size, cancel_);
  }
}

BlockPipeline::~BlockPipeline() { drain(); }

bool BlockPipeline::in_flight(std::uint64_t i) const {
  return std::any_of(in_flight_.begin(), in_flight_.end(), [i](const auto& s) { return s->index == i; });
}

void BlockPipeline::begin_response(std::uint64_t first) { gate_ = std::make_shared<Gate>(first); }

FetchResult<BlockPipeline::Receipt> BlockPipeline::receive(std::uint64_t index, bool keep) {
  if (in_flight_.size() == kMaxInFlight) TRY(settle_front());
  BlockBuffer& buffer = buffers_->acquire();
  if (auto mapped = buffer.map(); !mapped) {
    buffers_->give_back(buffer);
    TRY(settle_all());
    return std::unexpected(std::move(mapped).error());
  }
  buffer.length = static_cast<std::size_t>(length_of(index));
  // With threads to run them, the block's digest and writes follow it as it arrives.
  const bool follow = workers_.threaded();
  buffer.filled.store(follow ? 0 : buffer.length);
  lent_ = &buffer;
  lent_index_ = index;
  lent_keep_ = keep;
  lent_slot_ = follow ? &submit(buffer, index, keep, false) : nullptr;
  return Receipt{buffer.first(buffer.length), follow ? &buffer.filled : nullptr};
}

void BlockPipeline::received() {
  if (lent_slot_ != nullptr) {
    lent_slot_->received.set(true);
  } else {
    submit(*lent_, lent_index_, lent_keep_, true);
  }
  lent_ = nullptr;
  lent_slot_ = nullptr;
}

FetchResult<> BlockPipeline::abandon() {
  if (lent_slot_ != nullptr) {
    // A failure settled meanwhile may have drained the flight already.
    if (!in_flight_.empty() && in_flight_.back().get() == lent_slot_) abandon(*lent_slot_);
  } else if (lent_ != nullptr) {
    buffers_->give_back(*lent_);
  }
  lent_ = nullptr;
  lent_slot_ = nullptr;
  return settle_all();
}

// submit puts a block in flight and starts its jobs; `received` says it is already whole.
Slot& BlockPipeline::submit(BlockBuffer& buffer, std::uint64_t i, bool keep, bool received) {
  auto owned = std::make_unique<Slot>();
  Slot& slot = *owned;
  if (received) slot.received.set(true);
  slot.buffer = &buffer;
  slot.index = i;
  slot.keep = keep;
  const bool place_it = slot.keep && object_file_;
  slot.users = 1 + (slot.keep ? 1 : 0) + (place_it ? 1 : 0);
  slot.stages = slot.keep ? 3 : 1;
  slot.sequence = submitted_++;
  if (slot.keep) {
    // Once this block is stored, so is every block to keep before it in the flight: a
    // block takes its name only after the one before is durable in the record, and a
    // failure or a cancel drops every later block. Their reports come first, so this is
    // the record the download would write after storing it.
    std::vector<std::uint64_t> also;
    for (const auto& before : in_flight_) {
      if (before->keep) also.push_back(before->index);
    }
    also.push_back(i);
    slot.record = record_of_(also);
  }
  in_flight_.push_back(std::move(owned));
  workers_.submit([this, &slot, gate = gate_] { judge(slot, *gate); });
  if (slot.keep) {
    workers_.submit([this, &slot] { write_temporary(slot); });
    workers_.submit([this, &slot] { write_record(slot); });
  }
  if (place_it) {
    workers_.submit([this, &slot] { place(slot); });
  } else {
    slot.placed.set(true);
  }
  return slot;
}

namespace {

// stop_receipt tells the jobs of a block still arriving that the rest will not come.
void stop_receipt(Slot& slot) {
  if (slot.received.ready()) return;
  slot.buffer->filled.store(BlockBuffer::kAbandoned, std::memory_order_release);
  slot.buffer->filled.notify_all();
  slot.received.set(false);
}

}  // namespace

// abandon ends the newest block in flight, whose receipt failed: its jobs stop, nothing
// of it is kept, and it leaves the flight as if it had never been submitted.
void BlockPipeline::abandon(Slot& slot) {
  stop_receipt(slot);
  slot.matched.wait();
  slot.stored.wait();
  slot.placed.wait();
  in_flight_.pop_back();
  --submitted_;
}

void BlockPipeline::let_go(Slot& slot) {
  if (--slot.users == 0) buffers_->give_back(*slot.buffer);
}

// judge runs on a worker: the digest, then the verdict in block order.
void BlockPipeline::judge(Slot& slot, Gate& gate) {
  Sha256Stream sha;
  const bool whole = slot.buffer->follow(0, [&](std::string_view piece, std::uint64_t) {
    sha.update(piece);
    return true;
  });
  let_go(slot);
  if (!whole || !slot.received.wait()) {
    // Abandoned: no verdict, and the block after it in the response never comes.
    slot.state = BlockState::dropped;
    slot.matched.set(false);
    return stage_done(slot);
  }
  auto digest = sha.hex();
  const bool matches = digest && *digest == object_.blocks[slot.index];
  {
    std::unique_lock lock(gate.mutex);
    gate.turn.wait(lock, [&] { return gate.next == slot.index; });
    if (!matches) {
      slot.state = BlockState::failed;
    } else {
      slot.state = !gate.failed && slot.keep ? BlockState::judged : BlockState::dropped;
    }
    if (!matches) gate.failed = true;
    ++gate.next;
    gate.turn.notify_all();
  }
  slot.matched.set(matches);
  stage_done(slot);
}

// write_temporary is the first half of the block file's write_atomic, made while the
// digest is taken: a temporary file, which takes the block's name only once verified.
void BlockPipeline::write_temporary(Slot& slot) {
  const std::filesystem::path parent = store_.block_path(object_.blocks[slot.index]).parent_path();
  slot.written = [&]() -> Result<> {
    slot.temp.emplace(TRY(TempFile::create(parent)));
    // An abandoned block gets no verdict, which drops its temporary file.
    TRY(write_following(*slot.buffer, slot.temp->fd(), 0));
    return {};
  }();
  let_go(slot);
  stage_done(slot);
}

// write_record is the first half of the record's write_atomic, made while the block
// arrives: its temporary file, written and synced, so that only its rename waits.
void BlockPipeline::write_record(Slot& slot) {
  slot.record_written = [&]() -> Result<> {
    const std::filesystem::path directory = record_.parent_path();
    slot.record_temp.emplace(TRY(TempFile::create(directory)));
    TRY(slot.record_temp->write_all(slot.record));
    return slot.record_temp->sync();
  }();
  stage_done(slot);
}

// stage_done: once the verdict and both temporary files are there, a verified block
// is made durable at its name; any other is dropped with its temporary file.
void BlockPipeline::stage_done(Slot& slot) {
  if (--slot.stages != 0) return;
  if (slot.state != BlockState::judged || !slot.written) {
    slot.temp.reset();
    slot.record_temp.reset();
    Result<> stored;
    if (slot.state == BlockState::judged) {
      slot.state = BlockState::failed;
      stored = std::move(slot.written);
    }
    return slot.stored.set(std::move(stored));
  }
  slot.state = BlockState::writing;
  // Waiting for the disk is left to threads of its own, so it holds up no digest.
  syncers_.submit([this, &slot] { make_durable(slot); });
}

// make_durable ends the block file's write_atomic (fsync, rename, directory fsync) and
// then the record's, whose file is synced already. The renames wait for the block before
// to be settled. A download cancelled or failed meanwhile drops the block
// instead, as it would not have read it.
void BlockPipeline::make_durable(Slot& slot) {
  const std::filesystem::path path = store_.block_path(object_.blocks[slot.index]);
  Result<> stored = [&]() -> Result<> {
    TRY(slot.temp->sync());
    {
      std::unique_lock lock(settled_mutex_);
      settled_turn_.wait(lock, [&] { return letting_go_ || settled_ >= slot.sequence; });
      if (letting_go_ || cancel_.load()) {
        slot.state = BlockState::dropped;
        return {};
      }
    }
    return store_named(slot, path);
  }();
  if (slot.state == BlockState::writing) slot.state = stored ? BlockState::durable : BlockState::failed;
  slot.temp.reset();
  slot.record_temp.reset();
  slot.stored.set(std::move(stored));
}

// store_named makes the renames of both write_atomic calls, in the order the download makes
// them one step at a time: the block is durable at its name before the record takes its
// own, and the record is durable before the next block is renamed. Each rename is followed
// by the fsync of its directory before any other rename, so a crash leaves what the steps
// one after the other leave. Writing and syncing the record's temporary file earlier
// changes nothing a crash can see: until its rename, the record at its name is the one
// before, whole, and the temporary file is a leftover like any other. The record's
// failures come after the block is stored, as they would.
Result<> BlockPipeline::store_named(Slot& slot, const std::filesystem::path& path) {
  std::lock_guard renaming(rename_mutex_);
  TRY(slot.temp->persist_replace(path));
  TRY(sync_directory(path.parent_path()));
  slot.recorded = [&]() -> Result<> {
    TRY(std::move(slot.record_written));
    const std::filesystem::path directory = record_.parent_path();
    TRY(check_path(directory));
    TRY(slot.record_temp->persist_replace(record_));
    return sync_directory(directory);
  }();
  return {};
}

// place writes the block at its place in the object file, also while the digest is
// taken: the object file is a temporary file too, and holds a block only once it is
// verified and stored. A failure only leaves the place to assembly, which reports it
// if it fails again.
void BlockPipeline::place(Slot& slot) {
  const Result<bool> wrote = write_following(*slot.buffer, object_file_->fd(), slot.index * kBlockSize);
  slot.place_written = wrote && *wrote;
  let_go(slot);
  slot.placed.set(true);
}

// settle_front takes the verdict and the write of the oldest block in flight, and
// reports it when stored, as a block handled alone would have been.
FetchResult<> BlockPipeline::settle_front() {
  Slot& slot = *in_flight_.front();
  if (!slot.matched.wait()) {
    drain();
    return block_failure();
  }
  Result<> stored = slot.stored.wait();
  slot.placed.wait();
  const std::uint64_t i = slot.index;
  const bool keep = slot.state == BlockState::durable;
  const bool in_object = slot.place_written;
  Result<> recorded = std::move(slot.recorded);
  in_flight_.pop_front();
  if (!stored) {
    drain();
    return std::unexpected(std::move(stored).error());
  }
  if (keep) {
    in_object_[i] = in_object;
    while (placed_prefix_ < n_ && in_object_[placed_prefix_] != 0) ++placed_prefix_;
    if (trailing_) trailing_->extend(std::min(placed_prefix_ * kBlockSize, object_.size));
    // Reported before the next block takes its name: a cancel raised by the report drops it.
    settled_report_(i);
    if (!recorded) {
      drain();
      return std::unexpected(std::move(recorded).error());
    }
  }
  count_settled(false);
  return {};
}

// count_settled lets the next block take its name, after the report of this one.
void BlockPipeline::count_settled(bool letting_go) {
  std::lock_guard lock(settled_mutex_);
  ++settled_;
  letting_go_ = letting_go_ || letting_go;
  settled_turn_.notify_all();
}

// settle_ready settles the blocks at the front that need no more waiting.
FetchResult<> BlockPipeline::settle_ready() {
  while (!in_flight_.empty()) {
    Slot& slot = *in_flight_.front();
    if (!slot.matched.ready() || !slot.stored.ready() || !slot.placed.ready()) break;
    TRY(settle_front());
  }
  return {};
}

FetchResult<> BlockPipeline::settle_all() {
  while (!in_flight_.empty()) TRY(settle_front());
  return {};
}

// drain lets every job in flight end, keeping nothing of their blocks.
void BlockPipeline::drain() {
  if (in_flight_.empty()) return;
  count_settled(true);
  for (auto& slot : in_flight_) stop_receipt(*slot);
  for (auto& slot : in_flight_) {
    slot->stored.wait();
    slot->placed.wait();
  }
  in_flight_.clear();
  std::lock_guard lock(settled_mutex_);
  settled_ = submitted_;
  letting_go_ = false;
}

namespace {

// Check is the verdict on one stored block read back during assembly.
struct Check {
  std::uint64_t index = 0;
  JobResult<Result<bool>> outcome;
};

// held_if: the object file itself (a second descriptor of the one the digest was taken
// through), once that digest matched.
[[nodiscard]] Result<std::optional<UniqueFd>> held_if(Result<bool> matched, const TempFile& file) {
  if (!TRY(std::move(matched))) return std::nullopt;
  UniqueFd held(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
  if (!held.valid()) return os_error(errno);
  if (::lseek(held.get(), 0, SEEK_SET) != 0) return os_error(errno);
  return std::optional<UniqueFd>(std::move(held));
}

}  // namespace

// assemble reads every stored block back and checks it, on the workers, and puts in
// the object file the ones it does not hold yet. When it holds them all, its fsync and
// its whole digest run at the same time as the block checks.
Result<UniqueFd> BlockPipeline::assemble(const std::filesystem::path& target) {
  buffers_->unmap_all();
  TempFile file = object_file_ ? std::move(*object_file_) : TRY(TempFile::create(staging_));
  object_file_.reset();
  const bool complete = std::all_of(in_object_.begin(), in_object_.end(), [](char c) { return c != 0; });
  // The digest taken during the download holds only when assembly adds nothing.
  const bool trailing = complete && trailing_ && trailing_->running();
  if (trailing_ && !trailing) trailing_->stop();
  JobResult<Result<>> synced;
  JobResult<Result<std::optional<UniqueFd>>> matches;
  const auto sync_and_hash = [&] {
    workers_.submit([&] { synced.set(file.sync()); });
    if (trailing) return;
    workers_.submit([&] { matches.set(open_matching(file.path(), object_.size, object_.sha256, cancel_)); });
  };
  if (complete) sync_and_hash();
  // The jobs above refer to this frame, and the trailing digest to the file: whatever
  // happens below, they end first.
  struct Ending {
    bool started;
    bool hashing;
    JobResult<Result<>>& synced;
    JobResult<Result<std::optional<UniqueFd>>>& matches;
    std::unique_ptr<TrailingDigest>& trailing;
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
    workers_.submit([this, &check, fd, place] {
      const std::uint64_t block = check.index;
      check.outcome.set(check_stored_block(store_.block_path(object_.blocks[block]), length_of(block),
                                           object_.blocks[block], place ? fd : -1, block * kBlockSize));
    });
  }
  while (!pending.empty()) TRY(settle());
  if (!complete) sync_and_hash();
  ending.started = true;
  TRY(synced.wait());
  Result<std::optional<UniqueFd>> matched =
      trailing ? held_if(trailing_->finish(file.path(), object_.sha256), file) : std::move(matches.wait());
  return promote_checked(file, object_, target, cancel_, std::move(matched));
}

}  // namespace distribution
