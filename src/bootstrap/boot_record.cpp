#include "bootstrap/boot_record.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "bootstrap/durable_json.hpp"
#include "bootstrap/small_file.hpp"
#include "disk/entry_type.hpp"
#include "disk/unique_fd.hpp"

namespace bootstrap {

using distribution::fail;
using distribution::os_error;
using distribution::Result;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

namespace {

constexpr std::size_t kMaxDepth = 128;

bool has_repeated_key(object fields) {
  std::vector<std::string_view> keys;
  for (auto field : fields) keys.push_back(field.key);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

std::optional<std::string> string_member(object fields, std::string_view key) {
  for (auto field : fields) {
    if (field.key != key) continue;
    if (!field.value.is_string()) return std::nullopt;
    return std::string(field.value.get_string().value_unsafe());
  }
  return std::nullopt;
}

// A slot: nullopt when unreadable, otherwise absent (null or missing) or an Entry.
std::optional<std::optional<Entry>> read_slot(object slots, std::string_view key) {
  for (auto field : slots) {
    if (field.key != key) continue;
    if (field.value.is_null()) return std::optional<Entry>();
    if (!field.value.is_object()) return std::nullopt;
    object entry = field.value.get_object().value_unsafe();
    if (has_repeated_key(entry)) return std::nullopt;
    auto generation = string_member(entry, "generation");
    auto manifest = string_member(entry, "manifest");
    if (!generation || !manifest) return std::nullopt;
    return std::optional<Entry>(Entry{std::move(*generation), std::move(*manifest)});
  }
  return std::optional<Entry>();
}

std::string entry_json(const std::optional<Entry>& entry) {
  if (!entry) return "null";
  return "{\"generation\":" + json_string(entry->generation) +
         ",\"manifest\":" + json_string(entry->manifest) + "}";
}

}  // namespace

std::optional<Slots> parse_boot_record(std::string_view bytes) {
  simdjson::dom::parser parser;
  if (parser.allocate(std::max<std::size_t>(bytes.size(), 64), kMaxDepth + 1) !=
      simdjson::SUCCESS) {
    return std::nullopt;
  }
  element root;
  if (parser.parse(bytes.data(), bytes.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
  if (!nests_within(root, kMaxDepth) || !root.is_object()) return std::nullopt;
  object fields = root.get_object().value_unsafe();
  if (has_repeated_key(fields)) return std::nullopt;
  auto active = read_slot(fields, "active");
  auto previous = read_slot(fields, "previous");
  if (!active || !previous) return std::nullopt;
  return Slots{std::move(*active), std::move(*previous)};
}

std::string boot_record_json(const Slots& slots) {
  return "{\"active\":" + entry_json(slots.active) + ",\"previous\":" + entry_json(slots.previous) +
         "}";
}

Result<Slots> load_boot_record(const std::filesystem::path& path) {
  if (!TRY(exists_following_links(path))) return Slots{};
  if (TRY(regular_file_size(path)) >= kBootRecordLimit) return Slots{};
  auto bytes = TRY(read_at_most(path, kBootRecordLimit));
  if (bytes.size() >= kBootRecordLimit) return Slots{};
  // Damaged content counts as no record: the next activation writes a good one.
  return parse_boot_record(bytes).value_or(Slots{});
}

Result<> write_json_durably(const std::filesystem::path& path, const Slots& slots) {
  return replace_file_durably(path, boot_record_json(slots));
}

bool is_generation_name(std::string_view name) {
  constexpr std::string_view kPrefix = "build-";
  if (name.size() != kPrefix.size() + 16 || !name.starts_with(kPrefix)) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

Result<std::filesystem::path> generation_dir(const std::filesystem::path& runtime,
                                             std::string_view name) {
  if (!is_generation_name(name)) return fail("Identité de version invalide");
  std::filesystem::path directory = runtime / std::string(name);
  TRY(disk::check_entry_type(directory, true));
  return directory;
}

}  // namespace bootstrap
