#pragma once
// Builds ZIP archives byte by byte, so tests can write every malformation a hostile archive
// might carry: lying sizes and CRCs, shared local headers, odd attributes, ZIP64 records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace disk_test {

struct ZipEntryLayout {
  std::string name;
  std::string data;  // the entry's uncompressed bytes
  std::uint16_t method = 8;
  std::optional<std::string> payload;  // the stored bytes; default: data, deflated for method 8
  std::uint16_t made_by = (3 << 8) | 20;
  std::uint32_t external = 0100644u << 16;
  std::uint16_t flags = 0;
  // Values written where the real ones would be (central directory and local header alike
  // unless noted).
  std::optional<std::uint32_t> crc;
  std::optional<std::uint64_t> uncompressed;
  std::optional<std::uint64_t> compressed;
  std::optional<std::uint64_t> central_compressed;  // central directory only
  std::optional<std::uint16_t> local_method;
  std::optional<std::string> local_name;
  std::string central_extra;
  std::string local_extra;
  bool zip64 = false;                    // sizes and offset in ZIP64 extra fields
  bool descriptor = false;               // zeros in the local header, a data descriptor after
  std::optional<std::size_t> header_of;  // central entry points at entry k's local header
};

struct ZipLayout {
  std::vector<ZipEntryLayout> entries;
  bool zip64_end = false;  // ZIP64 end record and locator
  std::string comment;
  std::optional<std::uint64_t> count;  // entry count written in the end records
};

// entry: a Unix regular file entry, DEFLATE unless told; `change` adjusts what a test needs.
inline ZipEntryLayout entry(std::string name, std::string data, std::uint16_t method = 8) {
  ZipEntryLayout e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  return e;
}
template <class Change>
ZipEntryLayout entry(std::string name, std::string data, std::uint16_t method, Change change) {
  ZipEntryLayout e = entry(std::move(name), std::move(data), method);
  change(e);
  return e;
}
inline ZipLayout zip_of(std::vector<ZipEntryLayout> entries) {
  ZipLayout layout;
  layout.entries = std::move(entries);
  return layout;
}

std::string build_zip(const ZipLayout& layout);
std::string deflate_raw(std::string_view data);
std::uint32_t crc_of(std::string_view data);
// unicode_path_extra: an Info-ZIP Unicode path record naming `name` for the raw bytes `raw`.
std::string unicode_path_extra(std::string_view raw, std::string_view name);

}  // namespace disk_test
