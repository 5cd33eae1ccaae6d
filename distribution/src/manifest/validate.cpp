// validate_manifest: binding, reading and every manifest rule, in order.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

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

// Branch-free with byte-wide values so the loops using it vectorise: it runs over every
// byte of every path.
char ascii_lower(char c) {
  auto u = static_cast<unsigned char>(c);
  unsigned char upper = static_cast<unsigned char>(u - 'A') < 26;
  return static_cast<char>(u | static_cast<unsigned char>(upper << 5));
}

// The hex digest test, without a branch per character: digits and letters mix at random
// in a digest, so a branching loop mispredicts on about every other byte.
bool is_digest_text(std::string_view text) {
  if (text.size() != 64) return false;
  unsigned char bad = 0;
  for (unsigned char c : text) {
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

[[nodiscard]] Result<> check_binding(std::string_view bytes, const Decision& decision) {
  // The size test comes first so a wrong-sized document is not even hashed.
  if (bytes.size() != decision.manifest_size || sha256_hex(bytes) != decision.manifest_sha256) {
    return fail("manifest digest");
  }
  return {};
}

[[nodiscard]] Result<> check_identity(const Manifest& m, const Decision& decision) {
  if (m.schema != 2 || m.app_id != "Quilvane" || m.type != "manifest" || m.component != decision.component ||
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
  if (component == "system") {
    if (!system_shape(r)) return fail("system metadata");
    return kSystemProfile;
  }
  if (component == "launcher") {
    if (!launcher_shape(r)) return fail("launcher metadata");
    return kLauncherProfile;
  }
  if (component == "content") {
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

// LowerPaths holds every path ASCII-lower-cased, built once, for the case, prefix and
// forbidden-file rules. The views point into one buffer and are kept sorted: binary
// search keeps every look-up logarithmic whatever the paths, where a hash set can be
// driven into long collision chains by chosen paths.
class LowerPaths {
 public:
  explicit LowerPaths(const std::vector<FileEntry>& files) {
    std::size_t bytes = 0;
    for (const FileEntry& file : files) bytes += file.path.size();
    buffer_.resize(bytes);
    sorted_.reserve(files.size());
    // The paths arrive in byte order. Lower-casing keeps the order among the paths it
    // leaves unchanged, so only the changed ones need a sort, then one merge: a single
    // "BUILD.json" must not cost a sort of every path.
    std::vector<std::string_view> changed;
    char* data = buffer_.data();
    for (const FileEntry& file : files) {
      const std::size_t size = file.path.size();  // locals, so the loop vectorises
      const char* from = file.path.data();
      unsigned char upper = 0;
      for (std::size_t i = 0; i < size; ++i) {
        auto u = static_cast<unsigned char>(from[i]);
        upper |= static_cast<unsigned char>(u - 'A') < 26;
        data[i] = ascii_lower(from[i]);
      }
      std::string_view lowered(data, size);
      if (upper != 0) {
        changed.push_back(lowered);
      } else {
        sorted_.push_back(lowered);
      }
      data += size;
    }
    if (!changed.empty()) {
      std::sort(changed.begin(), changed.end());
      std::vector<std::string_view> merged(sorted_.size() + changed.size());
      std::merge(sorted_.begin(), sorted_.end(), changed.begin(), changed.end(), merged.begin());
      sorted_ = std::move(merged);
    }
  }
  // has_repeats: two paths are equal after lower-casing.
  bool has_repeats() const { return std::adjacent_find(sorted_.begin(), sorted_.end()) != sorted_.end(); }
  bool contains(std::string_view lowered) const {
    return std::binary_search(sorted_.begin(), sorted_.end(), lowered);
  }
  // contains_folded lowers `text` first; `scratch` avoids an allocation per call.
  bool contains_folded(std::string_view text, std::string& scratch) const {
    scratch.assign(text);
    for (char& c : scratch) c = ascii_lower(c);
    return contains(scratch);
  }

 private:
  std::string buffer_;
  std::vector<std::string_view> sorted_;
};

struct FileWalk {
  const Reading& reading;
  const Profile& profile;
  const LowerPaths& lower;
  std::uint64_t total = 0;
  std::string_view previous;  // path of the file before, already checked
  std::string scratch;

  // Every directory of `path` looked up in any case. Directories shared with the previous
  // path (same bytes up to and including the '/') were looked up for it already.
  [[nodiscard]] Result<> check_prefixes(std::string_view path) {
    std::size_t common = common_prefix(path, previous);
    for (std::size_t slash = path.find('/', common); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (lower.contains_folded(path.substr(0, slash), scratch)) return fail("path prefix collision");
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
    TRY(check_prefixes(file.path));
    if (file.size < 1 || file.size > profile.max_file || !is_digest_text(file.sha256)) return fail("file descriptor");
    TRY(manifest_rules::add_size(total, file.size));
    if (total > profile.max_total) return fail("inventory quota");
    if (profile.component == Component::content) {
      TRY(check_content_file(file));
    } else if (file.kind || reading.file_objects[i]->find("blocks") != nullptr) {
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

Result<Manifest> validate_manifest(std::string_view bytes, const Decision& decision) {
  TRY(check_binding(bytes, decision));
  JsonValue document = TRY(parse_canonical_json(bytes, kMaxManifestBytes));
  Reading reading = TRY(manifest_rules::read_manifest(document));
  const Manifest& m = reading.manifest;
  TRY(check_identity(m, decision));
  TRY(check_sources(m));
  Profile profile = TRY(check_component(reading));
  if (profile.component != Component::content) TRY(check_archive(reading, profile));
  TRY(check_inventory_order(m.files, profile));
  LowerPaths lower(m.files);
  if (lower.has_repeats()) return fail("case collision");
  FileWalk walk{reading, profile, lower, 0, {}, {}};
  for (std::size_t i = 0; i < m.files.size(); ++i) TRY(walk.check_file(i));
  if (profile.component == Component::content) {
    TRY(manifest_rules::check_bundles(m, *reading.bundles));
  } else {
    TRY(check_release_files(m, profile, lower));
  }
  return std::move(reading.manifest);
}

}  // namespace distribution
