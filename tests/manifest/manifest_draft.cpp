/*
 * Builds manifest documents, and the decisions that go with them, from drafts that a test can
 * change field by field. ManifestDraft::bytes() calls document(), which turns the fields into JSON
 * and lets the edit hook change the result, and then writes it canonically; decision_for hashes
 * the bytes it is given. Digests are made from paths and fixed seeds, so no real files are needed.
 * Bundles refer to files by position in a list sorted by path, so code that changes the list has
 * to keep both in step. A mistake in the setup aborts the program through die.
 */
#include "manifest/manifest_draft.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace manifest_fixtures {

using distribution::Decision;

std::string fake_digest(std::string_view seed) { return distribution::sha256_hex(seed); }

std::string fake_revision(std::string_view seed) { return fake_digest(seed).substr(0, 40); }

JsonValue texts(std::initializer_list<std::string_view> items) {
  JsonValue::Array array;
  for (std::string_view item : items) array.push_back(JsonValue::string(std::string(item)));
  return JsonValue::array(std::move(array));
}

JsonValue numbers(std::initializer_list<std::uint64_t> items) {
  JsonValue::Array array;
  for (std::uint64_t item : items) array.push_back(JsonValue::unsigned_integer(item));
  return JsonValue::array(std::move(array));
}

namespace {

JsonValue text_array(const std::vector<std::string>& items) {
  JsonValue::Array array;
  array.reserve(items.size());
  for (const std::string& item : items) array.push_back(JsonValue::string(item));
  return JsonValue::array(std::move(array));
}

JsonValue number_array(const std::vector<std::uint64_t>& items) {
  JsonValue::Array array;
  array.reserve(items.size());
  for (std::uint64_t item : items) array.push_back(JsonValue::unsigned_integer(item));
  return JsonValue::array(std::move(array));
}

// Rounds the block count up. A single block holds the entire file, so it carries the file's own
// digest; with more blocks, each gets one made from the path and its number, such as path#0 and
// path#1. Size 0 gives an empty list.
std::vector<std::string> block_digests(std::string_view path, const std::string& sha256, std::uint64_t size) {
  std::uint64_t count = (size + distribution::kBlockSize - 1) / distribution::kBlockSize;
  if (count == 1) return {sha256};
  std::vector<std::string> blocks;
  for (std::uint64_t i = 0; i < count; ++i) blocks.push_back(fake_digest(std::string(path) + "#" + std::to_string(i)));
  return blocks;
}

JsonValue file_object(const FileDraft& file) {
  JsonValue object = JsonValue::object();
  object.set("path", JsonValue::string(file.path));
  object.set("size", JsonValue::unsigned_integer(file.size));
  object.set("sha256", JsonValue::string(file.sha256));
  if (file.blocks) object.set("blocks", text_array(*file.blocks));
  if (file.kind) object.set("kind", JsonValue::string(*file.kind));
  return object;
}

JsonValue bundle_object(const BundleDraft& bundle) {
  JsonValue object = JsonValue::object();
  object.set("id", JsonValue::string(bundle.id));
  object.set("revision", JsonValue::unsigned_integer(bundle.revision));
  object.set("usage", JsonValue::string(bundle.usage));
  object.set("dependsOn", text_array(bundle.depends_on));
  object.set("fileIndexes", number_array(bundle.file_indexes));
  // Tells an unset list, which leaves the member out, from an empty one, which is written as [].
  if (bundle.map_format) object.set("mapFormat", text_array(*bundle.map_format));
  return object;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "manifest draft: %s\n", what);
  std::abort();
}

}  // namespace

// Returns a reference into the object, so assigning to it edits the document in place. A value
// that is not an object ends in the same abort as a missing name.
JsonValue& member(JsonValue& object, std::string_view name) {
  JsonValue::Object* members = object.as_object();
  if (members != nullptr) {
    for (JsonValue::Member& m : *members) {
      if (m.first == name) return m.second;
    }
  }
  die("no such member");
}

void erase_member(JsonValue& object, std::string_view name) {
  JsonValue::Object* members = object.as_object();
  if (members == nullptr) die("not an object");
  std::erase_if(*members, [&](const JsonValue::Member& m) { return m.first == name; });
}

FileDraft plain_file(std::string path, std::uint64_t size) {
  FileDraft file;
  file.sha256 = fake_digest(path);
  file.path = std::move(path);
  file.size = size;
  return file;
}

FileDraft content_file(std::string path, std::string kind, std::uint64_t size) {
  FileDraft file = plain_file(std::move(path), size);
  file.blocks = block_digests(file.path, file.sha256, size);
  file.kind = std::move(kind);
  return file;
}

// The digests come from a fixed seed, so archives of different sizes share their sha256; the size
// decides how many blocks are listed.
JsonValue archive_object(std::uint64_t size) {
  JsonValue object = JsonValue::object();
  std::string sha256 = fake_digest("archive");
  JsonValue::Array blocks;
  for (const std::string& block : block_digests("archive", sha256, size)) blocks.push_back(JsonValue::string(block));
  object.set("size", JsonValue::unsigned_integer(size));
  object.set("sha256", JsonValue::string(sha256));
  object.set("blocks", JsonValue::array(std::move(blocks)));
  object.set("format", JsonValue::string("zip"));
  return object;
}

JsonValue ManifestDraft::document() const {
  JsonValue doc = JsonValue::object();
  doc.set("schema", JsonValue::unsigned_integer(schema));
  doc.set("appId", JsonValue::string(app_id));
  doc.set("type", JsonValue::string(type));
  doc.set("component", JsonValue::string(component));
  doc.set("platform", JsonValue::string(platform));
  doc.set("version", JsonValue::string(version));
  doc.set("sources", sources);
  doc.set("requires", requirements);
  doc.set("provides", provides);
  if (archive) doc.set("archive", *archive);
  JsonValue::Array file_list;
  file_list.reserve(files.size());
  for (const FileDraft& file : files) file_list.push_back(file_object(file));
  doc.set("files", JsonValue::array(std::move(file_list)));
  if (bundles) {
    JsonValue::Array bundle_list;
    for (const BundleDraft& bundle : *bundles) bundle_list.push_back(bundle_object(bundle));
    doc.set("bundles", JsonValue::array(std::move(bundle_list)));
  }
  // Runs last, on the finished document, so a test can make malformed documents that the typed
  // fields cannot express.
  if (edit) edit(doc);
  return doc;
}

std::string ManifestDraft::bytes() const {
  std::string out;
  if (!distribution::write_canonical_json(document(), 0, out)) die("document cannot be written canonically");
  return out;
}

Decision ManifestDraft::decision() const { return decision_for(bytes()); }

// Digest and size come from bytes, but component, platform and version come from the draft's
// fields. If edit changes those in the JSON, the decision still names the old values.
Decision ManifestDraft::decision_for(std::string_view bytes) const {
  Decision d;
  d.schema = 2;
  d.app_id = "Quilvane";
  d.type = "channel";
  d.component = component;
  d.platform = platform;
  d.channel = "stable";
  d.version = version;
  d.highest_version = version;
  d.sequence = 1;
  d.root_version = 1;
  d.manifest_sha256 = distribution::sha256_hex(bytes);
  d.manifest_size = bytes.size();
  d.mode = "publish";
  d.issued_at = "2026-12-15T12:00:00Z";
  d.expires_at = "2026-12-20T12:00:00Z";
  return d;
}

std::size_t ManifestDraft::add_file(FileDraft file) {
  // files must already be sorted by path for this search. A path equal to an existing one goes
  // after it.
  auto at = std::upper_bound(files.begin(), files.end(), file.path,
                             [](const std::string& p, const FileDraft& f) { return p < f.path; });
  auto position = static_cast<std::uint64_t>(at - files.begin());
  files.insert(at, std::move(file));
  if (bundles && !bundles->empty()) {
    for (BundleDraft& bundle : *bundles) {
      // Files from position on have moved up by one, and their indexes must follow. Adding
      // assets/big/p0.png to content_draft gives position 0: core's 0, 1 become 1, 2, arena's 2
      // becomes 3, and the insert below makes core's list 0, 1, 2.
      for (std::uint64_t& index : bundle.file_indexes) index += index >= position ? 1 : 0;
    }
    auto& first = bundles->front().file_indexes;
    // The new index goes in where the list stays ascending, as the bundle rules demand.
    first.insert(std::upper_bound(first.begin(), first.end(), position), position);
  }
  return position;
}

std::size_t ManifestDraft::find_file(std::string_view path) const {
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].path == path) return i;
  }
  die("no such file");
}

ManifestDraft launcher_draft(std::string platform) {
  ManifestDraft d;
  d.component = "launcher";
  d.platform = std::move(platform);
  d.sources.set("quilvane-launcher", JsonValue::string(fake_revision("launcher")));
  d.provides.set("launcherApi", JsonValue::unsigned_integer(3));
  d.archive = archive_object(50'000'000);
  d.files = {plain_file("BUILD.json", 300), plain_file("lib/libquilvane.so", 4'000'000),
             plain_file("quilvane_launcher" + std::string(distribution::executable_suffix(d.platform)), 9'000'000)};
  return d;
}

ManifestDraft system_draft(std::string platform) {
  ManifestDraft d;
  d.component = "system";
  d.platform = std::move(platform);
  for (const char* name : {"quilvane-client", "quilvane-engine", "quilvane-game-server", "quilvane-maps"}) {
    d.sources.set(name, JsonValue::string(fake_revision(name)));
  }
  d.provides.set("contentApi", JsonValue::unsigned_integer(4));
  d.provides.set("networkProtocol", JsonValue::string("qv-net_7.1"));
  d.provides.set("mapFormat", texts({"QVMAP03", "QVMAP04"}));
  // The list includes the 3 that launcher_draft provides, just as contentApi 4 above answers
  // content_draft. Change such a number on both sides if the drafts are to fit together.
  d.requirements.set("launcherApi", numbers({2, 3}));
  d.archive = archive_object(300'000'000);
  std::string suffix(distribution::executable_suffix(d.platform));
  d.files = {plain_file("BUILD.json", 300), plain_file("assets/font/Roboto/Roboto-VariableFont_wdth,wght.ttf", 400'000),
             plain_file("libstdc++-6.dll", 2'000'000), plain_file("quilvane_client" + suffix, 80'000'000),
             plain_file("quilvane_server" + suffix, 40'000'000)};
  return d;
}

ManifestDraft content_draft() {
  ManifestDraft d;
  d.component = "content";
  d.sources.set("quilvane-assets", JsonValue::string(fake_revision("assets")));
  d.requirements.set("contentApi", numbers({4}));
  d.requirements.set("mapFormat", texts({"QVMAP03"}));
  d.files = {content_file("assets/characters/hero.json", "cosmetic"), content_file("assets/text/readme.md", "text"),
             content_file("maps/arena.qvmap", "map", 6'000'000)};
  // The numbers are positions in files. Between them the bundles own each of the three files
  // exactly once; a file with no owner or with two is refused.
  d.bundles = std::vector<BundleDraft>{
      {"core", 1, "base", {}, {0, 1}, std::nullopt},
      {"arena", 2, "optional", {"core"}, {2}, std::vector<std::string>{"QVMAP03"}},
  };
  return d;
}

ManifestDraft large_system_draft(std::size_t count) {
  ManifestDraft d = system_draft();
  std::vector<FileDraft> files = std::move(d.files);
  // Deep paths near the length limit make the prefix and case rules do real work.
  const std::string padding(120, 'x');
  // The count includes the five files of system_draft, so a count of 8 adds three, and one of 5 or
  // less adds none.
  for (std::size_t i = 0; files.size() < count; ++i) {
    char head[96];
    std::snprintf(head, sizeof head, "game/data/packs/pack-%03zu/group-%02zu/variant-%zu/textures/lod/file-%06zu-",
                  i / 1000, (i / 50) % 20, i % 5, i);
    // Pads the head towards 190 characters as far as padding reaches. With i below a million the
    // head has 69, so 121 are asked for, 120 are taken and the path with .bin has 193.
    std::string path = head + padding.substr(0, 190 - std::string_view(head).size()) + ".bin";
    files.push_back(plain_file(std::move(path), 1000 + i));
  }
  // The paths are not made in order: i = 5 goes back to variant-0 after i = 4 used variant-4, and
  // game/ belongs between assets/ and libstdc++-6.dll.
  std::sort(files.begin(), files.end(), [](const FileDraft& a, const FileDraft& b) { return a.path < b.path; });
  d.files = std::move(files);
  return d;
}

ManifestDraft large_content_draft(std::size_t bundle_count, std::size_t per_bundle) {
  ManifestDraft d = content_draft();
  d.files.clear();
  static constexpr std::pair<const char*, const char*> kKinds[] = {
      {"png", "cosmetic"}, {"ogg", "audio"}, {"md", "text"}, {"json", "text"}};
  for (std::size_t i = 0; i < bundle_count * per_bundle; ++i) {
    char path[96];
    std::snprintf(path, sizeof path, "assets/pack-%04zu/item-%06zu.%s", i / per_bundle, i, kKinds[i % 4].first);
    d.files.push_back(content_file(path, kKinds[i % 4].second, 500 + i));
  }
  // The bundles below assume that item i sits at index i. Zero padding makes path order equal
  // number order, so the sort moves nothing while pack numbers fit four digits and item numbers
  // six.
  std::sort(d.files.begin(), d.files.end(), [](const FileDraft& a, const FileDraft& b) { return a.path < b.path; });
  std::vector<BundleDraft> bundles;
  for (std::size_t g = 0; g < bundle_count; ++g) {
    BundleDraft b;
    b.id = "pack-" + std::to_string(g);
    for (std::size_t k = 0; k < per_bundle; ++k) b.file_indexes.push_back(g * per_bundle + k);
    // Each full run of 16 bundles forms one chain, the longest that the depth rule accepts. For g
    // = 18 the remainder is 2, so pack-18 depends on pack-17 and on pack-16, which starts the run
    // and gets no dependencies.
    if (g % 16 != 0) {
      b.usage = "optional";
      b.depends_on = {"pack-" + std::to_string(g - 1)};
      // With remainder 1 both names would be the same, and a repeated dependency is refused.
      if (g % 16 > 1) b.depends_on.push_back("pack-" + std::to_string(g - g % 16));
      b.map_format = std::vector<std::string>{"QVMAP03"};
    }
    bundles.push_back(std::move(b));
  }
  d.bundles = std::move(bundles);
  return d;
}

}  // namespace manifest_fixtures
