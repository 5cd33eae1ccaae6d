/*
 * Turns the boot record between its JSON text and two optional slots, and maps a recorded
 * generation name to its directory. Loading checks presence and size before it parses, and content
 * that does not parse yields empty slots, while file errors go back to the caller. Parsing leaves
 * the texts unchecked, so a name read from a record has to pass through generation_dir before it
 * is used as a path.
 */
#include "bootstrap/boot_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "bootstrap/durable_json.hpp"
#include "bootstrap/small_file.hpp"
#include "disk/entry_type.hpp"
#include "distribution/base.hpp"
#include "distribution/record_fields.hpp"

namespace bootstrap {

using distribution::fail;
using distribution::FieldRules;
using distribution::JsonFields;
using distribution::os_error;
using distribution::Result;

namespace {

constexpr std::size_t kMaxDepth = 128;

// Unknown keys are ignored with their values; no key may occur twice.
constexpr FieldRules kSlotRules{.ignore_unknown = true, .allow_repeats = false};
constexpr std::array<std::string_view, 2> kSlotNames = {"active", "previous"};
constexpr std::array<std::string_view, 2> kEntryNames = {"generation", "manifest"};

// A slot: nullopt when unreadable, otherwise absent (null or missing) or an Entry.
std::optional<std::optional<Entry>> read_slot(const JsonFields& slots, std::size_t i) {
  // The inner optional is built explicitly: it gives a readable slot with no entry, whereas a bare
  // nullopt would mean unreadable and make the caller reject the record.
  if (!slots.has(i) || slots.is_null(i)) return std::optional<Entry>();
  JsonFields fields(kEntryNames, 0, kSlotRules);
  if (!fields.read(slots, i, kSlotNames[i])) return std::nullopt;
  auto generation = fields.text(0);
  auto manifest = fields.text(1);
  if (!generation || !manifest) return std::nullopt;
  return std::optional<Entry>(Entry{std::move(*generation), std::move(*manifest)});
}

std::string entry_json(const std::optional<Entry>& entry) {
  if (!entry) return "null";
  return "{\"generation\":" + json_string(entry->generation) + ",\"manifest\":" + json_string(entry->manifest) + "}";
}

}  // namespace

std::optional<Slots> parse_boot_record(std::string_view bytes) {
  JsonFields fields(kSlotNames, 0b11, kSlotRules);
  if (!fields.parse(bytes, kMaxDepth) || !fields.read("boot record")) return std::nullopt;
  auto active = read_slot(fields, 0);
  auto previous = read_slot(fields, 1);
  // One unreadable slot discards the whole record, even if the other slot is good.
  if (!active || !previous) return std::nullopt;
  return Slots{std::move(*active), std::move(*previous)};
}

std::string boot_record_json(const Slots& slots) {
  // Empty slots give {"active":null,"previous":null}, which parse_boot_record reads back as two
  // absent slots.
  return "{\"active\":" + entry_json(slots.active) + ",\"previous\":" + entry_json(slots.previous) + "}";
}

Result<Slots> load_boot_record(const std::filesystem::path& path) {
  if (!TRY(exists_following_links(path))) return Slots{};
  if (TRY(regular_file_size(path)) >= kBootRecordLimit) return Slots{};
  auto bytes = TRY(read_at_most(path, kBootRecordLimit));
  // The file can grow after its size was taken, so a read that reaches the limit may be cut short
  // and counts as no record too.
  if (bytes.size() >= kBootRecordLimit) return Slots{};
  // Damaged content counts as no record: the next activation writes a good one.
  return parse_boot_record(bytes).value_or(Slots{});
}

Result<> write_json_durably(const std::filesystem::path& path, const Slots& slots) {
  return replace_file_durably(path, boot_record_json(slots));
}

bool is_generation_name(std::string_view name) {
  constexpr std::string_view kPrefix = "build-";
  // The length test, 6 + 16 = 22 characters, comes first and keeps the iterator arithmetic below
  // in range.
  if (name.size() != kPrefix.size() + 16 || !name.starts_with(kPrefix)) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

Result<std::filesystem::path> generation_dir(const std::filesystem::path& runtime, std::string_view name) {
  // The name is checked before the join, because an absolute path would replace `runtime` and ".."
  // would lead out of it.
  if (!is_generation_name(name)) return fail("Identité de version invalide");
  std::filesystem::path directory = runtime / std::string(name);
  TRY(disk::check_entry_type(directory, true));
  return directory;
}

}  // namespace bootstrap
