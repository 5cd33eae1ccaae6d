// The strict record reader applied to a manifest document.

#include <string>
#include <utility>

#include "../protocol/canonical_dom.hpp"
#include "rules.hpp"

namespace distribution::manifest_rules {
namespace {

std::unexpected<Error> mistyped(std::string_view name) { return fail("mistyped member " + std::string(name)); }

// read_manifest's document is validate_manifest's own and is read once, so its texts
// are taken (moved) rather than copied; member names stay in place for the shape rules.

[[nodiscard]] Result<JsonValue::Object*> take_object(RecordReader& reader, std::string_view name) {
  JsonValue::Object* object = TRY(reader.take_value(name))->as_object();
  if (object == nullptr) return mistyped(name);
  return object;
}

[[nodiscard]] Result<JsonValue::Array*> take_array(RecordReader& reader, std::string_view name) {
  JsonValue::Array* list = TRY(reader.take_value(name))->as_array();
  if (list == nullptr) return mistyped(name);
  return list;
}

[[nodiscard]] Result<std::vector<std::uint64_t>> read_numbers(const JsonValue::Array* list, std::string_view name) {
  std::vector<std::uint64_t> numbers;
  if (list == nullptr) return numbers;
  numbers.reserve(list->size());
  for (const JsonValue& item : *list) {
    const std::uint64_t* number = item.as_unsigned();
    if (number == nullptr) return mistyped(name);
    numbers.push_back(*number);
  }
  return numbers;
}

[[nodiscard]] Result<std::map<std::string, std::string>> read_sources(JsonValue::Object& object) {
  std::map<std::string, std::string> sources;
  for (auto& [key, value] : object) {
    std::string* revision = value.as_string();
    if (revision == nullptr) return mistyped("sources");
    sources.emplace_hint(sources.end(), key, std::move(*revision));
  }
  return sources;
}

[[nodiscard]] Result<Provides> read_provides(JsonValue& value) {
  auto reader = TRY(RecordReader::open_owned(value, "provides"));
  Provides provides;
  provides.launcher_api = TRY(reader.optional_unsigned("launcherApi"));
  provides.content_api = TRY(reader.optional_unsigned("contentApi"));
  provides.network_protocol = TRY(reader.take_optional_text("networkProtocol"));
  provides.map_format = TRY(reader.take_optional_texts("mapFormat"));
  TRY(reader.finish());
  return provides;
}

[[nodiscard]] Result<Requires> read_requires(JsonValue& value) {
  auto reader = TRY(RecordReader::open_owned(value, "requires"));
  Requires requirements;
  const JsonValue::Array* launcher = TRY(reader.optional_array("launcherApi"));
  requirements.launcher_api = TRY(read_numbers(launcher, "launcherApi"));
  const JsonValue::Array* content = TRY(reader.optional_array("contentApi"));
  requirements.content_api = TRY(read_numbers(content, "contentApi"));
  requirements.map_format = TRY(reader.take_optional_texts("mapFormat"));
  TRY(reader.finish());
  return requirements;
}

[[nodiscard]] Result<FileEntry> read_file_entry(JsonValue& value) {
  auto reader = TRY(RecordReader::open_owned(value, "file"));
  FileEntry file;
  file.path = TRY(reader.take_text("path"));
  file.size = TRY(reader.unsigned_integer("size"));
  file.sha256 = TRY(reader.take_text("sha256"));
  file.blocks = TRY(reader.take_optional_texts("blocks"));
  file.kind = TRY(reader.take_optional_text("kind"));
  TRY(reader.finish());
  return file;
}

[[nodiscard]] Result<Bundle> read_bundle(JsonValue& value) {
  auto reader = TRY(RecordReader::open_owned(value, "bundle"));
  Bundle bundle;
  bundle.id = TRY(reader.take_text("id"));
  bundle.revision = TRY(reader.unsigned_integer("revision"));
  bundle.usage = TRY(reader.take_text("usage"));
  bundle.depends_on = TRY(reader.take_texts("dependsOn"));
  const JsonValue::Array* indexes = TRY(reader.array("fileIndexes"));
  bundle.file_indexes = TRY(read_numbers(indexes, "fileIndexes"));
  bundle.map_format = TRY(reader.take_optional_texts("mapFormat"));
  TRY(reader.finish());
  return bundle;
}

[[nodiscard]] Result<> read_files(JsonValue::Array& list, Reading& reading) {
  reading.manifest.files.reserve(list.size());
  reading.file_writes_blocks.reserve(list.size());
  for (JsonValue& item : list) {
    FileEntry file = TRY(read_file_entry(item));
    reading.manifest.files.push_back(std::move(file));
    reading.file_writes_blocks.push_back(item.find("blocks") != nullptr);
  }
  return {};
}

[[nodiscard]] Result<> read_bundles(JsonValue::Array& list, Reading& reading) {
  reading.manifest.bundles.reserve(list.size());
  for (JsonValue& item : list) {
    Bundle bundle = TRY(read_bundle(item));
    reading.manifest.bundles.push_back(std::move(bundle));
  }
  return {};
}

// ---- Straight from the DOM ----------------------------------------------------

using simdjson::dom::element;

bool dom_text(element value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return false;
  out.assign(text);
  return true;
}

// dom_file_entry is read_file_entry for a member of a canonical document: names come
// sorted and never twice, so one pass over the members takes each of them.
bool dom_file_entry(element value, FileEntry& file, bool& writes_blocks) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  bool path = false;
  bool size = false;
  bool sha256 = false;
  writes_blocks = false;
  for (const simdjson::dom::key_value_pair& member : object) {
    const std::string_view name = member.key;
    if (name == "path") {
      if (!dom_text(member.value, file.path)) return false;
      path = true;
    } else if (name == "sha256") {
      if (!dom_text(member.value, file.sha256)) return false;
      sha256 = true;
    } else if (name == "size") {
      if (member.value.get_uint64().get(file.size) != simdjson::SUCCESS) return false;
      size = true;
    } else if (name == "kind") {
      std::string kind;
      if (!dom_text(member.value, kind)) return false;
      file.kind = std::move(kind);
    } else if (name == "blocks") {
      simdjson::dom::array list;
      if (member.value.get_array().get(list) != simdjson::SUCCESS) return false;
      file.blocks.reserve(list.size());
      for (element item : list) {
        if (!dom_text(item, file.blocks.emplace_back())) return false;
      }
      writes_blocks = true;
    } else {
      return false;
    }
  }
  return path && size && sha256;
}

bool dom_files(simdjson::dom::array list, Reading& reading) {
  reading.manifest.files.reserve(list.size());
  reading.file_writes_blocks.reserve(list.size());
  for (element item : list) {
    bool writes_blocks = false;
    if (!dom_file_entry(item, reading.manifest.files.emplace_back(), writes_blocks)) return false;
    reading.file_writes_blocks.push_back(writes_blocks);
  }
  return true;
}

}  // namespace

std::optional<Reading> read_manifest_quickly(const std::string& bytes, JsonValue& document) {
  const std::optional<element> root = canonical_dom::canonical_root(bytes, kMaxManifestBytes);
  simdjson::dom::object top;
  if (!root || root->get_object().get(top) != simdjson::SUCCESS) return std::nullopt;
  // The tree holds everything but the file records: "files" stands there as an empty
  // list, which the record reader takes as it would the full one.
  JsonValue::Object members;
  members.reserve(top.size());
  simdjson::dom::array files;
  bool has_files = false;
  for (const simdjson::dom::key_value_pair& member : top) {
    if (member.key == "files" && member.value.get_array().get(files) == simdjson::SUCCESS) {
      has_files = true;
      members.emplace_back(std::string(member.key), JsonValue::array());
    } else {
      members.emplace_back(std::string(member.key), canonical_dom::tree_of(member.value));
    }
  }
  if (!has_files) return std::nullopt;
  document = JsonValue::object(std::move(members));
  auto reading = read_manifest(document);
  if (!reading || !dom_files(files, *reading)) return std::nullopt;
  return std::move(*reading);
}

Result<Reading> read_manifest(JsonValue& document) {
  auto reader = TRY(RecordReader::open_owned(document, "manifest"));
  Reading reading;
  Manifest& m = reading.manifest;
  m.schema = TRY(reader.unsigned_integer("schema"));
  m.app_id = TRY(reader.take_text("appId"));
  m.type = TRY(reader.take_text("type"));
  m.component = TRY(reader.take_text("component"));
  m.platform = TRY(reader.take_text("platform"));
  m.version = TRY(reader.take_text("version"));
  JsonValue::Object* sources = TRY(take_object(reader, "sources"));
  reading.sources = sources;
  m.sources = TRY(read_sources(*sources));
  JsonValue* requirements = TRY(reader.take_value("requires"));
  m.requirements = TRY(read_requires(*requirements));
  reading.requirements = requirements->as_object();
  JsonValue* provides = TRY(reader.take_value("provides"));
  m.provides = TRY(read_provides(*provides));
  reading.provides = provides->as_object();
  const JsonValue* archive = TRY(reader.optional_value("archive"));
  if (archive != nullptr) m.archive = TRY(read_object(*archive));
  JsonValue::Array* files = TRY(take_array(reader, "files"));
  TRY(read_files(*files, reading));
  JsonValue* bundles = TRY(reader.take_optional_value("bundles"));
  if (bundles != nullptr) {
    JsonValue::Array* list = bundles->as_array();
    if (list == nullptr) return mistyped("bundles");
    reading.bundles = list;
    TRY(read_bundles(*list, reading));
  }
  TRY(reader.finish());
  return reading;
}

Result<> add_size(std::uint64_t& total, std::uint64_t size) {
  if (__builtin_add_overflow(total, size, &total)) return fail("size");
  return {};
}

}  // namespace distribution::manifest_rules
