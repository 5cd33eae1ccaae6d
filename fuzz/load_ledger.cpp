// Ledger loading on arbitrary bytes: an error or a record, never a crash; a record
// read back from its own file form gives the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "distribution/ledger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto trust = distribution::read_trust(bytes);
  if (!trust) return 0;
  const std::string first = distribution::write_trust(*trust);
  auto again = distribution::read_trust(first);
  if (!again || distribution::write_trust(*again) != first) std::abort();
  return 0;
}
