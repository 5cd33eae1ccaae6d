// The strict record reader applied to a manifest document.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "../protocol/canonical_dom.hpp"
#include "../protocol/record_tables.hpp"
#include "rules.hpp"

namespace distribution::manifest_rules {
namespace {

// ---- Straight from the DOM ----------------------------------------------------

using simdjson::dom::element;

bool dom_text(element value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return false;
  out.assign(text);
  return true;
}

template <class R, class T>
bool dom_member(element value, R& record, const Member<R, T>& member) {
  T& out = record.*member.field;
  if constexpr (std::is_same_v<T, std::string>) {
    return dom_text(value, out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return value.get_uint64().get(out) == simdjson::SUCCESS;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    std::string text;
    if (!dom_text(value, text)) return false;
    out = std::move(text);
    return true;
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>);
    simdjson::dom::array list;
    if (value.get_array().get(list) != simdjson::SUCCESS) return false;
    out.reserve(list.size());
    for (element item : list) {
      if (!dom_text(item, out.emplace_back())) return false;
    }
    return true;
  }
}

// Bit i of the mask stands for member i of the record's table.
template <class R, class Pick>
constexpr std::uint32_t member_mask(Pick pick) {
  return std::apply(
      [&](const auto&... member) {
        std::uint32_t bits = 0;
        std::uint32_t bit = 1;
        ((bits |= pick(member) ? bit : 0, bit <<= 1), ...);
        return bits;
      },
      RecordMembers<R>::members);
}

template <class R>
inline constexpr std::uint32_t kRequiredMembers = member_mask<R>(
    []<class T>(const Member<R, T>& member) { return !kIsOptional<T> && member.absent == Absent::refused; });

// dom_record is take_record for a record of a canonical document: names come sorted and
// never twice, so one pass over the members takes each of them. `written` gets the
// members the record wrote. False wherever take_record would fail.
template <class R>
bool dom_record(element value, R& out, std::uint32_t& written) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  written = 0;
  for (const simdjson::dom::key_value_pair& member : object) {
    const std::string_view name = member.key;
    bool read = false;
    std::apply(
        [&](const auto&... m) {
          std::uint32_t bit = 1;
          static_cast<void>((
              (name == m.name ? (read = dom_member(member.value, out, m), written |= bit, true) : (bit <<= 1, false)) ||
              ...));
        },
        RecordMembers<R>::members);
    if (!read) return false;
  }
  return (written & kRequiredMembers<R>) == kRequiredMembers<R>;
}

inline constexpr std::uint32_t kWritesBlocks =
    member_mask<FileEntry>([](const auto& member) { return member.name == "blocks"; });

bool dom_files(simdjson::dom::array list, Reading& reading) {
  reading.manifest.files.reserve(list.size());
  reading.file_writes_blocks.reserve(list.size());
  for (element item : list) {
    std::uint32_t written = 0;
    if (!dom_record(item, reading.manifest.files.emplace_back(), written)) return false;
    reading.file_writes_blocks.push_back((written & kWritesBlocks) != 0);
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
