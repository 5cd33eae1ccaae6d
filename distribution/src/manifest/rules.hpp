#pragma once
// Internal steps of manifest validation, shared by the module's files and its tests.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/manifest.hpp"

namespace distribution::manifest_rules {

// What validation needs to know about the document beyond the typed record: which
// members were written at all. Pointers refer into the parsed JsonValue.
struct Reading {
  Manifest manifest;
  const JsonValue::Object* sources = nullptr;
  const JsonValue::Object* provides = nullptr;
  const JsonValue::Object* requirements = nullptr;
  const JsonValue::Array* bundles = nullptr;  // nullptr when "bundles" is absent
  std::vector<char> file_writes_blocks;       // one per file, document order
};

// read_manifest applies the strict record reader to the whole document, moving its texts
// out: afterwards only the document's member names and non-text values are intact.
[[nodiscard]] Result<Reading> read_manifest(JsonValue& document);

// read_manifest_quickly gives what parse_canonical_json and read_manifest give together
// when both succeed, and nullopt when either would fail (their errors then have to be
// found the slow way). The file records are read straight from the parser's DOM;
// `document` receives the rest of the tree, which the Reading points into.
std::optional<Reading> read_manifest_quickly(const std::string& bytes, JsonValue& document);

// add_size adds to a running total. Error: "size" on unsigned 64-bit overflow.
[[nodiscard]] Result<> add_size(std::uint64_t& total, std::uint64_t size);

// check_map_format_list: no repeats, each one of the four identifiers. Empty passes.
bool check_map_format_list(std::span<const std::string> formats);
// check_api_version_list: not empty, no repeats, every number at least 1.
bool check_api_version_list(std::span<const std::uint64_t> versions);

// check_bundles: the bundle rules of a "content" manifest; `bundles` is the document's
// array, consulted only for which members each bundle object writes.
[[nodiscard]] Result<> check_bundles(const Manifest& manifest, const JsonValue::Array& bundles);

}  // namespace distribution::manifest_rules
