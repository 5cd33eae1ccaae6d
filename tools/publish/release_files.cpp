// Release files: the directory walk under the manifest rules, hashing, and the ZIP writer.

#include "release_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "distribution/base.hpp"
#include "distribution/manifest.hpp"
#include "distribution/zip_format.hpp"

namespace publish {

namespace {

constexpr std::size_t kChunk = 131072;
constexpr std::uint16_t kMadeByUnix = (zip::kHostUnix << 8) | zip::kVersionDeflate;
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01

// not_a_file names what a release cannot hold in place of a regular file.
distribution::Error not_a_file(mode_t mode) {
  const char* kind = S_ISLNK(mode)    ? "a symbolic link"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "a device or other special file";
  return distribution::Error{std::string(kind) +
                                 ", not a regular file: a release holds regular files and directories only "
                                 "(put the file itself in DIR, or remove it)",
                             nullptr, 0};
}

std::unexpected<distribution::Error> at_path(const std::string& path, distribution::Error error) {
  return std::unexpected(wrap(path, std::move(error)));
}

using Sha256 = distribution::Sha256Stream;

// ---- The directory walk ---------------------------------------------------------

struct Walk {
  // The root of the walk. Entry paths stay relative to it, so the archive holds nothing of the
  // machine's own layout.
  std::string dir;
  std::vector<ReleaseFile> files;
};

[[nodiscard]] Result<> walk(Walk& w, const std::string& relative, int depth) {
  std::string full = relative.empty() ? w.dir : w.dir + "/" + relative;
  // Deeper than the path rule allows: the path itself is what is refused.
  if (depth > static_cast<int>(distribution::kMaxPathSegments))
    return at_path(relative, distribution::Error{"path length", nullptr, 0});
  int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // DIR itself is named by the caller.
  if (fd < 0 && relative.empty()) return os_error(errno);
  if (fd < 0) return at_path(full, distribution::os_error_value(errno));
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    int number = errno;
    ::close(fd);
    return at_path(full, distribution::os_error_value(number));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* dir_entry = ::readdir(stream)) {
    std::string name = dir_entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(stream);
  for (const std::string& name : names) {
    std::string rel = relative.empty() ? name : relative + "/" + name;
    std::string path = w.dir + "/" + rel;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return at_path(rel, distribution::os_error_value(errno));
    if (S_ISDIR(st.st_mode)) {
      TRY(walk(w, rel, depth + 1));
    } else if (S_ISREG(st.st_mode)) {
      ReleaseFile file;
      file.path = rel;
      file.source = path;
      file.size = static_cast<std::uint64_t>(st.st_size);
      file.executable = (st.st_mode & 0111) != 0;
      w.files.push_back(std::move(file));
    } else {
      return at_path(rel, not_a_file(st.st_mode));
    }
  }
  return {};
}

[[nodiscard]] Result<> check_listed(const std::vector<ReleaseFile>& files, std::string_view component,
                                    const Profile& profile) {
  if (files.empty() || files.size() > profile.max_files) {
    return fail(std::to_string(files.size()) + " files: file inventory: a " + std::string(component) +
                " release holds 1 to " + std::to_string(profile.max_files) + " files");
  }
  std::uint64_t total = 0;
  for (const ReleaseFile& file : files) {
    auto checked = distribution::check_manifest_path(file.path);
    if (!checked) return at_path(file.path, std::move(checked).error());
    if (component != "system" && distribution::is_system_only_path(file.path))
      return at_path(file.path, distribution::Error{"system-only path", nullptr, 0});
    if (file.size == 0) {
      return fail(file.path +
                  ": file descriptor: an empty file; every file of a release holds 1 byte or more: "
                  "remove it or give it content");
    }
    if (file.size > profile.largest_file) {
      return fail(file.path + ": file descriptor: " + std::to_string(file.size) + " bytes, above the " +
                  std::to_string(profile.largest_file) + " a file of a " + std::string(component) +
                  " release may hold: make it smaller");
    }
    total += file.size;  // each term is bounded by the largest file: no overflow
    if (total > profile.largest_total) {
      return fail(file.path + ": inventory quota: the files total more than the " +
                  std::to_string(profile.largest_total) + " bytes a " + std::string(component) +
                  " release may hold: release fewer or smaller files");
    }
  }
  return {};
}

// build_json: the provenance file the manifest rules want, when the directory has none.
std::string build_json(std::string_view component) {
  // Nothing that varies between runs, such as a time or a host name, goes in, so one component
  // gives the same bytes and digest on each publish.
  distribution::JsonValue value = distribution::JsonValue::object();
  value.set("builtBy", distribution::JsonValue::string("quilvane-publish"));
  value.set("component", distribution::JsonValue::string(std::string(component)));
  std::string out;
  (void)distribution::write_canonical_json(value, 0, out);
  return out;
}

// ---- Reading a file's bytes ------------------------------------------------------

// read_to_end hands `take` what `fd` holds from its offset to its end, in chunks.
[[nodiscard]] Result<> read_to_end(int fd, const std::function<Result<>(std::string_view)>& take) {
  // One buffer serves all the reads, so the view given to `take` is good just for that call; a
  // callback that wants the bytes later must copy them.
  std::string buffer(kChunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal that interrupts the read before any data arrives is no failure; the same read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return {};
    TRY(take(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
}

[[nodiscard]] Result<> read_chunks(const ReleaseFile& file, const std::function<Result<>(std::string_view)>& take) {
  if (file.bytes) {
    for (std::size_t at = 0; at < file.bytes->size(); at += kChunk)
      TRY(take(std::string_view(*file.bytes).substr(at, kChunk)));
    return {};
  }
  // O_NOFOLLOW and O_NONBLOCK: a link or FIFO swapped in after the walk is refused, not followed or waited on.
  int fd = ::open(file.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return at_path(file.path, distribution::os_error_value(errno));
  auto done = [&]() -> Result<> {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_file(st.st_mode));
    std::uint64_t count = 0;
    TRY(read_to_end(fd, [&](std::string_view chunk) -> Result<> {
      count += chunk.size();
      if (count > file.size) return fail("changed while read");
      return take(chunk);
    }));
    if (count != file.size) return fail("changed while read");
    return {};
  }();
  ::close(fd);
  if (!done) return at_path(file.path, std::move(done).error());
  return {};
}

// Blocks hashes a byte stream whole and in consecutive blocks.
struct Blocks {
  Sha256 whole;
  Sha256 block;
  std::uint64_t in_block = 0;
  std::vector<std::string> digests;

  // A chunk need not line up with blocks: it is split at each boundary, and in_block carries the
  // remainder to the next call. With 10 bytes left in the block and 25 arriving, 10 close the
  // block and 15 open the next.
  [[nodiscard]] Result<> take(std::string_view bytes) {
    whole.update(bytes);
    while (!bytes.empty()) {
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), distribution::kBlockSize - in_block));
      block.update(bytes.substr(0, n));
      in_block += n;
      bytes.remove_prefix(n);
      if (in_block == distribution::kBlockSize) TRY(finish_block());
    }
    return {};
  }
  [[nodiscard]] Result<> finish_block() {
    digests.push_back(TRY(block.hex()));
    block = Sha256();
    in_block = 0;
    return {};
  }
  [[nodiscard]] Result<std::vector<std::string>> finish() {
    // The last block may be short. Two and a half blocks of input give three digests; exactly two
    // blocks give two, with no digest of an empty tail. The digests are moved out, so call this
    // once.
    if (in_block > 0) TRY(finish_block());
    return std::move(digests);
  }
};

// ---- ZIP records -------------------------------------------------------------------

using zip::put16;
using zip::put32;

// Sizes and offset are the 32-bit fields of the plain ZIP format, without ZIP64, hence the 4 GiB
// checks in write_zip_entry_data and write_zip. Default values serve for the provisional local
// header.
struct ZipEntryFacts {
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

// put_zip_entry_fields writes what the local and central headers share, from "version needed" to
// the extra field's length: no flags, no extra fields, a fixed time.
void put_zip_entry_fields(std::string& h, const ReleaseFile& file, const ZipEntryFacts& e) {
  put16(h, zip::kVersionDeflate);
  // Zero flags also mean that no data descriptor follows the data, so the CRC and sizes must stand
  // in the local header itself. That is why write_zip goes back to rewrite it.
  put16(h, 0);
  put16(h, e.method);
  put16(h, 0);
  put16(h, kDosDate);
  put32(h, e.crc);
  put32(h, e.compressed);
  put32(h, e.size);
  put16(h, static_cast<std::uint16_t>(file.path.size()));
  put16(h, 0);
}

// The length depends on the path alone: 30 fixed bytes plus the name, so 40 for "BUILD.json". The
// provisional and final headers therefore fill the same space.
std::string local_header(const ReleaseFile& file, const ZipEntryFacts& e) {
  std::string h;
  put32(h, zip::kLocalHeader.signature);
  put_zip_entry_fields(h, file, e);
  h += file.path;
  return h;
}

std::string central_header(const ReleaseFile& file, const ZipEntryFacts& e) {
  std::string h;
  put32(h, zip::kCentralHeader.signature);
  put16(h, kMadeByUnix);
  put_zip_entry_fields(h, file, e);
  // These three zeros are the comment length, the starting disk number and the internal
  // attributes.
  put16(h, 0);
  put16(h, 0);
  put16(h, 0);
  const std::uint32_t mode = file.executable ? 0100755 : 0100644;
  // With a Unix host in "version made by", the high 16 bits of the external attributes hold the
  // file mode: 0100755 is 0x81ED, stored as 0x81ED0000.
  put32(h, mode << 16);
  put32(h, e.offset);
  h += file.path;
  return h;
}

// Deflater makes one entry's raw DEFLATE stream; how its input is cut does not change its bytes.
class Deflater {
 public:
  // Negative window bits ask zlib for raw DEFLATE with no header or checksum of its own, as a ZIP
  // entry requires; the entry's CRC is kept separately.
  Deflater() : ok_(deflateInit2(&z_, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK) {}
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // run appends what `input` gives to `out` and returns its size.
  [[nodiscard]] Result<std::uint64_t> run(std::string_view input, bool last, std::string& out) {
    if (!ok_) return fail("zlib initialisation");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    std::uint64_t written = 0;
    int status = Z_OK;
    do {
      const std::size_t before = out.size();
      out.resize(before + kChunk);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      z_.avail_out = static_cast<uInt>(kChunk);
      status = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      const std::size_t n = kChunk - z_.avail_out;
      out.resize(before + n);
      if (status == Z_STREAM_ERROR) return fail("zlib deflate");
      written += n;
    } while (z_.avail_out == 0 || (last && status != Z_STREAM_END));
    return written;
  }

 private:
  z_stream z_{};
  bool ok_;
};

// ---- Work on every core ---------------------------------------------------------------

// worker_count: the processors this process may run on, at most kMaxWorkers (each worker holds a
// piece and a DEFLATE state: the memory stays bounded on any machine).
constexpr unsigned kMaxWorkers = 32;
unsigned worker_count() { return std::clamp(distribution::usable_processors(), 1u, kMaxWorkers); }

// LowestError keeps the error of the lowest index that failed: what a run in order would have met first.
class LowestError {
 public:
  explicit LowestError(std::size_t count) : index_(count) {}
  void set(std::size_t index, Error error) {
    std::lock_guard lock(mutex_);
    if (index >= index_) return;
    index_ = index;
    error_ = std::move(error);
  }
  // below: whether index comes before every failure so far (after one, nothing is worth doing).
  bool below(std::size_t index) {
    std::lock_guard lock(mutex_);
    return index < index_;
  }
  [[nodiscard]] Result<> result() {
    std::lock_guard lock(mutex_);
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  std::mutex mutex_;
  std::size_t index_;
  std::optional<Error> error_;
};

// in_archive: a failure to write the archive (a file that cannot be read is named as itself).
template <class T>
[[nodiscard]] Result<T> in_archive(Result<T> done) {
  if (!done) return std::unexpected(wrap("archive", std::move(done).error()));
  return done;
}
[[nodiscard]] Result<> in_archive(Result<> done) { return in_archive<void>(std::move(done)); }

// ---- The archive, packed on every core ----------------------------------------------------
//
// Workers take the entries in order, each deflating, hashing and checking one file at a time;
// the calling thread writes the entries in order as their bytes come. Every byte made passes
// through a fixed set of pieces, which bounds the memory whatever the size of the archive.
// When none is free, a worker ahead of the writer goes on into the spill file (one unnamed file
// beside the archive, appended to by every worker) from which the writer copies that entry's
// extents when its turn comes, so a long entry does not hold the others back; the last
// kHeadReserve pieces are kept for the entry being written, which the writer drains as it is
// made (so the writer always moves on).

constexpr std::size_t kPiece = std::size_t{1} << 20;
// A piece is handed on once it holds kPiece; one more deflate call or read may add to it.
constexpr std::size_t kPieceCapacity = kPiece + 4 * kChunk;
constexpr std::size_t kPieces = 64;
constexpr std::size_t kHeadReserve = 2;

struct EntrySlot {
  std::vector<std::string> pieces;  // made, not yet taken by the writer
  // What came after the pieces, once none was free: (offset, size) in the spill file, in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spilled;
  bool spilling = false;
  bool restarted = false;  // stored after all: what the writer took of it is dropped
  bool done = false;
  std::optional<Error> error;
  ZipEntryFacts facts;
};

std::string free_piece() {
  std::string piece;
  piece.reserve(kPieceCapacity);
  return piece;
}

class ZipPacker {
 public:
  ZipPacker(std::vector<ReleaseFile>& files, std::string spill_dir)
      : files_(files), spill_dir_(std::move(spill_dir)), slots_(files.size()) {
    for (std::size_t n = 0; n < kPieces; ++n) free_.push_back(free_piece());
  }
  ~ZipPacker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    moved_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  ZipPacker(const ZipPacker&) = delete;
  ZipPacker& operator=(const ZipPacker&) = delete;

  // start runs up to `count` workers: false when not one could be had.
  [[nodiscard]] bool start(unsigned count) {
    try {
      for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    }
    return !workers_.empty();
  }

  // write_entry writes entry `i` (its data from `data_start`) as its bytes come; its facts once all came.
  [[nodiscard]] Result<ZipEntryFacts> write_entry(std::size_t i, std::uint64_t data_start, OutputFile& out);

 private:
  void work();
  [[nodiscard]] Result<ZipEntryFacts> pack(std::size_t i, std::string& piece);
  [[nodiscard]] Result<> hand_on(std::size_t i, std::string& piece);
  void restart(std::size_t i);
  void release(std::vector<std::string>& pieces);

  std::vector<ReleaseFile>& files_;
  const std::string spill_dir_;
  std::mutex mutex_;
  std::condition_variable ready_;  // for the writer: a piece, a restart or an end
  std::condition_variable moved_;  // for the workers: a free piece, the next entry's turn
  std::vector<EntrySlot> slots_;
  std::vector<std::string> free_;
  std::size_t next_ = 0;           // the next entry a worker takes
  std::size_t head_ = 0;           // the entry being written
  std::size_t failed_ = SIZE_MAX;  // the lowest entry that failed: later ones are not worth packing
  distribution::UniqueFd spill_;
  std::uint64_t spill_end_ = 0;
  bool can_spill_ = true;  // false once the directory refused an unnamed file
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

void ZipPacker::work() {
  std::string piece = free_piece();  // each worker's own
  for (;;) {
    std::size_t i = 0;
    {
      std::lock_guard lock(mutex_);
      if (stop_ || next_ == slots_.size() || next_ > failed_) return;
      i = next_++;
    }
    piece.clear();
    auto facts = pack(i, piece);
    {
      std::lock_guard lock(mutex_);
      EntrySlot& slot = slots_[i];
      slot.done = true;
      if (facts) {
        slot.facts = *facts;
      } else {
        slot.error = std::move(facts).error();
        failed_ = std::min(failed_, i);
      }
    }
    ready_.notify_one();
    if (piece.capacity() < kPieceCapacity) piece = free_piece();
  }
}

// hand_on passes the worker's full `piece` on to entry `i` and leaves it an empty one.
Result<> ZipPacker::hand_on(std::size_t i, std::string& piece) {
  if (piece.empty()) return {};
  EntrySlot& slot = slots_[i];
  {
    std::unique_lock lock(mutex_);
    if (!slot.spilling) {
      auto spare = [&] { return free_.size() > (i == head_ ? 0 : kHeadReserve); };
      auto may_spill = [&] { return i != head_ && can_spill_; };
      moved_.wait(lock, [&] { return stop_ || spare() || may_spill(); });
      if (stop_) return fail("stopped");
      if (spare()) {
        slot.pieces.push_back(std::exchange(piece, std::move(free_.back())));
        free_.pop_back();
        lock.unlock();
        ready_.notify_one();
        return {};
      }
      if (!spill_) {
        spill_ = distribution::UniqueFd(::open(spill_dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!spill_) {
          can_spill_ = false;
          lock.unlock();
          return hand_on(i, piece);
        }
      }
      slot.spilling = true;
    }
  }
  std::uint64_t at = 0;
  {
    std::lock_guard lock(mutex_);
    at = std::exchange(spill_end_, spill_end_ + piece.size());
  }
  // The extents are this worker's until the entry is done.
  TRY(in_archive(distribution::pwrite_all(spill_.get(), piece, at)));
  slot.spilled.emplace_back(at, piece.size());
  piece.clear();
  return {};
}

void ZipPacker::restart(std::size_t i) {
  EntrySlot& slot = slots_[i];
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(slot.pieces);
    slot.restarted = true;
    slot.spilling = false;
  }
  release(dropped);
  ready_.notify_one();
  slot.spilled.clear();
}

void ZipPacker::release(std::vector<std::string>& pieces) {
  if (pieces.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (std::string& piece : pieces) {
      piece.clear();
      free_.push_back(std::move(piece));
    }
  }
  pieces.clear();
  moved_.notify_all();
}

Result<ZipEntryFacts> ZipPacker::pack(std::size_t i, std::string& piece) {
  ReleaseFile& file = files_[i];
  ZipEntryFacts facts;
  facts.size = static_cast<std::uint32_t>(file.size);
  Blocks blocks;
  uLong crc = crc32(0, nullptr, 0);
  Deflater deflater;
  std::uint64_t seen = 0;
  std::uint64_t compressed = 0;
  TRY(read_chunks(file, [&](std::string_view chunk) -> Result<> {
    TRY(blocks.take(chunk));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
    seen += chunk.size();
    compressed += TRY(deflater.run(chunk, seen == file.size, piece));
    if (piece.size() >= kPiece) TRY(hand_on(i, piece));
    return {};
  }));
  file.sha256 = TRY(blocks.whole.hex());
  file.blocks = TRY(blocks.finish());
  facts.crc = static_cast<std::uint32_t>(crc);
  if (compressed > 0xffffffffu) return fail(file.path + ": compressed beyond 4 GiB");
  // Stored when DEFLATE does not help, or expands past what the archive reader accepts.
  if (compressed < file.size && file.size <= zip::kMaxExpansion * compressed) {
    facts.method = zip::kMethodDeflate;
    facts.compressed = static_cast<std::uint32_t>(compressed);
    TRY(hand_on(i, piece));
    return facts;
  }
  piece.clear();
  restart(i);
  Sha256 sha;
  TRY(read_chunks(file, [&](std::string_view chunk) -> Result<> {
    sha.update(chunk);
    piece += chunk;
    if (piece.size() >= kPiece) TRY(hand_on(i, piece));
    return {};
  }));
  if (TRY(sha.hex()) != file.sha256) return fail(file.path + ": changed while read");
  TRY(hand_on(i, piece));
  facts.method = zip::kMethodStored;
  facts.compressed = facts.size;
  return facts;
}

Result<ZipEntryFacts> ZipPacker::write_entry(std::size_t i, std::uint64_t data_start, OutputFile& out) {
  EntrySlot& slot = slots_[i];
  std::uint64_t written = 0;
  for (bool done = false; !done;) {
    std::vector<std::string> taken;
    bool restarted = false;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !slot.pieces.empty() || slot.restarted || slot.done; });
      done = slot.done;
      restarted = std::exchange(slot.restarted, false);
      taken.swap(slot.pieces);
    }
    auto wrote = [&]() -> Result<> {
      if (restarted) {
        if (::ftruncate(out.fd(), static_cast<off_t>(data_start)) != 0) return os_error(errno);
        if (::lseek(out.fd(), static_cast<off_t>(data_start), SEEK_SET) < 0) return os_error(errno);
        written = 0;
      }
      for (const std::string& piece : taken) {
        TRY(out.write(piece));
        written += piece.size();
      }
      return {};
    }();
    release(taken);
    TRY(in_archive(std::move(wrote)));
  }
  if (slot.error) return std::unexpected(std::move(*slot.error));
  // What was spilled follows the pieces; its room in the spill file is given back once copied.
  std::string buffer;
  for (auto [at, size] : slot.spilled) {
    buffer.resize(static_cast<std::size_t>(size));
    const std::size_t got = TRY(in_archive(distribution::pread_full(spill_.get(), buffer, at)));
    if (got != buffer.size()) TRY(in_archive(fail("spill file: short read")));
    TRY(in_archive(out.write(buffer)));
    written += size;
    (void)::fallocate(spill_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                      static_cast<off_t>(size));
  }
  if (written != slot.facts.compressed) TRY(in_archive(fail(files_[i].path + ": entry size")));
  {
    std::lock_guard lock(mutex_);
    head_ = i + 1;
  }
  moved_.notify_all();
  return slot.facts;
}

// ArchiveHasher digests the archive behind the writer, each part once it is final (an entry once
// its local header holds its facts), so the descriptor is ready soon after the last byte is.
class ArchiveHasher {
 public:
  explicit ArchiveHasher(int fd) : fd_(fd) {
    // Without a thread of its own, it hashes everything once the writer is done.
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~ArchiveHasher() { close(); }
  ArchiveHasher(const ArchiveHasher&) = delete;
  ArchiveHasher& operator=(const ArchiveHasher&) = delete;

  // final_up_to: the archive's bytes before `offset` will not change.
  void final_up_to(std::uint64_t offset) {
    {
      std::lock_guard lock(mutex_);
      final_ = offset;
    }
    moved_.notify_one();
  }

  [[nodiscard]] Result<distribution::Object> finish(std::uint64_t size) {
    final_up_to(size);
    close();
    if (error_) return std::unexpected(std::move(*error_));
    distribution::Object object;
    object.size = hashed_;
    object.sha256 = TRY(blocks_.whole.hex());
    object.blocks = TRY(blocks_.finish());
    object.format = "zip";
    return object;
  }

 private:
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    moved_.notify_one();
    if (thread_.joinable()) {
      thread_.join();
    } else if (!ran_) {
      run();
    }
    ran_ = true;
  }

  void run() {
    std::string buffer(kPiece, '\0');
    std::uint64_t done = 0;
    for (;;) {
      std::uint64_t upto = 0;
      {
        std::unique_lock lock(mutex_);
        moved_.wait(lock, [&] { return final_ > done || closed_; });
        if (final_ <= done) break;
        upto = final_;
      }
      while (done < upto) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), upto - done));
        auto got = distribution::pread_full(fd_, std::span<char>(buffer.data(), want), done);
        if (!got || *got == 0) {
          error_ = wrap("archive", got ? Error{"short read", nullptr, 0} : std::move(got).error());
          return;
        }
        auto taken = blocks_.take(std::string_view(buffer.data(), *got));
        if (!taken) {
          error_ = std::move(taken).error();
          return;
        }
        done += *got;
      }
    }
    hashed_ = done;
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable moved_;
  std::uint64_t final_ = 0;
  bool closed_ = false;
  // The hasher's own until it is joined.
  Blocks blocks_;
  std::uint64_t hashed_ = 0;
  std::optional<Error> error_;
  bool ran_ = false;
  std::thread thread_;
};

}  // namespace

std::optional<Profile> profile_of(std::string_view component) {
  // The figures are the file count, the largest single file and the largest total: here 5000
  // files, 256 MiB and 1 GiB.
  if (component == "launcher") return Profile{5000, 268435456, 1073741824};
  if (component == "system") return Profile{50000, 536870912, 8589934592};
  if (component == "content") return Profile{50000, 536870912, 17179869184};
  return std::nullopt;
}

Result<std::vector<ReleaseFile>> list_release_files(const std::string& dir, std::string_view component) {
  std::optional<Profile> profile = profile_of(component);
  if (!profile) return fail("component");
  Walk w{dir, {}};
  TRY(walk(w, "", 1));
  if (w.files.empty()) {
    return fail(component == "content" ? std::string("file inventory: DIR holds no file; a content release holds 1 "
                                                     "file or more")
                                       : "file inventory: DIR holds no file; a " + std::string(component) +
                                             " release holds at least its entry points (see release --help)");
  }
  if (component != "content" &&
      std::none_of(w.files.begin(), w.files.end(), [](const ReleaseFile& f) { return f.path == "BUILD.json"; })) {
    ReleaseFile build;
    build.path = "BUILD.json";
    build.bytes = build_json(component);
    build.size = build.bytes->size();
    w.files.push_back(std::move(build));
  }
  std::sort(w.files.begin(), w.files.end(), [](const ReleaseFile& a, const ReleaseFile& b) { return a.path < b.path; });
  TRY(check_listed(w.files, component, *profile));
  return std::move(w.files);
}

namespace {
std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::string mib(std::uint64_t bytes) {
  const std::uint64_t tenths = bytes * 10 / (1 << 20);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}
}  // namespace

Progress::Progress(std::string step, std::uint64_t total, std::uint64_t files)
    : step_(std::move(step)),
      total_(total),
      files_(files),
      terminal_(::isatty(STDERR_FILENO) == 1),
      start_ms_(steady_ms()),
      last_ms_(start_ms_) {}

Progress::~Progress() {
  if (shown_ == 0) return;
  std::string clear = "\r" + std::string(shown_, ' ') + "\r";
  (void)!::write(STDERR_FILENO, clear.data(), clear.size());
}

std::string Progress::line(std::int64_t elapsed_ms) const {
  std::string text = step_ + ": ";
  if (files_ > 0) text += std::to_string(files_done_) + " of " + std::to_string(files_) + " files, ";
  text += mib(done_) + " of " + mib(total_) + " MiB";
  if (elapsed_ms > 0) {
    text += ", " + mib(done_ * 1000 / static_cast<std::uint64_t>(elapsed_ms)) + " MiB/s";
  }
  return text;
}

void Progress::show() {
  const std::int64_t now = steady_ms();
  // Only what takes more than a moment shows: the first line after a quarter second.
  if (now - last_ms_ < 250) return;
  last_ms_ = now;
  std::string text = line(now - start_ms_);
  const std::size_t length = text.size();
  if (length < shown_) text += std::string(shown_ - length, ' ');
  shown_ = std::max(shown_, length);
  text.insert(0, "\r");
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

void Progress::advance(std::uint64_t bytes) {
  done_ += bytes;
  if (terminal_) show();
}

void Progress::file_done() {
  ++files_done_;
  if (terminal_) show();
}

Result<> hash_files(std::vector<ReleaseFile>& files) {
  std::uint64_t total = 0;
  for (const ReleaseFile& file : files) total += file.size;
  Progress progress("hashing", total, files.size());
  std::mutex progress_mutex;
  std::atomic<std::size_t> next{0};
  LowestError failure(files.size());
  auto work = [&] {
    for (std::size_t i = next++; i < files.size() && failure.below(i); i = next++) {
      ReleaseFile& file = files[i];
      Blocks blocks;
      auto hashed = [&]() -> Result<> {
        TRY(read_chunks(file, [&](std::string_view chunk) -> Result<> {
          TRY(blocks.take(chunk));
          std::lock_guard lock(progress_mutex);
          progress.advance(chunk.size());
          return {};
        }));
        file.sha256 = TRY(blocks.whole.hex());
        file.blocks = TRY(blocks.finish());
        std::lock_guard lock(progress_mutex);
        progress.file_done();
        return {};
      }();
      if (!hashed) failure.set(i, std::move(hashed).error());
    }
  };
  {
    std::vector<std::jthread> workers;
    try {
      for (unsigned n = worker_count(); n > 0; --n) workers.emplace_back(work);
    } catch (const std::system_error&) {
    }
    if (workers.empty()) work();
  }
  return failure.result();
}

// Writes a file under its object name. The data goes to a new output in the target's own directory
// and takes the target name through persist, after the digest has matched, so changed content is
// not published under the old digest.
Result<> copy_file_object(const ReleaseFile& file, const std::string& target) {
  // An object is named by its digest: one of that name and size is already this file.
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == file.size) {
    return {};
  }
  std::string dir = target.substr(0, target.rfind('/'));
  OutputFile out = TRY(OutputFile::create(dir));
  Sha256 sha;
  TRY(read_chunks(file, [&](std::string_view chunk) -> Result<> {
    sha.update(chunk);
    return out.write(chunk);
  }));
  if (TRY(sha.hex()) != file.sha256) return fail(file.path + ": changed while read");
  return out.persist(target);
}

Result<distribution::Object> write_zip(std::vector<ReleaseFile>& files, OutputFile& out) {
  std::uint64_t total = 0;
  for (const ReleaseFile& file : files) total += file.size;
  Progress progress("archiving", total, files.size());
  ZipPacker packer(files, out.path().parent_path().string());
  if (!packer.start(worker_count())) return fail("no thread to pack the archive");
  ArchiveHasher hasher(out.fd());
  std::string directory;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ReleaseFile& file = files[i];
    if (offset > 0xffffffffu) TRY(in_archive(fail("archive beyond 4 GiB")));
    ZipEntryFacts placeholder;
    std::string header = local_header(file, placeholder);
    TRY(in_archive(out.write(header)));
    const std::uint64_t data_start = offset + header.size();
    ZipEntryFacts facts = TRY(packer.write_entry(i, data_start, out));
    facts.offset = static_cast<std::uint32_t>(offset);
    TRY(in_archive(distribution::pwrite_all(out.fd(), local_header(file, facts), offset)));
    directory += central_header(file, facts);
    offset = data_start + facts.compressed;
    hasher.final_up_to(offset);
    progress.advance(file.size);
    progress.file_done();
  }
  if (offset > 0xffffffffu || files.size() > 0xffff) TRY(in_archive(fail("archive beyond 4 GiB or 65535 entries")));
  std::string end;
  put32(end, zip::kEndRecord.signature);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<std::uint16_t>(files.size()));
  put16(end, static_cast<std::uint16_t>(files.size()));
  put32(end, static_cast<std::uint32_t>(directory.size()));
  put32(end, static_cast<std::uint32_t>(offset));
  put16(end, 0);
  TRY(in_archive(out.write(directory)));
  TRY(in_archive(out.write(end)));
  return hasher.finish(offset + directory.size() + end.size());
}

}  // namespace publish
