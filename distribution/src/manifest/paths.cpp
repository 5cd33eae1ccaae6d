// Path rules for manifest paths, and the asset kind a content path implies.

#include <algorithm>
#include <array>
#include <cstddef>

#include "rules.hpp"

namespace distribution {
namespace {

constexpr std::array<std::string_view, 3> kSystemOnlyPaths = {
    "assets/font/Roboto/Roboto-Italic-VariableFont_wdth,wght.ttf",
    "assets/font/Roboto/Roboto-VariableFont_wdth,wght.ttf",
    "libstdc++-6.dll",
};

// Stems that Windows refuses as file names whatever the extension.
constexpr std::array<std::string_view, 22> kReservedStems = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

// The byte tests below are branch-free and use byte-wide accumulators so the compiler
// vectorises them: a manifest has up to 50000 paths of up to 200 bytes.
inline unsigned char segment_byte(unsigned char c) {
  unsigned char folded = c | 0x20;
  unsigned char alpha = static_cast<unsigned char>(folded - 'a') < 26;
  unsigned char digit = static_cast<unsigned char>(c - '0') < 10;
  unsigned char punct = (c == '-') | (c == '.') | (c == '_');
  return alpha | digit | punct;
}

bool all_segment_chars(std::string_view segment) {
  unsigned char bad = 0;
  for (char ch : segment) bad = static_cast<unsigned char>(bad | (segment_byte(static_cast<unsigned char>(ch)) ^ 1));
  return bad == 0;
}

struct PathScan {
  std::size_t slashes = 0;
  bool clean = true;  // every byte is '/' or a segment character
};

// scan_path takes a path of at most kMaxPathBytes, so a byte counts every '/'.
PathScan scan_path(std::string_view path) {
  static_assert(kMaxPathBytes < 256);
  unsigned char slashes = 0;
  unsigned char bad = 0;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned char slash = c == '/';
    slashes = static_cast<unsigned char>(slashes + slash);
    bad = static_cast<unsigned char>(bad | ((segment_byte(c) | slash) ^ 1));
  }
  return {slashes, bad == 0};
}

bool is_reserved_stem(std::string_view segment) {
  // Only stems of three or four characters can be reserved.
  std::size_t stem = 0;
  while (stem < segment.size() && stem < 5 && segment[stem] != '.') ++stem;
  if (stem < 3 || stem > 4) return false;
  char upper[4];
  for (std::size_t i = 0; i < stem; ++i) {
    char c = segment[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string_view folded(upper, stem);
  return std::find(kReservedStems.begin(), kReservedStems.end(), folded) != kReservedStems.end();
}

// The extension is what follows the last '.' of the last segment, unless that '.'
// starts the segment (a dot file has no extension).
std::string_view extension_of(std::string_view path) {
  std::string_view last = path.substr(path.rfind('/') + 1);
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return last.substr(dot + 1);
}

struct KindRow {
  std::string_view extension;
  std::string_view kind;
};
constexpr std::array<KindRow, 8> kAssetKinds = {{
    {"md", "text"},
    {"txt", "text"},
    {"json", "text"},
    {"png", "cosmetic"},
    {"jpg", "cosmetic"},
    {"ogg", "audio"},
    {"wav", "audio"},
    {"mp4", "cinematic"},
}};

}  // namespace

bool is_system_only_path(std::string_view path) {
  return std::find(kSystemOnlyPaths.begin(), kSystemOnlyPaths.end(), path) != kSystemOnlyPaths.end();
}

Result<> check_manifest_path(std::string_view path) {
  if (is_system_only_path(path)) return {};
  if (path.empty() || path.size() > kMaxPathBytes) return fail("path length");
  PathScan scan = scan_path(path);
  if (scan.slashes + 1 > kMaxPathSegments) return fail("path length");
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment.back() == '.') return fail("path segment");
    if (!scan.clean && !all_segment_chars(segment)) return fail("path segment");
    if (is_reserved_stem(segment)) return fail("reserved name");
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Result<std::string_view> expected_asset_kind(std::string_view path) {
  std::string_view extension = extension_of(path);
  if (extension == "qvmap" && path.starts_with("maps/")) return std::string_view("map");
  if (!path.starts_with("assets/")) return fail("asset directory");
  if (extension == "json" && path.starts_with("assets/characters/")) return std::string_view("cosmetic");
  for (const KindRow& row : kAssetKinds) {
    if (!extension.empty() && row.extension == extension) return row.kind;
  }
  return fail("asset format");
}

std::string_view executable_suffix(std::string_view platform) { return platform == "win-x64" ? ".exe" : ""; }

}  // namespace distribution
