// Any bytes in "boot-active.json": the reader must not crash; whatever it accepts must come
// back unchanged through the written form; and a key written twice in the record or in one
// of its slots makes it unreadable.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "bootstrap/boot_record.hpp"

namespace {

bool repeats_a_key(simdjson::dom::object members) {
  std::set<std::string_view> seen;
  for (auto [key, value] : members) {
    if (!seen.insert(key).second) return true;
  }
  return false;
}

// repeated_key: the record object, or the object of a slot, names one key twice.
bool repeated_key(std::string_view bytes) {
  simdjson::dom::parser parser;
  simdjson::dom::object record;
  if (parser.parse(bytes.data(), bytes.size()).get_object().get(record) != simdjson::SUCCESS) return false;
  if (repeats_a_key(record)) return true;
  for (auto [key, value] : record) {
    simdjson::dom::object slot;
    if ((key == "active" || key == "previous") && value.get_object().get(slot) == simdjson::SUCCESS &&
        repeats_a_key(slot)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto slots = bootstrap::parse_boot_record(bytes);
  if (!slots) return 0;
  if (repeated_key(bytes)) std::abort();
  if (bootstrap::parse_boot_record(bootstrap::boot_record_json(*slots)) != slots) std::abort();
  return 0;
}
