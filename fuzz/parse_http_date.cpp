// HTTP dates and Retry-After values: any input either parses or gives nothing, and
// a delay is always a normal value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "distribution/service.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto seconds = distribution::parse_http_date(text, 2026);
  // The three forms hold at most 29 characters.
  if (seconds && size > 32) std::abort();
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1780315200)) + std::chrono::milliseconds(250);
  distribution::Delay delay = distribution::retry_after_value(text, now);
  if (delay.nanoseconds >= 1000000000u) std::abort();
  return 0;
}
