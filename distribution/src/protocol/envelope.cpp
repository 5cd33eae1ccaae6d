// Signed envelopes, Ed25519 public keys and the threshold count over roles.

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "distribution/protocol.hpp"
#include "protocol/record_reader.hpp"

namespace distribution {
namespace {

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; a failure leaves no usable library.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// An encoding is canonical when its y (bit 255 cleared) is below p = 2^255 - 19 and the
// sign bit is clear whenever x is 0, which happens only for y = 1 and y = p - 1.
bool is_canonical_encoding(const PublicKey& key) {
  const bool top_all_ones = (key[31] & 0x7f) == 0x7f &&
                            std::all_of(key.begin() + 1, key.begin() + 31, [](std::uint8_t b) { return b == 0xff; });
  if (top_all_ones && key[0] >= 0xed) return false;  // y >= p
  if ((key[31] & 0x80) == 0) return true;
  const bool middle_zero = std::all_of(key.begin() + 1, key.begin() + 31, [](std::uint8_t b) { return b == 0; });
  const bool y_is_one = key[0] == 0x01 && middle_zero && (key[31] & 0x7f) == 0;
  const bool y_is_p_minus_one = top_all_ones && key[0] == 0xec;
  return !(y_is_one || y_is_p_minus_one);
}

// The group has cofactor 8: a point is of small order exactly when 8P is the identity.
// crypto_core_ed25519_add decompresses its operands and refuses what is not on the curve.
enum class PointCheck { not_a_point, small_order, ok };
PointCheck check_point(const PublicKey& key) {
  unsigned char p2[32], p4[32], p8[32];
  if (crypto_core_ed25519_add(p2, key.data(), key.data()) != 0) return PointCheck::not_a_point;
  if (crypto_core_ed25519_add(p4, p2, p2) != 0 || crypto_core_ed25519_add(p8, p4, p4) != 0) {
    return PointCheck::not_a_point;
  }
  static constexpr unsigned char kIdentity[32] = {1};
  return std::equal(p8, p8 + 32, kIdentity) ? PointCheck::small_order : PointCheck::ok;
}

[[nodiscard]] Result<std::vector<Endorsement>> read_endorsements(const JsonValue::Array& list) {
  std::vector<Endorsement> endorsements;
  endorsements.reserve(list.size());
  for (const JsonValue& item : list) {
    auto reader = TRY(RecordReader::open(item, "signatures"));
    Endorsement endorsement;
    endorsement.key_id = TRY(reader.text("keyId"));
    endorsement.sig = TRY(reader.text("sig"));
    TRY(reader.finish());
    endorsements.push_back(std::move(endorsement));
  }
  return endorsements;
}

[[nodiscard]] Result<SignatureMap> signature_map(const std::vector<Endorsement>& endorsements) {
  SignatureMap map;
  for (const Endorsement& endorsement : endorsements) {
    auto decoded = TRY(decode_base64(endorsement.sig));
    if (decoded.size() != 64) return fail(std::string(kSignatureFormatError));
    if (!is_hex_digest(endorsement.key_id)) return fail("repeated or invalid key");
    SignatureBytes signature;
    std::copy(decoded.begin(), decoded.end(), signature.begin());
    if (!map.emplace(endorsement.key_id, signature).second) return fail("repeated or invalid key");
  }
  return map;
}

// Strict Ed25519: libsodium refuses a non-reduced S, a small-order R or key, and compares
// the recomputed R with the signature's R byte for byte, without the cofactor.
[[nodiscard]] Result<> verify_signature(const PublicKey& key, const SignatureBytes& signature,
                                        std::string_view message) {
  ensure_sodium();
  if (crypto_sign_verify_detached(signature.data(), bytes_of(message), message.size(), key.data()) != 0) {
    return fail(std::string(kVerificationError));
  }
  return {};
}

}  // namespace

Result<Envelope> read_envelope(std::string_view bytes, std::size_t limit) {
  auto value = TRY(parse_canonical_json(bytes, limit));
  auto reader = TRY(RecordReader::open(value, "envelope"));
  const JsonValue* signed_value = TRY(reader.value("signed"));
  const JsonValue::Array* list = TRY(reader.array("signatures"));
  TRY(reader.finish());
  auto endorsements = TRY(read_endorsements(*list));

  Envelope envelope;
  envelope.signatures = TRY(signature_map(endorsements));
  TRY(write_canonical_json(*signed_value, 0, envelope.signed_bytes));
  envelope.signed_value = *signed_value;
  return envelope;
}

Result<PublicKey> decode_public_key(std::string_view text) {
  ensure_sodium();
  auto decoded = TRY(decode_base64(text));
  if (decoded.size() != 32) return fail(std::string(kKeyLengthError));
  PublicKey key;
  std::copy(decoded.begin(), decoded.end(), key.begin());
  if (!is_canonical_encoding(key)) return fail(std::string(kKeyEncodingError));
  switch (check_point(key)) {
    case PointCheck::not_a_point:
      return fail(std::string(kKeyEncodingError));
    case PointCheck::small_order:
      return fail("invalid public key");
    case PointCheck::ok:
      break;
  }
  return key;
}

std::string key_id(const PublicKey& key) {
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

Result<> verify_threshold(std::string_view message, const SignatureMap& signatures,
                          std::span<const Role* const> roles) {
  std::set<std::string> used;
  for (const Role* role : roles) {
    // Count each key once per role: a key listed twice must not reach the threshold twice.
    std::set<std::string> counted;
    for (const std::string& text : role->keys) {
      const PublicKey key = TRY(decode_public_key(text));
      std::string id = key_id(key);
      auto found = signatures.find(id);
      if (found == signatures.end()) continue;
      // A bad signature ends the check: skipping it would let anyone append noise.
      TRY(verify_signature(key, found->second, message));
      counted.insert(id);
      used.insert(std::move(id));
    }
    if (counted.size() < role->threshold) return fail("signature threshold");
  }
  if (used.size() != signatures.size()) return fail("unauthorized signature");
  return {};
}

}  // namespace distribution
