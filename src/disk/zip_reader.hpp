#pragma once
// ZipArchive: a strict reader of one ZIP archive on an open file. It reads the central
// directory (ZIP64 included) into per-entry facts and decompresses entries (stored or raw
// DEFLATE) with the CRC-32 and size checked at the end of each. The directory is read through
// one 8192-byte buffer; entries are read with positioned reads of their own, so several may be
// read at once on several threads. Nothing is held whole in memory.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "distribution/base.hpp"
#include "distribution/error.hpp"

namespace disk {

inline constexpr std::size_t kArchiveReadBuffer = 8192;

// One central-directory entry, with ZIP64 values in place of the 32-bit ones.
struct ZipEntry {
  std::string name;      // decoded: the Unicode path extra, else UTF-8, else CP437
  std::string raw_name;  // the bytes of the central directory
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attributes = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint8_t host_system = 0;  // high byte of "version made by"
  bool encrypted = false;
};

// BufferedFile reads an open file through one fixed buffer, or straight into the caller's memory.
class BufferedFile {
 public:
  BufferedFile() = default;
  [[nodiscard]] static distribution::Result<BufferedFile> open(distribution::UniqueFd fd);

  std::uint64_t size() const { return size_; }
  // read copies [offset, offset + out.size()) of the file; past the end fails.
  [[nodiscard]] distribution::Result<> read(std::uint64_t offset, std::span<unsigned char> out);
  // read_at is read without the buffer: positioned reads only, so any number of threads may call
  // it at once, and it fails as read does.
  [[nodiscard]] distribution::Result<> read_at(std::uint64_t offset, std::span<unsigned char> out) const;
  // window gives [offset, offset + length) from the buffer, length at most the buffer size.
  // A refill starts at `offset`, or ends at offset + length when `backward` is set, so a scan
  // from the end moves through the file one buffer at a time. The span lasts until the next call.
  [[nodiscard]] distribution::Result<std::span<const unsigned char>> window(std::uint64_t offset, std::size_t length,
                                                                            bool backward = false);

 private:
  distribution::UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::unique_ptr<unsigned char[]> buffer_;
  std::uint64_t buffer_start_ = 0;
  std::size_t buffer_length_ = 0;
};

class ZipArchive;

// ZipEntryReader yields the decompressed bytes of one entry. It owns all its state (position,
// DEFLATE state and its input buffer) and reads the archive's file with positioned reads only,
// so readers of one archive may be used at once, each by one thread at a time. The archive
// must outlive it and stay where it is.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // read fills `out` as far as the data goes and gives the byte count; 0 means the entry
  // ended, and is given only after its CRC-32 matched the central directory and no more than
  // the recorded size came out. Bytes beyond the recorded size are handed out as they come, so
  // the caller's own limit decides; fewer bytes are the caller's to judge as well.
  [[nodiscard]] distribution::Result<std::size_t> read(std::span<unsigned char> out);

 private:
  friend class ZipArchive;
  ZipEntryReader(const BufferedFile& file, const ZipEntry& entry, std::uint64_t data_start);
  [[nodiscard]] distribution::Result<std::size_t> read_stored(std::span<unsigned char> out);
  [[nodiscard]] distribution::Result<std::size_t> read_deflate(std::span<unsigned char> out);
  [[nodiscard]] distribution::Result<> check_end();

  const BufferedFile* file_;
  const ZipEntry* entry_;
  std::uint64_t position_;   // next compressed byte in the file
  std::uint64_t remaining_;  // compressed bytes not yet handed to the decoder
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  std::unique_ptr<z_stream> stream_;        // DEFLATE only; zlib's state points back at it
  std::unique_ptr<unsigned char[]> input_;  // DEFLATE only: compressed bytes zlib has not taken yet
  bool stream_end_ = false;
  bool done_ = false;
};

class ZipArchive {
 public:
  // open reads the end record and the whole central directory. Errors are the reader's own
  // English texts ("Not a zip archive", "Zip archive inconsistent", ...).
  [[nodiscard]] static distribution::Result<ZipArchive> open(distribution::UniqueFd fd);

  // Once open, the archive is never changed: entries, data_start, inspect_entry and open_entry
  // may be called at once from several threads, and the readers they give share nothing.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // data_start reads the local header of entry `index` and gives where its data begins.
  // A wrong signature fails with "Invalid local file header".
  [[nodiscard]] distribution::Result<std::uint64_t> data_start(std::size_t index) const;
  // inspect_entry opens entry `index` for its facts only: a local header that disagrees with the
  // central directory is refused, but an encrypted entry or an unknown method is not, so the
  // caller's own rules judge those.
  [[nodiscard]] distribution::Result<> inspect_entry(std::size_t index) const;
  // open_entry opens entry `index` for decoding: inspect_entry's checks, and a refusal of what it
  // cannot decode (encrypted entries, methods other than stored and DEFLATE).
  [[nodiscard]] distribution::Result<ZipEntryReader> open_entry(std::size_t index) const;

 private:
  [[nodiscard]] distribution::Result<> read_directory();
  [[nodiscard]] distribution::Result<std::uint64_t> check_local_header(const ZipEntry& entry) const;
  [[nodiscard]] distribution::Result<std::uint64_t> locate_data(const ZipEntry& entry) const;

  BufferedFile file_;
  std::uint64_t directory_offset_ = 0;
  std::vector<ZipEntry> entries_;
};

}  // namespace disk
