// The strict record reader applied to a manifest document.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "manifest/manifest_members.hpp"
#include "protocol/canonical_dom.hpp"
#include "protocol/record_tables.hpp"
#include "rules.hpp"

namespace distribution::manifest_rules {
namespace {

using simdjson::dom::element;

// Bit of "blocks" in a file record's members written.
inline constexpr std::uint32_t kWritesBlocks = std::apply(
    [](const auto&... member) {
      std::uint32_t bits = 0;
      std::uint32_t bit = 1;
      ((bits |= member.name == "blocks" ? bit : 0, bit <<= 1), ...);
      return bits;
    },
    RecordMembers<FileEntry>::members);

// The file records straight from the DOM, through the same tables and strict reader as
// take_record: false wherever it would fail.
bool dom_files(simdjson::dom::array list, Reading& reading) {
  reading.manifest.files.reserve(list.size());
  reading.file_writes_blocks.reserve(list.size());
  for (element item : list) {
    const auto written = record_tables::read_dom(item, "record", reading.manifest.files.emplace_back());
    if (!written) return false;
    reading.file_writes_blocks.push_back((*written & kWritesBlocks) != 0);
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
  // The document is validate_manifest's own and is read once, so its texts are taken
  // (moved) rather than copied; member names stay in place for the shape rules.
  Reading reading;
  reading.manifest = TRY(record_tables::take_record<Manifest>(document, "manifest"));
  reading.sources = document.find("sources")->as_object();
  reading.requirements = document.find("requires")->as_object();
  reading.provides = document.find("provides")->as_object();
  if (const JsonValue* bundles = document.find("bundles")) reading.bundles = bundles->as_array();
  const JsonValue::Array& files = *document.find("files")->as_array();
  reading.file_writes_blocks.reserve(files.size());
  for (const JsonValue& file : files) reading.file_writes_blocks.push_back(file.find("blocks") != nullptr);
  return reading;
}

Result<> add_size(std::uint64_t& total, std::uint64_t size) {
  if (__builtin_add_overflow(total, size, &total)) return fail("size");
  return {};
}

}  // namespace distribution::manifest_rules
