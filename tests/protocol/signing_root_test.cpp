// Roots and their rotation.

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

// ==== verify_root ===========================================================================

struct RootCase {
  const char* name;
  // Applied to a fresh draft before it is signed, so the signatures cover the changed document and
  // the case meets the rule it aims at instead of a broken signature.
  void (*change)(RootDraft&);
  // A function rather than a text, since some rows take the expected failure from another call,
  // such as failure_of(parse_timestamp(...)). It gives an empty string when the root must be
  // accepted.
  std::string (*failure)();
  // Stands last with a default so that a row can leave it out; only the rows about the clock pass
  // their own value.
  std::int64_t now = kTestNow;
};
// Must stay in the same namespace as RootCase, because GoogleTest finds PrintTo by
// argument-dependent lookup.
PRINT_BY_NAME(RootCase)

void pad_app_id_to(RootDraft& d, std::size_t size) {
  // Starts from a known name, so the length measured next does not depend on what the draft held
  // before.
  d.app_id = "Quilvane";
  // Signs once only to measure. The final document differs from this one in the added letters
  // alone, and an x needs no escape in JSON, so each letter adds exactly one byte.
  const std::size_t base = d.sign().size();
  // If the draft signs to 3000 bytes and size is 4000, 1000 letters are added. The subtraction is
  // unsigned, so size must be at least base; a smaller one would wrap to a huge count and make
  // std::string throw.
  d.app_id += std::string(size - base, 'x');
}

class VerifyRoot : public ::testing::TestWithParam<RootCase> {};

// Runs one row with no previous root, so only the document's own rules and its own root keys
// decide. An accepted root gives an empty failure text, which is what none returns.
TEST_P(VerifyRoot, Cases) {
  RootDraft draft = keys().root_draft();
  // Has to come before sign. Rows that add to d.extra sign d.signed_bytes() at this moment, so a
  // row must finish its other edits to the document before it makes such an endorsement.
  GetParam().change(draft);
  EXPECT_EQ(failure_of(verify_root(draft.sign(), nullptr, GetParam().now)), GetParam().failure());
}

// Rows follow the order of the checks: reading, identity, time, roles, signatures. A row with two
// faults pins that order by expecting the text of the earlier one, so moving a check in
// verify_root changes its result. Row names become test names and must be unique, with letters,
// digits and underscores only.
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
                   // The edit hook gets the JSON value of the signed part, which allows shapes
                   // that the draft's typed fields cannot express, such as a missing member or one
                   // of the wrong type.
                   d.edit = [](JsonValue& v) {
                     // Removes the name together with its value, so the reader meets an absent
                     // member and not an empty one.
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
                   // member returns a reference into v, so set changes the document in place. The
                   // failure names system, the role that has the wrong type, and not the roles
                   // object around it.
                   d.edit = [](JsonValue& v) { member(v, "roles").set("system", JsonValue::unsigned_integer(1)); };
                 },
                 MESSAGE("mistyped member system")},
        RootCase{"RoleUnknownMember",
                 [](RootDraft& d) {
                   d.edit = [](JsonValue& v) {
                     JsonValue& roles = member(v, "roles");
                     // Works on a copy of the valid role and puts it back with one more member.
                     // Keys and threshold stay correct, which leaves the extra name as the only
                     // fault.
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
                     JsonValue launcher = JsonValue::object();
                     // The array itself is right and only its element is a number. The failure is
                     // still reported under keys, since an element has no name of its own.
                     launcher.set("keys", JsonValue::array({JsonValue::unsigned_integer(5)}));
                     // Keeps the rest of the role well formed, so the element in keys is the only
                     // thing wrong.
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
                   // Three faults at once: version zero, a time with a space in place of the T,
                   // and no signatures. The identity text must win, so the version is judged
                   // before the times are parsed and before signatures are counted.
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
                   // Equal times break the time rule and the missing role breaks the role count.
                   // Expecting the time text shows that roles are looked at later.
                   d.expires_at = d.issued_at;
                   d.roles.erase("system");
                 },
                 MESSAGE("clock or expiry")},
        // Roles.
        RootCase{"SixthRole", [](RootDraft& d) { d.roles["mirror"] = d.roles["system"]; }, MESSAGE("role count")},
        RootCase{"FourRoles", [](RootDraft& d) { d.roles.erase("content"); }, MESSAGE("role count")},
        RootCase{"SystemRenamed",
                 [](RootDraft& d) {
                   // Copying the role to a new name and then erasing the old one keeps five roles.
                   // The count check passes and the lookup by name is what fails; erasing alone
                   // would give "role count", as in FourRoles.
                   d.roles["systems"] = d.roles["system"];
                   d.roles.erase("system");
                 },
                 MESSAGE("role system")},
        RootCase{"RecoveryRenamed",
                 [](RootDraft& d) {
                   // Again five roles remain, so the failure is about the missing name and not the
                   // count.
                   d.roles["rescue"] = d.roles["recovery"];
                   d.roles.erase("recovery");
                 },
                 MESSAGE("role recovery")},
        // Names are checked in table order: root before launcher.
        RootCase{"RootAndLauncherRenamed",
                 [](RootDraft& d) {
                   // Both names are missing while the count stays at five. Alphabetical order
                   // would report launcher first, so "role root" shows that the lookup follows the
                   // table and not the order of the names.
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
                   // The launcher role still has one key and its usual threshold, so reuse is its
                   // only fault. The comparison therefore has to reach back to keys of roles
                   // checked earlier, here root.
                   d.roles["launcher"].keys = {d.roles["root"].keys[0]};
                   d.roles["system"].threshold = 2;
                 },
                 MESSAGE("reused key")},
        RootCase{"WeakKeyInSystem",
                 [](RootDraft& d) {
                   // This key has the full length, unlike the one in ShortKeyInRecovery, so it
                   // passes the length check and is refused for its value.
                   d.roles["system"].keys = {base64_of_hex("0100000000000000000000000000000000000000000000000000000000000000")};
                 },
                 invalid_public_key},
        RootCase{"ShortKeyInRecovery", [](RootDraft& d) { d.roles["recovery"].keys[2] = base64_of_size(31); },
                 [] { return std::string(kKeyLengthError); }},
        RootCase{"KeyNotBase64", [](RootDraft& d) { d.roles["launcher"].keys = {"launcher key"}; },
                 [] { return failure_of(decode_base64("launcher key")); }},
        RootCase{"RoleErrorBeforeSignatures",
                 [](RootDraft& d) {
                   // A wrong threshold and an empty signer list together: the role text must win,
                   // because signatures are counted only after the roles have passed.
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
                   // A second draft that differs only in its version. Its bytes give root[1]
                   // something genuine to sign that is not the document under test.
                   RootDraft other = keys().root_draft();
                   other.version = 2;
                   // Leaves root[1] out of the ordinary signers, since its endorsement is added by
                   // hand below. With both present the case would fail as a repeated key.
                   d.signers = {&keys().root[0]};
                   // The key is authorized and the signature is well formed, but it covers the
                   // bytes of version 2. The result is a verification failure, not a signature
                   // that is merely left out of the count.
                   d.extra.push_back(keys().root[1].endorse(other.signed_bytes()));
                 },
                 [] { return std::string(kVerificationError); }},
        RootCase{"RepeatedEndorsement", [](RootDraft& d) { d.signers.push_back(&keys().root[0]); },
                 MESSAGE("repeated or invalid key")},
        RootCase{"UppercaseKeyId",
                 [](RootDraft& d) {
                   // root[2] is not among the default signers, so the entry is no duplicate, and
                   // its signature is good. Only the spelling of the key id is wrong.
                   Endorsement e = keys().root[2].endorse(d.signed_bytes());
                   // upper leaves digits alone, so the id must hold at least one letter for this
                   // case to change anything.
                   e.key_id = upper(e.key_id);
                   d.extra.push_back(e);
                 },
                 MESSAGE("repeated or invalid key")}),
    case_name<RootCase>);

// Checks the values handed back, which the case table does not look at: the table compares failure
// texts only.
TEST(VerifyRootResult, GivesTheSignedFields) {
  RootDraft draft = keys().root_draft();
  auto root = verify_root(draft.sign(), nullptr, kTestNow);
  // Has to stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(root) << failure_text(root.error());
  // The first star opens the result and the second opens the VerifiedRoot to reach the Root
  // inside. The reference stays valid only while root lives.
  const Root& r = **root;
  EXPECT_EQ(r.schema, 2u);
  EXPECT_EQ(r.app_id, "Quilvane");
  EXPECT_EQ(r.type, "root");
  EXPECT_EQ(r.version, 1u);
  EXPECT_EQ(r.issued_at, kRootIssuedAt);
  EXPECT_EQ(r.expires_at, kRootExpiresAt);
  // Together with the lookups by name below, the size shows that no role beyond the named ones has
  // slipped in.
  ASSERT_EQ(r.roles.size(), 5u);
  for (std::string_view name : kRoleNames) {
    SCOPED_TRACE(std::string(name));
    // Stops here when a role is missing; at would otherwise throw and hide which role it was.
    ASSERT_TRUE(r.roles.contains(std::string(name)));
    EXPECT_EQ(r.roles.at(std::string(name)).keys, draft.roles.at(std::string(name)).keys);
    EXPECT_EQ(r.roles.at(std::string(name)).threshold, draft.roles.at(std::string(name)).threshold);
  }
}

// Takes one valid document and damages one byte at a time. Which failure comes back depends on
// where the byte sits: it may break the JSON, a field rule or a signature, so only the refusal is
// checked.
TEST(VerifyRootResult, AnyChangedByteIsRefused) {
  const std::string bytes = keys().root_draft().sign();
  // One flipped bit per position, sampled over the whole document.
  for (std::size_t at = 0; at < bytes.size(); at += 7) {
    // A new copy for each position, so that damage does not add up from one round to the next.
    std::string changed = bytes;
    // Flipping the lowest bit changes the byte whatever it holds; the digit 1 (0x31) becomes 0
    // (0x30), for example, which is still valid text in a number.
    changed[at] ^= 0x01;
    SCOPED_TRACE("byte " + std::to_string(at));
    EXPECT_FALSE(verify_root(changed, nullptr, kTestNow).has_value());
  }
}

// ==== Rotation =============================================================================

struct RotationCase {
  const char* name;
  // Gets the successor after rotation_draft has built it, so a row states only how it departs from
  // a valid rotation from version 1 to version 2.
  void (*change)(RootDraft& next);
  // A plain text is enough here, as no row needs to compute its expectation. An empty text means
  // the rotation is accepted.
  const char* failure;
};
PRINT_BY_NAME(RotationCase)

class RootRotation : public ::testing::TestWithParam<RotationCase> {};

// Accepts a first root, derives its successor with the next key set, lets the row change it, and
// verifies it against the first. The change comes before sign, so the signatures match the changed
// document.
TEST_P(RootRotation, Cases) {
  const RootDraft first = keys().root_draft();
  // Kept as a local because verify_root receives its address; it must outlive that call.
  const VerifiedRoot previous = accept_root(first);
  // The rows below rely on the order of the signers in this draft: two new root keys first, then
  // two old ones. Dropping the first entry leaves one new key, and dropping the last leaves one
  // old key.
  RootDraft next = rotation_draft(first, next_keys());
  GetParam().change(next);
  EXPECT_EQ(failure_of(verify_root(next.sign(), &previous, kTestNow)), GetParam().failure);
}

// A rotation needs two signatures from the old root role and two from the new one, and a signer
// must belong to at least one of them. The rows take away, add or share keys around that rule.
INSTANTIATE_TEST_SUITE_P(
    , RootRotation,
    ::testing::Values(
        RotationCase{"OneToTwo", [](RootDraft&) {}, ""},
        RotationCase{"OneToThree", [](RootDraft& d) { d.version = 3; }, "root rotation"},
        RotationCase{"OneToOne", [](RootDraft& d) { d.version = 1; }, "root rotation"},
        RotationCase{"IssuedBeforePrevious",
                     [](RootDraft& d) {
                       // The expiry moves along with the issue time: 2025-12-31T23:59:59Z to
                       // 2026-12-31T00:00:00Z is 364 days and one second, within the 366 days
                       // allowed. The document passes its own rules and fails only against the
                       // previous root.
                       d.issued_at = "2025-12-31T23:59:59Z";
                       d.expires_at = "2026-12-31T00:00:00Z";
                     },
                     "root rotation"},
        RotationCase{"IssuedWithPrevious", [](RootDraft& d) { d.issued_at = std::string(kRootIssuedAt); }, ""},
        // Rotation is judged after the document's own rules.
        RotationCase{"OwnRulesFirst",
                     [](RootDraft& d) {
                       // Version 5 is no successor of version 1, and the launcher role is missing
                       // too. The role text must win, since the document is judged alone first.
                       d.version = 5;
                       d.roles.erase("launcher");
                     },
                     "role count"},
        RotationCase{"RotationBeforeSignatures",
                     [](RootDraft& d) {
                       // The version skips one and nobody has signed. The rotation text must win,
                       // so the link to the previous root is checked before signatures are
                       // counted.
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
                       // Three signatures from each side, one more than each threshold asks for.
                       // Extra signatures are accepted as long as each key belongs to the old or
                       // the new root role.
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
        RotationCase{"TwoSharedKeysSuffice",
                     [](RootDraft& d) {
                       // The new role holds old keys 0 and 1 and one new key. It still has three
                       // different keys, so the role rules are met.
                       d.roles["root"].keys = {keys().root[0].base64(), keys().root[1].base64(),
                                               next_keys().root[2].base64()};
                       // Two signatures are enough: each key stands in both roles, so the count is
                       // two for the old role and two for the new.
                       d.signers = {&keys().root[0], &keys().root[1]};
                     },
                     ""},
        RotationCase{"OneSharedKeyIsNotEnough",
                     [](RootDraft& d) {
                       // Only old key 0 is carried over; the other two keys of the new role come
                       // from the next set.
                       d.roles["root"].keys = {keys().root[0].base64(), next_keys().root[1].base64(),
                                               next_keys().root[2].base64()};
                       // The same two signers now count as two for the old role but only one for
                       // the new, because key 1 is not in the new role. One role below its
                       // threshold is enough to refuse the root.
                       d.signers = {&keys().root[0], &keys().root[1]};
                     },
                     "signature threshold"}),
    case_name<RotationCase>);

// Walks two rotations in a row, each verified against the result of the one before, so a root that
// was itself accepted by rotation must serve as a predecessor.
TEST(RootRotationChain, EachRootVerifiesAsTheSuccessorOfTheOneBefore) {
  const RootDraft first = keys().root_draft();
  const RootDraft second = rotation_draft(first, next_keys());
  // Rotates from the second draft, so its old side is key set 1 and no longer set 0.
  const RootDraft third = rotation_draft(second, test_keys(2));
  const VerifiedRoot root1 = accept_root(first);
  // The pointer must name the direct predecessor, so the roots are accepted in order and kept
  // alive as locals.
  const VerifiedRoot root2 = accept_root(second, &root1);
  const VerifiedRoot root3 = accept_root(third, &root2);
  EXPECT_EQ(root3->version, 3u);
  // Shows that the final root carries the keys of the third set, with nothing left over from the
  // earlier ones.
  EXPECT_EQ(root3->roles.at("root").keys, test_keys(2).roles().at("root").keys);
  // Without its predecessor, a rotated root carries signatures by keys it does not name.
  EXPECT_EQ(failure_of(verify_root(second.sign(), nullptr, kTestNow)), "unauthorized signature");
  // Skipping a link fails.
  EXPECT_EQ(failure_of(verify_root(third.sign(), &root1, kTestNow)), "root rotation");
}

}  // namespace
