// Signed envelopes, keys, thresholds, roots with rotation, channel decisions and
// object descriptors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "distribution/protocol.hpp"
#include "support/corpus.hpp"
#include "support/test_keys.hpp"

namespace {

using namespace distribution;
using namespace testing_support;

// Supplies the suffix googletest appends to a parameterized test's name, in place of a running
// number. The name field of a case therefore has to be unique within its table and made of
// letters, digits and underscores, or googletest rejects the suite when the tests are registered.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.name);
}

// Named cases print by name in failure reports.
#define PRINT_BY_NAME(Case) \
  [[maybe_unused]] void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const KeySet& keys() { return test_keys(); }
// The second key set supplies the incoming keys in the rotation tests. Elsewhere it serves as a
// set of keys the default root does not name, as in SignedByRotatedAwayKey.
const KeySet& next_keys() { return test_keys(1); }

// Reads two digits at a time, so "0aff" gives the bytes 10 and 255. An empty text gives an empty
// vector, and an odd last digit is ignored.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  // The bound is written as i + 1 < size rather than i < size - 1 because the unsigned subtraction
  // would wrap around for an empty text.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    // stoi needs a null-terminated string, hence the copy of the two-character view. A pair that
    // does not start with a hex digit makes it throw std::invalid_argument, which fails the
    // running test.
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::string base64_of_hex(std::string_view hex) { return encode_base64(from_hex(hex)); }
// The filler byte 7 has no meaning; the cases need just a well-formed base64 text that decodes to
// a chosen length, such as 63 bytes where a signature has 64 or 31 where a key has 32.
std::string base64_of_size(std::size_t size) { return encode_base64(std::vector<std::uint8_t>(size, 7)); }

// For literals known to parse, since the result is unwrapped without a check. Together with
// timestamp below it lets a case do arithmetic on times: convert to seconds, add a span, and
// convert back.
std::int64_t seconds(std::string_view timestamp) { return parse_timestamp(timestamp).value(); }
std::string timestamp(std::int64_t value) { return format_timestamp(value).value(); }

std::string upper(std::string text) {
  // The cast to unsigned char is required: std::toupper has undefined behaviour for a negative
  // value other than EOF, and plain char may be signed. Digits pass through unchanged, so
  // uppercasing a hex digest alters it just where it holds a letter from a to f.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The count is in pieces, not bytes. Repeating a two-byte UTF-8 character 160 times gives 320
// bytes but 160 characters, which is the difference the rollback reason cases depend on.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// member gives a mutable member of an object value; the test fails when it is absent.
JsonValue& member(JsonValue& object, std::string_view name) {
  // as_object is dereferenced unchecked, so the value passed in must be an object. The bindings
  // are references into it, which is what lets a caller change the member in place through the
  // returned reference.
  for (auto& [key, value] : *object.as_object()) {
    if (key == name) return value;
  }
  // ADD_FAILURE records the failure but does not stop the function, so a reference still has to be
  // returned. The static placeholder below outlives the call, where a local value would leave the
  // reference dangling.
  ADD_FAILURE() << "no member " << name;
  static JsonValue nothing;
  return nothing;
}

// The accepted default root, built on first use and then shared by the tests of this program. It
// is const for that reason: a test that needs a different root copies it first, as
// DecisionRootCurrency does, or accepts a changed draft.
const Root& trusted_root() {
  static const Root root = accept_root(keys().root_draft());
  return root;
}

// Builds an envelope around the default root's signed value from raw JSON endorsements.
std::string raw_envelope(JsonValue::Array items, void (*edit)(JsonValue&) = nullptr) {
  // The items are raw JSON so that a case can supply entries no Endorsement could express, such as
  // a number or a record with an extra member.
  JsonValue envelope = JsonValue::object();
  envelope.set("signatures", JsonValue::array(std::move(items)));
  envelope.set("signed", keys().root_draft().signed_value());
  // The edit runs after both members are in place, so it can replace one, as SignaturesNotList
  // does, or remove one, as MissingSigned does. Being a plain function pointer, it accepts lambdas
  // without captures and nothing else.
  if (edit != nullptr) edit(envelope);
  return signed_bytes_of(envelope);
}

// Gives the well-formed record as a starting point. The envelope cases then add a member or
// replace one, so that the expected failure comes from that single change.
JsonValue endorsement_json(const Endorsement& e) {
  JsonValue item = JsonValue::object();
  item.set("keyId", JsonValue::string(e.key_id));
  item.set("sig", JsonValue::string(e.sig));
  return item;
}

// The text a root signature covers: the signed part of the default root, not the envelope around
// it. Each call builds the draft again, and the tests count on getting the same bytes every time.
std::string root_message() { return keys().root_draft().signed_bytes(); }

std::string envelope_of(std::vector<Endorsement> endorsements) {
  // The endorsements go in as given, so the callers can pass repeated, misspelled or wrongly sized
  // ones. The signed part is the same default root in every case.
  return envelope_bytes(keys().root_draft().signed_value(), endorsements);
}

// ==== read_envelope ===================================================================

struct EnvelopeCase {
  const char* name;
  // Both members are functions rather than strings, so keys and signatures are worked out when the
  // test runs and not while the table is built. An empty failure text means that the read has to
  // succeed.
  std::string (*bytes)();
  std::string (*failure)();
};
PRINT_BY_NAME(EnvelopeCase)

std::string none() { return ""; }

class ReadEnvelope : public ::testing::TestWithParam<EnvelopeCase> {};

// Comparing the whole failure text, rather than mere refusal, pins down which check fired. That is
// how the cases with two defects prove the order of the checks.
TEST_P(ReadEnvelope, Cases) {
  EXPECT_EQ(failure_of(read_envelope(GetParam().bytes(), kMaxRootBytes)), GetParam().failure());
}

// The envelope table goes from accepted documents through defects in one endorsement to defects in
// the envelope's own shape. Keys and signatures are not matched against any role here, so an
// envelope without signatures is expected to pass; thresholds have their own tests below.
INSTANTIATE_TEST_SUITE_P(
    , ReadEnvelope,
    ::testing::Values(
        EnvelopeCase{
            "TwoSignatures",
            [] {
              return envelope_of({keys().root[0].endorse(root_message()), keys().root[1].endorse(root_message())});
            },
            none},
        EnvelopeCase{"NoSignaturesIsNotAnErrorHere", [] { return envelope_of({}); }, none},
        // The signature is decoded before the key identifier is looked at.
        EnvelopeCase{"Signature63Bytes",
                     [] {
                       // Both halves of this endorsement are wrong: the identifier is no digest
                       // and the signature is one byte short of 64. Expecting the signature's text
                       // shows which half is examined first.
                       return envelope_of({{"NOT A KEY ID", base64_of_size(63)}});
                     },
                     [] { return std::string(kSignatureFormatError); }},
        EnvelopeCase{"Signature65Bytes",
                     [] {
                       return envelope_of({{"NOT A KEY ID", base64_of_size(65)}});
                     },
                     [] { return std::string(kSignatureFormatError); }},
        EnvelopeCase{"SignatureNotBase64",
                     [] {
                       // The expected text is taken from decode_base64 itself, so the case
                       // requires the decoder's message to come through unchanged, whatever its
                       // wording is.
                       return envelope_of({{keys().root[0].id(), "not base64!"}});
                     },
                     [] { return failure_of(decode_base64("not base64!")); }},
        EnvelopeCase{"SignaturePaddingMissing",
                     [] {
                       // 64 bytes encode to 88 characters, the last two being padding. Keeping 86
                       // drops exactly the "==" and no data, so the missing padding is the sole
                       // defect.
                       return envelope_of({{keys().root[0].id(), base64_of_size(64).substr(0, 86)}});
                     },
                     [] { return failure_of(decode_base64(base64_of_size(64).substr(0, 86))); }},
        EnvelopeCase{"KeyIdUppercase",
                     [] {
                       // The signature belongs to the key and is genuine, leaving the letter case
                       // of the identifier as the one thing wrong. Identifiers have a single
                       // accepted spelling, otherwise the same key could appear twice under two
                       // spellings.
                       return envelope_of({{upper(keys().root[0].id()), keys().root[0].endorse(root_message()).sig}});
                     },
                     [] { return std::string("repeated or invalid key"); }},
        EnvelopeCase{
            "KeyIdShort",
            [] {
              // Dropping the first character leaves 63 hex digits where a SHA-256 digest has 64.
              return envelope_of({{keys().root[0].id().substr(1), keys().root[0].endorse(root_message()).sig}});
            },
            [] { return std::string("repeated or invalid key"); }},
        EnvelopeCase{
            "KeyIdRepeatedBothValid",
            [] {
              // The two entries are each correct on their own. The repetition alone must cause the
              // refusal, since one key must not fill two places in a threshold.
              return envelope_of({keys().root[0].endorse(root_message()), keys().root[0].endorse(root_message())});
            },
            [] { return std::string("repeated or invalid key"); }},
        EnvelopeCase{"FirstEndorsementFailsFirst",
                     [] {
                       // Two faulty entries with different faults: a bad identifier first, a short
                       // signature second. This case and the reversed one after it show that
                       // entries are processed in document order, because the expected text
                       // changes with the order.
                       return envelope_of({{"bad", base64_of_size(64)}, {keys().root[0].id(), base64_of_size(63)}});
                     },
                     [] { return std::string("repeated or invalid key"); }},
        EnvelopeCase{"FirstEndorsementFailsFirstReversed",
                     [] {
                       return envelope_of({{keys().root[0].id(), base64_of_size(63)}, {"bad", base64_of_size(64)}});
                     },
                     [] { return std::string(kSignatureFormatError); }},
        EnvelopeCase{"EndorsementUnknownMember",
                     [] {
                       // Starts from a genuine endorsement, so the added member is the only reason
                       // to refuse it. Unknown members are errors rather than being ignored.
                       JsonValue item = endorsement_json(keys().root[0].endorse(root_message()));
                       item.set("role", JsonValue::string("root"));
                       return raw_envelope({item});
                     },
                     [] { return std::string("unknown member role"); }},
        EnvelopeCase{"EndorsementMissingSig",
                     [] {
                       // Built from an empty object, since JsonValue::set is used in this file to
                       // add or replace members and not to take one away.
                       JsonValue item = JsonValue::object();
                       item.set("keyId", JsonValue::string(keys().root[0].id()));
                       return raw_envelope({item});
                     },
                     [] { return std::string("missing member sig"); }},
        EnvelopeCase{"EndorsementKeyIdNumber",
                     [] {
                       JsonValue item = endorsement_json(keys().root[0].endorse(root_message()));
                       item.set("keyId", JsonValue::unsigned_integer(1));
                       return raw_envelope({item});
                     },
                     [] { return std::string("mistyped member keyId"); }},
        EnvelopeCase{"EndorsementNotObject", [] { return raw_envelope({JsonValue::string("sig")}); },
                     [] { return std::string("mistyped member signatures"); }},
        // The whole record is read before any signature is decoded.
        EnvelopeCase{"RecordReadBeforeDecoding",
                     [] {
                       // The first entry has the right shape but a signature that cannot decode,
                       // and the second is a number. Expecting the list's type error means that
                       // the bad second entry is noticed before the first one's content is.
                       return raw_envelope({endorsement_json({"bad", "bad"}), JsonValue::unsigned_integer(3)});
                     },
                     [] { return std::string("mistyped member signatures"); }},
        EnvelopeCase{"SignaturesNotList",
                     [] { return raw_envelope({}, [](JsonValue& e) { e.set("signatures", JsonValue::object()); }); },
                     [] { return std::string("mistyped member signatures"); }},
        EnvelopeCase{"UnknownEnvelopeMember",
                     [] { return raw_envelope({}, [](JsonValue& e) { e.set("comment", JsonValue::string("x")); }); },
                     [] { return std::string("unknown member comment"); }},
        EnvelopeCase{"MissingSigned",
                     [] {
                       return raw_envelope({}, [](JsonValue& e) {
                         JsonValue::Object& members = *e.as_object();
                         // Removal works on the underlying member list, a sequence of name and
                         // value pairs, because an absent member differs from one set to some
                         // other value: the expected text is "missing" and not "mistyped".
                         std::erase_if(members, [](const JsonValue::Member& m) { return m.first == "signed"; });
                       });
                     },
                     [] { return std::string("missing member signed"); }},
        EnvelopeCase{"NotAnObject", [] { return std::string("[]"); },
                     [] { return std::string("mistyped member envelope"); }},
        EnvelopeCase{"TrailingSpace", [] { return envelope_of({}) + " "; },
                     [] { return std::string("non-canonical JSON"); }}),
    case_name<EnvelopeCase>);

// Covers what the table cannot: the content of a successful result. The endorsements go in as
// second, then first, and are looked up by key identifier, so the test does not depend on their
// position.
TEST(ReadEnvelopeResult, SignedBytesAreTheDocumentsOwnAndMapIsKeyed) {
  const Endorsement first = keys().root[0].endorse(root_message());
  const Endorsement second = keys().root[2].endorse(root_message());
  const std::string bytes = envelope_of({second, first});
  auto envelope = read_envelope(bytes, kMaxRootBytes);
  ASSERT_TRUE(envelope) << failure_text(envelope.error());
  EXPECT_EQ(envelope->signed_bytes, root_message());
  const std::string marker = "\"signed\":";
  // The signatures list comes earlier and holds only keyId and sig members, so the first match is
  // the envelope's own member. After adding the marker's length, the position is that of the
  // value's first character.
  const std::size_t at = bytes.find(marker) + marker.size();
  // The signed value is the last member, so what follows it is a single closing brace; the - 1
  // leaves that brace out. The comparison requires the reported bytes to be the very ones in the
  // document, which matters because signatures are checked over them.
  EXPECT_EQ(bytes.substr(at, bytes.size() - at - 1), envelope->signed_bytes);
  ASSERT_EQ(envelope->signatures.size(), 2u);
  // The map holds raw signature bytes, so the expectation signs the message again and compares
  // without base64. This works because Ed25519 signing is deterministic: the same key and message
  // give the same signature.
  EXPECT_EQ(envelope->signatures.at(first.key_id), keys().root[0].sign(root_message()));
  EXPECT_EQ(envelope->signatures.at(second.key_id), keys().root[2].sign(root_message()));
  EXPECT_TRUE(envelope->signed_value.is_object());
}

TEST(ReadEnvelopeResult, LimitCountsTheWholeDocumentInclusively) {
  const std::string bytes = envelope_of({keys().root[0].endorse(root_message())});
  // The limit is the document's exact size here and one less on the next line. Passing at N bytes
  // and failing at N - 1 fixes the comparison as "larger than the limit is refused".
  EXPECT_EQ(failure_of(read_envelope(bytes, bytes.size())), "");
  EXPECT_EQ(failure_of(read_envelope(bytes, bytes.size() - 1)), "document size");
}

// ==== decode_public_key and key_id ===================================================

struct KeyCase {
  const char* name;
  // The text is what would stand in a role's key list, normally base64 of a raw key. As in
  // EnvelopeCase, functions put off the work until the test runs.
  std::string (*text)();
  std::string (*failure)();
};
PRINT_BY_NAME(KeyCase)

std::string invalid_public_key() { return "invalid public key"; }
// Wraps the constant in a function so that the table can name it where a function pointer is
// expected, without repeating a lambda in each row.
std::string key_encoding() { return std::string(kKeyEncodingError); }

class DecodePublicKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(DecodePublicKey, Cases) { EXPECT_EQ(failure_of(decode_public_key(GetParam().text())), GetParam().failure()); }

// The table separates four kinds of refusal: text that is not base64, a wrong length, 32 bytes
// that are no canonical encoding of a curve point, and a canonical point of small order.
// MinusOneWithSignBit and OrderTwo differ only in their final byte yet expect different texts, so
// the encoding has to be judged before the order of the point.
INSTANTIATE_TEST_SUITE_P(
    , DecodePublicKey,
    ::testing::Values(
        KeyCase{"GeneratedKey", [] { return keys().launcher.base64(); }, none},
        // Mixed order (a small-order component added): a valid key whose signatures still verify.
        KeyCase{"MixedOrderKey",
                [] { return base64_of_hex("cdb267ce40c5cd45306fa5d2f29731459387dbf9eb933b7bd5aed9a765b88d4d"); }, none},
        KeyCase{"NotBase64", [] { return std::string("****"); }, [] { return failure_of(decode_base64("****")); }},
        KeyCase{"Whitespace", [] { return " " + keys().launcher.base64(); },
                [] { return failure_of(decode_base64(" " + keys().launcher.base64())); }},
        KeyCase{"ThirtyOneBytes", [] { return base64_of_size(31); }, [] { return std::string(kKeyLengthError); }},
        KeyCase{"ThirtyThreeBytes", [] { return base64_of_size(33); }, [] { return std::string(kKeyLengthError); }},
        KeyCase{"SixtyFourBytes", [] { return base64_of_size(64); }, [] { return std::string(kKeyLengthError); }},
        KeyCase{"NotOnCurve",
                [] { return base64_of_hex("0200000000000000000000000000000000000000000000000000000000000000"); },
                key_encoding},
        // y = p and y = p + 1 reduce to small-order points, but are not canonical encodings at all.
        KeyCase{"YEqualsP",
                [] { return base64_of_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"); },
                key_encoding},
        KeyCase{"YAboveP",
                [] { return base64_of_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"); },
                key_encoding},
        KeyCase{"IdentityWithSignBit",
                [] { return base64_of_hex("0100000000000000000000000000000000000000000000000000000000000080"); },
                key_encoding},
        KeyCase{"MinusOneWithSignBit",
                [] { return base64_of_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"); },
                key_encoding},
        KeyCase{"Identity",
                [] { return base64_of_hex("0100000000000000000000000000000000000000000000000000000000000000"); },
                invalid_public_key},
        KeyCase{"OrderTwo",
                [] { return base64_of_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"); },
                invalid_public_key},
        KeyCase{"OrderFour",
                [] { return base64_of_hex("0000000000000000000000000000000000000000000000000000000000000000"); },
                invalid_public_key},
        KeyCase{"OrderFourNegative",
                [] { return base64_of_hex("0000000000000000000000000000000000000000000000000000000000000080"); },
                invalid_public_key},
        KeyCase{"OrderEightA",
                [] { return base64_of_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"); },
                invalid_public_key},
        KeyCase{"OrderEightANegative",
                [] { return base64_of_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"); },
                invalid_public_key},
        KeyCase{"OrderEightB",
                [] { return base64_of_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"); },
                invalid_public_key},
        KeyCase{"OrderEightBNegative",
                [] { return base64_of_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"); },
                invalid_public_key}),
    case_name<KeyCase>);

// Computes the identifier a second way, straight from the key's raw bytes, so a change of hash, or
// hashing the base64 text instead, would be caught. The identifier links the entries of an
// envelope to the keys of a role.
TEST(KeyId, IsTheDigestOfTheRawKey) {
  const TestKey& key = keys().system;
  auto decoded = decode_public_key(key.base64());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, key.public_key);
  const std::string id = key_id(*decoded);
  // sha256_hex takes text, so the raw bytes are viewed as characters. The length is given
  // explicitly because a key may contain a zero byte, at which a view made from the pointer alone
  // would end.
  EXPECT_EQ(id, sha256_hex(std::string_view(reinterpret_cast<const char*>(key.public_key.data()), 32)));
  EXPECT_TRUE(is_hex_digest(id));
}

// ==== verify_threshold =================================================================

constexpr std::string_view kMessage = "signed message";

// Nothing relates the threshold to the number of members, and a key may be passed twice;
// KeyListedTwiceCountsOnce needs that freedom. The pointers are read during the call and not kept.
Role role_of(std::uint64_t threshold, std::vector<const TestKey*> members) {
  Role role{threshold, {}};
  for (const TestKey* key : members) role.keys.push_back(key->base64());
  return role;
}

// Builds the map that read_envelope would otherwise produce, so the threshold rules can be tested
// without a document. Two endorsements under one identifier collapse into one entry holding the
// later signature.
SignatureMap map_of(const std::vector<Endorsement>& endorsements) {
  SignatureMap map;
  for (const Endorsement& e : endorsements) {
    auto bytes = decode_base64(e.sig).value();
    SignatureBytes signature{};
    // The decoded signature must not be longer than SignatureBytes, since the copy is bounded by
    // its source. The endorsements passed in come from test keys, whose signatures are of the
    // proper length.
    std::copy(bytes.begin(), bytes.end(), signature.begin());
    map[e.key_id] = signature;
  }
  return map;
}

struct ThresholdCase {
  const char* name;
  // Roles are returned by value so that a row can describe several of them; their order in the
  // vector is the order of checking. The failure below is a plain literal because every text
  // expected in this table is fixed.
  std::vector<Role> (*roles)();
  std::vector<Endorsement> (*signatures)();
  const char* failure;
};
PRINT_BY_NAME(ThresholdCase)

const TestKey& r0() { return keys().root[0]; }
const TestKey& r1() { return keys().root[1]; }
const TestKey& r2() { return keys().root[2]; }
// Two of three keys, the same shape that the root and recovery roles have in the default root.
std::vector<Role> root_role() { return {role_of(2, {&r0(), &r1(), &r2()})}; }
// The pairing a rollback needs: the component's own key and two of the three recovery keys. The
// order matters to the cases that use it, as the first role's failure is reported first.
std::vector<Role> launcher_then_recovery() {
  return {role_of(1, {&keys().launcher}), role_of(2, {&keys().recovery[0], &keys().recovery[1], &keys().recovery[2]})};
}

class VerifyThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(VerifyThreshold, Cases) {
  // verify_threshold takes pointers to roles, so this vector owns them for the length of the test.
  // It has to be complete before the addresses are taken in the loop, because a vector that grows
  // may move its elements.
  const std::vector<Role> roles = GetParam().roles();
  std::vector<const Role*> list;
  for (const Role& role : roles) list.push_back(&role);
  EXPECT_EQ(failure_of(verify_threshold(kMessage, map_of(GetParam().signatures()), list)), GetParam().failure);
}

// The rows show three distinct outcomes besides success: too few signatures for a role, a listed
// key whose signature does not verify, and a signature by a key that no role lists. With an empty
// list of roles and no signatures there is nothing to fall short of, so that row succeeds.
INSTANTIATE_TEST_SUITE_P(
    , VerifyThreshold,
    ::testing::Values(
        ThresholdCase{"TwoOfThree", root_role,
                      [] {
                        // The first and third keys sign, so the signers need not be neighbours in
                        // the role's list.
                        return std::vector{r0().endorse(kMessage), r2().endorse(kMessage)};
                      },
                      ""},
        ThresholdCase{"ThreeOfThree", root_role,
                      [] {
                        return std::vector{r0().endorse(kMessage), r1().endorse(kMessage), r2().endorse(kMessage)};
                      },
                      ""},
        ThresholdCase{"OneOfThree", root_role, [] { return std::vector{r1().endorse(kMessage)}; },
                      "signature threshold"},
        ThresholdCase{"NoSignatures", root_role, [] { return std::vector<Endorsement>{}; }, "signature threshold"},
        ThresholdCase{"NoRolesNoSignatures", [] { return std::vector<Role>{}; },
                      [] { return std::vector<Endorsement>{}; }, ""},
        ThresholdCase{
            "ExtraSignatureByOtherKey", root_role,
            [] {
              // Two root keys already meet the threshold, and the launcher's signature is genuine,
              // yet the message is refused. A signature by a key outside the roles is an error in
              // itself, not something to skip.
              return std::vector{r0().endorse(kMessage), r1().endorse(kMessage), keys().launcher.endorse(kMessage)};
            },
            "unauthorized signature"},
        ThresholdCase{"ExtraBadSignatureByOtherKeyIsUnauthorized", root_role,
                      [] {
                        // The stray signature is also a bad one. Since the expected text is
                        // "unauthorized signature", it is rejected for its key and not for failing
                        // to verify.
                        return std::vector{r0().endorse(kMessage), r1().endorse(kMessage),
                                           spare_key(0).bad_endorsement(kMessage)};
                      },
                      "unauthorized signature"},
        // Every signature by a listed key is verified, even once the threshold is reached.
        ThresholdCase{
            "BadThirdSignatureNotSkipped", root_role,
            [] {
              return std::vector{r0().endorse(kMessage), r1().endorse(kMessage), r2().bad_endorsement(kMessage)};
            },
            "signature verification"},
        ThresholdCase{
            "BadFirstSignature", root_role,
            [] {
              // The two good signatures would be enough on their own. The bad one must still fail
              // the whole check, so a result never depends on which signatures happen to be looked
              // at first.
              return std::vector{r0().bad_endorsement(kMessage), r1().endorse(kMessage), r2().endorse(kMessage)};
            },
            "signature verification"},
        ThresholdCase{"SignatureOverOtherMessage", root_role,
                      [] {
                        // The second key's signature is genuine but covers another text. It is
                        // therefore a verification failure, and not merely a signature that goes
                        // uncounted and leaves the role one short.
                        return std::vector{r0().endorse(kMessage), r1().endorse("other message")};
                      },
                      "signature verification"},
        // Roles are checked in order: the first role's shortfall ends the check before the
        // second role's bad signature is looked at.
        ThresholdCase{"FirstRoleShortBeforeSecondRoleBad", launcher_then_recovery,
                      [] { return std::vector{keys().recovery[0].bad_endorsement(kMessage)}; }, "signature threshold"},
        ThresholdCase{"SecondRoleShort", launcher_then_recovery,
                      [] {
                        // The launcher role is met with one of one, while recovery has one of the
                        // two it needs. Meeting the first role does not make up for the second.
                        return std::vector{keys().launcher.endorse(kMessage), keys().recovery[1].endorse(kMessage)};
                      },
                      "signature threshold"},
        ThresholdCase{"BothRolesReached", launcher_then_recovery,
                      [] {
                        return std::vector{keys().launcher.endorse(kMessage), keys().recovery[1].endorse(kMessage),
                                           keys().recovery[2].endorse(kMessage)};
                      },
                      ""},
        // A key of two roles is verified for each and counts for both, but is used once.
        ThresholdCase{
            "SharedKeysCountForBothRoles",
            [] {
              // The roles share r0 and r1 and differ in their third key. Two signatures satisfy
              // two thresholds of two, because each role is counted separately rather than four
              // signatures being asked for in total.
              return std::vector{role_of(2, {&r0(), &r1(), &r2()}), role_of(2, {&r0(), &r1(), &spare_key(1)})};
            },
            [] {
              return std::vector{r0().endorse(kMessage), r1().endorse(kMessage)};
            },
            ""},
        ThresholdCase{"KeyListedTwiceCountsOnce",
                      [] {
                        // r0 fills two places in the list but gives one signature. Counting places
                        // would reach 2 and pass; counting distinct keys gives 1, which is below
                        // the threshold.
                        return std::vector{role_of(2, {&r0(), &r0(), &r1()})};
                      },
                      [] { return std::vector{r0().endorse(kMessage)}; }, "signature threshold"},
        // Every key of every role is decoded, signed or not.
        ThresholdCase{"UnsignedWeakKeyInRole",
                      [] {
                        // The launcher's signature alone would meet the threshold of one. The
                        // added key has no signature at all, so the refusal can come only from
                        // decoding the role's full key list.
                        Role role = role_of(1, {&keys().launcher});
                        role.keys.push_back(
                            base64_of_hex("0100000000000000000000000000000000000000000000000000000000000000"));
                        return std::vector{role};
                      },
                      [] { return std::vector{keys().launcher.endorse(kMessage)}; }, "invalid public key"}),
    case_name<ThresholdCase>);

// ==== Ed25519 strictness corpus ======================================================

struct CorpusCase {
  std::string message, key, signature;  // hex
};

// A line starting with msg= opens a new case, and the key and signature lines that follow fill in
// the latest one; other lines are passed over. A file that cannot be opened gives no cases, which
// the size check in the test then reports.
std::vector<CorpusCase> read_corpus_cases(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<CorpusCase> cases;
  std::string line;
  std::getline(in, line);  // the case count
  while (std::getline(in, line)) {
    // The prefix is four characters long, so substr(4) is the hex text after it. An empty message
    // is still a case of its own.
    if (line.starts_with("msg=")) cases.push_back({line.substr(4), "", ""});
    // back() on an empty vector is undefined behaviour, so a key line or signature line ahead of
    // the first message is ignored.
    if (line.starts_with("pbk=") && !cases.empty()) cases.back().key = line.substr(4);
    if (line.starts_with("sig=") && !cases.empty()) cases.back().signature = line.substr(4);
  }
  return cases;
}

// Ed25519 implementations disagree on unusual keys and signatures, for example ones with
// small-order parts or non-canonical encodings. The test fixes which of these inputs this
// verification accepts, so a change of library or of verification rule shows up here.
TEST(Ed25519Corpus, StrictVerdicts) {
  const std::filesystem::path path = std::filesystem::path(QUILVANE_SHARED_DIR) / "corpus/ed25519/speccheck_cases.txt";
  QUILVANE_NEED_CORPUS(path);
  const auto cases = read_corpus_cases(path);
  // The verdict below depends on a case's position in the file, so a longer or shorter file has to
  // stop the test instead of shifting the expectation.
  ASSERT_EQ(cases.size(), 12u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // Through the production path: the key as a one-key role, the signature in an envelope map.
    const auto raw_key = from_hex(cases[i].key);
    const auto raw_signature = from_hex(cases[i].signature);
    const auto message_bytes = from_hex(cases[i].message);
    // These two checks must come before the copies further down: the arrays have fixed sizes, and
    // a longer input would be written past their end. ASSERT leaves the test at once, where EXPECT
    // would carry on.
    ASSERT_EQ(raw_key.size(), 32u);
    ASSERT_EQ(raw_signature.size(), 64u);
    const Role role{1, {encode_base64(raw_key)}};
    const Role* roles[] = {&role};
    PublicKey key{};
    std::copy(raw_key.begin(), raw_key.end(), key.begin());
    SignatureBytes signature{};
    std::copy(raw_signature.begin(), raw_signature.end(), signature.begin());
    // The identifier is computed from the raw key, without decode_public_key, so that the
    // signature is listed under the role's key even when the key itself is unacceptable. Any
    // refusal then stems from the key or the signature and not from a failed lookup.
    const SignatureMap map = {{key_id(key), signature}};
    // Built from an iterator range, so zero bytes inside the message are kept.
    const std::string message(message_bytes.begin(), message_bytes.end());
    // Reduced to yes or no on purpose: the refused cases may fail at the key or at the signature,
    // and the corpus test does not distinguish between these.
    const bool accepted = verify_threshold(message, map, roles).has_value();
    // Positions count from zero, so the fourth case is the one to accept and the other eleven must
    // be refused.
    EXPECT_EQ(accepted, i == 3);
  }
}

// ==== verify_root ===========================================================================

struct RootCase {
  const char* name;
  // The change is applied before the draft is signed, so the signatures cover the altered content.
  // A case about a wrong field thus fails for that field and not because its signatures no longer
  // match.
  void (*change)(RootDraft&);
  std::string (*failure)();
  // The verifier's clock, in seconds. Rows that are not about time leave it out and get the shared
  // test time.
  std::int64_t now = kTestNow;
};
PRINT_BY_NAME(RootCase)

#define MESSAGE(text) [] { return std::string(text); }

void pad_app_id_to(RootDraft& d, std::size_t size) {
  // Signs once with the plain name to learn the document's size, then lengthens the name by the
  // difference. Each x adds one byte, and the signatures keep their encoded length, so a base of
  // 3000 bytes and a wanted size of 5000 take 2000 more characters. The wanted size must not be
  // below the base, since the subtraction is unsigned.
  d.app_id = "Quilvane";
  const std::size_t base = d.sign().size();
  d.app_id += std::string(size - base, 'x');
}

class VerifyRoot : public ::testing::TestWithParam<RootCase> {};

// Every row starts from the same valid default draft, so its change is the only departure from an
// acceptable root. The null pointer means that there is no previous root, which leaves the
// rotation rules out.
TEST_P(VerifyRoot, Cases) {
  RootDraft draft = keys().root_draft();
  GetParam().change(draft);
  EXPECT_EQ(failure_of(verify_root(draft.sign(), nullptr, GetParam().now)), GetParam().failure());
}

// The groups follow the order in which the checks are expected: reading, identity, time, roles,
// signatures. Rows with two defects hold neighbouring stages apart. The padded row at the size
// limit expects "root identity", because the padding spoils the name: getting that far proves the
// document was read.
INSTANTIATE_TEST_SUITE_P(
    , VerifyRoot,
    ::testing::Values(
        RootCase{"Valid", [](RootDraft&) {}, none},
        // Reading: size first, then the canonical form, then the records.
        RootCase{"ExactlyTheLimitIsRead", [](RootDraft& d) { pad_app_id_to(d, kMaxRootBytes); }, MESSAGE("root identity")},
        RootCase{"OneByteOverTheLimit", [](RootDraft& d) { pad_app_id_to(d, kMaxRootBytes + 1); }, MESSAGE("document size")},
        RootCase{"UnknownMember", [](RootDraft& d) { d.edit = [](JsonValue& v) { v.set("comment", JsonValue::string("x")); }; },
                 MESSAGE("unknown member comment")},
        RootCase{"MissingRoles",
                 [](RootDraft& d) {
                   // The edit hook works on the JSON value and not on the draft's typed fields, so
                   // it can produce shapes that a RootDraft cannot hold, such as a missing member
                   // or a number in place of a role.
                   d.edit = [](JsonValue& v) {
                     std::erase_if(*v.as_object(), [](const JsonValue::Member& m) { return m.first == "roles"; });
                   };
                 },
                 MESSAGE("missing member roles")},
        RootCase{"VersionAsText", [](RootDraft& d) { d.edit = [](JsonValue& v) { v.set("version", JsonValue::string("1")); }; },
                 MESSAGE("mistyped member version")},
        RootCase{"SignedNotAnObject", [](RootDraft& d) { d.edit = [](JsonValue& v) { v = JsonValue::array(); }; },
                 MESSAGE("mistyped member signed")},
        RootCase{"RoleNotAnObject",
                 [](RootDraft& d) {
                   d.edit = [](JsonValue& v) { member(v, "roles").set("system", JsonValue::unsigned_integer(1)); };
                 },
                 MESSAGE("mistyped member system")},
        RootCase{"RoleUnknownMember",
                 [](RootDraft& d) {
                   d.edit = [](JsonValue& v) {
                     JsonValue& roles = member(v, "roles");
                     // Takes a copy of the role, extends it and puts it back under the same name.
                     // The role keeps its valid keys and threshold, so the extra member is all
                     // there is to object to.
                     JsonValue content = *roles.find("content");
                     content.set("name", JsonValue::string("content"));
                     roles.set("content", content);
                   };
                 },
                 MESSAGE("unknown member name")},
        RootCase{"RoleKeyNotText",
                 [](RootDraft& d) {
                   d.edit = [](JsonValue& v) {
                     JsonValue& roles = member(v, "roles");
                     // The role is rebuilt from scratch with the right threshold, leaving the
                     // number inside the key list as the defect. The expected text names the list,
                     // not the position within it.
                     JsonValue launcher = JsonValue::object();
                     launcher.set("keys", JsonValue::array({JsonValue::unsigned_integer(5)}));
                     launcher.set("threshold", JsonValue::unsigned_integer(1));
                     roles.set("launcher", launcher);
                   };
                 },
                 MESSAGE("mistyped member keys")},
        // Identity.
        RootCase{"AppIdOther", [](RootDraft& d) { d.app_id = "quilvane"; }, MESSAGE("root identity")},
        RootCase{"SchemaOne", [](RootDraft& d) { d.schema = 1; }, MESSAGE("root identity")},
        RootCase{"TypeChannel", [](RootDraft& d) { d.type = "channel"; }, MESSAGE("root identity")},
        RootCase{"VersionZero", [](RootDraft& d) { d.version = 0; }, MESSAGE("root identity")},
        RootCase{"VersionZeroBeforeEverythingElse",
                 [](RootDraft& d) {
                   // Three faults at once: version zero, a timestamp with a space where the T
                   // belongs, and no signers. The identity text must win, which puts that check
                   // ahead of time and signatures.
                   d.version = 0;
                   d.issued_at = "2026-01-01 00:00:00Z";
                   d.signers.clear();
                 },
                 MESSAGE("root identity")},
        RootCase{"VersionLarge", [](RootDraft& d) { d.version = kMaxJsonInteger; }, none},
        // Time: now against issuedAt only; expiry never compared with now.
        RootCase{"IssuedInTheFuture", [](RootDraft&) {}, MESSAGE("clock or expiry"), seconds(kRootIssuedAt) - 1},
        RootCase{"NowAtIssuedAt", [](RootDraft&) {}, none, seconds(kRootIssuedAt)},
        RootCase{"FutureRootAtLargestTime", [](RootDraft& d) { d.issued_at = "9000-01-01T00:00:00Z"; d.expires_at = "9000-06-01T00:00:00Z"; },
                 none, std::numeric_limits<std::int64_t>::max()},
        RootCase{"ExpiredRootStillVerifies", [](RootDraft&) {}, none, seconds(kRootExpiresAt) + 86400 * 1000},
        RootCase{"ExpiresAtIssuedAt", [](RootDraft& d) { d.expires_at = d.issued_at; }, MESSAGE("clock or expiry")},
        RootCase{"ExpiresBeforeIssued", [](RootDraft& d) { d.expires_at = "2025-12-31T23:59:59Z"; }, MESSAGE("clock or expiry")},
        RootCase{"Lifetime366Days", [](RootDraft& d) { d.expires_at = timestamp(seconds(kRootIssuedAt) + kRootMaxLifetime); },
                 none},
        RootCase{"Lifetime366DaysAndOneSecond",
                 [](RootDraft& d) { d.expires_at = timestamp(seconds(kRootIssuedAt) + kRootMaxLifetime + 1); },
                 MESSAGE("clock or expiry")},
        RootCase{"IssuedAtNotTimestamp", [](RootDraft& d) { d.issued_at = "2026-01-01T00:00:00+00:00"; },
                 [] { return failure_of(parse_timestamp("2026-01-01T00:00:00+00:00")); }},
        RootCase{"ExpiresAtNotTimestamp", [](RootDraft& d) { d.expires_at = "2027-1-01T00:00:00Z"; },
                 [] { return failure_of(parse_timestamp("2027-1-01T00:00:00Z")); }},
        RootCase{"TimeBeforeRoles",
                 [](RootDraft& d) {
                   // The expiry equals the issue time and a role is missing as well. Without the
                   // first fault the expected text would be "role count", as in FourRoles.
                   d.expires_at = d.issued_at;
                   d.roles.erase("system");
                 },
                 MESSAGE("clock or expiry")},
        // Roles.
        RootCase{"SixthRole", [](RootDraft& d) { d.roles["mirror"] = d.roles["system"]; }, MESSAGE("role count")},
        RootCase{"FourRoles", [](RootDraft& d) { d.roles.erase("content"); }, MESSAGE("role count")},
        RootCase{"SystemRenamed",
                 [](RootDraft& d) {
                   // Copying under the new name and then erasing the old one keeps five roles. The
                   // count check passes, so the missing name itself is what gets reported.
                   d.roles["systems"] = d.roles["system"];
                   d.roles.erase("system");
                 },
                 MESSAGE("role system")},
        RootCase{"RecoveryRenamed",
                 [](RootDraft& d) {
                   d.roles["rescue"] = d.roles["recovery"];
                   d.roles.erase("recovery");
                 },
                 MESSAGE("role recovery")},
        // Names are checked in table order: root before launcher.
        RootCase{"RootAndLauncherRenamed",
                 [](RootDraft& d) {
                   // Both names vanish while the count stays at five. The replacements a and b are
                   // arbitrary, and the expected text names root although launcher was renamed
                   // first.
                   d.roles["a"] = d.roles["launcher"];
                   d.roles["b"] = d.roles["root"];
                   d.roles.erase("launcher");
                   d.roles.erase("root");
                 },
                 MESSAGE("role root")},
        RootCase{"RootRoleTwoKeys", [](RootDraft& d) { d.roles["root"].keys.pop_back(); }, MESSAGE("role threshold")},
        RootCase{"RootRoleThresholdThree", [](RootDraft& d) { d.roles["root"].threshold = 3; }, MESSAGE("role threshold")},
        RootCase{"LauncherThresholdTwo", [](RootDraft& d) { d.roles["launcher"].threshold = 2; }, MESSAGE("role threshold")},
        RootCase{"LauncherThresholdZero", [](RootDraft& d) { d.roles["launcher"].threshold = 0; }, MESSAGE("role threshold")},
        RootCase{"ContentTwoKeys", [](RootDraft& d) { d.roles["content"].keys.push_back(spare_key(0).base64()); },
                 MESSAGE("role threshold")},
        RootCase{"RecoveryFourKeys", [](RootDraft& d) { d.roles["recovery"].keys.push_back(spare_key(0).base64()); },
                 MESSAGE("role threshold")},
        RootCase{"SameKeyInLauncherAndContent", [](RootDraft& d) { d.roles["content"].keys = d.roles["launcher"].keys; },
                 MESSAGE("reused key")},
        RootCase{"SameKeyTwiceInRootRole", [](RootDraft& d) { d.roles["root"].keys[2] = d.roles["root"].keys[0]; },
                 MESSAGE("reused key")},
        RootCase{"RecoveryReusesRootKey", [](RootDraft& d) { d.roles["recovery"].keys[1] = d.roles["root"].keys[2]; },
                 MESSAGE("reused key")},
        // Each role is checked in full before the next: a key reused by launcher is found
        // before the system role's wrong threshold.
        RootCase{"ReusedKeyBeforeLaterThreshold",
                 [](RootDraft& d) {
                   // Launcher takes a key from the root role, and system asks for two signatures
                   // with a single key. Checking all thresholds first and reuse afterwards would
                   // report "role threshold" instead.
                   d.roles["launcher"].keys = {d.roles["root"].keys[0]};
                   d.roles["system"].threshold = 2;
                 },
                 MESSAGE("reused key")},
        RootCase{"WeakKeyInSystem",
                 [](RootDraft& d) {
                   d.roles["system"].keys = {base64_of_hex("0100000000000000000000000000000000000000000000000000000000000000")};
                 },
                 invalid_public_key},
        RootCase{"ShortKeyInRecovery", [](RootDraft& d) { d.roles["recovery"].keys[2] = base64_of_size(31); },
                 [] { return std::string(kKeyLengthError); }},
        RootCase{"KeyNotBase64", [](RootDraft& d) { d.roles["launcher"].keys = {"launcher key"}; },
                 [] { return failure_of(decode_base64("launcher key")); }},
        RootCase{"RoleErrorBeforeSignatures",
                 [](RootDraft& d) {
                   // A role defect together with an empty list of signers. The roles have to be
                   // sound before their keys are used to judge signatures.
                   d.roles["content"].threshold = 2;
                   d.signers.clear();
                 },
                 MESSAGE("role threshold")},
        // Signatures.
        RootCase{"ThreeRootSignatures", [](RootDraft& d) { d.signers.push_back(&keys().root[2]); }, none},
        RootCase{"OneRootSignature", [](RootDraft& d) { d.signers = {&keys().root[2]}; }, MESSAGE("signature threshold")},
        RootCase{"NoSignatures", [](RootDraft& d) { d.signers.clear(); }, MESSAGE("signature threshold")},
        RootCase{"SignedByRecovery", [](RootDraft& d) { d.signers = {&keys().recovery[0], &keys().recovery[1]}; },
                 MESSAGE("signature threshold")},
        RootCase{"TwoRootPlusLauncher", [](RootDraft& d) { d.signers.push_back(&keys().launcher); },
                 MESSAGE("unauthorized signature")},
        RootCase{"TwoRootPlusStranger", [](RootDraft& d) { d.signers.push_back(&spare_key(2)); },
                 MESSAGE("unauthorized signature")},
        RootCase{"BadSignatureBesideTwoGood",
                 [](RootDraft& d) { d.extra.push_back(keys().root[2].bad_endorsement(d.signed_bytes())); },
                 [] { return std::string(kVerificationError); }},
        RootCase{"SignatureOverOtherDocument",
                 [](RootDraft& d) {
                   // The second signature is genuine but covers a version 2 draft. Signers is cut
                   // down to root[0], so that root[1] appears once, through extra; leaving it in
                   // both would fail as a repeated key before verification.
                   RootDraft other = keys().root_draft();
                   other.version = 2;
                   d.signers = {&keys().root[0]};
                   d.extra.push_back(keys().root[1].endorse(other.signed_bytes()));
                 },
                 [] { return std::string(kVerificationError); }},
        RootCase{"RepeatedEndorsement", [](RootDraft& d) { d.signers.push_back(&keys().root[0]); },
                 MESSAGE("repeated or invalid key")},
        RootCase{"UppercaseKeyId",
                 [](RootDraft& d) {
                   // Made from the draft's current bytes, so an extra endorsement has to come
                   // after any other change to the draft. Two proper root signatures are already
                   // present, and the document is still refused for this third entry.
                   Endorsement e = keys().root[2].endorse(d.signed_bytes());
                   e.key_id = upper(e.key_id);
                   d.extra.push_back(e);
                 },
                 MESSAGE("repeated or invalid key")}),
    case_name<RootCase>);

// Checks that the accepted result carries the document's content, which the table's success rows
// do not look at. Later steps work from this Root value rather than from the signed bytes.
TEST(VerifyRootResult, GivesTheSignedFields) {
  RootDraft draft = keys().root_draft();
  auto root = verify_root(draft.sign(), nullptr, kTestNow);
  ASSERT_TRUE(root) << failure_text(root.error());
  EXPECT_EQ(root->schema, 2u);
  EXPECT_EQ(root->app_id, "Quilvane");
  EXPECT_EQ(root->type, "root");
  EXPECT_EQ(root->version, 1u);
  EXPECT_EQ(root->issued_at, kRootIssuedAt);
  EXPECT_EQ(root->expires_at, kRootExpiresAt);
  // The size is checked as well as the names, so that an additional role in the result would be
  // noticed; the loop alone would miss it.
  ASSERT_EQ(root->roles.size(), 5u);
  for (std::string_view name : kRoleNames) {
    SCOPED_TRACE(std::string(name));
    ASSERT_TRUE(root->roles.contains(std::string(name)));
    EXPECT_EQ(root->roles.at(std::string(name)).keys, draft.roles.at(std::string(name)).keys);
    EXPECT_EQ(root->roles.at(std::string(name)).threshold, draft.roles.at(std::string(name)).threshold);
  }
}

TEST(VerifyRootResult, AnyChangedByteIsRefused) {
  const std::string bytes = keys().root_draft().sign();
  // One flipped bit per position, sampled over the whole document.
  for (std::size_t at = 0; at < bytes.size(); at += 7) {
    std::string changed = bytes;
    // Inverting the lowest bit always changes the byte, for example "a" (0x61) into "`" (0x60), so
    // there is no position at which the document stays the same.
    changed[at] ^= 0x01;
    SCOPED_TRACE("byte " + std::to_string(at));
    // Only refusal is required, because the text depends on where the byte lies: it may break the
    // JSON, a name, a signature or a signed value.
    EXPECT_FALSE(verify_root(changed, nullptr, kTestNow).has_value());
  }
}

// ==== Rotation =============================================================================

struct RotationCase {
  const char* name;
  // Receives a draft that is already a valid successor, issued for the second key set and signed
  // for both sets. The row then removes or alters what it is about.
  void (*change)(RootDraft& next);
  const char* failure;
};
PRINT_BY_NAME(RotationCase)

class RootRotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(RootRotation, Cases) {
  const RootDraft first = keys().root_draft();
  // The first root goes through acceptance instead of being filled in by hand, so the predecessor
  // passed to verify_root is one that the rules themselves allow.
  const Root previous = accept_root(first);
  RootDraft next = rotation_draft(first, next_keys());
  GetParam().change(next);
  EXPECT_EQ(failure_of(verify_root(next.sign(), &previous, kTestNow)), GetParam().failure);
}

// The edits to signers rely on the order rotation_draft leaves them in: two keys of the new root
// role, then two of the old. Hence resize(2) keeps the new ones, erasing the first two keeps the
// old ones, and pop_back removes an old one. A rotation needs two valid signatures from each set.
INSTANTIATE_TEST_SUITE_P(
    , RootRotation,
    ::testing::Values(
        RotationCase{"OneToTwo", [](RootDraft&) {}, ""},
        RotationCase{"OneToThree", [](RootDraft& d) { d.version = 3; }, "root rotation"},
        RotationCase{"OneToOne", [](RootDraft& d) { d.version = 1; }, "root rotation"},
        RotationCase{"IssuedBeforePrevious",
                     [](RootDraft& d) {
                       // One second earlier than the first root's issue time. The expiry moves
                       // too, which keeps the lifetime at 364 days and one second, below the limit
                       // of 366 days, so the draft's own time rule still holds and the rotation
                       // rule decides.
                       d.issued_at = "2025-12-31T23:59:59Z";
                       d.expires_at = "2026-12-31T00:00:00Z";
                     },
                     "root rotation"},
        RotationCase{"IssuedWithPrevious", [](RootDraft& d) { d.issued_at = std::string(kRootIssuedAt); }, ""},
        // Rotation is judged after the document's own rules.
        RotationCase{"OwnRulesFirst",
                     [](RootDraft& d) {
                       // Version 5 would break the rotation and the missing role breaks the root
                       // itself. The expected text shows that a document must be valid on its own
                       // before it is compared with its predecessor.
                       d.version = 5;
                       d.roles.erase("launcher");
                     },
                     "role count"},
        RotationCase{"RotationBeforeSignatures",
                     [](RootDraft& d) {
                       // A wrong version step and no signers at all. The step is judged first, so
                       // the text is not "signature threshold".
                       d.version = 3;
                       d.signers.clear();
                     },
                     "root rotation"},
        RotationCase{"OnlyNewKeys", [](RootDraft& d) { d.signers.resize(2); }, "signature threshold"},
        RotationCase{"OnlyOldKeys", [](RootDraft& d) { d.signers.erase(d.signers.begin(), d.signers.begin() + 2); },
                     "signature threshold"},
        RotationCase{"OneOldKey", [](RootDraft& d) { d.signers.pop_back(); }, "signature threshold"},
        RotationCase{"OneNewKey", [](RootDraft& d) { d.signers.erase(d.signers.begin()); }, "signature threshold"},
        RotationCase{"AllSixRootKeys",
                     [](RootDraft& d) {
                       // More signatures than needed are fine as long as each comes from a root
                       // key of either set. The two rows after this one show that other roles'
                       // keys do not qualify, whether from the old root or the new.
                       d.signers = {&next_keys().root[0], &next_keys().root[1], &next_keys().root[2],
                                    &keys().root[0],      &keys().root[1],      &keys().root[2]};
                     },
                     ""},
        RotationCase{"PlusOldLauncherKey", [](RootDraft& d) { d.signers.push_back(&keys().launcher); },
                     "unauthorized signature"},
        RotationCase{"PlusNewRecoveryKey", [](RootDraft& d) { d.signers.push_back(&next_keys().recovery[0]); },
                     "unauthorized signature"},
        RotationCase{"BadOldRootSignature",
                     [](RootDraft& d) { d.extra.push_back(keys().root[2].bad_endorsement(d.signed_bytes())); },
                     "signature verification"},
        // Two keys shared by the old and the new root role sign for both.
        RotationCase{
            "TwoSharedKeysSuffice",
            [](RootDraft& d) {
              // The new role keeps two old keys and adds one new one. Two signatures then count as
              // two of three in the old role and two of three in the new.
              d.roles["root"].keys = {keys().root[0].base64(), keys().root[1].base64(), next_keys().root[2].base64()};
              d.signers = {&keys().root[0], &keys().root[1]};
            },
            ""},
        RotationCase{"OneSharedKeyIsNotEnough",
                     [](RootDraft& d) {
                       // Only root[0] is in both roles. The two signers give the old role its two
                       // signatures but the new role just one, as root[1] is no longer listed
                       // there.
                       d.roles["root"].keys = {keys().root[0].base64(), next_keys().root[1].base64(),
                                               next_keys().root[2].base64()};
                       d.signers = {&keys().root[0], &keys().root[1]};
                     },
                     "signature threshold"}),
    case_name<RotationCase>);

TEST(RootRotationChain, EachRootVerifiesAsTheSuccessorOfTheOneBefore) {
  const RootDraft first = keys().root_draft();
  const RootDraft second = rotation_draft(first, next_keys());
  const RootDraft third = rotation_draft(second, test_keys(2));
  // Each accepted root is passed on as the predecessor of the next, the way a holder of version 1
  // has to move to version 3: through version 2, one step at a time.
  const Root root1 = accept_root(first);
  const Root root2 = accept_root(second, &root1);
  const Root root3 = accept_root(third, &root2);
  EXPECT_EQ(root3.version, 3u);
  // The keys in force after two rotations are those of the third set, so nothing of the earlier
  // root roles is carried along.
  EXPECT_EQ(root3.roles.at("root").keys, test_keys(2).roles().at("root").keys);
  // Without its predecessor, a rotated root carries signatures by keys it does not name.
  EXPECT_EQ(failure_of(verify_root(second.sign(), nullptr, kTestNow)), "unauthorized signature");
  // Skipping a link fails.
  EXPECT_EQ(failure_of(verify_root(third.sign(), &root1, kTestNow)), "root rotation");
}

// ==== verify_decision =========================================================================

struct DecisionCase {
  const char* name;
  void (*change)(DecisionDraft&);
  std::string (*failure)();
  // The fields from here on have defaults, so that a row need name them only when it departs from
  // them. They are positional: a row that sets a target must also spell out the clock and a null
  // change_root.
  std::int64_t now = kTestNow;
  // When set, the decision is judged under a newly accepted root with this change instead of the
  // shared one, for example a root that expires at 06:00 on the day the decision is issued.
  void (*change_root)(RootDraft&) = nullptr;
  ChannelTarget (*target)(const DecisionDraft&) = nullptr;  // default: the draft's own
};
PRINT_BY_NAME(DecisionCase)

// A rollback from highest 2.0.0 to 1.9.0 withdrawing 2.0.0 (sequence 5) at sequence 6.
void make_rollback_case(DecisionDraft& d) {
  // These three are set before make_rollback, which takes the release to withdraw from the draft's
  // current state: version 2.0.0 at sequence 5. Afterwards the draft itself stands at 1.9.0 and
  // sequence 6, as VerifyDecisionResult confirms.
  d.version = "2.0.0";
  d.highest_version = "2.0.0";
  d.sequence = 5;
  // The default reason has 160 characters, the greatest length accepted, so the plain Rollback row
  // also covers that limit.
  d.make_rollback("1.9.0", "{\"release\":\"1.9.0\"}", std::string(160, 'r'));
}

void set_reason(DecisionDraft& d, std::string reason) {
  // The record exists only once the draft has been turned into a rollback, so this has to come
  // before the reason is replaced.
  make_rollback_case(d);
  d.rollback_of->reason = std::move(reason);
}

class VerifyDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(VerifyDecision, Cases) {
  // A copy, so that a row's own root can take its place without touching the shared one.
  Root root = trusted_root();
  if (GetParam().change_root != nullptr) {
    RootDraft draft = keys().root_draft();
    GetParam().change_root(draft);
    root = accept_root(draft);
  }
  DecisionDraft draft = keys().decision_draft();
  GetParam().change(draft);
  // By default the caller asks for whatever the draft now says, so changing the component or
  // platform causes no mismatch by itself. Rows about a mismatch pass stable_launcher, which stays
  // fixed while the draft moves away from it.
  const ChannelTarget target = GetParam().target != nullptr ? GetParam().target(draft) : draft.target();
  EXPECT_EQ(failure_of(verify_decision(root, draft.sign(), target, GetParam().now)), GetParam().failure());
}

// Ignores the draft and always asks for the same target, the one a default decision is made for.
ChannelTarget stable_launcher(const DecisionDraft&) { return {"launcher", "linux-x64", "stable"}; }

void pad_platform_to(DecisionDraft& d, std::size_t size) {
  // Works like pad_app_id_to but starts from an empty platform, measures, and fills the whole
  // difference. The expected target follows the draft, so the long name still matches; this is why
  // the row at the limit succeeds instead of ending in an identity error.
  d.platform.clear();
  const std::size_t base = d.sign().size();
  d.platform = std::string(size - base, 'p');
}

constexpr std::int64_t kRootIssued = 1767225600;  // kRootIssuedAt

// The rows put the checks in this order: reading the record, the root's own window, identity,
// issue time against the root, versions, retirements, mode, target rule, the decision's window,
// signatures. Names with "Before" in them carry two defects and expect the earlier one. When a
// check moves, those are the rows to look at.
INSTANTIATE_TEST_SUITE_P(
    , VerifyDecision,
    ::testing::Values(
        DecisionCase{"Publish", [](DecisionDraft&) {}, none},
        DecisionCase{"Refresh", [](DecisionDraft& d) { d.make_refresh(); }, none},
        DecisionCase{"Rollback", make_rollback_case, none},
        DecisionCase{"SystemComponent", [](DecisionDraft& d) { d = keys().decision_draft({"system", "linux-x64", "beta"}); },
                     none},
        DecisionCase{"ContentComponent", [](DecisionDraft& d) { d = keys().decision_draft({"content", "linux-x64", "stable"}); },
                     none},
        DecisionCase{"WithRetirements", [](DecisionDraft& d) { d.set_retirements("[]"); }, none},
        // Reading.
        DecisionCase{"ExactlyTheLimitIsRead", [](DecisionDraft& d) { pad_platform_to(d, kMaxDecisionBytes); }, none},
        DecisionCase{"OneByteOverTheLimit", [](DecisionDraft& d) { pad_platform_to(d, kMaxDecisionBytes + 1); },
                     MESSAGE("document size")},
        DecisionCase{"UnknownMember", [](DecisionDraft& d) { d.edit = [](JsonValue& v) { v.set("note", JsonValue::string("")); }; },
                     MESSAGE("unknown member note")},
        DecisionCase{"MissingMode",
                     [](DecisionDraft& d) {
                       d.edit = [](JsonValue& v) {
                         std::erase_if(*v.as_object(), [](const JsonValue::Member& m) { return m.first == "mode"; });
                       };
                     },
                     MESSAGE("missing member mode")},
        DecisionCase{"SequenceAsText", [](DecisionDraft& d) { d.edit = [](JsonValue& v) { v.set("sequence", JsonValue::string("1")); }; },
                     MESSAGE("mistyped member sequence")},
        DecisionCase{"RollbackOfNotObject",
                     [](DecisionDraft& d) { d.edit = [](JsonValue& v) { v.set("rollbackOf", JsonValue::string("1")); }; },
                     MESSAGE("mistyped member rollbackOf")},
        DecisionCase{"RollbackOfUnknownMember",
                     [](DecisionDraft& d) {
                       // The draft must become a rollback before the edit is applied, since the
                       // lambda dereferences the rollbackOf member and has no fallback if it is
                       // absent.
                       make_rollback_case(d);
                       d.edit = [](JsonValue& v) {
                         JsonValue record = *v.find("rollbackOf");
                         record.set("by", JsonValue::string("ops"));
                         v.set("rollbackOf", record);
                       };
                     },
                     MESSAGE("unknown member by")},
        DecisionCase{"RetirementsMissingBlocks",
                     [](DecisionDraft& d) {
                       d.edit = [](JsonValue& v) {
                         // Digest and size are present, so the missing block list is what is left
                         // to report. The digest's input does not matter here, as the record fails
                         // before its values are looked at.
                         JsonValue object = JsonValue::object();
                         object.set("sha256", JsonValue::string(sha256_hex("")));
                         object.set("size", JsonValue::unsigned_integer(1));
                         v.set("retirements", object);
                       };
                     },
                     MESSAGE("missing member blocks")},
        DecisionCase{"RetirementsBlockNotText",
                     [](DecisionDraft& d) {
                       // Attaching a valid descriptor first gives the edit a complete record, in
                       // which just the block list is replaced by one holding a number.
                       d.set_retirements("[]");
                       d.edit = [](JsonValue& v) {
                         JsonValue object = *v.find("retirements");
                         object.set("blocks", JsonValue::array({JsonValue::unsigned_integer(0)}));
                         v.set("retirements", object);
                       };
                     },
                     MESSAGE("mistyped member blocks")},
        DecisionCase{"RecordBeforeRootCurrency", [](DecisionDraft& d) { d.edit = [](JsonValue& v) { v.set("x", JsonValue::object()); }; },
                     MESSAGE("unknown member x"), seconds(kRootExpiresAt)},
        // Root currency comes before every rule of the decision itself.
        DecisionCase{"RootExpiredOneSecondAgo", [](DecisionDraft&) {}, MESSAGE("clock or expiry"), seconds("2026-06-01T06:00:01Z"),
                     [](RootDraft& r) { r.expires_at = "2026-06-01T06:00:00Z"; }},
        DecisionCase{"RootCurrentUntilItsLastSecond", [](DecisionDraft&) {}, none, seconds("2026-06-01T05:59:59Z"),
                     [](RootDraft& r) { r.expires_at = "2026-06-01T06:00:00Z"; }},
        DecisionCase{"RootExpiredBeforeIdentity", [](DecisionDraft& d) { d.app_id = "Other"; }, MESSAGE("clock or expiry"),
                     seconds(kRootExpiresAt)},
        DecisionCase{"RootNotYetIssued", [](DecisionDraft&) {}, MESSAGE("clock or expiry"), kRootIssued - 1},
        // Identity.
        DecisionCase{"AppIdOther", [](DecisionDraft& d) { d.app_id = "Quilvane2"; }, MESSAGE("decision identity")},
        DecisionCase{"SchemaThree", [](DecisionDraft& d) { d.schema = 3; }, MESSAGE("decision identity")},
        DecisionCase{"TypeRoot", [](DecisionDraft& d) { d.type = "root"; }, MESSAGE("decision identity")},
        DecisionCase{"RootVersionOneBelow", [](DecisionDraft& d) { d.root_version = 0; }, MESSAGE("decision identity")},
        DecisionCase{"RootVersionOneAbove", [](DecisionDraft& d) { d.root_version = 2; }, MESSAGE("decision identity")},
        DecisionCase{"OtherComponent",
                     [](DecisionDraft& d) {
                       // The signer changes along with the component, so the decision would be
                       // valid for the system component. It is refused because the caller asked
                       // for the launcher.
                       d.component = "system";
                       d.signers = {&keys().system};
                     },
                     MESSAGE("decision identity"), kTestNow, nullptr, stable_launcher},
        DecisionCase{"OtherPlatform", [](DecisionDraft& d) { d.platform = "linux-arm64"; }, MESSAGE("decision identity"), kTestNow,
                     nullptr, stable_launcher},
        DecisionCase{"BetaForStable", [](DecisionDraft& d) { d.channel = "beta"; }, MESSAGE("decision identity"), kTestNow, nullptr,
                     stable_launcher},
        DecisionCase{"ChannelCaseDiffers", [](DecisionDraft& d) { d.channel = "Stable"; }, MESSAGE("decision identity"), kTestNow,
                     nullptr, stable_launcher},
        DecisionCase{"SequenceZero", [](DecisionDraft& d) { d.sequence = 0; }, MESSAGE("decision identity")},
        DecisionCase{"ManifestSizeZero", [](DecisionDraft& d) { d.manifest_size = 0; }, MESSAGE("decision identity")},
        DecisionCase{"ManifestSizeAtLimit", [](DecisionDraft& d) { d.manifest_size = kMaxManifestBytes; }, none},
        DecisionCase{"ManifestSizeOverLimit", [](DecisionDraft& d) { d.manifest_size = kMaxManifestBytes + 1; },
                     MESSAGE("decision identity")},
        DecisionCase{"ManifestDigestUppercase", [](DecisionDraft& d) { d.manifest_sha256 = upper(d.manifest_sha256); },
                     MESSAGE("decision identity")},
        DecisionCase{"ManifestDigestShort", [](DecisionDraft& d) { d.manifest_sha256.pop_back(); }, MESSAGE("decision identity")},
        // Component names other than the three component roles are refused.
        DecisionCase{"RecoveryAsComponent",
                     [](DecisionDraft& d) {
                       // The requested target follows the draft and also says recovery, and two
                       // recovery keys sign. Neither a mismatch nor the signers explain the
                       // refusal: the component name itself is not allowed.
                       d.component = "recovery";
                       d.signers = {&keys().recovery[0], &keys().recovery[1]};
                     },
                     MESSAGE("decision identity")},
        DecisionCase{"IdentityBeforeClockReversed",
                     [](DecisionDraft& d) {
                       // Issued one second before the root and numbered zero. Sequence numbers
                       // start at one, and that rule belongs to the identity check, which comes
                       // first.
                       d.issued_at = "2025-12-31T23:59:59Z";
                       d.sequence = 0;
                     },
                     MESSAGE("decision identity")},
        // Issued before the root.
        DecisionCase{"IssuedOneSecondBeforeRoot",
                     [](DecisionDraft& d) {
                       // One second before the root's issue time. The expiry is moved so that the
                       // window is a day and one second long and contains the clock value, one
                       // hour after the root was issued; apart from the comparison with the root,
                       // the times are in order.
                       d.issued_at = "2025-12-31T23:59:59Z";
                       d.expires_at = "2026-01-02T00:00:00Z";
                     },
                     MESSAGE("clock reversed"), kRootIssued + 3600},
        DecisionCase{"IssuedWithRoot",
                     [](DecisionDraft& d) {
                       // Issued in the same second as the root, which is allowed. With the row
                       // before it, this places the limit exactly at the root's issue time.
                       d.issued_at = std::string(kRootIssuedAt);
                       d.expires_at = "2026-01-02T00:00:00Z";
                     },
                     none, kRootIssued + 3600},
        DecisionCase{"ClockReversedBeforeVersions",
                     [](DecisionDraft& d) {
                       // The version has a leading zero, which would be refused a step later. The
                       // earlier issue time is reported instead.
                       d.issued_at = "2025-12-31T23:59:59Z";
                       d.version = "01.0.0";
                     },
                     MESSAGE("clock reversed")},
        // Versions.
        DecisionCase{"VersionTwoPieces", [](DecisionDraft& d) { d.version = "1.0"; }, [] { return failure_of(parse_version("1.0")); }},
        DecisionCase{"VersionLeadingZero", [](DecisionDraft& d) { d.version = "01.0.0"; }, MESSAGE("version")},
        DecisionCase{"HighestVersionFourPieces", [](DecisionDraft& d) { d.highest_version = "1.0.0.0"; }, MESSAGE("version")},
        DecisionCase{"VersionBeforeHighest",
                     [](DecisionDraft& d) {
                       d.version = "+1.0.0";
                       d.highest_version = "1.0";
                     },
                     MESSAGE("version")},
        // Retirements.
        DecisionCase{"RetirementsTooLarge",
                     [](DecisionDraft& d) {
                       d.set_retirements("[]");
                       d.retirements->size = kMaxRetirementBytes + 1;
                       d.retirements->blocks = {d.retirements->sha256, d.retirements->sha256};
                     },
                     MESSAGE("object descriptor")},
        DecisionCase{"RetirementsWithFormat",
                     [](DecisionDraft& d) {
                       // A retirements descriptor must not carry a format at all, unlike the
                       // objects in CheckObject that are expected to have one.
                       d.set_retirements("[]");
                       d.retirements->format = "zip";
                     },
                     MESSAGE("object descriptor")},
        DecisionCase{"RetirementsBlockDiffers",
                     [](DecisionDraft& d) {
                       // With a single block, the block is the whole object, so the two digests
                       // have to agree. Here the block's digest is well formed but belongs to
                       // other content.
                       d.set_retirements("[]");
                       d.retirements->blocks = {sha256_hex("other")};
                     },
                     MESSAGE("object descriptor")},
        DecisionCase{"RetirementsBeforeMode",
                     [](DecisionDraft& d) {
                       // The size is zero and the mode claims a rollback without a record. The
                       // descriptor is judged before the mode.
                       d.set_retirements("[]");
                       d.retirements->size = 0;
                       d.mode = "rollback";
                     },
                     MESSAGE("object descriptor")},
        // Modes.
        DecisionCase{"RollbackWithoutRecord", [](DecisionDraft& d) { d.mode = "rollback"; }, MESSAGE("invalid decision mode")},
        DecisionCase{"PublishWithRecord",
                     [](DecisionDraft& d) {
                       // Changing the mode back leaves the rollback record in place. A record and
                       // the rollback mode must come together, so this fails just as a rollback
                       // without a record does.
                       make_rollback_case(d);
                       d.mode = "publish";
                     },
                     MESSAGE("invalid decision mode")},
        DecisionCase{"RefreshWithRecord",
                     [](DecisionDraft& d) {
                       make_rollback_case(d);
                       d.mode = "refresh";
                     },
                     MESSAGE("invalid decision mode")},
        DecisionCase{"ModeCapitalised", [](DecisionDraft& d) { d.mode = "Publish"; }, MESSAGE("invalid decision mode")},
        DecisionCase{"ModeBeforeVersionRule",
                     [](DecisionDraft& d) {
                       // The highest version is above the decision's version as well, which an
                       // ordinary decision may not have. An unknown mode is refused before the
                       // code has to choose between the ordinary rule and the rollback rule.
                       d.mode = "recall";
                       d.highest_version = "1.0.1";
                     },
                     MESSAGE("invalid decision mode")},
        // Ordinary decisions.
        DecisionCase{"PublishBelowHighest",
                     [](DecisionDraft& d) {
                       // Publishing 1.2.3 while 1.2.4 is the highest would step backwards, which
                       // takes a rollback. The next row has the version above the highest, so an
                       // ordinary decision needs the two to be equal.
                       d.version = "1.2.3";
                       d.highest_version = "1.2.4";
                     },
                     MESSAGE("ordinary target")},
        DecisionCase{"RefreshAboveHighest",
                     [](DecisionDraft& d) {
                       d.make_refresh();
                       d.version = "1.2.4";
                       d.highest_version = "1.2.3";
                     },
                     MESSAGE("ordinary target")},
        DecisionCase{"OrdinaryTargetBeforeWindow",
                     [](DecisionDraft& d) {
                       // The window is empty too, as it ends when it starts. The target rule is
                       // expected to speak first.
                       d.highest_version = "1.0.1";
                       d.expires_at = d.issued_at;
                     },
                     MESSAGE("ordinary target")},
        DecisionCase{"WindowExactlySevenDays", [](DecisionDraft& d) { d.expires_at = timestamp(seconds(d.issued_at) + 7 * 86400); },
                     none},
        DecisionCase{"WindowSevenDaysAndOneSecond",
                     [](DecisionDraft& d) { d.expires_at = timestamp(seconds(d.issued_at) + 7 * 86400 + 1); },
                     MESSAGE("clock or expiry")},
        DecisionCase{"NowAtIssuedAt", [](DecisionDraft&) {}, none, seconds(kDecisionIssuedAt)},
        DecisionCase{"NowBeforeIssuedAt", [](DecisionDraft&) {}, MESSAGE("clock or expiry"), seconds(kDecisionIssuedAt) - 1},
        DecisionCase{"NowAtExpiresAt", [](DecisionDraft&) {}, MESSAGE("clock or expiry"), seconds(kDecisionExpiresAt)},
        DecisionCase{"ExpiresAtNotTimestamp", [](DecisionDraft& d) { d.expires_at = "2026-06-08T00:00:60Z"; },
                     [] { return failure_of(parse_timestamp("2026-06-08T00:00:60Z")); }},
        DecisionCase{"WindowBeforeSignatures",
                     [](DecisionDraft& d) {
                       // An empty window and no signers: the window is checked before any
                       // signature is counted.
                       d.expires_at = d.issued_at;
                       d.signers.clear();
                     },
                     MESSAGE("clock or expiry")},
        DecisionCase{"PublishUnsigned", [](DecisionDraft& d) { d.signers.clear(); }, MESSAGE("signature threshold")},
        DecisionCase{"PublishSignedBySystemKey", [](DecisionDraft& d) { d.signers = {&keys().system}; }, MESSAGE("signature threshold")},
        DecisionCase{"PublishWithRecoverySignature", [](DecisionDraft& d) { d.signers.push_back(&keys().recovery[0]); },
                     MESSAGE("unauthorized signature")},
        DecisionCase{"PublishBadSignature", [](DecisionDraft& d) { d.extra = {keys().launcher.bad_endorsement(d.signed_bytes())}; d.signers.clear(); },
                     [] { return std::string(kVerificationError); }},
        DecisionCase{"SignedByRotatedAwayKey", [](DecisionDraft& d) { d.signers = {&next_keys().launcher}; },
                     MESSAGE("signature threshold")},
        // Rollbacks: the record.
        DecisionCase{"RollbackVersionEqualsHighest",
                     [](DecisionDraft& d) {
                       // The target equals the highest version, so nothing would be rolled back.
                       // Together with the 2.0.1 row after it, this requires a rollback's version
                       // to be strictly below the highest.
                       make_rollback_case(d);
                       d.version = "2.0.0";
                     },
                     MESSAGE("rollback target")},
        DecisionCase{"RollbackVersionAboveHighest",
                     [](DecisionDraft& d) {
                       make_rollback_case(d);
                       d.version = "2.0.1";
                     },
                     MESSAGE("rollback target")},
        DecisionCase{"WithdrawsAboveHighest",
                     [](DecisionDraft& d) {
                       make_rollback_case(d);
                       d.rollback_of->version = "2.0.1";
                     },
                     MESSAGE("rollback target")},
        DecisionCase{"WithdrawsBelowHighest",
                     [](DecisionDraft& d) {
                       // The withdrawn release need not be the highest one. 1.9.5 lies above the
                       // target 1.9.0 and below the highest 2.0.0, and that is enough.
                       make_rollback_case(d);
                       d.rollback_of->version = "1.9.5";
                     },
                     none},
        DecisionCase{"WithdrawsTheTargetItself",
                     [](DecisionDraft& d) {
                       // Withdrawing 1.9.0 while moving to 1.9.0 contradicts itself, so the
                       // withdrawn version has to be above the target.
                       make_rollback_case(d);
                       d.rollback_of->version = "1.9.0";
                     },
                     MESSAGE("rollback target")},
        DecisionCase{"WithdrawnVersionTwoPieces",
                     [](DecisionDraft& d) {
                       make_rollback_case(d);
                       d.rollback_of->version = "2.0";
                     },
                     [] { return failure_of(parse_version("2.0")); }},
        DecisionCase{"WithdrawnVersionLeadingZero",
                     [](DecisionDraft& d) {
                       make_rollback_case(d);
                       d.rollback_of->version = "02.0.0";
                     },
                     MESSAGE("version")},
        DecisionCase{"WithdrawnSequenceZero",
                     [](DecisionDraft& d) {
                       make_rollback_case(d);
                       d.rollback_of->sequence = 0;
                     },
                     MESSAGE("rollback target")},
        DecisionCase{"WithdrawnSequenceEqualsDecision",
                     [](DecisionDraft& d) {
                       // The decision's own sequence is 6 after make_rollback_case. The withdrawn
                       // one must be lower, since it refers to a decision made earlier.
                       make_rollback_case(d);
                       d.rollback_of->sequence = 6;
                     },
                     MESSAGE("rollback target")},
        DecisionCase{"WithdrawnSequenceOne",
                     [](DecisionDraft& d) {
                       // Any earlier sequence from one upwards will do; it does not have to be the
                       // one directly before the decision, which would be 5.
                       make_rollback_case(d);
                       d.rollback_of->sequence = 1;
                     },
                     none},
        DecisionCase{"WithdrawnDigestUppercase",
                     [](DecisionDraft& d) {
                       make_rollback_case(d);
                       d.rollback_of->manifest_sha256 = upper(d.rollback_of->manifest_sha256);
                     },
                     MESSAGE("rollback target")},
        DecisionCase{"WithdrawnDigestIsTheTargets",
                     [](DecisionDraft& d) {
                       // The versions still differ, so the digests alone give it away: the
                       // manifest being withdrawn is the one being put in force.
                       make_rollback_case(d);
                       d.rollback_of->manifest_sha256 = d.manifest_sha256;
                     },
                     MESSAGE("rollback target")},
        // Reasons: scalar values counted before trimming; Unicode White_Space; C0 and C1 controls.
        DecisionCase{"Reason161", [](DecisionDraft& d) { set_reason(d, std::string(161, 'r')); }, MESSAGE("rollback target")},
        DecisionCase{"Reason160TwoByte", [](DecisionDraft& d) { set_reason(d, repeat("\u00e9", 160)); }, none},
        DecisionCase{"Reason161TwoByte", [](DecisionDraft& d) { set_reason(d, repeat("\u00e9", 161)); }, MESSAGE("rollback target")},
        DecisionCase{"Reason160FourByte", [](DecisionDraft& d) { set_reason(d, repeat("\U0001F600", 160)); }, none},
        DecisionCase{"Reason161FourByte", [](DecisionDraft& d) { set_reason(d, repeat("\U0001F600", 161)); },
                     MESSAGE("rollback target")},
        DecisionCase{"Reason160WithSpaces", [](DecisionDraft& d) { set_reason(d, " " + std::string(158, 'r') + " "); }, none},
        DecisionCase{"Reason161WithSpaces", [](DecisionDraft& d) { set_reason(d, "  " + std::string(158, 'r') + " "); },
                     MESSAGE("rollback target")},
        DecisionCase{"ReasonEmpty", [](DecisionDraft& d) { set_reason(d, ""); }, MESSAGE("rollback target")},
        DecisionCase{"ReasonSpaces", [](DecisionDraft& d) { set_reason(d, "     "); }, MESSAGE("rollback target")},
        DecisionCase{"ReasonUnicodeSpaces",
                     [](DecisionDraft& d) { set_reason(d, "\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"); },
                     MESSAGE("rollback target")},
        DecisionCase{"ReasonZeroWidthSpaceIsNotWhiteSpace", [](DecisionDraft& d) { set_reason(d, "\u200b"); }, none},
        DecisionCase{"ReasonSurroundedByNoBreakSpaces", [](DecisionDraft& d) { set_reason(d, "\u00a0crash\u3000"); }, none},
        DecisionCase{"ReasonTab", [](DecisionDraft& d) { set_reason(d, "crash\tat start"); }, MESSAGE("rollback target")},
        DecisionCase{"ReasonNewline", [](DecisionDraft& d) { set_reason(d, "crash\n"); }, MESSAGE("rollback target")},
        DecisionCase{"ReasonNul", [](DecisionDraft& d) { set_reason(d, std::string("crash\0", 6)); }, MESSAGE("rollback target")},
        DecisionCase{"ReasonDelete", [](DecisionDraft& d) { set_reason(d, "crash\x7f"); }, MESSAGE("rollback target")},
        DecisionCase{"ReasonNextLine", [](DecisionDraft& d) { set_reason(d, "crash\u0085"); }, MESSAGE("rollback target")},
        DecisionCase{"ReasonC1Last", [](DecisionDraft& d) { set_reason(d, "crash\u009f"); }, MESSAGE("rollback target")},
        DecisionCase{"ReasonAfterC1", [](DecisionDraft& d) { set_reason(d, "crash\u00a0!"); }, none},
        DecisionCase{"RollbackTargetBeforeWindow",
                     [](DecisionDraft& d) {
                       // A blank reason and a window of two days, where a rollback may have one.
                       // The record is judged before the window.
                       set_reason(d, " ");
                       d.expires_at = "2026-06-03T00:00:00Z";
                     },
                     MESSAGE("rollback target")},
        // Rollbacks: window and signatures.
        DecisionCase{"RollbackWindowExactlyOneDay", make_rollback_case, none},
        DecisionCase{"RollbackWindowOneDayAndOneSecond",
                     [](DecisionDraft& d) {
                       // The draft is issued at midnight on 1 June, so this is one day and one
                       // second. An ordinary decision could run for seven days; a rollback gets
                       // one.
                       make_rollback_case(d);
                       d.expires_at = "2026-06-02T00:00:01Z";
                     },
                     MESSAGE("clock or expiry")},
        DecisionCase{"RollbackOneRecoveryKey",
                     [](DecisionDraft& d) {
                       // Signers starts with the component's key, followed by two recovery keys.
                       // Removing the last one leaves a single recovery signature of the two
                       // required.
                       make_rollback_case(d);
                       d.signers.pop_back();
                     },
                     MESSAGE("signature threshold")},
        DecisionCase{"RollbackThreeRecoveryKeys",
                     [](DecisionDraft& d) {
                       make_rollback_case(d);
                       d.signers.push_back(&keys().recovery[2]);
                     },
                     none},
        DecisionCase{"RollbackWithoutComponentKey",
                     [](DecisionDraft& d) {
                       // Drops the component's key at the front and keeps both recovery keys.
                       // Recovery alone cannot issue a rollback.
                       make_rollback_case(d);
                       d.signers.erase(d.signers.begin());
                     },
                     MESSAGE("signature threshold")},
        DecisionCase{"RollbackPlusSystemKey",
                     [](DecisionDraft& d) {
                       make_rollback_case(d);
                       d.signers.push_back(&keys().system);
                     },
                     MESSAGE("unauthorized signature")},
        DecisionCase{"RollbackPlusRootKey",
                     [](DecisionDraft& d) {
                       make_rollback_case(d);
                       d.signers.push_back(&keys().root[0]);
                     },
                     MESSAGE("unauthorized signature")},
        DecisionCase{"RollbackBadRecoverySignature",
                     [](DecisionDraft& d) {
                       // The signature is made after the draft has become a rollback, so it covers
                       // the final bytes and is bad by construction alone. The three signatures
                       // already present would have been enough without it.
                       make_rollback_case(d);
                       d.extra = {keys().recovery[2].bad_endorsement(d.signed_bytes())};
                     },
                     [] { return std::string(kVerificationError); }}),
    case_name<DecisionCase>);

TEST(VerifyDecisionResult, GivesTheSignedFields) {
  DecisionDraft draft = keys().decision_draft();
  // The retirements are attached before the draft becomes a rollback, and the checks at the end
  // show that both optional parts reach the result side by side.
  draft.set_retirements("[\"x\"]");
  make_rollback_case(draft);
  auto decision = verify_decision(trusted_root(), draft.sign(), draft.target(), kTestNow);
  ASSERT_TRUE(decision) << failure_text(decision.error());
  EXPECT_EQ(decision->schema, 2u);
  EXPECT_EQ(decision->app_id, "Quilvane");
  EXPECT_EQ(decision->type, "channel");
  EXPECT_EQ(decision->component, "launcher");
  EXPECT_EQ(decision->platform, "linux-x64");
  EXPECT_EQ(decision->channel, "stable");
  EXPECT_EQ(decision->version, "1.9.0");
  EXPECT_EQ(decision->highest_version, "2.0.0");
  // The rollback was made from a draft at sequence 5 and takes the next number, while the record
  // further down still names 5.
  EXPECT_EQ(decision->sequence, 6u);
  EXPECT_EQ(decision->root_version, 1u);
  EXPECT_EQ(decision->manifest_sha256, sha256_hex("{\"release\":\"1.9.0\"}"));
  // The manifest text {"release":"1.9.0"} is 19 bytes long, so size and digest both describe the
  // release being returned to.
  EXPECT_EQ(decision->manifest_size, 19u);
  EXPECT_EQ(decision->mode, "rollback");
  EXPECT_EQ(decision->issued_at, kDecisionIssuedAt);
  EXPECT_EQ(decision->expires_at, kRollbackExpiresAt);
  ASSERT_TRUE(decision->rollback_of);
  EXPECT_EQ(decision->rollback_of->sequence, 5u);
  EXPECT_EQ(decision->rollback_of->version, "2.0.0");
  // The withdrawn digest is that of the default manifest, which the draft carried before the
  // rollback replaced it. The record is filled from the draft's earlier state and not from its new
  // one.
  EXPECT_EQ(decision->rollback_of->manifest_sha256, sha256_hex(kTestManifest));
  ASSERT_TRUE(decision->retirements);
  EXPECT_EQ(decision->retirements->size, 5u);
  EXPECT_EQ(decision->retirements->sha256, sha256_hex("[\"x\"]"));
  EXPECT_EQ(decision->retirements->blocks, std::vector<std::string>{sha256_hex("[\"x\"]")});
  EXPECT_FALSE(decision->retirements->format);
}

// The same bytes fail in November, long after the decision's window closed on 8 June, and pass
// when judged at their own issue time. A caller can therefore verify a stored decision again later
// by passing that time as the clock.
TEST(VerifyDecisionResult, StoredDecisionRechecksAtItsOwnIssueTime) {
  const DecisionDraft draft = keys().decision_draft();
  const std::string bytes = draft.sign();
  const std::int64_t much_later = seconds("2026-11-01T00:00:00Z");
  EXPECT_EQ(failure_of(verify_decision(trusted_root(), bytes, draft.target(), much_later)), "clock or expiry");
  EXPECT_EQ(failure_of(verify_decision(trusted_root(), bytes, draft.target(), seconds(draft.issued_at))), "");
}

TEST(VerifyDecisionResult, UnderARotatedRoot) {
  const RootDraft first = keys().root_draft();
  const Root root1 = accept_root(first);
  const Root root2 = accept_root(rotation_draft(first, next_keys()), &root1);
  DecisionDraft draft = next_keys().decision_draft();
  // The draft has to name the version of the root it is verified under, and the second root has
  // version 2.
  draft.root_version = 2;
  EXPECT_EQ(failure_of(verify_decision(root2, draft.sign(), draft.target(), kTestNow)), "");
  // The old root does not know the new launcher key, nor version 2.
  EXPECT_EQ(failure_of(verify_decision(root1, draft.sign(), draft.target(), kTestNow)), "decision identity");
  // With the version number now matching the old root, the identity check passes and the signature
  // becomes the deciding point. The sole signer is unknown to that root, which leaves its launcher
  // role short: the shortage is reported, not the stray key.
  draft.root_version = 1;
  EXPECT_EQ(failure_of(verify_decision(root1, draft.sign(), draft.target(), kTestNow)), "signature threshold");
}

// The root's window is judged again for every decision, on the Root value the caller keeps:
// a span that verify_root would refuse must not let a decision through either.
struct RootCurrencyCase {
  const char* name;
  // Acts on an accepted Root value and not on a draft, which allows times that verify_root would
  // have refused.
  void (*change)(Root&);
  std::string (*failure)();
};
PRINT_BY_NAME(RootCurrencyCase)

class DecisionRootCurrency : public ::testing::TestWithParam<RootCurrencyCase> {};

TEST_P(DecisionRootCurrency, Cases) {
  // The copy keeps the shared root intact for the other tests. The change is made after
  // acceptance, so verify_decision is the one left to notice it.
  Root root = trusted_root();
  GetParam().change(root);
  const DecisionDraft draft = keys().decision_draft();
  EXPECT_EQ(failure_of(verify_decision(root, draft.sign(), draft.target(), kTestNow)), GetParam().failure());
}

// The default root is issued on 1 January 2026, and 366 days later is 2 January 2027. That moment
// itself is allowed and one second more is not, the same limit as in the VerifyRoot rows on
// lifetime. Unreadable times must bring the timestamp parser's own text.
INSTANTIATE_TEST_SUITE_P(
    , DecisionRootCurrency,
    ::testing::Values(
        RootCurrencyCase{"Span366Days", [](Root& r) { r.expires_at = "2027-01-02T00:00:00Z"; }, none},
        RootCurrencyCase{"Span366DaysAndOneSecond", [](Root& r) { r.expires_at = "2027-01-02T00:00:01Z"; },
                         MESSAGE("clock or expiry")},
        RootCurrencyCase{"IssuedAtUnreadable", [](Root& r) { r.issued_at = "2026-01-01T00:00:00+00:00"; },
                         [] { return failure_of(parse_timestamp("2026-01-01T00:00:00+00:00")); }},
        RootCurrencyCase{"ExpiresAtYearZero", [](Root& r) { r.expires_at = "0000-01-01T00:00:00Z"; },
                         [] { return failure_of(parse_timestamp("0000-01-01T00:00:00Z")); }}),
    case_name<RootCurrencyCase>);

// ==== check_object and read_object =========================================================

struct ObjectCase {
  const char* name;
  void (*change)(Object&);
  // The largest size the caller accepts, inclusive. The expected format follows: a value means
  // that the object must carry exactly that format, and nullopt that it must carry none, not even
  // an empty one.
  std::uint64_t bound;
  std::optional<std::string_view> format;
  // A flag is enough here, because every refusal by check_object is expected to have the same
  // text, "object descriptor".
  bool ok;
};
PRINT_BY_NAME(ObjectCase)

std::string digest_of(int n) { return sha256_hex(std::to_string(n)); }

Object object_of_size(std::uint64_t size, std::size_t blocks) {
  // The object's digest comes from 0 and the block digests from 1 upwards, so no block
  // accidentally equals the whole. Size and block count are not matched to each other, which lets
  // the rows ask for one block too many or too few.
  Object object{size, digest_of(0), {}, std::nullopt};
  for (std::size_t i = 0; i < blocks; ++i) object.blocks.push_back(digest_of(static_cast<int>(i) + 1));
  // An object of one block has that block as its entire content, so both digests must be the same.
  // Without this line the rows with one block would fail on the digest and not on what they are
  // about.
  if (blocks == 1) object.blocks[0] = object.sha256;
  return object;
}

class CheckObject : public ::testing::TestWithParam<ObjectCase> {};

TEST_P(CheckObject, Cases) {
  // One byte in one block, a valid descriptor. Rows either alter a single field of it or replace
  // it entirely.
  Object object = object_of_size(1, 1);
  GetParam().change(object);
  EXPECT_EQ(failure_of(check_object(object, GetParam().bound, GetParam().format)),
            GetParam().ok ? "" : "object descriptor");
}

// Three full blocks, so that rows can lie below, at and just above the bound while the number of
// blocks stays small.
constexpr std::uint64_t kBound = 3 * kBlockSize;

// The number of blocks has to be the size divided by the block size, rounded up: a block size plus
// one byte needs two, twice the block size also needs two, and three is then one too many. In
// HugeBound the bound cannot refuse the size, so its single block has to be found insufficient.
INSTANTIATE_TEST_SUITE_P(
    , CheckObject,
    ::
        testing::
            Values(
                ObjectCase{"OneByte", [](Object&) {}, kBound, std::nullopt, true},
                ObjectCase{"SizeZero", [](Object& o) { o = object_of_size(0, 0); }, kBound, std::nullopt, false},
                ObjectCase{"SizeZeroOneBlock", [](Object& o) { o = object_of_size(0, 1); }, kBound, std::nullopt,
                           false},
                ObjectCase{"SizeAtBound", [](Object& o) { o = object_of_size(kBound, 3); }, kBound, std::nullopt, true},
                ObjectCase{"SizeOverBound", [](Object& o) { o = object_of_size(kBound + 1, 4); }, kBound, std::nullopt,
                           false},
                ObjectCase{"HugeBound", [](Object& o) { o = object_of_size(kMaxJsonInteger, 1); },
                           std::numeric_limits<std::uint64_t>::max(), std::nullopt, false},
                ObjectCase{"FormatExpectedAndEqual", [](Object& o) { o.format = "zip"; }, kBound, "zip", true},
                ObjectCase{"FormatExpectedAbsent", [](Object&) {}, kBound, "zip", false},
                ObjectCase{"FormatExpectedOther", [](Object& o) { o.format = "tar"; }, kBound, "zip", false},
                ObjectCase{"FormatNotExpectedPresent", [](Object& o) { o.format = "zip"; }, kBound, std::nullopt,
                           false},
                ObjectCase{"FormatEmptyNotExpected", [](Object& o) { o.format = ""; }, kBound, std::nullopt, false},
                ObjectCase{"DigestUppercase",
                           [](Object& o) {
                             // The block list is changed along with the digest, so the two still
                             // agree and the uppercase spelling is the sole defect. DigestShort
                             // below does the same for a digest of 63 characters.
                             o.sha256 = upper(o.sha256);
                             o.blocks = {o.sha256};
                           },
                           kBound, std::nullopt, false},
                ObjectCase{"DigestShort",
                           [](Object& o) {
                             o.sha256.pop_back();
                             o.blocks = {o.sha256};
                           },
                           kBound, std::nullopt, false},
                ObjectCase{"NoBlocks", [](Object& o) { o.blocks.clear(); }, kBound, std::nullopt, false},
                ObjectCase{"OneFullBlock", [](Object& o) { o = object_of_size(kBlockSize, 1); }, kBound, std::nullopt,
                           true},
                ObjectCase{"OneFullBlockOtherDigest",
                           [](Object& o) {
                             o = object_of_size(kBlockSize, 1);
                             // A well-formed digest that differs from the object's.
                             // TwoBlocksNeitherTheDigest shows the contrast: from two blocks on,
                             // no such agreement is asked for.
                             o.blocks[0] = digest_of(9);
                           },
                           kBound, std::nullopt, false},
                ObjectCase{"TwoBlocksNeitherTheDigest", [](Object& o) { o = object_of_size(kBlockSize + 1, 2); },
                           kBound, std::nullopt, true},
                ObjectCase{"OneBlockTooFew", [](Object& o) { o = object_of_size(kBlockSize + 1, 1); }, kBound,
                           std::nullopt, false},
                ObjectCase{"OneBlockTooMany", [](Object& o) { o = object_of_size(2 * kBlockSize, 3); }, kBound,
                           std::nullopt, false},
                ObjectCase{"ExactTwoBlocks",
                           [](Object& o) { o = object_of_size(2 * kBlockSize, 2); }, kBound, std::nullopt, true},
                ObjectCase{
                    "BlockNotHex",
                    [](Object& o) {
                      o = object_of_size(2 * kBlockSize, 2);
                      // The second block is the altered one, so a check that looked only at the
                      // first would let this row pass.
                      o.blocks[1] = upper(o.blocks[1]);
                    },
                    kBound, std::nullopt, false}),
    case_name<ObjectCase>);

// read_object deals with the shape of the record: its members and their types. Whether the size,
// digests and format make sense is left to check_object, which is tested above.
TEST(ReadObject, ReadsTheRecordStrictly) {
  const Object expected = object_for("archive bytes", "zip");
  auto object = read_object(object_json(expected));
  ASSERT_TRUE(object) << failure_text(object.error());
  EXPECT_EQ(object->size, expected.size);
  EXPECT_EQ(object->sha256, expected.sha256);
  EXPECT_EQ(object->blocks, expected.blocks);
  EXPECT_EQ(object->format, std::optional<std::string>("zip"));

  // The format is the one optional member. When it is absent the result holds no value, which
  // callers can tell apart from an empty text.
  JsonValue without_format = object_json(object_for("x"));
  auto plain = read_object(without_format);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->format);

  JsonValue unknown = object_json(expected);
  unknown.set("name", JsonValue::string("a.zip"));
  EXPECT_EQ(failure_of(read_object(unknown)), "unknown member name");
  JsonValue mistyped = object_json(expected);
  mistyped.set("format", JsonValue::unsigned_integer(1));
  EXPECT_EQ(failure_of(read_object(mistyped)), "mistyped member format");
  // There is no member to blame when the value itself is not an object, so the text uses the
  // general name "object".
  EXPECT_EQ(failure_of(read_object(JsonValue::array())), "mistyped member object");
}

// ==== Stored forms ==========================================================================

TEST(StoredForms, DeclarationOrderAndAbsentOptionalsLeftOut) {
  // The digests are runs of one letter, which keeps the expected texts readable. The functions in
  // this group write fields in the order of the structure's declaration, so sha256 comes before
  // blocks and format stands last.
  Object object{5, std::string(64, 'a'), {std::string(64, 'a')}, std::nullopt};
  std::string out;
  append_stored_object(out, object);
  const std::string a64(64, 'a');
  EXPECT_EQ(out, "{\"size\":5,\"sha256\":\"" + a64 + "\",\"blocks\":[\"" + a64 + "\"]}");
  object.format = "zip";
  object.blocks.push_back(std::string(64, 'b'));
  // The writers append to the string they are given, so it must be emptied before the second form
  // can be compared on its own.
  out.clear();
  append_stored_object(out, object);
  EXPECT_EQ(out, "{\"size\":5,\"sha256\":\"" + a64 + "\",\"blocks\":[\"" + a64 + "\",\"" + std::string(64, 'b') +
                     "\"],\"format\":\"zip\"}");

  // Starting with a character already in place shows that the text is added after existing content
  // and does not replace it.
  out = "x";
  // The reason holds a quote, a line break and a non-ASCII letter. The first two must come out
  // escaped, while the letter stays as its UTF-8 bytes. The value is built directly, as a verified
  // rollback could not contain a line break.
  append_stored_rollback(out, Rollback{3, "1.2.3", a64, "say \"no\"\n\u00e9"});
  EXPECT_EQ(out, "x{\"sequence\":3,\"version\":\"1.2.3\",\"manifestSha256\":\"" + a64 +
                     "\",\"reason\":\"say \\\"no\\\"\\n\u00e9\"}");
}

TEST(StoredForms, DecisionWithAndWithoutOptionals) {
  DecisionDraft draft = keys().decision_draft();
  // Taken through verification, so the first expected text describes a decision as a caller would
  // really hold it. The two optional parts are absent and must leave no trace, not even a null.
  Decision decision = verify_decision(trusted_root(), draft.sign(), draft.target(), kTestNow).value();
  std::string out;
  append_stored_decision(out, decision);
  const std::string manifest = sha256_hex(kTestManifest);
  const std::string plain =
      "{\"schema\":2,\"appId\":\"Quilvane\",\"type\":\"channel\",\"component\":\"launcher\",\"platform\":\"linux-x64\","
      "\"channel\":\"stable\",\"version\":\"1.0.0\",\"highestVersion\":\"1.0.0\",\"sequence\":1,\"rootVersion\":1,"
      "\"manifestSha256\":\"" +
      manifest +
      "\",\"manifestSize\":19,\"mode\":\"publish\",\"issuedAt\":\"2026-06-01T00:00:00Z\","
      "\"expiresAt\":\"2026-06-08T00:00:00Z\"}";
  EXPECT_EQ(out, plain);

  // Set directly on the result, so a publish decision now carries a rollback record, which
  // verification would refuse. The writer just puts down the fields it finds and does not judge
  // them.
  decision.rollback_of = Rollback{1, "0.1.0", manifest, "r"};
  decision.retirements = Object{2, manifest, {manifest}, std::nullopt};
  out.clear();
  append_stored_decision(out, decision);
  std::string with = plain;
  // Removes the closing brace so that the optional members can follow the others. The text added
  // next ends in two braces, one for the retirements object and one for the decision itself.
  with.pop_back();
  with += ",\"rollbackOf\":{\"sequence\":1,\"version\":\"0.1.0\",\"manifestSha256\":\"" + manifest +
          "\",\"reason\":\"r\"},\"retirements\":{\"size\":2,\"sha256\":\"" + manifest + "\",\"blocks\":[\"" + manifest +
          "\"]}}";
  EXPECT_EQ(out, with);
}

}  // namespace
