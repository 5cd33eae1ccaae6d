// The start receipt's judge on arbitrary bytes. Nothing may crash; an accepted receipt is an
// object nesting at most 128 levels; white space around the value changes nothing; and the
// value placed as a member of another object decides nothing, whatever that object's own
// "view" says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bootstrap/launcher.hpp"

namespace {

constexpr const char* kNotReady = "Le lanceur ne répond pas";

std::string verdict(const std::string& bytes) {
  auto result = bootstrap::accept_start_receipt(bytes);
  return result ? "" : result.error().message;
}

// depth: how deep the containers of a readable document go, counted outside strings.
std::size_t depth(std::string_view bytes) {
  std::size_t current = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++current);
    } else if ((c == '}' || c == ']') && current > 0) {
      --current;
    }
  }
  return deepest;
}

char first_visible(std::string_view bytes) {
  const std::size_t at = bytes.find_first_not_of(" \t\n\r");
  return at == std::string_view::npos ? '\0' : bytes[at];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string got = verdict(bytes);
  if (got.empty() && (first_visible(bytes) != '{' || depth(bytes) > bootstrap::kMaxStartReceiptDepth)) std::abort();
  if (verdict(" \r\n" + bytes + "\t ") != got) std::abort();
  // A readable value one level down: the outer object's own "view" alone decides.
  if ((got.empty() || got == kNotReady) && depth(bytes) < bootstrap::kMaxStartReceiptDepth) {
    if (!verdict(R"({"view":true,"inner":)" + bytes + "}").empty()) std::abort();
    if (verdict(R"({"view":false,"inner":)" + bytes + "}") != kNotReady) std::abort();
    if (verdict("[" + bytes + "]") != kNotReady) std::abort();
  }
  return 0;
}
