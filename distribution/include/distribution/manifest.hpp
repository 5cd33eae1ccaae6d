#pragma once
// Manifest model and validation: the inventory of one release of one component for
// one platform, bound by digest to the channel decision that names it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/error.hpp"
#include "distribution/protocol.hpp"

namespace distribution {

// ---- Limits -----------------------------------------------------------------

inline constexpr std::size_t kMaxManifestFiles = 50000;  // largest profile ("system", "content")
inline constexpr std::size_t kMaxBundles = 4096;
inline constexpr std::uint64_t kMaxContentFileSize = 536870912;  // also the content object bound
inline constexpr std::uint64_t kMaxBundleBytes = 4294967296;     // inclusive
inline constexpr int kMaxBundleDepth = 16;                       // counting the bundle itself
inline constexpr std::size_t kMaxPathBytes = 200;
inline constexpr std::size_t kMaxPathSegments = 16;

// ---- Records ----------------------------------------------------------------

struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<std::string> blocks;  // content files only
  std::optional<std::string> kind;  // content files only
  bool operator==(const FileEntry&) const = default;
};

struct Provides {
  std::optional<std::uint64_t> launcher_api;
  std::optional<std::uint64_t> content_api;
  std::optional<std::string> network_protocol;
  std::vector<std::string> map_format;
  bool operator==(const Provides&) const = default;
};

struct Requires {
  std::vector<std::uint64_t> launcher_api;
  std::vector<std::uint64_t> content_api;
  std::vector<std::string> map_format;
  bool operator==(const Requires&) const = default;
};

struct Bundle {
  std::string id;
  std::uint64_t revision = 0;
  std::string usage;  // "base", "optional" or "session"
  std::vector<std::string> depends_on;
  std::vector<std::uint64_t> file_indexes;  // positions in Manifest::files, strictly increasing
  std::vector<std::string> map_format;
  bool operator==(const Bundle&) const = default;
};

// Manifest holds no reference to the document it was read from. Lists keep document order.
struct Manifest {
  std::uint64_t schema = 0;
  std::string app_id;
  std::string type;
  std::string component;  // "launcher", "system" or "content"
  std::string platform;
  std::string version;
  std::map<std::string, std::string> sources;
  Requires requirements;  // the member "requires" (a reserved word in C++)
  Provides provides;
  std::optional<Object> archive;  // "launcher" and "system"
  std::vector<FileEntry> files;   // sorted by path, byte order
  std::vector<Bundle> bundles;    // "content"
  bool operator==(const Manifest&) const = default;
};

struct BundleFingerprint {
  std::string key;     // id "/" revision
  std::string digest;  // sha256_hex of the bundle's fingerprint array
};

// ---- Operations -------------------------------------------------------------

class VerifiedManifest;
// validate_manifest accepts `bytes` only when they are exactly the manifest `decision`
// names ("manifest digest", checked before any parsing) and pass every manifest rule;
// the first failing rule's message is the whole error. Reading errors pass unchanged.
// Bytes with kReadPadding spare capacity behind them (as read_limited and fetch_metadata
// give them) are parsed in place; others are copied first.
[[nodiscard]] Result<VerifiedManifest> validate_manifest(const std::string& bytes, const Decision& decision);

// VerifiedManifest is a manifest that passed validate_manifest, which alone makes one: the
// ledger records nothing else. It reads as a const Manifest.
class VerifiedManifest {
 public:
  const Manifest& operator*() const { return manifest_; }
  const Manifest* operator->() const { return &manifest_; }
  operator const Manifest&() const { return manifest_; }  // reading it as a plain one is always allowed
  Manifest take() && { return std::move(manifest_); }     // for a holder that is proof itself (a Plan)
  bool operator==(const VerifiedManifest&) const = default;

 private:
  explicit VerifiedManifest(Manifest manifest) : manifest_(std::move(manifest)) {}
  friend Result<VerifiedManifest> validate_manifest(const std::string& bytes, const Decision& decision);
  friend struct ManifestForTests;  // defined by the tests alone, to record manifests no check made
  Manifest manifest_;
};

// check_manifest_path: the path rule for manifest paths, archive entry names and every
// installed path. The three system-only paths pass here; whether they are allowed is
// the caller's decision. Errors: "path length", "path segment", "reserved name".
[[nodiscard]] Result<> check_manifest_path(std::string_view path);

// is_system_only_path: one of the three paths allowed only in a "system" manifest.
bool is_system_only_path(std::string_view path);

// expected_asset_kind gives the "kind" a content file at `path` must declare.
// Errors: "asset directory", "asset format".
[[nodiscard]] Result<std::string_view> expected_asset_kind(std::string_view path);

// executable_suffix: ".exe" for "win-x64", empty for every other platform.
std::string_view executable_suffix(std::string_view platform);

// bundle_files gives the files at the bundle's "fileIndexes", in that order. Only for
// validated manifests: every index is in range there.
std::vector<std::reference_wrapper<const FileEntry>> bundle_files(const Manifest& manifest, const Bundle& bundle);

// append_file_record writes the file record form: compact, members "path", "size",
// "sha256", "blocks", "kind" in that order, "kind" null when absent. Digest input only.
void append_file_record(std::string& out, const FileEntry& file);

// bundle_fingerprints gives one (key, digest) per bundle in bundle order; the digest
// covers usage, sorted dependencies, sorted map formats and the exact files. Error:
// "bundle ownership" for an index outside the files, which only a Manifest not made by
// validate_manifest can hold.
[[nodiscard]] Result<std::vector<BundleFingerprint>> bundle_fingerprints(const Manifest& manifest);

}  // namespace distribution
