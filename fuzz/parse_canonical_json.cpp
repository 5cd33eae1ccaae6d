// Fuzz entry point for the canonical reader. Nothing may crash, whatever it accepts must
// be exactly what the writer makes of the value, and its verdict must equal that of the
// rules read literally: a full tree in which a repeated name replaces the earlier member,
// then the (sorting) writer, then the byte comparison. The plain reader must refuse the
// same documents as unreadable and give a tree that writes as the literal one.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "distribution/protocol.hpp"

namespace {

using distribution::JsonValue;

JsonValue literal_tree(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::ARRAY: {
      JsonValue::Array elements;
      const simdjson::dom::array array = element.get_array().value_unsafe();
      for (simdjson::dom::element inner : array) elements.push_back(literal_tree(inner));
      return JsonValue::array(std::move(elements));
    }
    case simdjson::dom::element_type::OBJECT: {
      JsonValue::Object members;
      const simdjson::dom::object object = element.get_object().value_unsafe();
      for (const simdjson::dom::key_value_pair& member : object) {
        bool replaced = false;
        for (JsonValue::Member& earlier : members) {
          if (earlier.first == member.key) {
            earlier.second = literal_tree(member.value);
            replaced = true;
          }
        }
        if (!replaced) members.emplace_back(std::string(member.key), literal_tree(member.value));
      }
      return JsonValue::object(std::move(members));
    }
    case simdjson::dom::element_type::STRING:
      return JsonValue::string(std::string(element.get_string().value_unsafe()));
    case simdjson::dom::element_type::UINT64:
      return JsonValue::unsigned_integer(element.get_uint64().value_unsafe());
    case simdjson::dom::element_type::INT64: {
      const std::int64_t n = element.get_int64().value_unsafe();
      return n >= 0 ? JsonValue::unsigned_integer(static_cast<std::uint64_t>(n)) : JsonValue::negative_integer(n);
    }
    case simdjson::dom::element_type::DOUBLE:
      return JsonValue::real(element.get_double().value_unsafe());
    case simdjson::dom::element_type::BOOL:
      return JsonValue::boolean(element.get_bool().value_unsafe());
    case simdjson::dom::element_type::NULL_VALUE:
      break;
  }
  return JsonValue::null();
}

constexpr const char* kReader = "(reader)";
constexpr const char* kNumber = "(number)";  // big integers and bad numbers look alike here

// Literal is what the rules read literally give: the verdict, and the canonical
// writing of the value when the writer accepts it.
struct Literal {
  std::string verdict;
  std::string written;
};

Literal literal_rules(std::string_view bytes) {
  // Past the reader's size limit nothing is read, whatever the text holds.
  if (bytes.size() > distribution::kMaxManifestBytes) return {kReader, ""};
  static simdjson::dom::parser parser;
  static const bool ready = parser.allocate(4096, 128) == simdjson::SUCCESS;
  if (!ready) std::abort();
  auto parsed = parser.parse(bytes.empty() ? "" : bytes.data(), bytes.size());
  if (parsed.error() == simdjson::NUMBER_ERROR) return {kNumber, ""};
  if (parsed.error() != simdjson::SUCCESS) return {kReader, ""};
  std::string written;
  const auto result = distribution::write_canonical_json(literal_tree(parsed.value_unsafe()), 0, written);
  if (!result) return {result.error().message, ""};
  return {written == bytes ? "" : "non-canonical JSON", written};
}

std::string verdict_of(const distribution::Result<JsonValue>& result) {
  if (result) return "";
  const std::string& message = result.error().message;
  if (message == "non-canonical JSON" || message == "JSON value" || message == "JSON depth") return message;
  return kReader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto value = distribution::parse_canonical_json(bytes, distribution::kMaxManifestBytes);
  if (value) {
    std::string written;
    if (!distribution::write_canonical_json(*value, 0, written) || written != bytes) std::abort();
  }
  const std::string got = verdict_of(value);
  const Literal expected = literal_rules(bytes);
  // A number the reader refuses is either malformed (the reader's error) or an integer
  // beyond 64 bits ("JSON value", or a writer error met earlier, or a repeated name).
  const bool agree = expected.verdict == kNumber ? !got.empty() : got == expected.verdict;
  if (!agree) {
    std::fprintf(stderr, "verdict %s, literal rules give %s\n", got.c_str(), expected.verdict.c_str());
    std::abort();
  }
  // The plain reader refuses exactly what the canonical reader refuses as unreadable, and
  // its tree writes as the literal tree does.
  const auto any = distribution::parse_json(bytes, distribution::kMaxManifestBytes);
  if (any.has_value() != (got != kReader)) std::abort();
  if (any && expected.verdict != kNumber) {
    std::string written;
    const auto result = distribution::write_canonical_json(*any, 0, written);
    const std::string any_verdict = result ? (written == bytes ? "" : "non-canonical JSON") : result.error().message;
    if (any_verdict != expected.verdict || written != expected.written) std::abort();
  }
  return 0;
}
