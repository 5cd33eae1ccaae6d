// Signed envelopes, keys, thresholds and the Ed25519 strictness corpus.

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
#include "signing_support.hpp"
#include "support/corpus.hpp"
#include "support/test_keys.hpp"

namespace {

using namespace distribution;
using namespace testing_support;
using namespace signing_testing;

// ==== read_envelope ===================================================================

struct EnvelopeCase {
  // The members are plain function pointers, to which captureless lambdas convert. The table
  // therefore holds recipes, and each document is built when its test body runs rather than while
  // the suite is being registered.
  const char* name;
  std::string (*bytes)();
  // Expected text is computed rather than stored, because some cases take it from decode_base64 on
  // the same bad input. The test then checks that the decoder's own message comes through
  // unchanged, without repeating its wording here.
  std::string (*failure)();
};
PRINT_BY_NAME(EnvelopeCase)

class ReadEnvelope : public ::testing::TestWithParam<EnvelopeCase> {};

// Success and failure share one comparison: failure_of turns the result into text, and an accepted
// document gives the empty string.
TEST_P(ReadEnvelope, Cases) {
  EXPECT_EQ(failure_of(read_envelope(GetParam().bytes(), kMaxRootBytes)), GetParam().failure());
}

// The first macro argument is left empty, so test names carry no prefix and case_name supplies the
// suffix from the name field. Names must be unique within the table and limited to characters
// GoogleTest accepts. Most cases break a single thing; those with two faults pin down which one is
// reported first.
INSTANTIATE_TEST_SUITE_P(
    , ReadEnvelope,
    ::testing::Values(
        EnvelopeCase{"TwoSignatures",
                     [] {
                       // Two different keys sign the same message, the plainest accepted form with
                       // more than one entry.
                       return envelope_of(
                           {keys().root[0].endorse(root_message()), keys().root[1].endorse(root_message())});
                     },
                     none},
        EnvelopeCase{"NoSignaturesIsNotAnErrorHere", [] { return envelope_of({}); }, none},
        // The signature is decoded before the key identifier is looked at.
        EnvelopeCase{"Signature63Bytes", [] { return envelope_of({{"NOT A KEY ID", base64_of_size(63)}}); },
                     [] { return std::string(kSignatureFormatError); }},
        EnvelopeCase{"Signature65Bytes", [] { return envelope_of({{"NOT A KEY ID", base64_of_size(65)}}); },
                     [] { return std::string(kSignatureFormatError); }},
        EnvelopeCase{"SignatureNotBase64", [] { return envelope_of({{keys().root[0].id(), "not base64!"}}); },
                     [] { return failure_of(decode_base64("not base64!")); }},
        EnvelopeCase{"SignaturePaddingMissing",
                     [] { return envelope_of({{keys().root[0].id(), base64_of_size(64).substr(0, 86)}}); },
                     [] { return failure_of(decode_base64(base64_of_size(64).substr(0, 86))); }},
        EnvelopeCase{
            "KeyIdUppercase",
            [] { return envelope_of({{upper(keys().root[0].id()), keys().root[0].endorse(root_message()).sig}}); },
            [] { return std::string("repeated or invalid key"); }},
        EnvelopeCase{
            "KeyIdShort",
            [] { return envelope_of({{keys().root[0].id().substr(1), keys().root[0].endorse(root_message()).sig}}); },
            [] { return std::string("repeated or invalid key"); }},
        EnvelopeCase{"KeyIdRepeatedBothValid",
                     [] {
                       // Both entries are identical and valid, so the repeat is the one thing left
                       // to reject. Merging them silently would hide a duplicate, since the result
                       // is a map with one slot per key identifier.
                       return envelope_of(
                           {keys().root[0].endorse(root_message()), keys().root[0].endorse(root_message())});
                     },
                     [] { return std::string("repeated or invalid key"); }},
        EnvelopeCase{
            "FirstEndorsementFailsFirst",
            [] { return envelope_of({{"bad", base64_of_size(64)}, {keys().root[0].id(), base64_of_size(63)}}); },
            [] { return std::string("repeated or invalid key"); }},
        EnvelopeCase{
            "FirstEndorsementFailsFirstReversed",
            [] { return envelope_of({{keys().root[0].id(), base64_of_size(63)}, {"bad", base64_of_size(64)}}); },
            [] { return std::string(kSignatureFormatError); }},
        EnvelopeCase{"EndorsementUnknownMember",
                     [] {
                       // Starting from a well-formed endorsement leaves the extra member as the
                       // sole fault, which shows that unknown members are refused inside an entry
                       // as well as at the top level.
                       JsonValue item = endorsement_json(keys().root[0].endorse(root_message()));
                       item.set("role", JsonValue::string("root"));
                       return raw_envelope({item});
                     },
                     [] { return std::string("unknown member role"); }},
        EnvelopeCase{"EndorsementMissingSig",
                     [] {
                       // Built by hand rather than from endorsement_json, so that sig is absent
                       // altogether instead of present with a bad value.
                       JsonValue item = JsonValue::object();
                       item.set("keyId", JsonValue::string(keys().root[0].id()));
                       return raw_envelope({item});
                     },
                     [] { return std::string("missing member sig"); }},
        EnvelopeCase{"EndorsementKeyIdNumber",
                     [] {
                       // Setting keyId again replaces the string with a number, so the member is
                       // present under the right name but has the wrong type. That must be
                       // reported differently from a missing member.
                       JsonValue item = endorsement_json(keys().root[0].endorse(root_message()));
                       item.set("keyId", JsonValue::unsigned_integer(1));
                       return raw_envelope({item});
                     },
                     [] { return std::string("mistyped member keyId"); }},
        EnvelopeCase{"EndorsementNotObject", [] { return raw_envelope({JsonValue::string("sig")}); },
                     [] { return std::string("mistyped member signatures"); }},
        // The whole record is read before any signature is decoded.
        EnvelopeCase{"RecordReadBeforeDecoding",
                     [] { return raw_envelope({endorsement_json({"bad", "bad"}), JsonValue::unsigned_integer(3)}); },
                     [] { return std::string("mistyped member signatures"); }},
        EnvelopeCase{"SignaturesNotList",
                     [] { return raw_envelope({}, [](JsonValue& e) { e.set("signatures", JsonValue::object()); }); },
                     [] { return std::string("mistyped member signatures"); }},
        EnvelopeCase{"UnknownEnvelopeMember",
                     [] { return raw_envelope({}, [](JsonValue& e) { e.set("comment", JsonValue::string("x")); }); },
                     [] { return std::string("unknown member comment"); }},
        EnvelopeCase{"MissingSigned",
                     [] {
                       // The callback edits the finished envelope before it becomes text, so the
                       // document is still well-formed JSON and fails on its structure alone.
                       return raw_envelope({}, [](JsonValue& e) {
                         JsonValue::Object& members = *e.as_object();
                         // Members are name and value pairs, so the match is on the first element.
                         // The pointer from as_object is dereferenced unchecked, which relies on
                         // the envelope being an object.
                         std::erase_if(members, [](const JsonValue::Member& m) { return m.first == "signed"; });
                       });
                     },
                     [] { return std::string("missing member signed"); }},
        EnvelopeCase{"NotAnObject", [] { return std::string("[]"); },
                     [] { return std::string("mistyped member envelope"); }},
        EnvelopeCase{"TrailingSpace", [] { return envelope_of({}) + " "; },
                     [] { return std::string("non-canonical JSON"); }}),
    case_name<EnvelopeCase>);

// Covers what the table cannot: the contents of an accepted envelope. The table compares failure
// text only, so a reader that returned the wrong bytes or mixed up the signatures would still pass
// it.
TEST(ReadEnvelopeResult, SignedBytesAreTheDocumentsOwnAndMapIsKeyed) {
  const Endorsement first = keys().root[0].endorse(root_message());
  const Endorsement second = keys().root[2].endorse(root_message());
  // The endorsements go in as second, first. The lookups below go by key identifier, so they hold
  // only if each signature is stored under its own key and not by position.
  const std::string bytes = envelope_of({second, first});
  auto envelope = read_envelope(bytes, kMaxRootBytes);
  ASSERT_TRUE(envelope) << failure_text(envelope.error());
  EXPECT_EQ(envelope->signed_bytes, root_message());
  const std::string marker = "\"signed\":";
  // Cuts the signed value out of the raw text by hand. In {"signatures":[...],"signed":X} the
  // marker ends just before X, and X runs up to the closing brace, hence the length of size minus
  // at minus one. This works because signed is the last member, and because the entries before it
  // hold just key identifiers and base64, which cannot contain the marker.
  const std::size_t at = bytes.find(marker) + marker.size();
  EXPECT_EQ(bytes.substr(at, bytes.size() - at - 1), envelope->signed_bytes);
  // Stops here on a wrong count, since at() throws for a key that is absent.
  ASSERT_EQ(envelope->signatures.size(), 2u);
  // The endorsement carries base64 while the map holds raw bytes, so the comparison is with sign.
  // Signing a second time is fine, because Ed25519 is deterministic and gives the same signature
  // for the same key and message.
  EXPECT_EQ(envelope->signatures.at(first.key_id), keys().root[0].sign(root_message()));
  EXPECT_EQ(envelope->signatures.at(second.key_id), keys().root[2].sign(root_message()));
  EXPECT_TRUE(envelope->signed_value.is_object());
}

// The limit applies to the complete envelope text, signatures included, and not just to the signed
// part.
TEST(ReadEnvelopeResult, LimitCountsTheWholeDocumentInclusively) {
  const std::string bytes = envelope_of({keys().root[0].endorse(root_message())});
  EXPECT_EQ(failure_of(read_envelope(bytes, bytes.size())), "");
  // One byte less than the document is enough to refuse it, which together with the line above
  // fixes the boundary exactly.
  EXPECT_EQ(failure_of(read_envelope(bytes, bytes.size() - 1)), "document size");
}

// ==== decode_public_key and key_id ===================================================

struct KeyCase {
  // Same layout as EnvelopeCase: the key text and the expected failure are both produced when the
  // test runs.
  const char* name;
  std::string (*text)();
  std::string (*failure)();
};
PRINT_BY_NAME(KeyCase)

std::string key_encoding() { return std::string(kKeyEncodingError); }

class DecodePublicKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(DecodePublicKey, Cases) { EXPECT_EQ(failure_of(decode_public_key(GetParam().text())), GetParam().failure()); }

// The cases follow the stages of decoding: base64, length, point encoding, then small order. An
// encoding is y in little-endian order, with the sign of x in the top bit of the last byte, and p
// is 2^255 - 19, so edff...ff7f is y = p. For y = 1 and y = p - 1, x is zero and has no negative,
// so a set sign bit is an encoding error. For y = 0 both signs name real points, so both variants
// get past the encoding stage and are refused for their order.
INSTANTIATE_TEST_SUITE_P(
    , DecodePublicKey,
    ::testing::Values(
        KeyCase{"GeneratedKey", [] { return keys().launcher.base64(); }, none},
        // Mixed order (a small-order component added): a valid key whose signatures still verify.
        KeyCase{"MixedOrderKey",
                [] { return base64_of_hex("cdb267ce40c5cd45306fa5d2f29731459387dbf9eb933b7bd5aed9a765b88d4d"); }, none},
        KeyCase{"NotBase64", [] { return std::string("****"); }, [] { return failure_of(decode_base64("****")); }},
        KeyCase{"Whitespace", [] { return std::string(" ") + keys().launcher.base64(); },
                [] { return failure_of(decode_base64(std::string(" ") + keys().launcher.base64())); }},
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

// Ties the identifier to the 32 raw key bytes. Hashing the base64 text instead would give another
// identifier for the same key, and signatures would no longer be found under it.
TEST(KeyId, IsTheDigestOfTheRawKey) {
  const TestKey& key = keys().system;
  auto decoded = decode_public_key(key.base64());
  // Must hold before the result is dereferenced below.
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, key.public_key);
  const std::string id = key_id(*decoded);
  // sha256_hex takes text, so the key bytes are viewed as characters without being copied or
  // converted.
  EXPECT_EQ(id, sha256_hex(std::string_view(reinterpret_cast<const char*>(key.public_key.data()), 32)));
  EXPECT_TRUE(is_hex_digest(id));
}

// ==== verify_threshold =================================================================

constexpr std::string_view kMessage = "signed message";

// Builds a role from test keys, stored as base64 because that is the form verify_threshold
// decodes. Keys are added as given, with no check for repeats and none that the threshold can be
// reached; the KeyListedTwiceCountsOnce case depends on that.
Role role_of(std::uint64_t threshold, std::vector<const TestKey*> members) {
  Role role{threshold, {}};
  for (const TestKey* key : members) role.keys.push_back(key->base64());
  return role;
}

// Produces the map that read_envelope would give, without going through JSON, so the threshold
// cases do not depend on the envelope format.
SignatureMap map_of(const std::vector<Endorsement>& endorsements) {
  SignatureMap map;
  for (const Endorsement& e : endorsements) {
    // The text must be valid base64, and that includes deliberately bad endorsements: they have to
    // be wrong as signatures, not as encodings.
    auto bytes = decode_base64(e.sig).value();
    SignatureBytes signature{};
    // The copy length comes from the decoded bytes and is not checked here, so an endorsement must
    // not decode to more than a signature holds.
    std::copy(bytes.begin(), bytes.end(), signature.begin());
    // A second endorsement under the same key identifier replaces the first, so repeated signers
    // cannot be expressed through this helper. That rule is tested on read_envelope instead.
    map[e.key_id] = signature;
  }
  return map;
}

struct ThresholdCase {
  // The expected failure is a plain literal here, since no case has to compute it; the empty
  // string means the signatures are accepted.
  const char* name;
  std::vector<Role> (*roles)();
  std::vector<Endorsement> (*signatures)();
  const char* failure;
};
PRINT_BY_NAME(ThresholdCase)

const TestKey& r0() { return keys().root[0]; }
// These are functions rather than namespace-scope references, so keys() is not called while this
// file's globals are being initialised.
const TestKey& r1() { return keys().root[1]; }
const TestKey& r2() { return keys().root[2]; }
// Any two of the three root keys are enough, so cases with two good signatures can add a third one
// and see its effect alone.
std::vector<Role> root_role() { return {role_of(2, {&r0(), &r1(), &r2()})}; }
// The order matters: the launcher role, which needs one signature, is checked before the recovery
// role, which needs two of three. The two share no key, so a shortfall in one cannot be made up by
// the other.
std::vector<Role> launcher_then_recovery() {
  return {role_of(1, {&keys().launcher}), role_of(2, {&keys().recovery[0], &keys().recovery[1], &keys().recovery[2]})};
}

class VerifyThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(VerifyThreshold, Cases) {
  // The roles stay in a named local because the list below holds pointers into this vector. It
  // must outlive the call and must not grow once the pointers are taken.
  const std::vector<Role> roles = GetParam().roles();
  std::vector<const Role*> list;
  for (const Role& role : roles) list.push_back(&role);
  EXPECT_EQ(failure_of(verify_threshold(kMessage, map_of(GetParam().signatures()), list)), GetParam().failure);
}

// Three refusals are told apart: a signer listed in no role, a listed signer whose signature does
// not verify, and too few distinct signers. With no roles and no signatures the check succeeds, as
// nothing was asked for, so a caller has to pass every role it wants enforced.
INSTANTIATE_TEST_SUITE_P(
    , VerifyThreshold,
    ::testing::Values(
        ThresholdCase{"TwoOfThree", root_role,
                      [] { return std::vector{r0().endorse(kMessage), r2().endorse(kMessage)}; }, ""},
        ThresholdCase{
            "ThreeOfThree", root_role,
            [] { return std::vector{r0().endorse(kMessage), r1().endorse(kMessage), r2().endorse(kMessage)}; }, ""},
        ThresholdCase{"OneOfThree", root_role, [] { return std::vector{r1().endorse(kMessage)}; },
                      "signature threshold"},
        ThresholdCase{"NoSignatures", root_role, [] { return std::vector<Endorsement>{}; }, "signature threshold"},
        ThresholdCase{"NoRolesNoSignatures", [] { return std::vector<Role>{}; },
                      [] { return std::vector<Endorsement>{}; }, ""},
        ThresholdCase{"ExtraSignatureByOtherKey", root_role,
                      [] {
                        // The first two signatures already reach the threshold of two, so the
                        // refusal comes from the third signer alone. Surplus signatures are not
                        // ignored.
                        return std::vector{r0().endorse(kMessage), r1().endorse(kMessage),
                                           keys().launcher.endorse(kMessage)};
                      },
                      "unauthorized signature"},
        ThresholdCase{"ExtraBadSignatureByOtherKeyIsUnauthorized", root_role,
                      [] {
                        // The third signature is both unlisted and bad. Getting the unauthorized
                        // message shows that membership is settled before that signature is
                        // verified.
                        return std::vector{r0().endorse(kMessage), r1().endorse(kMessage),
                                           spare_key(0).bad_endorsement(kMessage)};
                      },
                      "unauthorized signature"},
        // Every signature by a listed key is verified, even once the threshold is reached.
        ThresholdCase{
            "BadThirdSignatureNotSkipped", root_role,
            [] { return std::vector{r0().endorse(kMessage), r1().endorse(kMessage), r2().bad_endorsement(kMessage)}; },
            "signature verification"},
        ThresholdCase{
            "BadFirstSignature", root_role,
            [] { return std::vector{r0().bad_endorsement(kMessage), r1().endorse(kMessage), r2().endorse(kMessage)}; },
            "signature verification"},
        ThresholdCase{"SignatureOverOtherMessage", root_role,
                      [] { return std::vector{r0().endorse(kMessage), r1().endorse("other message")}; },
                      "signature verification"},
        // Roles are checked in order: the first role's shortfall ends the check before the
        // second role's bad signature is looked at.
        ThresholdCase{"FirstRoleShortBeforeSecondRoleBad", launcher_then_recovery,
                      [] { return std::vector{keys().recovery[0].bad_endorsement(kMessage)}; }, "signature threshold"},
        ThresholdCase{
            "SecondRoleShort", launcher_then_recovery,
            [] { return std::vector{keys().launcher.endorse(kMessage), keys().recovery[1].endorse(kMessage)}; },
            "signature threshold"},
        ThresholdCase{"BothRolesReached", launcher_then_recovery,
                      [] {
                        // The launcher signature gives the first role its one, and the two
                        // recovery signatures give the second role its two. Each signer is missing
                        // from one of the roles, so being listed in a single role is enough to be
                        // authorized.
                        return std::vector{keys().launcher.endorse(kMessage), keys().recovery[1].endorse(kMessage),
                                           keys().recovery[2].endorse(kMessage)};
                      },
                      ""},
        // A key of two roles is verified for each and counts for both, but is used once.
        ThresholdCase{
            "SharedKeysCountForBothRoles",
            [] { return std::vector{role_of(2, {&r0(), &r1(), &r2()}), role_of(2, {&r0(), &r1(), &spare_key(1)})}; },
            [] { return std::vector{r0().endorse(kMessage), r1().endorse(kMessage)}; }, ""},
        ThresholdCase{"KeyListedTwiceCountsOnce", [] { return std::vector{role_of(2, {&r0(), &r0(), &r1()})}; },
                      [] { return std::vector{r0().endorse(kMessage)}; }, "signature threshold"},
        // Every key of every role is decoded, signed or not.
        ThresholdCase{"UnsignedWeakKeyInRole",
                      [] {
                        // The launcher key alone meets the threshold of one with a good signature,
                        // so the added key is the sole reason to fail.
                        Role role = role_of(1, {&keys().launcher});
                        // Added directly because role_of takes test keys, and this encoding has
                        // none behind it. It is the Identity case from the key table: properly
                        // encoded, but of small order.
                        role.keys.push_back(
                            base64_of_hex("0100000000000000000000000000000000000000000000000000000000000000"));
                        return std::vector{role};
                      },
                      [] { return std::vector{keys().launcher.endorse(kMessage)}; }, "invalid public key"}),
    case_name<ThresholdCase>);

// ==== Ed25519 strictness corpus ======================================================

struct CorpusCase {
  // Kept as hex until the test converts it. A field whose line is absent from the file stays
  // empty.
  std::string message, key, signature;  // hex
};

// A file that cannot be opened gives an empty list rather than an error, so the caller has to
// check the count.
std::vector<CorpusCase> read_corpus_cases(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<CorpusCase> cases;
  std::string line;
  std::getline(in, line);  // the case count
  while (std::getline(in, line)) {
    // A msg line opens a new case, and the pbk and sig lines fill in the latest one, so msg has to
    // come first within each case. Key or signature lines before the first msg are skipped, as are
    // lines with other prefixes. Each prefix is four characters long, hence substr(4).
    if (line.starts_with("msg=")) cases.push_back({line.substr(4), "", ""});
    if (line.starts_with("pbk=") && !cases.empty()) cases.back().key = line.substr(4);
    if (line.starts_with("sig=") && !cases.empty()) cases.back().signature = line.substr(4);
  }
  return cases;
}

// Runs each corpus entry through verify_threshold rather than a bare signature check, so the
// strictness being tested includes key decoding as well as verification.
TEST(Ed25519Corpus, StrictVerdicts) {
  const std::filesystem::path path = std::filesystem::path(QUILVANE_SHARED_DIR) / "corpus/ed25519/speccheck_cases.txt";
  QUILVANE_NEED_CORPUS(path);
  const auto cases = read_corpus_cases(path);
  // The verdict below goes by position, so the count has to be right first. It also keeps an empty
  // list from passing without a single check.
  ASSERT_EQ(cases.size(), 12u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // All cases share the same assertions, so the index is what identifies a failing one in the
    // output.
    SCOPED_TRACE("case " + std::to_string(i));
    // Through the production path: the key as a one-key role, the signature in an envelope map.
    const auto raw_key = from_hex(cases[i].key);
    const auto raw_signature = from_hex(cases[i].signature);
    const auto message_bytes = from_hex(cases[i].message);
    // Both lengths are checked before the bytes are copied into the fixed-size arrays below, where
    // a longer value would run past the end.
    ASSERT_EQ(raw_key.size(), 32u);
    ASSERT_EQ(raw_signature.size(), 64u);
    // With a threshold of one and a single key, the outcome rests entirely on this key and this
    // signature. The key goes back to base64 because roles hold text.
    const Role role{1, {encode_base64(raw_key)}};
    const Role* roles[] = {&role};
    PublicKey key{};
    std::copy(raw_key.begin(), raw_key.end(), key.begin());
    SignatureBytes signature{};
    std::copy(raw_signature.begin(), raw_signature.end(), signature.begin());
    // The identifier is taken from the raw bytes without decode_public_key, so a key that decoding
    // refuses still gets a map entry and the verdict is left to verify_threshold.
    const SignatureMap map = {{key_id(key), signature}};
    // Built from a pair of iterators, so zero bytes inside the message are kept.
    const std::string message(message_bytes.begin(), message_bytes.end());
    // Just the verdict is kept: a refused key and a refused signature both count as not accepted.
    const bool accepted = verify_threshold(message, map, roles).has_value();
    // Counting from zero, index 3 is the fourth case in the file and the one that must be
    // accepted; the other eleven must be refused. Reordering the corpus file would break this.
    EXPECT_EQ(accepted, i == 3);
  }
}

}  // namespace
