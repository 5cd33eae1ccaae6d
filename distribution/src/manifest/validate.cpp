// validate_manifest: binding, reading and every manifest rule, in order.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "distribution/base.hpp"
#include "rules.hpp"

namespace distribution {
namespace {

using manifest_rules::Reading;

enum class Component { launcher, system, content };

struct Profile {
  Component component;
  std::size_t max_files;
  std::uint64_t max_file;
  std::uint64_t max_total;
  std::uint64_t archive_bound;  // 0: no archive
};

constexpr Profile kLauncherProfile{Component::launcher, 5000, 268435456, 1073741824, 268435456};
constexpr Profile kSystemProfile{Component::system, 50000, 536870912, 8589934592, 2147483648};
constexpr Profile kContentProfile{Component::content, 50000, 536870912, 17179869184, 0};

constexpr std::array<std::string_view, 4> kMapFormats = {"QVMAP02", "QVMAP03", "QVMAP04", "QVMAP05"};
constexpr std::array<std::string_view, 3> kForbiddenPaths = {"update.exe", "sq.version", ".portable"};
constexpr std::size_t kMaxSourceNameBytes = 80;
constexpr std::size_t kSourceRevisionBytes = 40;
constexpr std::size_t kMaxNetworkProtocolBytes = 128;

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The hex digest test, without a branch per character: digits and letters mix at random
// in a digest, so a branching loop mispredicts on about every other byte.
bool is_digest_text(std::string_view text) {
  if (text.size() != 64) return false;
  unsigned char bad = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned char digit = static_cast<unsigned char>(c - '0') < 10;
    unsigned char letter = static_cast<unsigned char>(c - 'a') < 6;
    bad |= (digit | letter) ^ 1;
  }
  return bad == 0;
}

// common_prefix gives how many leading bytes `a` and `b` share, eight at a time; the
// lowest differing bit of a little-endian word is in the first differing byte.
static_assert(std::endian::native == std::endian::little);
std::size_t common_prefix(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return i + static_cast<std::size_t>(__builtin_ctzll(x ^ y) / 8);
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Below this size a second thread costs more than the digest it would take off this one.
constexpr std::size_t kParallelDigestBytes = 1 << 20;

// BindingDigest hashes the document on a second thread while this one reads it. The
// verdict is taken before any other: a document of the wrong digest fails with
// "manifest digest" whatever else is wrong with it.
class BindingDigest {
 public:
  explicit BindingDigest(std::string_view bytes) : bytes_(bytes) {
    if (bytes.size() < kParallelDigestBytes) return;
    try {
      worker_ = std::thread([this] { digest_ = sha256_hex(bytes_); });
    } catch (const std::system_error&) {
      // No thread to be had: hashed on this one, in matches().
    }
  }
  ~BindingDigest() {
    if (worker_.joinable()) worker_.join();
  }
  BindingDigest(const BindingDigest&) = delete;
  BindingDigest& operator=(const BindingDigest&) = delete;

  bool matches(std::string_view expected) {
    if (worker_.joinable()) {
      worker_.join();
    } else {
      digest_ = sha256_hex(bytes_);
    }
    return digest_ == expected;
  }

 private:
  std::string_view bytes_;
  std::string digest_;
  std::thread worker_;
};

[[nodiscard]] Result<> check_identity(const Manifest& m, const Decision& decision) {
  if (m.schema != kSchema || m.app_id != kAppId || m.type != "manifest" || m.component != decision.component ||
      m.platform != decision.platform || m.version != decision.version) {
    return fail("manifest identity");
  }
  return {};
}

bool is_source_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxSourceNameBytes &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_name_char(c) && !(c >= 'A' && c <= 'Z'); });
}

bool is_source_revision(std::string_view revision) {
  return revision.size() == kSourceRevisionBytes && std::all_of(revision.begin(), revision.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

[[nodiscard]] Result<> check_sources(const Manifest& m) {
  for (const auto& [name, revision] : m.sources) {
    if (!is_source_name(name) || !is_source_revision(revision)) return fail("source revision");
  }
  return {};
}

// names_exactly: the object writes these members and no others.
bool names_exactly(const JsonValue::Object* object, std::initializer_list<std::string_view> names) {
  if (object == nullptr || object->size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(), [&](std::string_view name) {
    return std::any_of(object->begin(), object->end(), [&](const JsonValue::Member& m) { return m.first == name; });
  });
}

bool is_network_protocol(const std::optional<std::string>& text) {
  return text && !text->empty() && text->size() <= kMaxNetworkProtocolBytes &&
         std::all_of(text->begin(), text->end(), is_name_char);
}

bool launcher_shape(const Reading& r) {
  const Manifest& m = r.manifest;
  return names_exactly(r.sources, {"quilvane-launcher"}) && names_exactly(r.provides, {"launcherApi"}) &&
         names_exactly(r.requirements, {}) && m.provides.launcher_api.value_or(0) >= 1;
}

bool system_shape(const Reading& r) {
  const Manifest& m = r.manifest;
  return names_exactly(r.sources, {"quilvane-client", "quilvane-engine", "quilvane-game-server", "quilvane-maps"}) &&
         names_exactly(r.provides, {"contentApi", "networkProtocol", "mapFormat"}) &&
         names_exactly(r.requirements, {"launcherApi"}) && m.provides.content_api.value_or(0) >= 1 &&
         is_network_protocol(m.provides.network_protocol) &&
         manifest_rules::check_map_format_list(m.provides.map_format) &&
         manifest_rules::check_api_version_list(m.requirements.launcher_api);
}

bool content_shape(const Reading& r) {
  const Manifest& m = r.manifest;
  return names_exactly(r.provides, {}) && names_exactly(r.requirements, {"contentApi", "mapFormat"}) &&
         manifest_rules::check_map_format_list(m.requirements.map_format) &&
         manifest_rules::check_api_version_list(m.requirements.content_api) && !m.archive && !m.bundles.empty() &&
         m.bundles.size() <= kMaxBundles;
}

[[nodiscard]] Result<Profile> check_component(const Reading& r) {
  const std::string& component = r.manifest.component;
  if (component == kComponentSystem) {
    if (!system_shape(r)) return fail("system metadata");
    return kSystemProfile;
  }
  if (component == kComponentLauncher) {
    if (!launcher_shape(r)) return fail("launcher metadata");
    return kLauncherProfile;
  }
  if (component == kComponentContent) {
    if (!content_shape(r)) return fail("content metadata");
    return kContentProfile;
  }
  return fail("component");
}

[[nodiscard]] Result<> check_archive(const Reading& r, const Profile& profile) {
  if (r.bundles != nullptr) return fail("unexpected bundles");
  if (!r.manifest.archive) return fail("no archive");
  return check_object(*r.manifest.archive, profile.archive_bound, "zip");
}

[[nodiscard]] Result<> check_inventory_order(const std::vector<FileEntry>& files, const Profile& profile) {
  if (files.empty() || files.size() > profile.max_files) return fail("file inventory");
  // std::string compares as unsigned bytes, so a prefix sorts before its extensions.
  auto out_of_order = std::adjacent_find(files.begin(), files.end(),
                                         [](const FileEntry& a, const FileEntry& b) { return !(a.path < b.path); });
  if (out_of_order != files.end()) return fail("file inventory");
  return {};
}

// has_upper: whether ASCII lower-casing changes `text`; branch-free so it vectorises.
bool has_upper(std::string_view text) {
  unsigned char upper = 0;
  for (char c : text) upper |= static_cast<unsigned char>(static_cast<unsigned char>(c) - 'A') < 26;
  return upper != 0;
}

// LowerPaths holds every path ASCII-lower-cased, built once, for the case, prefix and
// forbidden-file rules. The views point at the paths themselves, or into one buffer for
// those lower-casing changes, and are kept sorted: binary
// search keeps every look-up logarithmic whatever the paths, where a hash set can be
// driven into long collision chains by chosen paths.
class LowerPaths {
 public:
  explicit LowerPaths(const std::vector<FileEntry>& files) {
    // The paths arrive in byte order. Lower-casing keeps the order among the paths it
    // leaves unchanged, so only the changed ones need a copy and a sort, then one merge:
    // a single "BUILD.json" must not cost a sort of every path.
    struct Changed {
      std::string_view lowered;
      std::size_t file;
    };
    std::vector<Changed> changed;
    std::vector<std::size_t> unchanged;  // file indexes, in file order
    unchanged.reserve(files.size());
    sorted_.reserve(files.size());
    std::size_t bytes = 0;
    for (std::size_t f = 0; f < files.size(); ++f) {
      if (has_upper(files[f].path)) {
        changed.push_back({{}, f});
        bytes += files[f].path.size();
      } else {
        sorted_.push_back(files[f].path);
        unchanged.push_back(f);
      }
    }
    buffer_.resize(bytes);
    char* data = buffer_.data();
    for (Changed& c : changed) {
      const std::string& path = files[c.file].path;
      std::transform(path.begin(), path.end(), data, ascii_lower);
      c.lowered = std::string_view(data, path.size());
      data += path.size();
    }
    position_.resize(files.size());
    if (changed.empty()) {
      for (std::size_t f = 0; f < files.size(); ++f) position_[f] = f;
      return;
    }
    std::sort(changed.begin(), changed.end(), [](const Changed& a, const Changed& b) { return a.lowered < b.lowered; });
    std::vector<std::string_view> merged;
    merged.reserve(files.size());
    std::size_t u = 0;
    for (const Changed& c : changed) {
      for (; u < sorted_.size() && sorted_[u] < c.lowered; ++u) {
        position_[unchanged[u]] = merged.size();
        merged.push_back(sorted_[u]);
      }
      position_[c.file] = merged.size();
      merged.push_back(c.lowered);
    }
    for (; u < sorted_.size(); ++u) {
      position_[unchanged[u]] = merged.size();
      merged.push_back(sorted_[u]);
    }
    sorted_ = std::move(merged);
  }
  // has_repeats: two paths are equal after lower-casing.
  bool has_repeats() const { return std::adjacent_find(sorted_.begin(), sorted_.end()) != sorted_.end(); }
  bool contains(std::string_view lowered) const { return std::binary_search(sorted_.begin(), sorted_.end(), lowered); }
  // contains_prefix_of tells whether the lower-cased first `length` bytes of file
  // `index`'s path are a lower-cased path. Every entry from that prefix up to the file's
  // own place in the sorted order starts with the prefix: searching back from that
  // place, doubling the step, reads only those entries and one more, and deep
  // prefixes have few.
  bool contains_prefix_of(std::size_t index, std::size_t length) const {
    std::size_t high = position_[index];  // sorted_[high] >= prefix
    const std::string_view prefix = sorted_[high].substr(0, length);
    std::size_t step = 1;
    while (high > 0) {
      const std::size_t low = high > step ? high - step : 0;
      if (sorted_[low] < prefix) {
        const auto at = std::lower_bound(sorted_.begin() + static_cast<std::ptrdiff_t>(low) + 1,
                                         sorted_.begin() + static_cast<std::ptrdiff_t>(high), prefix);
        return *at == prefix;
      }
      high = low;
      step *= 2;
    }
    return sorted_[0] == prefix;
  }

 private:
  std::string buffer_;
  std::vector<std::string_view> sorted_;
  std::vector<std::size_t> position_;  // file index to place in sorted_
};

struct FileWalk {
  const Reading& reading;
  const Profile& profile;
  const LowerPaths& lower;
  std::uint64_t total = 0;
  std::string_view previous;  // path of the file before, already checked

  // Every directory of `path` looked up in any case. Directories shared with the previous
  // path (same bytes up to and including the '/') were looked up for it already.
  [[nodiscard]] Result<> check_prefixes(std::size_t index, std::string_view path) {
    std::size_t common = common_prefix(path, previous);
    for (std::size_t slash = path.find('/', common); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (lower.contains_prefix_of(index, slash)) return fail("path prefix collision");
    }
    return {};
  }

  [[nodiscard]] Result<> check_content_file(const FileEntry& file) {
    std::string_view expected = TRY(expected_asset_kind(file.path));
    if (!file.kind || *file.kind != expected) return fail("asset kind");
    return check_object(Object{file.size, file.sha256, file.blocks, std::nullopt}, kMaxContentFileSize, std::nullopt);
  }

  [[nodiscard]] Result<> check_file(std::size_t i) {
    const FileEntry& file = reading.manifest.files[i];
    TRY(check_manifest_path(file.path));
    if (profile.component != Component::system && is_system_only_path(file.path)) return fail("system-only path");
    TRY(check_prefixes(i, file.path));
    if (file.size < 1 || file.size > profile.max_file || !is_digest_text(file.sha256)) return fail("file descriptor");
    TRY(manifest_rules::add_size(total, file.size));
    if (total > profile.max_total) return fail("inventory quota");
    if (profile.component == Component::content) {
      TRY(check_content_file(file));
    } else if (file.kind || reading.file_writes_blocks[i] != 0) {
      return fail("unexpected file fields");
    }
    previous = file.path;
    return {};
  }
};

bool lists_path(const std::vector<FileEntry>& files, std::string_view path) {
  auto found = std::lower_bound(files.begin(), files.end(), path,
                                [](const FileEntry& file, std::string_view p) { return file.path < p; });
  return found != files.end() && found->path == path;
}

[[nodiscard]] Result<> check_release_files(const Manifest& m, const Profile& profile, const LowerPaths& lower) {
  std::string suffix(executable_suffix(m.platform));
  bool entry_points = profile.component == Component::launcher ? lists_path(m.files, "quilvane_launcher" + suffix)
                                                               : lists_path(m.files, "quilvane_client" + suffix) &&
                                                                     lists_path(m.files, "quilvane_server" + suffix);
  bool forbidden = std::any_of(kForbiddenPaths.begin(), kForbiddenPaths.end(),
                               [&](std::string_view path) { return lower.contains(path); });
  if (!entry_points || forbidden) return fail("system entry points");
  if (!lists_path(m.files, "BUILD.json")) return fail("missing provenance");
  return {};
}

}  // namespace

namespace manifest_rules {

bool check_map_format_list(std::span<const std::string> formats) {
  for (std::size_t i = 0; i < formats.size(); ++i) {
    if (std::find(kMapFormats.begin(), kMapFormats.end(), formats[i]) == kMapFormats.end()) return false;
    // At most four distinct entries can pass, so this stays constant work.
    if (std::find(formats.begin(), formats.begin() + static_cast<std::ptrdiff_t>(i), formats[i]) !=
        formats.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  return true;
}

bool check_api_version_list(std::span<const std::uint64_t> versions) {
  if (versions.empty()) return false;
  if (std::find(versions.begin(), versions.end(), 0) != versions.end()) return false;
  std::vector<std::uint64_t> sorted(versions.begin(), versions.end());
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

}  // namespace manifest_rules

namespace {

// validate_bound is everything after the binding; `quick` is the document already read
// from the DOM, if it could be.
[[nodiscard]] Result<Manifest> validate_bound(std::string_view bytes, const Decision& decision, JsonValue& document,
                                              std::optional<Reading> quick) {
  if (!quick) {
    document = TRY(parse_canonical_json(bytes, kMaxManifestBytes));
    quick = TRY(manifest_rules::read_manifest(document));
  }
  Reading& reading = *quick;
  const Manifest& m = reading.manifest;
  TRY(check_identity(m, decision));
  TRY(check_sources(m));
  Profile profile = TRY(check_component(reading));
  if (profile.component != Component::content) TRY(check_archive(reading, profile));
  TRY(check_inventory_order(m.files, profile));
  LowerPaths lower(m.files);
  if (lower.has_repeats()) return fail("case collision");
  FileWalk walk{reading, profile, lower, 0, {}};
  for (std::size_t i = 0; i < m.files.size(); ++i) TRY(walk.check_file(i));
  if (profile.component == Component::content) {
    TRY(manifest_rules::check_bundles(m, *reading.bundles));
  } else {
    TRY(check_release_files(m, profile, lower));
  }
  return std::move(reading.manifest);
}

}  // namespace

Result<VerifiedManifest> validate_manifest(const std::string& bytes, const Decision& decision) {
  // The size test comes first so a wrong-sized document is not even hashed.
  if (bytes.size() != decision.manifest_size) return fail("manifest digest");
  BindingDigest digest(bytes);
  JsonValue document;
  Result<Manifest> validated =
      validate_bound(bytes, decision, document, manifest_rules::read_manifest_quickly(bytes, document));
  if (!digest.matches(decision.manifest_sha256)) return fail("manifest digest");
  return VerifiedManifest(TRY(std::move(validated)));
}

}  // namespace distribution
