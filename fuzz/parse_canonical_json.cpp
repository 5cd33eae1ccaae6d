// Fuzz entry point for the canonical reader: nothing may crash, and whatever it accepts
// must be exactly what the writer makes of the value it returns.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "distribution/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto value = distribution::parse_canonical_json(bytes, distribution::kMaxManifestBytes);
  if (!value) return 0;
  std::string written;
  if (!distribution::write_canonical_json(*value, 0, written) || written != bytes) std::abort();
  return 0;
}
