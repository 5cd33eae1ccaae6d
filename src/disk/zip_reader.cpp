/*
 * Reads a ZIP archive from an open descriptor, checking its records against one another. Opening
 * locates the end records, then loads the whole central directory through one buffered window.
 * Before an entry is opened, its local header is compared with the directory; its data then comes
 * out in pieces, and the CRC is checked once the data runs out. Local headers and entry data are
 * read by const positional reads that leave the window alone. An entry reader points into the
 * archive, so the archive must stay in place and outlive it.
 */
#include "disk/zip_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "distribution/zip_format.hpp"

namespace disk {

using distribution::fail;
using distribution::os_error;
using distribution::Result;
using zip::le16;
using zip::le32;
using zip::le64;

namespace {

auto inconsistent() { return fail("Zip archive inconsistent"); }

std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Extra fields are (id, length, data) records that must fill the extra area exactly.
struct ExtraField {
  std::uint16_t id;
  // A view into the caller's buffer, valid only while that buffer is neither resized nor freed.
  std::span<const unsigned char> data;
};

[[nodiscard]] Result<std::vector<ExtraField>> parse_extra(std::span<const unsigned char> extra) {
  std::vector<ExtraField> fields;
  std::size_t at = 0;
  while (at < extra.size()) {
    // at never passes the end, so the subtraction cannot wrap. A 9-byte area with one record of
    // length 5 is used up exactly; with length 4, one byte is left over and refused.
    if (extra.size() - at < 4) return fail("Invalid extra field");
    std::uint16_t id = le16(extra, at);
    std::uint16_t length = le16(extra, at + 2);
    at += 4;
    if (extra.size() - at < length) return fail("Invalid extra field");
    fields.push_back(ExtraField{id, extra.subspan(at, length)});
    at += length;
  }
  return fields;
}

// A null result means the record is absent; an error means it is there twice. The pointer leads
// into fields, which must outlive it.
[[nodiscard]] Result<const ExtraField*> find_extra(const std::vector<ExtraField>& fields, std::uint16_t id) {
  const ExtraField* found = nullptr;
  for (const ExtraField& field : fields) {
    if (field.id != id) continue;
    // Two records of the same kind would let two readers see two different entries.
    if (found != nullptr) return fail("Invalid extra field");
    found = &field;
  }
  return found;
}

// Zip64Fields replaces each 32-bit value that holds the 0xFFFFFFFF marker by the next 64-bit
// value of the ZIP64 record, in the order uncompressed size, compressed size, offset.
struct Zip64Reader {
  std::span<const unsigned char> data;
  std::size_t at = 0;
  [[nodiscard]] Result<> take(std::uint64_t& value) {
    // A value without the marker uses up no bytes. With sizes 0xFFFFFFFF and 100 and offset
    // 0xFFFFFFFF, the first 8 bytes give the uncompressed size and the next 8 the offset, so calls
    // must keep the record's order.
    if (value != zip::kMax32) return {};
    if (data.size() - at < 8) return fail("Invalid extra field");
    value = le64(data, at);
    at += 8;
    return {};
  }
};

// CP437 upper half, for names written without the UTF-8 flag.
constexpr std::array<char16_t, 128> kCp437 = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee,
    0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, 0x00ff, 0x00d6,
    0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa,
    0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514,
    0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c,
    0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00f7, 0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0};

// A char16_t needs at most three bytes: 0x00e9 becomes 0xc3 0xa9. Surrogates are not paired up,
// which is enough for the table above, as it holds none.
void append_utf8(std::string& out, char16_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The whole sequence needs extra + 1 bytes; a string cut short inside a character is invalid.
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      code = (code << 6) | (d & 0x3f);
    }
    static constexpr std::uint32_t kLowest[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past the Unicode range. The bytes 0xc0 0xaf
    // decode to 0x2f, below the 0x80 that a two-byte form must reach, so they do not pass for a
    // slash.
    if (code < kLowest[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

// decode_name: a valid Unicode path extra (its CRC-32 names these raw bytes) wins; otherwise the
// bytes are UTF-8 when flagged or valid as such, and CP437 when not.
std::string decode_name(const std::string& raw, std::uint16_t flags, const ExtraField* unicode) {
  if (unicode != nullptr && unicode->data.size() >= 5 && unicode->data[0] == 1) {
    auto raw_bytes = bytes_of(raw);
    uLong crc = ::crc32(0L, raw_bytes.data(), static_cast<uInt>(raw_bytes.size()));
    // The CRC ties the record to the raw name. When a tool has renamed the entry without updating
    // the record, they differ and the raw bytes are decoded instead.
    if (le32(unicode->data, 1) == static_cast<std::uint32_t>(crc)) {
      auto name = unicode->data.subspan(5);
      return std::string(reinterpret_cast<const char*>(name.data()), name.size());
    }
  }
  if ((flags & zip::kFlagUtf8) != 0 || is_valid_utf8(raw)) return raw;
  std::string decoded;
  for (char c : raw) {
    auto byte = static_cast<unsigned char>(c);
    append_utf8(decoded, byte < 0x80 ? static_cast<char16_t>(byte) : kCp437[byte - 0x80]);
  }
  return decoded;
}

// The directory as the end records describe it.
struct DirectoryBounds {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;  // where the directory must stop: the next end record
};

}  // namespace

// ---- BufferedFile --------------------------------------------------------------------------

Result<BufferedFile> BufferedFile::open(distribution::UniqueFd fd) {
  struct stat status{};
  if (::fstat(fd.get(), &status) != 0) return os_error(errno);
  if (!S_ISREG(status.st_mode)) return fail("Not a zip archive");
  BufferedFile file;
  file.fd_ = std::move(fd);
  file.size_ = static_cast<std::uint64_t>(status.st_size);
  file.buffer_ = std::make_unique<unsigned char[]>(kArchiveReadBuffer);
  return file;
}

// The returned view lies in the one shared buffer and lasts until the next call that refills it,
// so callers copy what they need before asking for another window.
Result<std::span<const unsigned char>> BufferedFile::window(std::uint64_t offset, std::size_t length, bool backward) {
  if (length > kArchiveReadBuffer || offset > size_ || size_ - offset < length) {
    return fail("Premature end of file");
  }
  // With bytes 1000 to 1099 held, offset 1090 and length 10 are served from the buffer, and length
  // 11 causes a read.
  bool inside = offset >= buffer_start_ && offset - buffer_start_ <= buffer_length_ &&
                buffer_length_ - (offset - buffer_start_) >= length;
  if (!inside) {
    std::uint64_t start = offset;
    // Backward places the end of the buffer at the end of the request, so the following requests
    // at lower offsets are already held. Otherwise each one-byte step down in find_end would read
    // the file again.
    if (backward) start = offset + length > kArchiveReadBuffer ? offset + length - kArchiveReadBuffer : 0;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kArchiveReadBuffer, size_ - start));
    auto read = distribution::pread_full(fd_.get(), std::span<unsigned char>(buffer_.get(), want), start);
    if (!read) {
      // The failed read may have overwritten part of the buffer, so its old range must not be
      // served again.
      buffer_length_ = 0;
      return std::unexpected(std::move(read).error());
    }
    const std::size_t got = *read;
    buffer_start_ = start;
    buffer_length_ = got;
    // The file shrank under us.
    if (offset - start > got || got - (offset - start) < length) return fail("Premature end of file");
  }
  return std::span<const unsigned char>(buffer_.get() + (offset - buffer_start_), length);
}

Result<> BufferedFile::read(std::uint64_t offset, std::span<unsigned char> out) {
  while (!out.empty()) {
    std::size_t piece = std::min(out.size(), kArchiveReadBuffer);
    auto bytes = TRY(window(offset, piece));
    std::memcpy(out.data(), bytes.data(), piece);
    out = out.subspan(piece);
    offset += piece;
  }
  return {};
}

Result<> BufferedFile::read_at(std::uint64_t offset, std::span<unsigned char> out) const {
  if (out.empty()) return {};
  if (offset > size_ || size_ - offset < out.size()) return fail("Premature end of file");
  // The file shrank under us.
  if (TRY(distribution::pread_full(fd_.get(), out, offset)) != out.size()) return fail("Premature end of file");
  return {};
}

// ---- ZipArchive: end records and central directory -----------------------------------------

namespace {

// find_end: the last end record whose comment reaches exactly the end of the file.
[[nodiscard]] Result<std::uint64_t> find_end(BufferedFile& file) {
  if (file.size() < zip::kEndRecord.size) return fail("Not a zip archive");
  std::uint64_t last = file.size() - zip::kEndRecord.size;
  std::uint64_t first = last > zip::kMaxComment ? last - zip::kMaxComment : 0;
  // Testing before the decrement makes the body run from last down to first inclusive, even when
  // first is 0, without wrapping. A 100-byte file with a 22-byte record tries offsets 78 down to
  // 0.
  for (std::uint64_t at = last + 1; at-- > first;) {
    auto record = TRY(file.window(at, zip::kEndRecord.size, true));
    // The comment length must lead exactly to the end of the file: in 100 bytes, a record at 73
    // needs a 5-byte comment. A signature that merely occurs inside a comment is thus passed over
    // unless its length fits as well.
    if (le32(record, 0) == zip::kEndRecord.signature && at + zip::kEndRecord.size + le16(record, 20) == file.size()) {
      return at;
    }
  }
  return fail("Not a zip archive");
}

[[nodiscard]] Result<DirectoryBounds> read_zip64_end(BufferedFile& file, std::uint64_t locator_at) {
  auto locator = TRY(file.window(locator_at, zip::kZip64Locator.size));
  // Copied out before the next window call, which may replace the buffer locator points into.
  std::uint32_t record_disk = le32(locator, 4);
  std::uint64_t record_at = le64(locator, 8);
  std::uint32_t disks = le32(locator, 16);
  if (record_disk != 0 || disks > 1) return fail("Multi-disk zip archives not supported");
  if (record_at > locator_at || locator_at - record_at < zip::kZip64EndRecord.size) return inconsistent();
  // The record's own size field leaves out its 4-byte signature and the 8 bytes of the field
  // itself: a 56-byte record states 44.
  auto record = TRY(file.window(record_at, zip::kZip64EndRecord.size));
  if (le32(record, 0) != zip::kZip64EndRecord.signature) return inconsistent();
  // The record, its extensible data included, must end where the locator begins.
  if (le64(record, 4) != locator_at - record_at - 12) return inconsistent();
  if (le32(record, 16) != 0 || le32(record, 20) != 0) return fail("Multi-disk zip archives not supported");
  DirectoryBounds bounds;
  if (le64(record, 24) != le64(record, 32)) return fail("Multi-disk zip archives not supported");
  bounds.entries = le64(record, 32);
  bounds.size = le64(record, 40);
  bounds.offset = le64(record, 48);
  bounds.end = record_at;
  return bounds;
}

[[nodiscard]] Result<DirectoryBounds> read_end_records(BufferedFile& file) {
  std::uint64_t end_at = TRY(find_end(file));
  auto end = TRY(file.window(end_at, zip::kEndRecord.size));
  // All the fields are copied here because reading the locator below may replace the buffer behind
  // end.
  std::uint16_t disk = le16(end, 4);
  std::uint16_t directory_disk = le16(end, 6);
  std::uint16_t disk_entries = le16(end, 8);
  std::uint16_t entries = le16(end, 10);
  std::uint32_t size = le32(end, 12);
  std::uint32_t offset = le32(end, 16);

  DirectoryBounds bounds;
  bool zip64 = false;
  // The locator, when there is one, sits directly before the end record; its signature alone
  // decides whether the archive is read as ZIP64.
  if (end_at >= zip::kZip64Locator.size) {
    auto locator = TRY(file.window(end_at - zip::kZip64Locator.size, 4));
    zip64 = le32(locator, 0) == zip::kZip64Locator.signature;
  }
  if (zip64) {
    bounds = TRY(read_zip64_end(file, end_at - zip::kZip64Locator.size));
    // Each 16- or 32-bit field either repeats the ZIP64 value or holds the marker.
    auto agrees = [](std::uint64_t narrow, std::uint64_t marker, std::uint64_t wide) {
      // With 70000 entries the 16-bit field must hold the marker; the truncated value 4464 is
      // refused.
      return narrow == marker || narrow == wide;
    };
    if ((disk != 0 && disk != zip::kMax16) || (directory_disk != 0 && directory_disk != zip::kMax16)) {
      return fail("Multi-disk zip archives not supported");
    }
    if (!agrees(entries, zip::kMax16, bounds.entries) || !agrees(disk_entries, zip::kMax16, bounds.entries) ||
        !agrees(size, zip::kMax32, bounds.size) || !agrees(offset, zip::kMax32, bounds.offset)) {
      return inconsistent();
    }
  } else {
    if (disk != 0 || directory_disk != 0 || disk_entries != entries) {
      return fail("Multi-disk zip archives not supported");
    }
    bounds.entries = entries;
    bounds.size = size;
    bounds.offset = offset;
    // Offset 1000 and size 92 need the end record at 1092. Ten bytes put before the archive would
    // move it to 1102 and fail the checks below, and a count of 3 fails too, as 92 / 46 is 2.
    bounds.end = end_at;
  }
  // The directory sits right before the end records: no gap, no prefix, no overlap.
  if (bounds.offset > bounds.end || bounds.end - bounds.offset != bounds.size) return inconsistent();
  // A central header takes at least 46 bytes, so the count cannot promise more than the size holds.
  if (bounds.entries > bounds.size / zip::kCentralHeader.size) return inconsistent();
  return bounds;
}

}  // namespace

Result<ZipArchive> ZipArchive::open(distribution::UniqueFd fd) {
  ZipArchive archive;
  archive.file_ = TRY(BufferedFile::open(std::move(fd)));
  TRY(archive.read_directory());
  return archive;
}

Result<> ZipArchive::read_directory() {
  DirectoryBounds bounds = TRY(read_end_records(file_));
  // Kept as the upper limit for local headers and entry data, which check_local_header requires to
  // end no later than the directory starts.
  directory_offset_ = bounds.offset;
  std::uint64_t at = bounds.offset;
  std::vector<unsigned char> variable;
  for (std::uint64_t i = 0; i < bounds.entries; ++i) {
    // at never exceeds bounds.end, since each record is checked to fit before at moves past it;
    // the subtraction stays valid.
    if (bounds.end - at < zip::kCentralHeader.size) return inconsistent();
    std::array<unsigned char, zip::kCentralHeader.size> fixed{};
    TRY(file_.read(at, fixed));
    if (le32(fixed, 0) != zip::kCentralHeader.signature) return fail("Invalid central directory header");
    std::size_t name_length = le16(fixed, 28);
    std::size_t extra_length = le16(fixed, 30);
    std::size_t comment_length = le16(fixed, 32);
    std::uint64_t record_size = zip::kCentralHeader.size + name_length + extra_length + comment_length;
    if (bounds.end - at < record_size) return inconsistent();
    // The buffer is reused for each record, so the extra fields parsed from it are good for this
    // round only; the names are copied into entry.
    variable.resize(name_length + extra_length);
    TRY(file_.read(at + zip::kCentralHeader.size, variable));

    ZipEntry entry;
    // The high byte of the version-made-by field names the host system, which tells how the
    // external attributes are to be read.
    entry.host_system = static_cast<std::uint8_t>(le16(fixed, 4) >> 8);
    entry.flags = le16(fixed, 8);
    entry.method = le16(fixed, 10);
    entry.crc32 = le32(fixed, 16);
    // These two sizes and the offset may be markers for now; the ZIP64 record below replaces them.
    entry.compressed_size = le32(fixed, 20);
    entry.uncompressed_size = le32(fixed, 24);
    entry.external_attributes = le32(fixed, 38);
    entry.local_header_offset = le32(fixed, 42);
    entry.encrypted = (entry.flags & (zip::kFlagEncrypted | zip::kFlagStrongEncryption)) != 0;
    entry.raw_name.assign(reinterpret_cast<const char*>(variable.data()), name_length);
    std::uint64_t disk_start = le16(fixed, 34);

    auto extra = std::span<const unsigned char>(variable).subspan(name_length, extra_length);
    auto fields = TRY(parse_extra(extra));
    const ExtraField* zip64 = TRY(find_extra(fields, zip::kZip64ExtraId));
    if (zip64 != nullptr) {
      Zip64Reader wide{zip64->data};
      TRY(wide.take(entry.uncompressed_size));
      TRY(wide.take(entry.compressed_size));
      TRY(wide.take(entry.local_header_offset));
      // The disk number comes last in the ZIP64 record and takes 4 bytes, so it can be read only
      // after the three 64-bit values.
      if (disk_start == zip::kMax16) {
        if (wide.data.size() - wide.at < 4) return fail("Invalid extra field");
        disk_start = le32(wide.data, wide.at);
      }
    }
    if (disk_start != 0) return fail("Multi-disk zip archives not supported");
    const ExtraField* unicode = TRY(find_extra(fields, zip::kUnicodePathExtraId));
    entry.name = decode_name(entry.raw_name, entry.flags, unicode);
    entries_.push_back(std::move(entry));
    at += record_size;
  }
  // Bytes left after the announced number of entries would be records this reader ignores and
  // another might list.
  if (at != bounds.end) return inconsistent();
  return {};
}

// ---- ZipArchive: local headers and entries --------------------------------------------------

Result<std::uint64_t> ZipArchive::data_start(std::size_t index) const {
  // This lookup checks the index, the header's bounds and its signature; the comparison with the
  // central directory is left to check_local_header.
  if (index >= entries_.size()) return fail("Invalid argument");
  const ZipEntry& entry = entries_[index];
  if (entry.local_header_offset > file_.size() || file_.size() - entry.local_header_offset < zip::kLocalHeader.size) {
    return fail("Invalid local file header");
  }
  std::array<unsigned char, zip::kLocalHeader.size> header{};
  TRY(file_.read_at(entry.local_header_offset, header));
  if (le32(header, 0) != zip::kLocalHeader.signature) return fail("Invalid local file header");
  // The lengths come from the local header, as its extra area may differ in length from the
  // central one.
  return entry.local_header_offset + zip::kLocalHeader.size + le16(header, 26) + le16(header, 28);
}

namespace {

// check_local_sizes compares the local header's CRC and sizes with the central directory's.
// With a data descriptor the local values may be left as zero; the end checks still hold.
[[nodiscard]] Result<> check_local_sizes(const ZipEntry& entry, std::span<const unsigned char> header,
                                         const std::vector<ExtraField>& fields) {
  if ((le16(header, 6) & zip::kFlagDataDescriptor) != 0) return {};
  std::uint64_t uncompressed = le32(header, 22);
  std::uint64_t compressed = le32(header, 18);
  const ExtraField* zip64 = TRY(find_extra(fields, zip::kZip64ExtraId));
  if (zip64 != nullptr) {
    if (zip64->data.size() >= 16) {
      // A local ZIP64 record carries both sizes, whichever of them needed it.
      if (uncompressed == zip::kMax32) uncompressed = le64(zip64->data, 0);
      if (compressed == zip::kMax32) compressed = le64(zip64->data, 8);
    } else {
      // A shorter record is read in order, like a central one: 8 bytes serve whichever size holds
      // the marker, and two markers fail on the second take.
      Zip64Reader wide{zip64->data};
      TRY(wide.take(uncompressed));
      TRY(wide.take(compressed));
    }
  }
  if (le32(header, 14) != entry.crc32 || uncompressed != entry.uncompressed_size ||
      compressed != entry.compressed_size) {
    return fail("Local file header does not match central directory");
  }
  return {};
}

}  // namespace

// check_local_header gives where the entry's data starts. Other readers take the name and
// sizes from the local header, so it must say what the central directory says.
Result<std::uint64_t> ZipArchive::check_local_header(const ZipEntry& entry) const {
  std::uint64_t at = entry.local_header_offset;
  if (at > directory_offset_ || directory_offset_ - at < zip::kLocalHeader.size) {
    return fail("Invalid local file header");
  }
  std::array<unsigned char, zip::kLocalHeader.size> header{};
  TRY(file_.read_at(at, header));
  if (le32(header, 0) != zip::kLocalHeader.signature) return fail("Invalid local file header");
  std::uint16_t flags = le16(header, 6);
  // These bits change how the data is read, so they must agree. The UTF-8 bit may differ, because
  // the decoded names are compared below.
  constexpr std::uint16_t kSameFlags = zip::kFlagEncrypted | zip::kFlagDataDescriptor | zip::kFlagStrongEncryption;
  if ((flags & kSameFlags) != (entry.flags & kSameFlags) || le16(header, 8) != entry.method) {
    return fail("Local file header does not match central directory");
  }
  std::size_t name_length = le16(header, 26);
  std::size_t extra_length = le16(header, 28);
  std::uint64_t start = at + zip::kLocalHeader.size + name_length + extra_length;
  // The data must end before the directory. With the header at 0, a 5-byte name and no extra, data
  // starts at 35; a directory at 135 leaves room for 100 compressed bytes.
  if (start > directory_offset_ || directory_offset_ - start < entry.compressed_size) return inconsistent();
  std::vector<unsigned char> variable(name_length + extra_length);
  TRY(file_.read_at(at + zip::kLocalHeader.size, variable));
  if (std::string_view(reinterpret_cast<const char*>(variable.data()), name_length) != entry.raw_name) {
    return fail("Local file header does not match central directory");
  }
  auto fields = TRY(parse_extra(std::span<const unsigned char>(variable).subspan(name_length)));
  // The same bytes may still decode to another name through the flags or a Unicode path record.
  const ExtraField* unicode = TRY(find_extra(fields, zip::kUnicodePathExtraId));
  // Decodes with the local flags and the local Unicode record, while entry.name came from the
  // central ones.
  if (decode_name(entry.raw_name, flags, unicode) != entry.name) {
    return fail("Local file header does not match central directory");
  }
  TRY(check_local_sizes(entry, header, fields));
  return start;
}

Result<std::uint64_t> ZipArchive::locate_data(const ZipEntry& entry) const {
  // Encrypted data carries its own header, so only plain stored data has both sizes equal.
  if (!entry.encrypted && entry.method == zip::kMethodStored && entry.compressed_size != entry.uncompressed_size) {
    return inconsistent();
  }
  return check_local_header(entry);
}

// Unlike open_entry, this accepts encrypted entries and other compression methods, as only headers
// are compared and no data is read.
Result<> ZipArchive::inspect_entry(std::size_t index) const {
  if (index >= entries_.size()) return fail("Invalid argument");
  TRY(locate_data(entries_[index]));
  return {};
}

Result<ZipEntryReader> ZipArchive::open_entry(std::size_t index) const {
  if (index >= entries_.size()) return fail("Invalid argument");
  const ZipEntry& entry = entries_[index];
  if (entry.encrypted) return fail("No password provided");
  if (entry.method != zip::kMethodStored && entry.method != zip::kMethodDeflate) {
    return fail("Compression method not supported");
  }
  std::uint64_t data = TRY(locate_data(entry));
  ZipEntryReader reader(file_, entry, data);
  if (entry.method == zip::kMethodDeflate) {
    reader.input_ = std::make_unique<unsigned char[]>(kArchiveReadBuffer);
    // zlib's state points back to its z_stream, so the structure must keep its address; on the
    // heap it does, even when the reader is moved.
    reader.stream_ = std::make_unique<z_stream>();
    // Raw DEFLATE: the ZIP entry carries no zlib header.
    if (inflateInit2(reader.stream_.get(), -MAX_WBITS) != Z_OK) {
      // Without this the destructor would call inflateEnd on a stream that was never set up.
      reader.stream_.reset();
      return fail("Malloc failure");
    }
  }
  return reader;
}

// ---- ZipEntryReader ----------------------------------------------------------------------------

ZipEntryReader::ZipEntryReader(const BufferedFile& file, const ZipEntry& entry, std::uint64_t data_start)
    : file_(&file), entry_(&entry), position_(data_start), remaining_(entry.compressed_size) {}

// Moving leaves the source's stream_ null, so its destructor does not end the stream a second
// time.
ZipEntryReader::ZipEntryReader(ZipEntryReader&& other) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&& other) noexcept {
  if (this != &other) {
    // The old stream is ended first: replacing stream_ frees the z_stream itself but not the
    // memory zlib allocated behind it.
    if (stream_) inflateEnd(stream_.get());
    file_ = other.file_;
    entry_ = other.entry_;
    position_ = other.position_;
    remaining_ = other.remaining_;
    produced_ = other.produced_;
    crc_ = other.crc_;
    stream_ = std::move(other.stream_);
    input_ = std::move(other.input_);
    stream_end_ = other.stream_end_;
    done_ = other.done_;
  }
  return *this;
}

ZipEntryReader::~ZipEntryReader() {
  if (stream_) inflateEnd(stream_.get());
}

// Returns 0 for an empty out, or at the end once check_end has passed. A caller must go on until
// that 0, with a non-empty span, for the CRC to be checked at all.
Result<std::size_t> ZipEntryReader::read(std::span<unsigned char> out) {
  if (done_ || out.empty()) return 0;
  std::size_t n = TRY(entry_->method == zip::kMethodStored ? read_stored(out) : read_deflate(out));
  if (n > 0) {
    // Output chunks never exceed 128 KiB here, but crc32 takes a 32-bit length.
    for (std::size_t at = 0; at < n;) {
      auto piece = static_cast<uInt>(std::min<std::size_t>(n - at, std::numeric_limits<uInt>::max()));
      crc_ = static_cast<std::uint32_t>(::crc32(crc_, out.data() + at, piece));
      at += piece;
    }
    produced_ += n;
    return n;
  }
  TRY(check_end());
  done_ = true;
  return 0;
}

Result<std::size_t> ZipEntryReader::read_stored(std::span<unsigned char> out) {
  // Once remaining_ is 0, n is 0 too, which read takes as the end of the data.
  auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
  TRY(file_->read_at(position_, out.first(n)));
  position_ += n;
  remaining_ -= n;
  return n;
}

Result<std::size_t> ZipEntryReader::read_deflate(std::span<unsigned char> out) {
  z_stream& z = *stream_;
  std::size_t filled = 0;
  while (filled < out.size() && !stream_end_) {
    if (z.avail_in == 0 && remaining_ > 0) {
      auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kArchiveReadBuffer, remaining_));
      // The buffer is not refilled until zlib has taken every byte of it.
      TRY(file_->read_at(position_, std::span<unsigned char>(input_.get(), piece)));
      z.next_in = input_.get();
      z.avail_in = static_cast<uInt>(piece);
      position_ += piece;
      remaining_ -= piece;
    }
    // zlib counts in 32 bits; a larger span is filled over several rounds.
    auto room = static_cast<uInt>(std::min<std::size_t>(out.size() - filled, std::numeric_limits<uInt>::max()));
    z.next_out = out.data() + filled;
    z.avail_out = room;
    // Called even with no input left, because zlib may still hold output. Z_BUF_ERROR is not fatal
    // in itself: it reports that this round made no progress, and the loop may refill and try
    // again.
    int status = inflate(&z, Z_NO_FLUSH);
    filled += room - z.avail_out;
    // Input left in avail_in after the end of the stream is not looked at here; check_end refuses
    // it.
    if (status == Z_STREAM_END) {
      stream_end_ = true;
    } else if (status == Z_BUF_ERROR) {
      // No progress with input left to give means the data stops before the stream does.
      if (z.avail_in == 0 && remaining_ == 0) return fail("Compressed data invalid");
    } else if (status != Z_OK) {
      return fail("Compressed data invalid");
    }
  }
  return filled;
}

Result<> ZipEntryReader::check_end() {
  // The DEFLATE stream must use exactly the recorded compressed bytes.
  if (stream_ && (stream_->avail_in != 0 || remaining_ != 0)) return inconsistent();
  // Fewer bytes than recorded are left to the caller, who compares with the size it expects.
  if (produced_ > entry_->uncompressed_size) return inconsistent();
  // The CRC covers the decompressed bytes already handed out by read, so a caller must not rely on
  // them until the final 0.
  if (crc_ != entry_->crc32) return fail("CRC error");
  return {};
}

}  // namespace disk
