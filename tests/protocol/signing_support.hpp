#pragma once
// Helpers shared by the signing tests: the fixed-seed keys, envelopes built by hand, and
// small text and number conversions.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/protocol.hpp"
#include "support/test_keys.hpp"

namespace signing_testing {

using namespace distribution;
using namespace testing_support;

template <class Case>
inline std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.name);
}

// Named cases print by name in failure reports.
#define PRINT_BY_NAME(Case) \
  [[maybe_unused]] void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Expected failures of the case tables: none, or a fixed text.
inline std::string none() { return ""; }
#define MESSAGE(text) [] { return std::string(text); }
inline std::string invalid_public_key() { return "invalid public key"; }

inline const KeySet& keys() { return test_keys(); }
inline const KeySet& next_keys() { return test_keys(1); }

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

inline std::string base64_of_hex(std::string_view hex) { return encode_base64(from_hex(hex)); }
inline std::string base64_of_size(std::size_t size) { return encode_base64(std::vector<std::uint8_t>(size, 7)); }

inline std::int64_t seconds(std::string_view timestamp) { return parse_timestamp(timestamp).value(); }
inline std::string timestamp(std::int64_t value) { return format_timestamp(value).value(); }

inline std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

inline std::string repeat(std::string_view piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// member gives a mutable member of an object value; the test fails when it is absent.
inline JsonValue& member(JsonValue& object, std::string_view name) {
  for (auto& [key, value] : *object.as_object()) {
    if (key == name) return value;
  }
  ADD_FAILURE() << "no member " << name;
  static JsonValue nothing;
  return nothing;
}

inline const VerifiedRoot& trusted_root() {
  static const VerifiedRoot root = accept_root(keys().root_draft());
  return root;
}

// Builds an envelope around the default root's signed value from raw JSON endorsements.
inline std::string raw_envelope(JsonValue::Array items, void (*edit)(JsonValue&) = nullptr) {
  JsonValue envelope = JsonValue::object();
  envelope.set("signatures", JsonValue::array(std::move(items)));
  envelope.set("signed", keys().root_draft().signed_value());
  if (edit != nullptr) edit(envelope);
  return signed_bytes_of(envelope);
}

inline JsonValue endorsement_json(const Endorsement& e) {
  JsonValue item = JsonValue::object();
  item.set("keyId", JsonValue::string(e.key_id));
  item.set("sig", JsonValue::string(e.sig));
  return item;
}

inline std::string root_message() { return keys().root_draft().signed_bytes(); }

inline std::string envelope_of(std::vector<Endorsement> endorsements) {
  return envelope_bytes(keys().root_draft().signed_value(), endorsements);
}

}  // namespace signing_testing
