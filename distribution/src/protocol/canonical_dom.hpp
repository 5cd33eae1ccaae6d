#pragma once
// Internal fast path of the canonical reader, for modules that read a large document
// straight from the parser's DOM instead of from a JsonValue tree.

#include <simdjson.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "distribution/protocol.hpp"

namespace distribution::canonical_dom {

// canonical_root gives the parsed root of `bytes` when parse_canonical_json would accept
// them, and nullopt otherwise: parse_canonical_json then tells why. The root lives in
// this thread's parser, valid until the thread's next JSON read of any kind. Bytes
// with kReadPadding spare capacity are parsed where they are.
std::optional<simdjson::dom::element> canonical_root(const std::string& bytes, std::size_t limit);

// tree_of builds the JsonValue of a value of a canonical document, as
// parse_canonical_json would have.
JsonValue tree_of(simdjson::dom::element element);

}  // namespace distribution::canonical_dom
