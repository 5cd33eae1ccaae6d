// Admission rules, retirements, receipts, on decisions signed with the test keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ledger_support.hpp"

namespace {

using namespace ledger_testing;

// Key of the stream that the default draft writes to, as component/platform/channel. Tests pass it
// next to decisions signed from an unchanged draft, and tampering code looks it up with at(),
// which throws if the stream is not there.
const std::string kStable = "launcher/linux-x64/stable";

// Step is one channel document as the service would publish it.
struct Step {
  // Starts out complete, so a Change writes only the fields its case is about.
  DecisionDraft draft = test_keys().decision_draft();
  // Bytes of the retirement list that goes with the draft. Without a value the document has no
  // list at all, which is not the same as "[]", a list parse_retirements refuses.
  std::optional<std::string> list;

  // Sets the list and the draft's account of it together, because settling compares the two. A
  // second call replaces the list rather than adding to it.
  void retire(std::initializer_list<int> manifests) {
    list = retirement_list(manifests);
    draft.set_retirements(*list);
  }
  // Moves the document to another stream but leaves component and platform alone, so it still
  // shares version bindings with the stable channel.
  void on(std::string channel) { draft.channel = std::move(channel); }
};
using Change = void (*)(Step&);

// Builds a fresh Step for every call, so nothing carries over between documents. Signing the same
// Change twice is how the tests produce the same document again, with an equal digest.
SignedDecision signed_step(Change change) {
  Step step;
  change(step);
  return sign_decision(step.draft, step.list);
}

// admit_history admits each step and applies its retirements, as consecutive runs would.
void admit_history(Trust& trust, const std::vector<Change>& history) {
  for (std::size_t i = 0; i < history.size(); ++i) {
    // Names the failing step in the output, since every step fails on the same two source lines.
    SCOPED_TRACE("history step " + std::to_string(i));
    SignedDecision d = signed_step(history[i]);
    // ASSERT macros return from the enclosing function, which is why this helper returns void.
    ASSERT_EQ(failure_of(admit_decision(trust, d.stream_key, d.decision, d.digest)), "");
    // Settling comes right after admission: it merges the retirements and clears the pending mark,
    // so the next step meets a finished stream, as it would in a new run.
    ASSERT_EQ(failure_of(settle(trust, d)), "");
  }
}

// One admission scenario: history is admitted and settled, tamper then edits the ledger, and last
// is the decision under test. An empty failure means that last must be admitted; other text must
// match exactly.
struct AdmitCase {
  const char* name;
  std::vector<Change> history;
  Change last;
  const char* failure;
  void (*tamper)(Trust&) = nullptr;  // applied to the ledger before the last decision
};
// GoogleTest finds this overload by argument lookup and prints the case name; without it a failing
// case would be shown as raw bytes.
void PrintTo(const AdmitCase& c, std::ostream* os) { *os << c.name; }

class Admission : public ::testing::TestWithParam<AdmitCase> {};

// Checks both outcomes. A refusal must carry the expected text and ends the test; an admission
// must either change nothing or leave every recorded field in agreement with the decision.
TEST_P(Admission, Cases) {
  Trust trust = new_trust(anchor_document());
  admit_history(trust, GetParam().history);
  if (GetParam().tamper != nullptr) GetParam().tamper(trust);
  SignedDecision d = signed_step(GetParam().last);
  // Taken after tampering, so the comparison below sees only what the last admission changed.
  const std::string before = write_trust(trust);
  const std::int64_t time_before = trust.last_time;
  auto result = admit_decision(trust, d.stream_key, d.decision, d.digest);
  ASSERT_EQ(failure_of(result), GetParam().failure);
  if (!result) return;
  const Stream& s = trust.streams.at(d.stream_key);
  if (write_trust(trust) == before) {
    // Only the same document admitted again may leave the ledger as it was.
    EXPECT_EQ(s.envelope, d.digest);
    // The checks below do not fit a repeated document: its stream was already settled by the
    // history, so pending is expected to stay false.
    return;
  }
  EXPECT_EQ(s.sequence, d.decision->sequence);
  EXPECT_EQ(s.highest, d.decision->highest_version);
  EXPECT_EQ(s.issued_at, d.decision->issued_at);
  EXPECT_EQ(s.envelope, d.digest);
  EXPECT_TRUE(s.pending);
  // History is kept per sequence as a pair of version and manifest digest; later refreshes and
  // rollbacks are compared with these entries.
  EXPECT_EQ(s.decisions.at(d.decision->sequence), std::pair(d.decision->version, d.decision->manifest_sha256));
  // The key holds component, platform and version but no channel, for example
  // launcher/linux-x64/1.1.0, so a version means the same manifest on all channels of a platform.
  EXPECT_EQ(trust.versions.at("launcher/" + d.decision->platform + "/" + d.decision->version),
            d.decision->manifest_sha256);
  // A rollback binds two versions: the one it returns to, checked above, and the one it withdraws.
  if (d.decision->rollback_of) {
    EXPECT_EQ(trust.versions.at("launcher/" + d.decision->platform + "/" + d.decision->rollback_of->version),
              d.decision->rollback_of->manifest_sha256);
  }
  // last_time is shared by all streams and must not fall, so a decision issued earlier than the
  // time already recorded leaves it as it was.
  EXPECT_EQ(trust.last_time, std::max(time_before, seconds(d.decision->issued_at)));
}

// Stream histories used by the cases.
void seq1(Step& s) { release(s.draft, 1, "1.0.0", 0); }
// The arguments after the draft are the sequence, the version and the number of a test manifest.
void seq2(Step& s) { release(s.draft, 2, "1.1.0", 1); }
void seq3(Step& s) { release(s.draft, 3, "1.2.0", 2); }
// Same version and manifest as seq2 at a higher sequence. As a first decision it is accepted as it
// stands; after seq1 it leaves a gap at 2 to 4.
void seq5(Step& s) { release(s.draft, 5, "1.1.0", 1); }
// Retires manifest 9, which no history publishes, so a case can later offer 9 as a target and meet
// the retired set.
void seq5_retiring_9(Step& s) {
  release(s.draft, 5, "1.1.0", 1);
  s.retire({9});
}
// Rollback of seq2 (1.1.0, manifest 1) back to 1.0.0 (manifest 0), at sequence 3.
void rollback_of_seq2(Step& s) {
  // Must run first: withdraw turns the release already in the draft into the withdrawn one. Here
  // sequence 2 with 1.1.0 and manifest 1 goes into rollback_of, and the draft becomes sequence 3
  // with 1.0.0 and manifest 0.
  seq2(s);
  withdraw(s.draft, "1.0.0", 0);
}

// With the empty prefix a test is called, for example, Admission.Cases/NextSequence. The suffix is
// the case name, so names must be unique and made of letters, digits or underscores. The lambdas
// capture nothing, which lets them convert to the Change function pointer.
INSTANTIATE_TEST_SUITE_P(
    , Admission,
    ::testing::Values(
        AdmitCase{"FirstDecisionAtAnySequence", {}, seq5, ""},
        AdmitCase{"FirstDecisionIsARollback", {}, rollback_of_seq2, ""},
        AdmitCase{"NextSequence", {seq5}, [](Step& s) { release(s.draft, 6, "1.2.0", 2); }, ""},
        AdmitCase{"SameDocumentTwice", {seq5}, seq5, ""},
        AdmitCase{"OlderSequence", {seq5}, [](Step& s) { release(s.draft, 4, "1.2.0", 2); }, "replay"},
        AdmitCase{"LowerHighestVersion", {seq5}, [](Step& s) { release(s.draft, 6, "1.0.9", 2); }, "replay"},
        AdmitCase{"EarlierIssueTime",
                  {seq5},
                  [](Step& s) {
                    release(s.draft, 6, "1.2.0", 2);
                    // Sequence and version both move forward, so the issue time, now before that
                    // of sequence 5, is the only ground for refusal.
                    at(s.draft, 4);
                  },
                  "replay"},
        AdmitCase{"EquivocationSameEverythingOtherManifest",
                  {seq5},
                  [](Step& s) {
                    seq5(s);
                    // Sequence, version and issue time still equal the admitted ones; only the
                    // manifest differs, so the digest differs at an equal sequence.
                    s.draft.set_manifest(manifest_text(7));
                  },
                  "sequence equivocation"},
        AdmitCase{"EquivocationEarlierIssueIsReplay",
                  {seq5},
                  [](Step& s) {
                    seq5(s);
                    s.draft.set_manifest(manifest_text(7));
                    // With two grounds for refusal, the expected text shows that the issue time is
                    // compared before equal sequences are.
                    at(s.draft, 4);
                  },
                  "replay"},
        AdmitCase{"EquivocationByRefreshOfSameRelease",
                  {seq5},
                  [](Step& s) {
                    seq5(s);
                    // Version and manifest are unchanged, but the document is another one. At an
                    // equal sequence only the very same document passes, not merely the same
                    // release.
                    s.draft.make_refresh();
                  },
                  "sequence equivocation"},
        AdmitCase{"PublishOfSameVersion", {seq5}, [](Step& s) { release(s.draft, 6, "1.1.0", 1); }, "version replay"},
        AdmitCase{"RefreshRepeatsPrevious",
                  {seq5},
                  [](Step& s) {
                    release(s.draft, 6, "1.1.0", 1);
                    // Without this call the draft is the one refused as a version replay in the
                    // case before: only a refresh may repeat the current version at a new
                    // sequence.
                    s.draft.make_refresh();
                  },
                  ""},
        AdmitCase{"RefreshOtherManifest",
                  {seq5},
                  [](Step& s) {
                    // 1.1.0 is already bound to manifest 1, so the binding check would object too.
                    // The comparison with the entry of sequence 5 answers first.
                    release(s.draft, 6, "1.1.0", 7);
                    s.draft.make_refresh();
                  },
                  "refresh substitution"},
        AdmitCase{"RefreshOtherVersion",
                  {seq5},
                  [](Step& s) {
                    // The manifest stays at 1 while the version moves to 1.2.0. A refresh must
                    // repeat both.
                    release(s.draft, 6, "1.2.0", 1);
                    s.draft.make_refresh();
                  },
                  "refresh substitution"},
        // After a gap continuity is skipped, but the version binding still holds.
        AdmitCase{"RefreshAfterGapOtherManifest",
                  {seq5},
                  [](Step& s) {
                    // Sequence 8 follows 5, so there is no entry for 7 to compare with. The ledger
                    // still binds 1.1.0 to manifest 1, and that refuses manifest 7.
                    release(s.draft, 8, "1.1.0", 7);
                    s.draft.make_refresh();
                  },
                  "version substitution"},
        // Refresh compares highest version, version and manifest in that order.
        AdmitCase{"RefreshRaisingHighestOverDamagedEntry",
                  {seq5},
                  [](Step& s) {
                    // 1.2.0 differs from the stored highest 1.1.0, so the refusal comes before the
                    // damaged version 01.1.0 is parsed. Parsing first would give the failure of
                    // the next case.
                    release(s.draft, 6, "1.2.0", 1);
                    s.draft.make_refresh();
                  },
                  "refresh substitution",
                  [](Trust& trust) { trust.streams.at(kStable).decisions.at(5).first = "01.1.0"; }},
        AdmitCase{"RefreshOverDamagedEntry",
                  {seq5},
                  [](Step& s) {
                    // The highest version agrees this time, so the check reaches the stored
                    // 01.1.0, and the leading zero makes the parser's own failure come out.
                    release(s.draft, 6, "1.1.0", 1);
                    s.draft.make_refresh();
                  },
                  "version",
                  [](Trust& trust) { trust.streams.at(kStable).decisions.at(5).first = "01.1.0"; }},
        // The version binding is checked before the retirements.
        AdmitCase{"GapBoundAndRetired",
                  {seq5_retiring_9},
                  [](Step& s) {
                    // Breaks two rules at once: 1.1.0 belongs to manifest 1, and manifest 9 is
                    // retired. The failure text therefore fixes the order of the two checks.
                    release(s.draft, 8, "1.1.0", 9);
                    s.draft.make_refresh();
                    s.retire({9});
                  },
                  "version substitution"},
        AdmitCase{"GapAccepted", {seq5}, [](Step& s) { release(s.draft, 9, "1.2.0", 2); }, ""},
        AdmitCase{"GapToRetiredManifest",
                  {seq5_retiring_9},
                  [](Step& s) {
                    // 1.2.0 is not bound yet, so the binding check has nothing against manifest 9
                    // and the retired set has to catch it, gap or no gap.
                    release(s.draft, 9, "1.2.0", 9);
                    s.retire({9});
                  },
                  "retired target"},
        AdmitCase{"MissingHistoryEntry",
                  {seq5},
                  [](Step& s) { release(s.draft, 6, "1.2.0", 2); },
                  "incomplete trust ledger",
                  [](Trust& trust) { trust.streams.at(kStable).decisions.clear(); }},
        AdmitCase{"MissingEntryOfPreviousSequenceOnly",
                  {seq1, seq2},
                  seq3,
                  "incomplete trust ledger",
                  [](Trust& trust) { trust.streams.at(kStable).decisions.erase(2); }},
        AdmitCase{"RollbackOfLatest", {seq1, seq2}, rollback_of_seq2, ""},
        AdmitCase{"RollbackRaisingHighest",
                  {seq1, seq2},
                  [](Step& s) {
                    // The draft withdraws 1.2.0 with manifest 2 at sequence 2, where the ledger
                    // holds 1.1.0 with manifest 1. That disagreement alone would be a rollback
                    // mismatch, so the text also shows that the history check runs before the
                    // record is compared.
                    release(s.draft, 2, "1.2.0", 2);
                    withdraw(s.draft, "1.0.0", 0);
                  },
                  "rollback history"},
        // Rolling back an older decision must keep the current manifest.
        AdmitCase{"RollbackOfOlderToOtherManifest",
                  {seq1, seq2, seq3},
                  [](Step& s) {
                    rollback_of_seq2(s);
                    // The newest decision is sequence 3 on manifest 2. This one follows it but
                    // withdraws sequence 2 and goes to manifest 0, so it would leave the current
                    // manifest because of an older release.
                    s.draft.sequence = 4;
                    // Must not stay at 1.1.0: a highest version below the stored 1.2.0 would be
                    // refused as a replay before the rollback rules are reached.
                    s.draft.highest_version = "1.2.0";
                  },
                  "rollback history"},
        // Staying on the current manifest is not enough: the withdrawn release must be retired.
        // (The ledger starts at the rollback of sequence 3, so sequence 1 is unrecorded.)
        AdmitCase{"RollbackOfOlderNotRetired",
                  {rollback_of_seq2},
                  [](Step& s) {
                    rollback_of_seq2(s);
                    // Follows the rollback at sequence 3, which left manifest 0 current. The
                    // target is still manifest 0, so only the missing retirement of manifest 5 is
                    // left to refuse it.
                    s.draft.sequence = 4;
                    // Neither sequence 1 nor version 1.0.5 is known to this ledger, so no recorded
                    // entry or binding can disagree with the three values set here.
                    s.draft.rollback_of->sequence = 1;
                    s.draft.rollback_of->version = "1.0.5";
                    s.draft.rollback_of->manifest_sha256 = manifest_digest(5);
                    at(s.draft, 4);
                  },
                  "rollback history"},
        // The same rollback once its withdrawn manifest is retired.
        AdmitCase{"RollbackOfOlderUnrecordedRetired",
                  {rollback_of_seq2},
                  [](Step& s) {
                    // The draft matches that of the previous case field for field; only the
                    // retired set of the ledger differs, so the two cases together isolate that
                    // condition.
                    rollback_of_seq2(s);
                    s.draft.sequence = 4;
                    s.draft.rollback_of->sequence = 1;
                    s.draft.rollback_of->version = "1.0.5";
                    s.draft.rollback_of->manifest_sha256 = manifest_digest(5);
                    at(s.draft, 4);
                  },
                  "",
                  [](Trust& trust) { trust.streams.at(kStable).retired.insert(manifest_digest(5)); }},
        // A repeated rollback of an older, now retired, release stays on the current manifest.
        AdmitCase{"RollbackOfOlderRetired",
                  {seq1, seq2, rollback_of_seq2},
                  [](Step& s) {
                    rollback_of_seq2(s);
                    // Sequence 2 is no longer the latest decision. Settling the rollback at 3
                    // retired its manifest 1, and the target is still manifest 0, so both
                    // conditions for withdrawing an older release hold.
                    s.draft.sequence = 4;
                    at(s.draft, 4);
                    s.retire({1});
                  },
                  ""},
        AdmitCase{"RollbackRecordDisagrees",
                  {seq1, seq2},
                  [](Step& s) {
                    rollback_of_seq2(s);
                    // The ledger has 1.1.0 with manifest 1 at sequence 2. The rollback names the
                    // right sequence and version but manifest 8.
                    s.draft.rollback_of->manifest_sha256 = manifest_digest(8);
                  },
                  "rollback mismatch"},
        AdmitCase{"RollbackOfUnrecordedSequenceReboundVersion",
                  {seq1, seq2},
                  [](Step& s) {
                    rollback_of_seq2(s);
                    s.draft.sequence = 6;
                    // Sequence 4 falls in the gap between 2 and 6, so there is no entry to
                    // disagree with. The binding of 1.1.0 to manifest 1 still exposes manifest 8
                    // as the wrong one.
                    s.draft.rollback_of->sequence = 4;
                    s.draft.rollback_of->manifest_sha256 = manifest_digest(8);
                    at(s.draft, 6);
                  },
                  "rollback substitution"},
        AdmitCase{"RollbackToRetiredManifest",
                  {seq1, seq2},
                  [](Step& s) {
                    // Builds the same rollback that RollbackOfLatest admits. Here manifest 0, the
                    // one it returns to, has been put in the retired set first.
                    release(s.draft, 2, "1.1.0", 1);
                    withdraw(s.draft, "1.0.0", 0);
                  },
                  "retired target",
                  [](Trust& trust) { trust.streams.at(kStable).retired.insert(manifest_digest(0)); }},
        // Version bindings are shared by every channel of a component and platform.
        AdmitCase{"SameBindingOnOtherChannel",
                  {seq5},
                  [](Step& s) {
                    // Sequence 1 is fine although stable stands at 5, because sequences are
                    // counted per stream. The version agrees with the binding that stable made.
                    release(s.draft, 1, "1.1.0", 1);
                    s.on("beta");
                  },
                  ""},
        AdmitCase{"OtherBindingOnOtherChannel",
                  {seq5},
                  [](Step& s) {
                    // Beta has no history of its own, so the refusal can only come from the
                    // binding of 1.1.0 to manifest 1 made on stable.
                    release(s.draft, 1, "1.1.0", 7);
                    s.on("beta");
                  },
                  "version substitution"},
        AdmitCase{"OtherBindingOnOtherPlatform",
                  {seq5},
                  [](Step& s) {
                    release(s.draft, 1, "1.1.0", 7);
                    // The platform is part of the binding key, so launcher/win-x64/1.1.0 is still
                    // free and may take manifest 7.
                    s.draft.platform = "win-x64";
                  },
                  ""},
        // The withdrawn version is bound by the rollback itself, even when no decision of the
        // ledger published it.
        AdmitCase{"VersionBoundOnlyByARollback",
                  {rollback_of_seq2},
                  [](Step& s) {
                    // The rollback published 1.0.0 and only named 1.1.0 as withdrawn, with
                    // manifest 1. Offering 1.1.0 with manifest 7 on another channel must clash
                    // with that.
                    release(s.draft, 1, "1.1.0", 7);
                    s.on("beta");
                  },
                  "version substitution"},
        AdmitCase{"RollbackRecordReboundOnOtherChannel",
                  {seq1, seq2},
                  [](Step& s) {
                    // The target, 1.0.0 with manifest 0, agrees with the shared bindings. The
                    // withdrawn 1.1.0 does not, being bound to manifest 1 rather than 8, hence the
                    // rollback form of the failure.
                    release(s.draft, 2, "1.1.0", 8);
                    withdraw(s.draft, "1.0.0", 0);
                    s.on("beta");
                  },
                  "rollback substitution"},
        AdmitCase{"PublishOfRetiredManifest",
                  {seq5_retiring_9},
                  [](Step& s) {
                    // The next sequence with a version not bound before: the order and the binding
                    // are in order, so the retired manifest alone decides.
                    release(s.draft, 6, "1.2.0", 9);
                    s.retire({9});
                  },
                  "retired target"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AdmissionHistory, SameDocumentTwiceChangesNothing) {
  Trust trust = new_trust(anchor_document());
  admit_history(trust, {seq1, seq5});
  const std::string before = write_trust(trust);
  SignedDecision again = signed_step(seq5);
  ASSERT_EQ(failure_of(admit_decision(trust, kStable, again.decision, again.digest)), "");
  EXPECT_EQ(write_trust(trust), before);
  // The history already settled sequence 5, so admitting its document again must not ask for the
  // retirements a second time.
  EXPECT_FALSE(stream_pending(trust, kStable));
}

TEST(AdmissionHistory, PendingUntilRetirementsApplied) {
  Trust trust = new_trust(anchor_document());
  // A stream that the ledger does not hold counts as not pending rather than as an error; the beta
  // check below relies on the same rule.
  EXPECT_FALSE(stream_pending(trust, kStable));
  SignedDecision d = signed_step(seq5);
  ASSERT_EQ(failure_of(admit_decision(trust, kStable, d.decision, d.digest)), "");
  EXPECT_TRUE(stream_pending(trust, kStable));
  EXPECT_FALSE(stream_pending(trust, "launcher/linux-x64/beta"));
  ASSERT_EQ(failure_of(settle(trust, d)), "");
  EXPECT_FALSE(stream_pending(trust, kStable));
}

TEST(AdmissionHistory, VersionParseErrorComesFirst) {
  Trust trust = new_trust(anchor_document());
  admit_history(trust, {seq5});
  // Damages the stored highest version. The decision that follows would otherwise be admitted, so
  // the parse error is all that is left to report.
  trust.streams.at(kStable).highest = "1.x";
  SignedDecision d = signed_step([](Step& s) { release(s.draft, 6, "1.2.0", 2); });
  // The expected text is taken from parse_version itself, so the test fixes where the failure
  // comes from and not its wording.
  EXPECT_EQ(failure_of(admit_decision(trust, kStable, d.decision, d.digest)), failure_of(parse_version("1.x")));
}

// ---- Retirement lists ---------------------------------------------------------

struct ListCase {
  const char* name;
  std::string bytes;
  const char* failure;
  bool bad_descriptor = false;  // describe other bytes than those given
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

// Builds a list that breaks only the ordering rule. Lists are ordered by digest text, not by
// manifest number, so the two digests are compared and swapped to put the greater one first.
std::string descending_list() {
  std::string a = manifest_digest(1);
  std::string b = manifest_digest(2);
  if (a < b) std::swap(a, b);
  return "[\"" + a + "\",\"" + b + "\"]";
}

class ParseRetirements : public ::testing::TestWithParam<ListCase> {};

TEST_P(ParseRetirements, Cases) {
  const ListCase& c = GetParam();
  // The extra space makes the descriptor one byte longer than the list it is checked against,
  // while the list itself stays well formed.
  Object descriptor = object_for(c.bad_descriptor ? c.bytes + " " : c.bytes);
  auto result = parse_retirements(c.bytes, descriptor);
  EXPECT_EQ(failure_of(result), c.failure);
}

// In all cases but WrongLength the descriptor fits the bytes, so a failure comes from the
// contents. Wrong JSON types, non-canonical spacing and an array of strings that breaks the list
// rules have separate texts. An empty array is among the last: a decision that retires nothing has
// no list.
INSTANTIATE_TEST_SUITE_P(
    , ParseRetirements,
    ::testing::Values(ListCase{"One", retirement_list({1}), ""}, ListCase{"Three", retirement_list({1, 2, 3}), ""},
                      ListCase{"Empty", "[]", "retirements"}, ListCase{"Descending", descending_list(), "retirements"},
                      ListCase{"Duplicate", "[\"" + manifest_digest(1) + "\",\"" + manifest_digest(1) + "\"]",
                               "retirements"},
                      ListCase{"UpperCaseDigest", "[\"" + std::string(64, 'A') + "\"]", "retirements"},
                      ListCase{"ShortDigest", "[\"" + std::string(63, 'a') + "\"]", "retirements"},
                      ListCase{"NotAnArray", "{}", "mistyped retirement list"},
                      ListCase{"NumberInList", "[1]", "mistyped retirement list"},
                      ListCase{"NotCanonical", "[ ]", "non-canonical JSON"},
                      ListCase{"WrongLength", retirement_list({1}), "retirement object", true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ParseRetirementsDigest, OtherBytesOfSameLength) {
  std::string list = retirement_list({1});
  // Must be made before the edit, so that it describes the bytes as they were.
  Object descriptor = object_for(list);
  // The list ends in a quote and a bracket, so size() - 3 is the last digit of the digest.
  // Changing it to another hex digit keeps length, form and order valid, which leaves only the
  // content digest to notice.
  list[list.size() - 3] = list[list.size() - 3] == 'a' ? 'b' : 'a';
  EXPECT_EQ(failure_of(parse_retirements(list, descriptor)), "retirement object");
}

struct ApplyCase {
  const char* name;
  std::vector<Change> history;
  Change last;
  const char* failure;
  // The complete retired set afterwards, as manifest numbers. It is read only when the case
  // expects success, so the failing cases leave it empty.
  std::vector<int> retired_after;
};
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

class ApplyRetirements : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyRetirements, Cases) {
  Trust trust = new_trust(anchor_document());
  admit_history(trust, GetParam().history);
  SignedDecision d = signed_step(GetParam().last);
  // Admission must succeed even where the case expects a failure: the retirement list is judged by
  // settle, not by admit_decision.
  ASSERT_EQ(failure_of(admit_decision(trust, d.stream_key, d.decision, d.digest)), "");
  auto result = settle(trust, d);
  ASSERT_EQ(failure_of(result), GetParam().failure);
  if (!result) return;
  std::set<std::string> expected;
  for (int m : GetParam().retired_after) expected.insert(manifest_digest(m));
  // Compares whole sets, so an entry too many fails just like one that is missing.
  EXPECT_EQ(trust.streams.at(d.stream_key).retired, expected);
  EXPECT_FALSE(stream_pending(trust, d.stream_key));
}

// Plain successor of seq5 on manifest 2, so a case adds only the list it is about.
void seq6(Step& s) { release(s.draft, 6, "1.2.0", 2); }

INSTANTIATE_TEST_SUITE_P(
    , ApplyRetirements,
    ::testing::Values(ApplyCase{"NoneEver", {seq5}, seq6, "", {}},
                      ApplyCase{"FirstList",
                                {seq5},
                                [](Step& s) {
                                  seq6(s);
                                  s.retire({8, 9});
                                },
                                "",
                                {8, 9}},
                      ApplyCase{"SameListAgain",
                                {seq5_retiring_9},
                                [](Step& s) {
                                  seq6(s);
                                  s.retire({9});
                                },
                                "",
                                {9}},
                      ApplyCase{"ListGrows",
                                {seq5_retiring_9},
                                [](Step& s) {
                                  seq6(s);
                                  // Lists are cumulative: the new one repeats 9 and adds 8.
                                  s.retire({8, 9});
                                },
                                "",
                                {8, 9}},
                      ApplyCase{"ListDropsEntry",
                                {seq5_retiring_9},
                                [](Step& s) {
                                  seq6(s);
                                  // 9 is already retired in the ledger, and a later list must name
                                  // it again. Accepting {8} would allow a retirement to be taken
                                  // back by leaving it out.
                                  s.retire({8});
                                },
                                "missing retirement",
                                {}},
                      ApplyCase{"NoListAfterRetirement", {seq5_retiring_9}, seq6, "missing retirement", {}},
                      ApplyCase{"ListRetiresOwnManifest",
                                {seq5},
                                [](Step& s) {
                                  seq6(s);
                                  // Manifest 2 is the one seq6 publishes, so the document would
                                  // retire its own target.
                                  s.retire({2});
                                },
                                "retirement mismatch",
                                {}},
                      // The manifest rolled back from is retired with the list.
                      ApplyCase{"RollbackRetiresWithdrawn", {seq1, seq2}, rollback_of_seq2, "", {1}},
                      ApplyCase{"RollbackWithList",
                                {seq1, seq2},
                                [](Step& s) {
                                  rollback_of_seq2(s);
                                  // The list names only 9. Manifest 1 joins the retired set
                                  // because the rollback withdraws it, which gives {1, 9}.
                                  s.retire({9});
                                },
                                "",
                                {1, 9}},
                      ApplyCase{"FirstDecisionWithList", {}, seq5_retiring_9, "", {9}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ApplyRetirementsStream, MissingStream) {
  Trust trust = new_trust(anchor_document());
  SignedDecision d = signed_step(seq5);
  // Called without an admission before it: applying retirements does not create the stream, so
  // admission has to come first.
  EXPECT_EQ(failure_of(apply_retirements(trust, kStable, d.decision, {})), "missing stream");
}

// A run that saved while pending admits the same decision again and then applies.
TEST(ApplyRetirementsStream, PendingSurvivesReadmission) {
  Trust trust = new_trust(anchor_document());
  admit_history(trust, {seq1});
  SignedDecision d = signed_step(seq5_retiring_9);
  ASSERT_EQ(failure_of(admit_decision(trust, kStable, d.decision, d.digest)), "");
  // The round trip through text shows that the pending mark is saved with the ledger and is not
  // just kept in memory.
  Trust reloaded = *read_trust(write_trust(trust));
  ASSERT_EQ(failure_of(admit_decision(reloaded, kStable, d.decision, d.digest)), "");
  // Admitting the same document again must leave the mark set. If it were cleared here, the
  // retirement of manifest 9 could be skipped after an interrupted run.
  EXPECT_TRUE(stream_pending(reloaded, kStable));
  ASSERT_EQ(failure_of(settle(reloaded, d)), "");
  EXPECT_FALSE(stream_pending(reloaded, kStable));
}

// ---- Manifests and receipts ---------------------------------------------------

Manifest content_manifest(std::string file_digest) {
  Manifest m;
  m.schema = 2;
  m.app_id = "Quilvane";
  m.type = "manifest";
  m.component = "content";
  m.platform = "linux-x64";
  m.version = "1.0.0";
  // The file digest is the only thing that varies between calls, so two manifests can have the
  // same bundle name and revision but different content.
  m.files.push_back(FileEntry{"maps/a.map", 1, std::move(file_digest), {}, std::string("map")});
  m.bundles.push_back(Bundle{"base", 1, "base", {}, {0}, {}});
  return m;
}

TEST(RecordManifest, BindsBundlesAndKeepsReceipt) {
  Trust trust = new_trust(anchor_document());
  SignedDecision d = signed_step(seq5);
  ASSERT_EQ(failure_of(admit_decision(trust, kStable, d.decision, d.digest)), "");
  Manifest m = content_manifest(std::string(64, 'a'));
  auto fingerprints = bundle_fingerprints(m);
  ASSERT_TRUE(fingerprints);
  ASSERT_EQ(failure_of(record_manifest(trust, kStable, d.decision, ManifestForTests::make(m), d.document)), "");
  // Bundles are bound under name and revision, here base/1, to a fingerprint of their content. The
  // expected value is worked out separately from the manifest.
  EXPECT_EQ(trust.bundles.at("base/1"), fingerprints->at(0).digest);
  const Stream& s = trust.streams.at(kStable);
  EXPECT_TRUE(s.manifests.at(d.decision->manifest_sha256) == d.decision);
  // The signed document is kept under the same manifest digest as the decision, so check_receipt
  // can later verify the one against the other.
  EXPECT_EQ(s.proofs.at(d.decision->manifest_sha256), d.document);
  // The same bundle revision with the same content records again.
  EXPECT_EQ(failure_of(record_manifest(trust, kStable, d.decision, ManifestForTests::make(m), d.document)), "");
  // Still base at revision 1, but with another file digest, so its fingerprint clashes with the
  // one bound above. New content needs a new revision.
  EXPECT_EQ(failure_of(record_manifest(trust, kStable, d.decision,
                                       ManifestForTests::make(content_manifest(std::string(64, 'b'))), d.document)),
            "bundle revision substitution");
}

TEST(RecordManifest, Failures) {
  Trust trust = new_trust(anchor_document());
  SignedDecision d = signed_step(seq5);
  Manifest launcher;
  // Recording needs an admitted stream. The default manifest has no bundles, so no bundle binding
  // can get in the way of the failures tested here.
  EXPECT_EQ(failure_of(record_manifest(trust, kStable, d.decision, ManifestForTests::make(launcher), d.document)),
            "missing stream");
  ASSERT_EQ(failure_of(admit_decision(trust, kStable, d.decision, d.digest)), "");
  // The bytes FF and FE do not occur in valid UTF-8, so this document cannot be kept as text.
  EXPECT_EQ(failure_of(record_manifest(trust, kStable, d.decision, ManifestForTests::make(launcher), "\xff\xfe")),
            "channel document");
  // A refused record must leave no receipt behind, not even the decision without its proof.
  EXPECT_TRUE(trust.streams.at(kStable).manifests.empty());
}

// A stream with one settled and recorded decision, ready for receipt checks.
struct Receipted {
  Trust trust = new_trust(anchor_document());
  SignedDecision d;
  std::string asked;  // the manifest digest check() asks about

  // The initializer of asked reads d, so d has to stay declared before it. Failures are reported
  // with EXPECT because a constructor cannot use the ASSERT macros.
  explicit Receipted(Change change = seq5) : d(signed_step(change)), asked(d.decision->manifest_sha256) {
    EXPECT_EQ(failure_of(admit_decision(trust, d.stream_key, d.decision, d.digest)), "");
    EXPECT_EQ(failure_of(settle(trust, d)), "");
    EXPECT_EQ(failure_of(record_manifest(trust, d.stream_key, d.decision, ManifestForTests::make({}), d.document)), "");
  }
  // Reads the stream key and the asked digest at call time, so a case can change the question as
  // well as the ledger.
  std::string check() const { return failure_of(check_receipt(trust, anchor_document(), d.stream_key, asked)); }
  // Looks the stream up by the current d.stream_key and throws if it is unknown, so edit the
  // ledger before changing that key.
  Stream& stream() { return trust.streams.at(d.stream_key); }
};

struct ReceiptCase {
  const char* name;
  // Called without a null check, unlike the one in AdmitCase, so a case that edits nothing passes
  // an empty lambda.
  void (*tamper)(Receipted&);
  const char* failure;
};
void PrintTo(const ReceiptCase& c, std::ostream* os) { *os << c.name; }

class CheckReceipt : public ::testing::TestWithParam<ReceiptCase> {};

TEST_P(CheckReceipt, Cases) {
  Receipted r;
  GetParam().tamper(r);
  EXPECT_EQ(r.check(), GetParam().failure);
}

// Every case edits a fresh, valid receipt, so its failure text belongs to that one edit. Changing
// the channel or the manifest digest of the stored decision fails the identity check; changing
// other fields is found later, when the stored decision is compared with the one read from the
// proof.
INSTANTIATE_TEST_SUITE_P(
    , CheckReceipt,
    ::testing::Values(
        ReceiptCase{"Valid", [](Receipted&) {}, ""},
        ReceiptCase{"UnknownStream", [](Receipted& r) { r.d.stream_key = "launcher/linux-x64/beta"; },
                    "unknown stream"},
        ReceiptCase{"Retired", [](Receipted& r) { r.stream().retired.insert(r.d.decision->manifest_sha256); },
                    "retired"},
        ReceiptCase{"Pending", [](Receipted& r) { r.stream().pending = true; }, "pending retirements"},
        ReceiptCase{"UnknownManifest", [](Receipted& r) { r.asked = manifest_digest(77); }, "unknown manifest"},
        ReceiptCase{"StoredUnderOtherDigest",
                    [](Receipted& r) { r.stream().manifests.begin()->second.manifest_sha256 = manifest_digest(77); },
                    "receipt identity"},
        ReceiptCase{"OtherChannel", [](Receipted& r) { r.stream().manifests.begin()->second.channel = "beta"; },
                    "receipt identity"},
        ReceiptCase{"MissingProof", [](Receipted& r) { r.stream().proofs.clear(); }, "missing channel proof"},
        ReceiptCase{"StoredDecisionEdited",
                    [](Receipted& r) { r.stream().manifests.begin()->second.manifest_size += 1; },
                    "altered channel receipt"},
        ReceiptCase{"StoredRetirementsAdded",
                    [](Receipted& r) { r.stream().manifests.begin()->second.retirements = object_for("[]"); },
                    "altered channel receipt"},
        // A different, validly signed document of the same stream does not vouch for this decision.
        ReceiptCase{"ProofOfAnotherDecision",
                    [](Receipted& r) {
                      // The replacement has the same sequence and version but manifest 7, while
                      // the stored decision has manifest 1. It verifies by itself, so only the
                      // comparison of the two decisions can refuse it.
                      r.stream().proofs.begin()->second =
                          signed_step([](Step& s) { release(s.draft, 5, "1.1.0", 7); }).document;
                    },
                    "altered channel receipt"},
        ReceiptCase{"BadIssueTime",
                    [](Receipted& r) { r.stream().manifests.begin()->second.issued_at = "2026-06-01T05:00:01Z"; },
                    "altered channel receipt"}),
    [](const auto& p) { return std::string(p.param.name); });

// Editing any single byte of the stored proof makes the receipt fail, whichever
// check notices first.
TEST(CheckReceiptProof, EveryOneByteEditFails) {
  Receipted r;
  const std::string original = r.stream().proofs.begin()->second;
  // Baseline: without it the loop would also pass if the receipt were refused for some unrelated
  // reason.
  ASSERT_EQ(r.check(), "");
  for (std::size_t i = 0; i < original.size(); ++i) {
    std::string edited = original;
    // Flipping the lowest bit changes any byte value, for example '5' (0x35) into '4' (0x34), so
    // no round of the loop tests an unedited proof.
    edited[i] = static_cast<char>(edited[i] ^ 0x01);
    r.stream().proofs.begin()->second = edited;
    SCOPED_TRACE("byte " + std::to_string(i));
    EXPECT_NE(r.check(), "");
  }
}

// An edit that keeps the document canonical is caught by the signature check.
TEST(CheckReceiptProof, EditInsideSignedValueIsTheSignatureFailure) {
  Receipted r;
  std::string& proof = r.stream().proofs.begin()->second;
  // The search text has no space after the colon, which relies on the proof being canonical JSON.
  const std::size_t at = proof.find("\"sequence\":5");
  ASSERT_NE(at, std::string::npos);
  // The quoted name and the colon take 11 characters, so offset 11 is the digit 5. Writing 6 keeps
  // the length and the JSON form.
  proof[at + 11] = '6';
  VerifiedRoot root = accept_root(test_keys().root_draft());
  // Runs the verification directly, at the decision's own issue time, to learn which failure the
  // receipt check should pass on.
  std::string expected =
      failure_of(verify_decision(root, proof, {"launcher", "linux-x64", "stable"}, seconds(r.d.decision->issued_at)));
  // These two guards give the final comparison its meaning: verification really fails, and not
  // with the text used when a valid proof disagrees with the stored decision.
  ASSERT_NE(expected, "");
  EXPECT_NE(expected, "altered channel receipt");
  EXPECT_EQ(r.check(), expected);
}

// ---- Root chain ---------------------------------------------------------------

// Rotations: generation 0 (the anchor), 1 and 2, one day apart.
struct Chain {
  // Members are initialized in declaration order, and each draft and each accepted root builds on
  // the one before, so they must not be reordered. Generation 0 gives root version 1, and
  // generation 2 gives version 3.
  RootDraft v1 = test_keys(0).root_draft();
  RootDraft v2 = rotation_draft(v1, test_keys(1));
  RootDraft v3 = rotation_draft(v2, test_keys(2));
  VerifiedRoot r1 = accept_root(v1);
  VerifiedRoot r2 = accept_root(v2, &r1);
  VerifiedRoot r3 = accept_root(v3, &r2);
};

TEST(TrustedRoot, VerifiesEveryStoredRotationInOrder) {
  Chain c;
  Trust trust = new_trust(anchor_document());
  ASSERT_EQ(failure_of(add_root(trust, c.v2.sign(), c.r2)), "");
  ASSERT_EQ(failure_of(add_root(trust, c.v3.sign(), c.r3)), "");
  // Adding a root also moves last_time forward to its issue time, just as admitting a decision
  // does.
  EXPECT_EQ(trust.last_time, seconds(c.r3->issued_at));
  auto root = trusted_root(trust, anchor_document(), kTestNow);
  ASSERT_EQ(failure_of(root), "");
  EXPECT_EQ((*root)->version, 3u);
  EXPECT_EQ((*root)->roles.at("launcher").keys, c.r3->roles.at("launcher").keys);
  // Out of order the chain breaks at the first rotation.
  std::swap(trust.roots[0], trust.roots[1]);
  // The stored list starts after the anchor, so version 3 now comes straight after version 1 and
  // is refused.
  EXPECT_EQ(failure_of(trusted_root(trust, anchor_document(), kTestNow)), "root rotation");
}

TEST(TrustedRoot, ClockReversed) {
  Trust trust = new_trust(anchor_document());
  trust.last_time = kTestNow + 1;
  EXPECT_EQ(failure_of(trusted_root(trust, anchor_document(), kTestNow)), "clock reversed");
  // An equal clock is accepted; only a time before last_time counts as reversed.
  EXPECT_EQ(failure_of(trusted_root(trust, anchor_document(), kTestNow + 1)), "");
}

TEST(TrustedRoot, StoredRootVerifiedAtNow) {
  Chain c;
  Trust trust = new_trust(anchor_document());
  ASSERT_EQ(failure_of(add_root(trust, c.v2.sign(), c.r2)), "");
  // Before the rotation's issue time it does not verify.
  trust.last_time = 0;
  // add_root had raised last_time to the issue time, so without the reset to 0 this earlier clock
  // would be reported as reversed before the stored root was verified.
  EXPECT_EQ(failure_of(trusted_root(trust, anchor_document(), seconds(c.r2->issued_at) - 1)), "clock or expiry");
  trust.roots[0][trust.roots[0].size() - 2] ^= 1;
  EXPECT_NE(failure_of(trusted_root(trust, anchor_document(), kTestNow)), "");
}

TEST(AddRoot, RefusesTextThatIsNotUtf8) {
  Chain c;
  Trust trust = new_trust(anchor_document());
  // C3 opens a two-byte UTF-8 sequence, but the parenthesis is not a continuation byte.
  EXPECT_EQ(failure_of(add_root(trust, "\xc3(", c.r2)), "root text");
  EXPECT_TRUE(trust.roots.empty());
  // A refused root must leave both the list and the time untouched, or the ledger would hold half
  // a rotation.
  EXPECT_EQ(trust.last_time, 0);
  VerifiedRoot bad = c.r2;
  // The text passed with this root is valid, so the failure has to come from reading its issue
  // time, which add_root needs for last_time.
  RootForTests::parts(bad).issued_at = "yesterday";
  EXPECT_EQ(failure_of(add_root(trust, c.v2.sign(), bad)), failure_of(parse_timestamp("yesterday")));
}

// last_time only grows: a rotation issued before the latest admitted time leaves it.
TEST(AddRoot, KeepsLaterLastTime) {
  Chain c;
  Trust trust = new_trust(anchor_document());
  trust.last_time = seconds(c.r2->issued_at) + 1;
  ASSERT_EQ(failure_of(add_root(trust, c.v2.sign(), c.r2)), "");
  EXPECT_EQ(trust.last_time, seconds(c.r2->issued_at) + 1);
  // The list holds the signed text exactly as given, because trusted_root verifies it again from
  // that text.
  EXPECT_EQ(trust.roots, std::vector<std::string>{c.v2.sign()});
}

// A receipt walks the stored chain only up to its own root version, at its own
// issue time: later rotations and its decision's expiry do not matter.
TEST(CheckReceiptChain, UsesTheRootOfTheDecision) {
  Chain c;
  Trust trust = new_trust(anchor_document());
  // Recorded before any rotation is stored, so the anchor alone vouches for it.
  SignedDecision old = signed_step(seq1);  // root version 1
  ASSERT_EQ(failure_of(admit_decision(trust, kStable, old.decision, old.digest)), "");
  ASSERT_EQ(failure_of(settle(trust, old)), "");
  ASSERT_EQ(failure_of(record_manifest(trust, kStable, old.decision, ManifestForTests::make({}), old.document)), "");
  ASSERT_EQ(failure_of(add_root(trust, c.v2.sign(), c.r2)), "");
  ASSERT_EQ(failure_of(add_root(trust, c.v3.sign(), c.r3)), "");

  // A decision under root 3, on the beta channel, issued after the rotations.
  DecisionDraft draft = test_keys(2).decision_draft({"launcher", "linux-x64", "beta"});
  // Signing keys and root version must move together: the third root's keys sign the draft, the
  // draft names version 3, and it is verified against c.r3.
  draft.keys = &test_keys(2);
  release(draft, 1, "1.1.0", 1);
  draft.root_version = 3;
  SignedDecision now = sign_decision(draft, std::nullopt, c.r3);
  ASSERT_EQ(failure_of(admit_decision(trust, now.stream_key, now.decision, now.digest)), "");
  ASSERT_EQ(failure_of(settle(trust, now)), "");
  ASSERT_EQ(failure_of(record_manifest(trust, now.stream_key, now.decision, ManifestForTests::make({}), now.document)),
            "");

  auto first = check_receipt(trust, anchor_document(), kStable, manifest_digest(0));
  ASSERT_EQ(failure_of(first), "");
  // On success the receipt check returns the stored decision, not merely a yes.
  EXPECT_TRUE(*first == old.decision);
  EXPECT_EQ(failure_of(check_receipt(trust, anchor_document(), now.stream_key, manifest_digest(1))), "");

  // A broken rotation past the decision's root is never reached for the old receipt.
  trust.roots[1][trust.roots[1].size() - 2] ^= 1;
  // The edit hit roots[1], which is root version 3. The old decision names version 1, so its check
  // stops before that entry, while the beta decision needs it and must now fail.
  EXPECT_EQ(failure_of(check_receipt(trust, anchor_document(), kStable, manifest_digest(0))), "");
  EXPECT_NE(failure_of(check_receipt(trust, anchor_document(), now.stream_key, manifest_digest(1))), "");
}

}  // namespace
