#pragma once
// The ZIP format as the installer reads it and the release tool writes it: record signatures
// and sizes, flags, methods, and the little-endian field coding. Header-only, so the tool
// shares it without linking the installer's disk code.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zip {

// A record: its signature and the size of its fixed part, before any name, extra field or
// comment.
struct Record {
  std::uint32_t signature;
  std::size_t size;
};
inline constexpr Record kLocalHeader{0x04034b50, 30};
inline constexpr Record kCentralHeader{0x02014b50, 46};
inline constexpr Record kEndRecord{0x06054b50, 22};
inline constexpr Record kZip64EndRecord{0x06064b50, 56};
inline constexpr Record kZip64Locator{0x07064b50, 20};

inline constexpr std::size_t kMaxComment = 65535;

inline constexpr std::uint16_t kZip64ExtraId = 0x0001;
inline constexpr std::uint16_t kUnicodePathExtraId = 0x7075;

inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
inline constexpr std::uint16_t kFlagUtf8 = 0x0800;

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

// The high byte of "version made by".
inline constexpr std::uint8_t kHostMsDos = 0;
inline constexpr std::uint8_t kHostUnix = 3;
// "Version needed to extract" 2.0: DEFLATE, no ZIP64.
inline constexpr std::uint16_t kVersionDeflate = 20;

// A 16- or 32-bit field holding its largest value says "see the ZIP64 record".
inline constexpr std::uint16_t kMax16 = 0xffff;
inline constexpr std::uint32_t kMax32 = 0xffffffff;

// The installer refuses an entry that expands more than this many times its compressed size;
// the release tool stores what DEFLATE would shrink further.
inline constexpr std::uint64_t kMaxExpansion = 100;

inline std::uint16_t le16(std::span<const unsigned char> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t le32(std::span<const unsigned char> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::uint64_t le64(std::span<const unsigned char> b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

inline void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace zip
