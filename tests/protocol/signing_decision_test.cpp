// Channel decisions.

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
#include "support/verified_for_tests.hpp"

namespace {

using namespace distribution;
using namespace testing_support;
using namespace signing_testing;

// ==== verify_decision =========================================================================

struct DecisionCase {
  // One change to a valid draft and the failure it should cause. The changes are plain function
  // pointers, so the lambdas in the table can't capture anything; values they need must be
  // constants or come from functions.
  const char* name;
  void (*change)(DecisionDraft&);
  // A function rather than a text, so that a case can work out its expectation at run time, as
  // VersionTwoPieces does by asking parse_version for its own failure.
  std::string (*failure)();
  std::int64_t now = kTestNow;
  // Null keeps the ordinary trusted root. Otherwise the change is applied to a root draft, which
  // must still be acceptable as a root.
  void (*change_root)(RootDraft&) = nullptr;
  ChannelTarget (*target)(const DecisionDraft&) = nullptr;  // default: the draft's own
};
PRINT_BY_NAME(DecisionCase)

// A rollback from highest 2.0.0 to 1.9.0 withdrawing 2.0.0 (sequence 5) at sequence 6.
void make_rollback_case(DecisionDraft& d) {
  // The release to be withdrawn has to be in place before make_rollback, which moves the draft's
  // version, sequence and manifest digest into the rollback record, raises the sequence from 5 to
  // 6 and puts in the new target. The reason of 160 characters is the longest one allowed, so each
  // case built on this also sits at that limit.
  d.version = "2.0.0";
  d.highest_version = "2.0.0";
  d.sequence = 5;
  d.make_rollback("1.9.0", "{\"release\":\"1.9.0\"}", std::string(160, 'r'));
}

// The rollback record exists only once make_rollback_case has run, so the reason is replaced
// afterwards. The limit counts characters and not bytes: 160 times U+1F600 is 640 bytes and
// passes. Outer spaces count too, so two spaces, 158 letters and one space make 161 and are
// refused.
void set_reason(DecisionDraft& d, std::string reason) {
  make_rollback_case(d);
  d.rollback_of->reason = std::move(reason);
}

class VerifyDecision : public ::testing::TestWithParam<DecisionCase> {};

// The order matters: the root is settled first, then the draft is changed, then the target is
// derived, and signing comes last so that the signatures cover the changed content.
TEST_P(VerifyDecision, Cases) {
  VerifiedRoot root = trusted_root();
  if (GetParam().change_root != nullptr) {
    RootDraft draft = keys().root_draft();
    GetParam().change_root(draft);
    // Replaces the ordinary root by one accepted from the changed draft, so the decision is judged
    // against a root with, for example, an earlier expiry.
    root = accept_root(draft);
  }
  DecisionDraft draft = keys().decision_draft();
  GetParam().change(draft);
  // Taken after the change, so by default the caller asks for exactly what the draft claims. A
  // case that wants the two to disagree has to bring its own target; without one, changing the
  // platform would change both sides alike.
  const ChannelTarget target = GetParam().target != nullptr ? GetParam().target(draft) : draft.target();
  EXPECT_EQ(failure_of(verify_decision(root, draft.sign(), target, GetParam().now)), GetParam().failure());
}

// Ignores the draft, so a decision for another component, platform or channel no longer matches
// what is asked for.
ChannelTarget stable_launcher(const DecisionDraft&) { return {"launcher", "linux-x64", "stable"}; }

// Pads the signed document to an exact size. It signs once with an empty platform to measure the
// rest, then fills the difference with 'p', which takes one byte each in JSON: a base of 900 and a
// size of 1000 would give 100 letters. The size must not be below the base, as the unsigned
// subtraction would wrap around.
void pad_platform_to(DecisionDraft& d, std::size_t size) {
  d.platform.clear();
  const std::size_t base = d.sign().size();
  d.platform = std::string(size - base, 'p');
}

// The instant 2026-01-01T00:00:00Z in seconds since the epoch. It must stay equal to
// kRootIssuedAt, since cases place the present one second before it or an hour after it.
constexpr std::int64_t kRootIssued = 1767225600;  // kRootIssuedAt

// Besides single faults, the table fixes the order of the checks. Cases with "Before" in their
// names mostly break two rules at once and expect the message of the earlier one: reading the
// record, root currency, identity, issue time against the root, then the later rules on
// retirements, mode, target, window and signatures. Moving a check in verify_decision can
// therefore fail a case even though every rule still holds. Limits are tested in pairs, with the
// last value accepted and the first one refused.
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
                       // An edit works on the JSON value and not on the draft's fields, which lets
                       // it produce documents the fields can't express, here one with no mode at
                       // all.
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
                       // The rollback has to be made first, because the edit looks up rollbackOf
                       // and dereferences what it finds.
                       make_rollback_case(d);
                       d.edit = [](JsonValue& v) {
                         // The record is copied, extended and set back, so its proper members stay
                         // as they were and "by" is the one thing wrong. This shows that unknown
                         // members are refused in nested records as well as at the top.
                         JsonValue record = *v.find("rollbackOf");
                         record.set("by", JsonValue::string("ops"));
                         v.set("rollbackOf", record);
                       };
                     },
                     MESSAGE("unknown member by")},
        DecisionCase{"RetirementsMissingBlocks",
                     [](DecisionDraft& d) {
                       d.edit = [](JsonValue& v) {
                         // Built by hand with a well-formed digest and a size, so that blocks is
                         // the one member lacking.
                         JsonValue object = JsonValue::object();
                         object.set("sha256", JsonValue::string(sha256_hex("")));
                         object.set("size", JsonValue::unsigned_integer(1));
                         v.set("retirements", object);
                       };
                     },
                     MESSAGE("missing member blocks")},
        DecisionCase{"RetirementsBlockNotText",
                     [](DecisionDraft& d) {
                       // Gives the edit a complete retirements object to alter; without it the
                       // lookup below would have nothing to return.
                       d.set_retirements("[]");
                       d.edit = [](JsonValue& v) {
                         JsonValue object = *v.find("retirements");
                         // The list itself is right and its item is a number. The failure names
                         // the member blocks, not the position of the item.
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
                       // The signer changes together with the component, so the signature suits
                       // the system role and the mismatch with the requested launcher is what gets
                       // refused.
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
                       // Signed by two recovery keys, and asked for under the same name, so
                       // neither the signatures nor the target explain the refusal: "recovery" is
                       // a role but not a component.
                       d.component = "recovery";
                       d.signers = {&keys().recovery[0], &keys().recovery[1]};
                     },
                     MESSAGE("decision identity")},
        DecisionCase{"IdentityBeforeClockReversed",
                     [](DecisionDraft& d) {
                       // Two faults at once, an issue time one second before the root's and a
                       // sequence of zero. The identity failure must win.
                       d.issued_at = "2025-12-31T23:59:59Z";
                       d.sequence = 0;
                     },
                     MESSAGE("decision identity")},
        // Issued before the root.
        DecisionCase{"IssuedOneSecondBeforeRoot",
                     [](DecisionDraft& d) {
                       // The expiry moves along with the issue time, and the present is set to an
                       // hour after the root's issue. The window is then a day and one second long
                       // and contains the present, which leaves the issue time before the root as
                       // the sole fault.
                       d.issued_at = "2025-12-31T23:59:59Z";
                       d.expires_at = "2026-01-02T00:00:00Z";
                     },
                     MESSAGE("clock reversed"), kRootIssued + 3600},
        DecisionCase{"IssuedWithRoot",
                     [](DecisionDraft& d) {
                       // The other side of the limit: a decision issued in the same second as its
                       // root is accepted.
                       d.issued_at = std::string(kRootIssuedAt);
                       d.expires_at = "2026-01-02T00:00:00Z";
                     },
                     none, kRootIssued + 3600},
        DecisionCase{"ClockReversedBeforeVersions",
                     [](DecisionDraft& d) {
                       // The version has a leading zero and would be refused too, but the issue
                       // time is compared with the root's before versions are read.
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
                       // Both versions are unreadable, one for its sign and the other for having
                       // two pieces.
                       d.version = "+1.0.0";
                       d.highest_version = "1.0";
                     },
                     MESSAGE("version")},
        // Retirements.
        DecisionCase{"RetirementsTooLarge",
                     [](DecisionDraft& d) {
                       d.set_retirements("[]");
                       // One byte past the limit. The list of blocks is lengthened along with the
                       // size.
                       d.retirements->size = kMaxRetirementBytes + 1;
                       d.retirements->blocks = {d.retirements->sha256, d.retirements->sha256};
                     },
                     MESSAGE("object descriptor")},
        DecisionCase{"RetirementsWithFormat",
                     [](DecisionDraft& d) {
                       d.set_retirements("[]");
                       // The descriptor of retirements must carry no format, even though the field
                       // exists and can hold one.
                       d.retirements->format = "zip";
                     },
                     MESSAGE("object descriptor")},
        DecisionCase{"RetirementsBlockDiffers",
                     [](DecisionDraft& d) {
                       d.set_retirements("[]");
                       // A well-formed digest, but of other content. These retirements fit in a
                       // single block, so that block's digest has to equal the digest of the
                       // whole.
                       d.retirements->blocks = {sha256_hex("other")};
                     },
                     MESSAGE("object descriptor")},
        DecisionCase{"RetirementsBeforeMode",
                     [](DecisionDraft& d) {
                       // A size of zero breaks the descriptor, and a rollback without its record
                       // breaks the mode. The descriptor is judged first.
                       d.set_retirements("[]");
                       d.retirements->size = 0;
                       d.mode = "rollback";
                     },
                     MESSAGE("object descriptor")},
        // Modes.
        DecisionCase{"RollbackWithoutRecord", [](DecisionDraft& d) { d.mode = "rollback"; }, MESSAGE("invalid decision mode")},
        DecisionCase{"PublishWithRecord",
                     [](DecisionDraft& d) {
                       // The helper sets up a complete rollback, and the mode is then put back to
                       // publish while the record stays. RollbackWithoutRecord is the reverse;
                       // together they require a record exactly when the mode is rollback.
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
                       // An unknown mode is refused before the versions are compared, although
                       // raising the highest version alone would give "ordinary target".
                       d.mode = "recall";
                       d.highest_version = "1.0.1";
                     },
                     MESSAGE("invalid decision mode")},
        // Ordinary decisions.
        DecisionCase{"PublishBelowHighest",
                     [](DecisionDraft& d) {
                       // A publish must be for the highest version itself: 1.2.3 is refused when
                       // 1.2.4 is the highest.
                       d.version = "1.2.3";
                       d.highest_version = "1.2.4";
                     },
                     MESSAGE("ordinary target")},
        DecisionCase{"RefreshAboveHighest",
                     [](DecisionDraft& d) {
                       // The opposite direction, a target above the stated highest. With the case
                       // before it, this leaves equality as the one relation an ordinary decision
                       // may have.
                       d.make_refresh();
                       d.version = "1.2.4";
                       d.highest_version = "1.2.3";
                     },
                     MESSAGE("ordinary target")},
        DecisionCase{"OrdinaryTargetBeforeWindow",
                     [](DecisionDraft& d) {
                       // The version now lags behind the highest, and the window has no length.
                       // The target rule comes first.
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
                       // An empty window and no signatures at all: the window is judged before
                       // signatures are counted.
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
                       // Raises the target from 1.9.0 to the highest version. A rollback has to go
                       // strictly below it, so equality is refused.
                       make_rollback_case(d);
                       d.version = "2.0.0";
                     },
                     MESSAGE("rollback target")},
        DecisionCase{"RollbackVersionAboveHighest",
                     [](DecisionDraft& d) {
                       // The target is above the highest version and also differs from the
                       // withdrawn 2.0.0, so the refusal does not depend on the two being the same
                       // release.
                       make_rollback_case(d);
                       d.version = "2.0.1";
                     },
                     MESSAGE("rollback target")},
        DecisionCase{"WithdrawsAboveHighest",
                     [](DecisionDraft& d) {
                       // The withdrawn release may not be newer than the highest version, here
                       // 2.0.1 against 2.0.0.
                       make_rollback_case(d);
                       d.rollback_of->version = "2.0.1";
                     },
                     MESSAGE("rollback target")},
        DecisionCase{"WithdrawsBelowHighest",
                     [](DecisionDraft& d) {
                       // The withdrawn release need not be the highest one: 1.9.5 lies between the
                       // target 1.9.0 and the highest 2.0.0, and that is accepted.
                       make_rollback_case(d);
                       d.rollback_of->version = "1.9.5";
                     },
                     none},
        DecisionCase{"WithdrawsTheTargetItself",
                     [](DecisionDraft& d) {
                       // A rollback to 1.9.0 can't withdraw 1.9.0 as well.
                       make_rollback_case(d);
                       d.rollback_of->version = "1.9.0";
                     },
                     MESSAGE("rollback target")},
        DecisionCase{"WithdrawnVersionTwoPieces",
                     [](DecisionDraft& d) {
                       // A withdrawn version that can't be read reports the failure of
                       // parse_version, not "rollback target", which is kept for versions that
                       // parse but don't fit.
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
                       // Zero is no valid sequence for a withdrawn decision, just as it is none
                       // for the decision itself; WithdrawnSequenceOne shows the lowest one
                       // accepted.
                       make_rollback_case(d);
                       d.rollback_of->sequence = 0;
                     },
                     MESSAGE("rollback target")},
        DecisionCase{"WithdrawnSequenceEqualsDecision",
                     [](DecisionDraft& d) {
                       // The rollback's own sequence is 6, so the withdrawn one must be smaller.
                       // The helper's 5 is thus the largest accepted value.
                       make_rollback_case(d);
                       d.rollback_of->sequence = 6;
                     },
                     MESSAGE("rollback target")},
        DecisionCase{"WithdrawnSequenceOne",
                     [](DecisionDraft& d) {
                       make_rollback_case(d);
                       d.rollback_of->sequence = 1;
                     },
                     none},
        DecisionCase{"WithdrawnDigestUppercase",
                     [](DecisionDraft& d) {
                       // Digests are compared as text and must be lowercase hex, so the same
                       // digest in capitals is refused.
                       make_rollback_case(d);
                       d.rollback_of->manifest_sha256 = upper(d.rollback_of->manifest_sha256);
                     },
                     MESSAGE("rollback target")},
        DecisionCase{"WithdrawnDigestIsTheTargets",
                     [](DecisionDraft& d) {
                       // The versions still differ, 2.0.0 withdrawn and 1.9.0 targeted, but both
                       // now name the same manifest, which would withdraw the very content being
                       // offered.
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
                       // The reason is blank after trimming, and the window runs for two days
                       // where a rollback may have one. The reason is reported because the
                       // rollback's rules are judged before its window.
                       set_reason(d, " ");
                       d.expires_at = "2026-06-03T00:00:00Z";
                     },
                     MESSAGE("rollback target")},
        // Rollbacks: window and signatures.
        DecisionCase{"RollbackWindowExactlyOneDay", make_rollback_case, none},
        DecisionCase{"RollbackWindowOneDayAndOneSecond",
                     [](DecisionDraft& d) {
                       make_rollback_case(d);
                       // One second more than a day after the issue time. An ordinary decision may
                       // run for seven days, so this expiry would be fine for a publish.
                       d.expires_at = "2026-06-02T00:00:01Z";
                     },
                     MESSAGE("clock or expiry")},
        DecisionCase{"RollbackOneRecoveryKey",
                     [](DecisionDraft& d) {
                       // The helper leaves the component key first in the list and two recovery
                       // keys after it. Dropping the last leaves one recovery key, below the two
                       // required.
                       make_rollback_case(d);
                       d.signers.pop_back();
                     },
                     MESSAGE("signature threshold")},
        DecisionCase{"RollbackThreeRecoveryKeys",
                     [](DecisionDraft& d) {
                       // Two recovery keys are a minimum and not an exact count, so a third one
                       // does no harm.
                       make_rollback_case(d);
                       d.signers.push_back(&keys().recovery[2]);
                     },
                     none},
        DecisionCase{"RollbackWithoutComponentKey",
                     [](DecisionDraft& d) {
                       // Removes the component key, which comes first. The recovery keys alone
                       // can't authorise a rollback, however well their own threshold is met.
                       make_rollback_case(d);
                       d.signers.erase(d.signers.begin());
                     },
                     MESSAGE("signature threshold")},
        DecisionCase{"RollbackPlusSystemKey",
                     [](DecisionDraft& d) {
                       // All required signatures are present, yet the extra one comes from a key
                       // with no role in a launcher rollback, and that refuses the whole decision.
                       make_rollback_case(d);
                       d.signers.push_back(&keys().system);
                     },
                     MESSAGE("unauthorized signature")},
        DecisionCase{"RollbackPlusRootKey",
                     [](DecisionDraft& d) {
                       // The root keys sign roots; that gives them no standing on a channel
                       // decision.
                       make_rollback_case(d);
                       d.signers.push_back(&keys().root[0]);
                     },
                     MESSAGE("unauthorized signature")},
        DecisionCase{"RollbackBadRecoverySignature",
                     [](DecisionDraft& d) {
                       make_rollback_case(d);
                       // The bytes are taken after the draft has become a rollback, so the bad
                       // signature belongs to the right content. Its key is an authorised recovery
                       // key and the other signatures already suffice, which shows that one
                       // invalid signature fails the decision even when it isn't needed.
                       d.extra = {keys().recovery[2].bad_endorsement(d.signed_bytes())};
                     },
                     [] { return std::string(kVerificationError); }}),
    case_name<DecisionCase>);

// Follows one rollback with retirements from draft to verified result, so that every optional part
// except the format is filled in.
TEST(VerifyDecisionResult, GivesTheSignedFields) {
  DecisionDraft draft = keys().decision_draft();
  draft.set_retirements("[\"x\"]");
  make_rollback_case(draft);
  auto verified = verify_decision(trusted_root(), draft.sign(), draft.target(), kTestNow);
  ASSERT_TRUE(verified) << failure_text(verified.error());
  // The first dereference opens the result and the second opens the verified wrapper. The pointer
  // refers into verified and must not outlive it.
  const Decision* decision = &**verified;
  EXPECT_EQ(decision->schema, 2u);
  EXPECT_EQ(decision->app_id, "Quilvane");
  EXPECT_EQ(decision->type, "channel");
  EXPECT_EQ(decision->component, "launcher");
  EXPECT_EQ(decision->platform, "linux-x64");
  EXPECT_EQ(decision->channel, "stable");
  // The target goes down to 1.9.0 while the highest version stays at 2.0.0, which keeps the record
  // of how far the channel had come.
  EXPECT_EQ(decision->version, "1.9.0");
  EXPECT_EQ(decision->highest_version, "2.0.0");
  EXPECT_EQ(decision->sequence, 6u);
  EXPECT_EQ(decision->root_version, 1u);
  EXPECT_EQ(decision->manifest_sha256, sha256_hex("{\"release\":\"1.9.0\"}"));
  // The length in bytes of {"release":"1.9.0"}: nine for the quoted name, seven for the quoted
  // version, and three for the braces and the colon.
  EXPECT_EQ(decision->manifest_size, 19u);
  EXPECT_EQ(decision->mode, "rollback");
  EXPECT_EQ(decision->issued_at, kDecisionIssuedAt);
  EXPECT_EQ(decision->expires_at, kRollbackExpiresAt);
  ASSERT_TRUE(decision->rollback_of);
  // The record describes the release the draft carried before the rollback, with its old sequence
  // and the digest of the default manifest.
  EXPECT_EQ(decision->rollback_of->sequence, 5u);
  EXPECT_EQ(decision->rollback_of->version, "2.0.0");
  EXPECT_EQ(decision->rollback_of->manifest_sha256, sha256_hex(kTestManifest));
  ASSERT_TRUE(decision->retirements);
  // The text ["x"] has five bytes and fits in one block, so the single block digest below equals
  // the digest of the whole.
  EXPECT_EQ(decision->retirements->size, 5u);
  EXPECT_EQ(decision->retirements->sha256, sha256_hex("[\"x\"]"));
  EXPECT_EQ(decision->retirements->blocks, std::vector<std::string>{sha256_hex("[\"x\"]")});
  EXPECT_FALSE(decision->retirements->format);
}

// The same signed bytes fail at a later time and pass when the present is set to their own issue
// time. A caller can thus check a stored decision again after its window has closed, and the first
// second of the window must count as inside.
TEST(VerifyDecisionResult, StoredDecisionRechecksAtItsOwnIssueTime) {
  const DecisionDraft draft = keys().decision_draft();
  const std::string bytes = draft.sign();
  const std::int64_t much_later = seconds("2026-11-01T00:00:00Z");
  EXPECT_EQ(failure_of(verify_decision(trusted_root(), bytes, draft.target(), much_later)), "clock or expiry");
  EXPECT_EQ(failure_of(verify_decision(trusted_root(), bytes, draft.target(), seconds(draft.issued_at))), "");
}

TEST(VerifyDecisionResult, UnderARotatedRoot) {
  const RootDraft first = keys().root_draft();
  const VerifiedRoot root1 = accept_root(first);
  // The second root is accepted as the successor of the first, which is handed over for that
  // check.
  const VerifiedRoot root2 = accept_root(rotation_draft(first, next_keys()), &root1);
  // Signed by the new launcher key. The root version has to be raised by hand to 2 so that the
  // decision names the root that knows this key.
  DecisionDraft draft = next_keys().decision_draft();
  draft.root_version = 2;
  EXPECT_EQ(failure_of(verify_decision(root2, draft.sign(), draft.target(), kTestNow)), "");
  // The old root does not know the new launcher key, nor version 2.
  EXPECT_EQ(failure_of(verify_decision(root1, draft.sign(), draft.target(), kTestNow)), "decision identity");
  // Claiming version 1 passes the identity check, which stopped the previous attempt, and brings
  // out the second obstacle: the old root does not count the new key's signature. The draft is
  // signed again on the next line, so the signature covers the changed version.
  draft.root_version = 1;
  EXPECT_EQ(failure_of(verify_decision(root1, draft.sign(), draft.target(), kTestNow)), "signature threshold");
}

// The root's window is judged again for every decision, on the root the caller keeps: a
// span that verify_root would refuse must not let a decision through either.
struct RootCurrencyCase {
  const char* name;
  // Works on an accepted root and not on a draft, since these spans and timestamps are ones that
  // could not be brought in through acceptance.
  void (*change)(Root&);
  std::string (*failure)();
};
PRINT_BY_NAME(RootCurrencyCase)

class DecisionRootCurrency : public ::testing::TestWithParam<RootCurrencyCase> {};

// The present and the decision are the ordinary ones, so each outcome depends on the root's
// altered dates alone.
TEST_P(DecisionRootCurrency, Cases) {
  VerifiedRoot root = trusted_root();
  // Writes straight into the accepted root's fields. The root is a local copy, so the change does
  // not reach other tests.
  GetParam().change(RootForTests::parts(root));
  const DecisionDraft draft = keys().decision_draft();
  EXPECT_EQ(failure_of(verify_decision(root, draft.sign(), draft.target(), kTestNow)), GetParam().failure());
}

// The longest span allowed is 366 days: from 2026-01-01, 365 days lead to 2027-01-01 and one more
// to 2027-01-02, and a further second is refused. In both of those cases the present lies well
// inside the window, so the length decides. A date that can't be read passes on the failure of
// parse_timestamp; the offset +00:00 is refused although it means the same instant as Z.
INSTANTIATE_TEST_SUITE_P(
    , DecisionRootCurrency,
    ::testing::Values(RootCurrencyCase{"Span366Days", [](Root& r) { r.expires_at = "2027-01-02T00:00:00Z"; }, none},
                      RootCurrencyCase{"Span366DaysAndOneSecond",
                                       [](Root& r) { r.expires_at = "2027-01-02T00:00:01Z"; },
                                       MESSAGE("clock or expiry")},
                      RootCurrencyCase{"IssuedAtUnreadable", [](Root& r) { r.issued_at = "2026-01-01T00:00:00+00:00"; },
                                       [] { return failure_of(parse_timestamp("2026-01-01T00:00:00+00:00")); }},
                      RootCurrencyCase{"ExpiresAtYearZero", [](Root& r) { r.expires_at = "0000-01-01T00:00:00Z"; },
                                       [] { return failure_of(parse_timestamp("0000-01-01T00:00:00Z")); }}),
    case_name<RootCurrencyCase>);

}  // namespace
