// Any bytes in "boot-active.json": the reader must not crash, and whatever it accepts must
// come back unchanged through the written form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bootstrap/boot_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto slots = bootstrap::parse_boot_record(bytes);
  if (!slots) return 0;
  if (bootstrap::parse_boot_record(bootstrap::boot_record_json(*slots)) != slots) std::abort();
  return 0;
}
