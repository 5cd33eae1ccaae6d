// The update run end to end against a loopback service: roots, channel decisions,
// admission, retirements, manifests, plans, and the verified manifest lookup.

#include "distribution/update.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "distribution/ledger.hpp"
#include "support/loopback_https.hpp"
#include "support/plan_for_tests.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"
#include "update/update_service.hpp"

namespace {

using distribution::Plan;
using distribution::Result;
using distribution::Store;
using distribution::Trust;
using testing_support::failure_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::test_keys;
using testing_support::write_file;
using namespace update_testing;

// lock_is_free: nothing holds the advisory lock on `path` (taken and let go at once).
bool lock_is_free(const std::filesystem::path& path) {
  // Without O_CREAT a lock file that does not exist makes open fail and the answer is false, so a
  // true answer also shows that the file is there.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB returns at once instead of waiting for a holder. flock ties a lock to the open file
  // description, so a descriptor that a run in this same process still held would conflict with
  // this new one. Closing fd below drops the lock just taken.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Digits have no upper case, so a hexadecimal digest changes only in its letters a to f. The
// lambda takes unsigned char because toupper is undefined for negative char values.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Gives each test its own temporary store, loopback service, anchor and first release. SetUp opens
// the store and the service but publishes nothing, so a test that needs a channel must call
// publish before run. store_ and service_ are declared last and therefore destroyed first, while
// the server and the directory still exist.
class UpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store takes the anchor as signed at this moment. A test that edits `anchor` later does
    // not change what this store starts from; it has to open a second store, as
    // ExpiredAnchorWithoutRotationFails does.
    auto opened = distribution::open_store(dir.path() / "store", anchor.sign());
    ASSERT_TRUE(opened) << distribution::failure_text(opened.error());
    // Opening can fail, so the store sits in an optional and is filled here rather than in a
    // constructor. If an assertion above fails, SetUp returns early and the framework skips the
    // test body, so store() is not reached with an empty optional.
    store_.emplace(std::move(opened).value());
    auto service = distribution::open_service(distribution::ServiceSettings{server.url(), server.ca_pem()});
    ASSERT_TRUE(service) << distribution::failure_text(service.error());
    service_.emplace(std::move(service).value());
  }

  const Store& store() const { return *store_; }
  const distribution::Service& service() const { return *service_; }
  // The three names are the parts of kStream, the key under which the tests look up this stream in
  // the ledger. No clock is passed, so the run uses the system time; tests of time rules call
  // update directly with their own.
  Result<Plan> run() const { return distribution::update(store(), service(), "launcher", "linux-x64", "stable"); }
  Result<distribution::VerifiedManifest> lookup(const std::string& digest) const {
    return distribution::verified_manifest(store(), "launcher", "linux-x64", "stable", digest);
  }
  // Reads the file anew at each call, so the result is a snapshot: a test must call this again
  // after another run. An unreadable ledger is reported with EXPECT, since ASSERT cannot be used
  // in a function that returns a value, and an empty Trust is given instead.
  Trust ledger() const {
    auto trust = distribution::load_ledger(store().ledger_path(), store().anchor_document());
    EXPECT_TRUE(trust) << distribution::failure_text(trust.error());
    return trust.value_or(Trust{});
  }
  // Compared before and after a failed run, the raw bytes show that nothing in the ledger changed,
  // including parts a test would not think to inspect one by one.
  std::string ledger_bytes() const { return read_file(store().ledger_path()); }
  // The resources asked for, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> resources;
    for (const auto& request : server.requests()) resources.push_back(request.resource);
    return resources;
  }

  TempDir dir;
  LoopbackHttps server;
  RootDraft anchor = current_anchor();
  // Signed with the default keys under root version 1, which is what `anchor` holds, so publishing
  // it as it stands gives an update that succeeds.
  Release first = launcher_release("1.0.0", 1);

 private:
  std::optional<Store> store_;
  std::optional<distribution::Service> service_;
};

// The anchor is version 1, so the run asks for roots/2 first. The 404 marks the end of the chain
// and is not an error: the channel and then the manifest it names are fetched under the anchor.
TEST_F(UpdateRun, WithoutNewerRootContinuesWithTheAnchor) {
  const std::string document = publish(server, first);
  auto plan = run();
  ASSERT_TRUE(plan) << failure_of(plan);
  EXPECT_EQ(asked(), (std::vector<std::string>{"roots/2", kChannelPath, manifest_path(first)}));
  EXPECT_EQ(server.requests_for("roots/2").at(0).status, 404);
  EXPECT_EQ(plan->decision().sequence, 1u);
  EXPECT_EQ(plan->decision().manifest_sha256, first.decision.manifest_sha256);
  EXPECT_EQ(plan->manifest().version, "1.0.0");
  // The envelope digest covers the whole signed channel document as served, not just the decision
  // inside it. The ledger keeps the same digest for the stream, and keeps the document itself as
  // the proof for the manifest.
  EXPECT_EQ(plan->envelope_digest(), distribution::sha256_hex(document));
  EXPECT_EQ(read_file(store().manifest_path(first.decision.manifest_sha256)), first.manifest);

  const Trust trust = ledger();
  EXPECT_TRUE(trust.roots.empty());
  const auto& stream = trust.streams.at(kStream);
  EXPECT_EQ(stream.envelope, distribution::sha256_hex(document));
  EXPECT_FALSE(stream.pending);
  EXPECT_EQ(stream.proofs.at(first.decision.manifest_sha256), document);
}

// The first run walks from version 1 through roots/2 and roots/3 and stops at the 404 for roots/4.
// The second starts from the two rotations in the ledger, so its first question is already
// roots/4.
TEST_F(UpdateRun, StoredRotationsAreVerifiedFromTheLedgerAndNotAskedAgain) {
  const RootDraft second = current_rotation(anchor, test_keys(1));
  const RootDraft third = current_rotation(second, test_keys(2));
  server.put("roots/2", testing_support::Route::metadata(second.sign()));
  server.put("roots/3", testing_support::Route::metadata(third.sign()));
  // The decision is judged by the root the chain ends at, so it is signed with the third key set
  // and names root version 3. The default arguments would tie it to the anchor.
  publish(server, launcher_release("1.0.0", 1, test_keys(2), 3));

  ASSERT_EQ(failure_of(run()), "");
  EXPECT_EQ(ledger().roots, (std::vector<std::string>{second.sign(), third.sign()}));
  EXPECT_EQ(server.requests_for("roots/4").size(), 1u);

  server.clear_requests();
  ASSERT_EQ(failure_of(run()), "");
  EXPECT_EQ(asked().front(), "roots/4");
  EXPECT_TRUE(server.requests_for("roots/2").empty());
  EXPECT_TRUE(server.requests_for("roots/3").empty());
}

// Two different documents with one sequence number cannot both be the stream's decision. The
// second is correctly signed and within its dates, so what refuses it is the comparison with the
// envelope the ledger already holds.
TEST_F(UpdateRun, SameSequenceWithOtherBytesIsEquivocation) {
  publish(server, first);
  ASSERT_EQ(failure_of(run()), "");
  const std::string saved = ledger_bytes();

  Release other = first;
  auto expires = distribution::parse_timestamp(first.decision.expires_at);
  ASSERT_TRUE(expires);
  // One second less changes the signed bytes but leaves the sequence at 1 and the decision still
  // valid.
  other.decision.expires_at = stamp(*expires - 1);
  publish(server, other);
  EXPECT_EQ(failure_of(run()), "UNTRUSTED: sequence equivocation");
  EXPECT_EQ(ledger_bytes(), saved);
}

// Sending the same document again is not equivocation: the same sequence with the same bytes is
// admitted each time, and the plans built from it compare equal.
TEST_F(UpdateRun, UnchangedServiceGivesEqualPlansAndTheFirstStaysCurrent) {
  publish(server, first);
  auto one = run();
  auto two = run();
  ASSERT_TRUE(one && two) << failure_of(one) << failure_of(two);
  EXPECT_TRUE(*one == *two);
  // check_plan asks the service again instead of comparing with stored data. That makes the third
  // manifest request counted below: two for the runs and one for this check.
  EXPECT_EQ(failure_of(distribution::check_plan(store(), service(), *one)), "");
  // The manifest is fetched on every run, even when the store has it.
  EXPECT_EQ(server.requests_for(manifest_path(first)).size(), 3u);
}

// A plan is current only while the service still gives the decision it was made from. The check
// learns of sequence 2 and records it in the ledger even though its answer about the old plan is a
// refusal.
TEST_F(UpdateRun, NewDecisionMakesTheOldPlanStale) {
  publish(server, first);
  auto old_plan = run();
  ASSERT_TRUE(old_plan) << failure_of(old_plan);

  publish(server, launcher_release("1.0.1", 2));
  EXPECT_EQ(failure_of(distribution::check_plan(store(), service(), *old_plan)), "STALE_PLAN");
  EXPECT_EQ(ledger().streams.at(kStream).sequence, 2u);  // admitted by that very check

  auto new_plan = run();
  ASSERT_TRUE(new_plan) << failure_of(new_plan);
  EXPECT_EQ(new_plan->manifest().version, "1.0.1");
  EXPECT_EQ(failure_of(distribution::check_plan(store(), service(), *new_plan)), "");
}

// An archive the service no longer has is a moved object: the download asks check_plan.
TEST_F(UpdateRun, MissingArchiveConfirmsThePlan) {
  publish(server, first);
  auto plan = run();
  ASSERT_TRUE(plan) << failure_of(plan);
  ASSERT_TRUE(plan->manifest().archive);
  const distribution::Object& archive = *plan->manifest().archive;
  // Stays false throughout, so neither download below can end by cancellation.
  const distribution::CancelFlag cancel{false};
  // The archive was never served, so the download fails. The plan is then confirmed with the
  // service; it is still current, so the caller gets the download's own error.
  EXPECT_EQ(failure_of(distribution::fetch_plan_archive(store(), service(), *plan, archive, cancel, {})), "BAD_OBJECT");
  EXPECT_EQ(server.requests_for(kChannelPath).size(), 2u);  // the run, then check_plan's

  publish(server, launcher_release("1.0.1", 2));
  // The same absent archive now has another outcome: the confirmation finds sequence 2, and a
  // stale plan takes precedence over BAD_OBJECT. A caller can tell from this that it needs a new
  // plan rather than another attempt.
  EXPECT_EQ(failure_of(distribution::fetch_plan_archive(store(), service(), *plan, archive, cancel, {})), "STALE_PLAN");
}

TEST_F(UpdateRun, RetiredManifestIsNoLongerVerified) {
  publish(server, first);
  ASSERT_EQ(failure_of(run()), "");
  const std::string retired = first.decision.manifest_sha256;
  // The lookup succeeds before the retirement, so the refusal of the same digest further down
  // comes from the retirement and not from a manifest that was never known.
  auto found = lookup(retired);
  ASSERT_TRUE(found) << failure_of(found);
  EXPECT_EQ((*found)->version, "1.0.0");

  Release next = launcher_release("1.0.1", 2);
  const std::string list = "[\"" + retired + "\"]";
  // The decision names the list by its digest and size, so this must come before publish signs it.
  // The list itself is served apart as an object, under the digest of exactly these bytes.
  next.decision.set_retirements(list);
  server.put_object(list);
  publish(server, next);
  ASSERT_EQ(failure_of(run()), "");

  EXPECT_EQ(server.requests_for("objects/" + distribution::sha256_hex(list)).size(), 1u);
  EXPECT_EQ(read_file(store().object_path(distribution::sha256_hex(list))), list);
  // Applying the list records the digest under the stream, and lookups judge against that record.
  // The new release's manifest is not in it and stays available.
  EXPECT_EQ(ledger().streams.at(kStream).retired, (std::set<std::string>{retired}));
  EXPECT_EQ(failure_of(lookup(retired)), "UNTRUSTED: retired");
  EXPECT_EQ(failure_of(lookup(next.decision.manifest_sha256)), "");
}

// The ledger is saved before the retirement object is fetched: a failed download leaves
// the stream pending, and the next run admits the same document again and resumes.
TEST_F(UpdateRun, PendingRetirementsResumeOnTheNextRun) {
  // The digest belongs to no manifest this store has seen. A list may name such digests, and they
  // are recorded as retired all the same.
  const std::string list = "[\"" + distribution::sha256_hex("an older manifest") + "\"]";
  first.decision.set_retirements(list);
  publish(server, first);
  EXPECT_EQ(failure_of(run()), "BAD_OBJECT");
  EXPECT_TRUE(ledger().streams.at(kStream).pending);
  // While the list is outstanding, even the manifest the decision itself names is refused, because
  // the ledger cannot yet tell whether a digest is retired.
  EXPECT_EQ(failure_of(lookup(first.decision.manifest_sha256)), "UNTRUSTED: pending retirements");

  server.put_object(list);
  // Nothing was published in between: the service has only gained the object. The pending stream
  // accepts the document it already admitted, fetches the list and goes on to the manifest.
  ASSERT_EQ(failure_of(run()), "");
  const Trust trust = ledger();
  EXPECT_FALSE(trust.streams.at(kStream).pending);
  EXPECT_EQ(trust.streams.at(kStream).retired, (std::set<std::string>{distribution::sha256_hex("an older manifest")}));
  EXPECT_EQ(failure_of(lookup(first.decision.manifest_sha256)), "");
}

// A failed run leaves the ledger as its last save wrote it: rotations are kept as soon as
// they verify, the admitted decision once its retirements are applied, the receipt only
// after the manifest is stored.
TEST_F(UpdateRun, FailuresKeepWhatTheLastSaveWrote) {
  // The test fails the run at three later and later points, first at the channel, then at the
  // manifest download, then at storing it, and reads after each what the ledger holds.
  const RootDraft second = current_rotation(anchor, test_keys(1));
  server.put("roots/2", testing_support::Route::metadata(second.sign()));
  first = launcher_release("1.0.0", 1, test_keys(1), 2);
  // No channel is published yet, so the run ends right after the roots. The rotation is in the
  // ledger and no stream is.
  EXPECT_EQ(failure_of(run()), "NOT_FOUND");
  Trust trust = ledger();
  EXPECT_EQ(trust.roots, (std::vector<std::string>{second.sign()}));
  EXPECT_TRUE(trust.streams.empty());

  publish(server, first);
  // publish serves both the channel and the manifest, so the manifest has to be taken away
  // afterwards. The decision is then admitted with sequence 1 and nothing pending, but has no
  // proof for its manifest.
  server.remove(manifest_path(first));
  EXPECT_EQ(failure_of(run()), "BAD_OBJECT");
  trust = ledger();
  ASSERT_EQ(trust.streams.count(kStream), 1u);
  EXPECT_EQ(trust.streams.at(kStream).sequence, 1u);
  EXPECT_FALSE(trust.streams.at(kStream).pending);
  EXPECT_TRUE(trust.streams.at(kStream).proofs.empty());
  const std::string saved = ledger_bytes();

  // The manifest cannot take its name in the store: the receipt is not kept either.
  const std::string document = publish(server, first);
  const auto stored = store().manifest_path(first.decision.manifest_sha256);
  // A directory in the manifest's place makes storing it fail with EISDIR, which is error 21 on
  // Linux, after the download itself has succeeded.
  std::filesystem::create_directory(stored);
  EXPECT_EQ(failure_of(run()), "Is a directory (os error 21)");
  EXPECT_EQ(ledger_bytes(), saved);
  // The ledger knows the decision at this point, but a lookup needs the stored proof for the
  // digest, and there is none until the manifest is in place.
  EXPECT_EQ(failure_of(lookup(first.decision.manifest_sha256)), "UNTRUSTED: unknown manifest");

  std::filesystem::remove(stored);
  ASSERT_EQ(failure_of(run()), "");
  EXPECT_EQ(ledger().streams.at(kStream).proofs.at(first.decision.manifest_sha256), document);
}

TEST_F(UpdateRun, UnreadableRetirementListIsUntrusted) {
  // Both entries are well-formed digests of 64 lower-case hexadecimal digits, so their order is
  // what makes the list unacceptable.
  const std::string list = "[\"" + std::string(64, 'b') + "\",\"" + std::string(64, 'a') + "\"]";  // descending
  first.decision.set_retirements(list);
  server.put_object(list);
  publish(server, first);
  EXPECT_EQ(failure_of(run()), "UNTRUSTED: retirements");
  // The object was served and its digest matched, yet its content was refused. The decision had
  // been saved before the list was read, so the stream stays pending, as it does after a failed
  // download.
  EXPECT_TRUE(ledger().streams.at(kStream).pending);
}

TEST_F(UpdateRun, UpperCaseDigestFailsBeforeTheLedgerIsOpened) {
  publish(server, first);
  ASSERT_EQ(failure_of(run()), "");
  // A ledger that cannot be read shows whether the lookup got as far as opening it.
  write_file(store().ledger_path(), "not a ledger");
  // A malformed digest gives the bare word UNTRUSTED, while a failure to read the ledger adds a
  // detail after a colon. The 65-digit digest below is stopped at the same early point, and the
  // correct one gets as far as the damaged ledger.
  EXPECT_EQ(failure_of(lookup(upper(first.decision.manifest_sha256))), "UNTRUSTED");
  EXPECT_EQ(failure_of(lookup(first.decision.manifest_sha256 + "0")), "UNTRUSTED");
  EXPECT_TRUE(failure_of(lookup(first.decision.manifest_sha256)).starts_with("UNTRUSTED: "));
}

TEST_F(UpdateRun, LookupWithoutTheStoredManifestFails) {
  publish(server, first);
  ASSERT_EQ(failure_of(run()), "");
  // The ledger still holds the proof for this digest, so the lookup passes those rules and fails
  // only on reading the file.
  std::filesystem::remove(store().manifest_path(first.decision.manifest_sha256));
  EXPECT_EQ(failure_of(lookup(first.decision.manifest_sha256)), "missing manifest");
  // The manifest is still gone here, so getting the stream error instead of the one above shows
  // that the stream is judged before the file is read.
  EXPECT_EQ(failure_of(distribution::verified_manifest(store(), "launcher", "linux-x64", "nightly",
                                                       first.decision.manifest_sha256)),
            "UNTRUSTED stream");
}

TEST_F(UpdateRun, StoredManifestIsValidatedAgain) {
  publish(server, first);
  ASSERT_EQ(failure_of(run()), "");
  const auto stored = store().manifest_path(first.decision.manifest_sha256);
  std::string altered = first.manifest;
  // Swaps the last byte for a different one whatever it was, and keeps the length, so a check of
  // the size alone would not notice.
  altered.back() = altered.back() == '}' ? ' ' : '}';
  write_file(stored, altered);
  EXPECT_EQ(failure_of(lookup(first.decision.manifest_sha256)), "UNTRUSTED: manifest digest");
  // 16777217 is 16 * 1024 * 1024 + 1, one byte above 16 MiB. The digest is wrong too, but the size
  // is refused first, so an oversized file is not hashed.
  write_file(stored, std::string(16777217, ' '));
  EXPECT_EQ(failure_of(lookup(first.decision.manifest_sha256)), "size limit");
}

// ---- Plan equality ---------------------------------------------------------------

// A plan with every optional member present, so each change below is a real difference.
Plan full_plan() {
  // parts gives access to the members inside `plan`, so the assignments below fill the plan that
  // is returned and not a copy. The values only have to be present and distinct from those the
  // changes write.
  Plan plan = distribution::PlanForTests::empty();
  auto [m, d, envelope_digest] = distribution::PlanForTests::parts(plan);
  m.schema = 1;
  m.app_id = "quilvane";
  m.type = "manifest";
  m.component = "launcher";
  m.platform = "linux-x64";
  m.version = "1.0.0";
  m.sources = {{"git", "abc"}};
  m.requirements = {{1}, {2}, {"m1"}};
  m.provides = {3, 4, "p1", {"m2"}};
  m.archive = distribution::Object{10, std::string(64, 'a'), {std::string(64, 'b')}, "zip"};
  m.files = {{"a", 1, std::string(64, 'c'), {std::string(64, 'd')}, "asset"}};
  m.bundles = {{"base", 1, "base", {"x"}, {0}, {"m3"}}};
  // The members need not agree with each other or with the manifest: the manifest digest is 64
  // times the letter e, for instance. Equality compares plans and does not validate them.
  d = {1,
       "quilvane",
       "channel",
       "launcher",
       "linux-x64",
       "stable",
       "1.0.0",
       "1.0.0",
       5,
       1,
       std::string(64, 'e'),
       100,
       "normal",
       "2026-01-01T00:00:00Z",
       "2026-01-02T00:00:00Z",
       distribution::Rollback{4, "0.9.0", std::string(64, 'f'), "why"},
       distribution::Object{20, std::string(64, '1'), {std::string(64, '2')}, std::nullopt}};
  envelope_digest = std::string(64, '3');
  return plan;
}

// The change is a plain function pointer, so the lambdas that PLAN_CHANGE makes can capture
// nothing and work only on the plan they are given.
struct PlanChange {
  const char* name;
  void (*change)(Plan&);
};
void PrintTo(const PlanChange& c, std::ostream* os) { *os << c.name; }

class PlanEquality : public ::testing::TestWithParam<PlanChange> {};

// Two plans built separately must first be equal, so that the difference found afterwards comes
// from the one change. It is tested from both sides because a comparison could overlook a member
// in one direction. A member added to a plan needs a value in full_plan and a case in the list
// below.
TEST_P(PlanEquality, EveryFieldCounts) {
  const Plan plan = full_plan();
  EXPECT_TRUE(plan == full_plan());
  Plan changed = full_plan();
  GetParam().change(changed);
  EXPECT_FALSE(plan == changed);
  EXPECT_FALSE(changed == plan);
}

// Turns a name and one statement into a case; the statement reaches the plan's members through
// `p`. The preprocessor splits arguments at commas outside round brackets, so std::string(64, 'b')
// can be passed, but a braced list with two elements would need brackets around it.
#define PLAN_CHANGE(name, statement)                                                 \
  PlanChange {                                                                       \
    #name, [](Plan& plan) {                                                          \
      distribution::PlanForTests::Parts p = distribution::PlanForTests::parts(plan); \
      statement;                                                                     \
    }                                                                                \
  }
INSTANTIATE_TEST_SUITE_P(
    , PlanEquality,
    ::testing::Values(
        PLAN_CHANGE(EnvelopeDigest, p.envelope_digest[0] = '4'), PLAN_CHANGE(ManifestSchema, p.manifest.schema = 2),
        PLAN_CHANGE(ManifestAppId, p.manifest.app_id += "x"), PLAN_CHANGE(ManifestType, p.manifest.type += "x"),
        PLAN_CHANGE(ManifestComponent, p.manifest.component = "system"),
        PLAN_CHANGE(ManifestPlatform, p.manifest.platform = "win-x64"),
        PLAN_CHANGE(ManifestVersion, p.manifest.version = "1.0.1"),
        PLAN_CHANGE(Sources, p.manifest.sources["git"] = "abd"),
        PLAN_CHANGE(RequiresLauncherApi, p.manifest.requirements.launcher_api.push_back(2)),
        PLAN_CHANGE(RequiresContentApi, p.manifest.requirements.content_api.clear()),
        PLAN_CHANGE(RequiresMapFormat, p.manifest.requirements.map_format[0] = "m9"),
        PLAN_CHANGE(ProvidesLauncherApi, p.manifest.provides.launcher_api.reset()),
        PLAN_CHANGE(ProvidesContentApi, p.manifest.provides.content_api = 5),
        PLAN_CHANGE(ProvidesNetworkProtocol, p.manifest.provides.network_protocol = "p2"),
        PLAN_CHANGE(ProvidesMapFormat, p.manifest.provides.map_format.clear()),
        PLAN_CHANGE(NoArchive, p.manifest.archive.reset()), PLAN_CHANGE(ArchiveSize, p.manifest.archive->size = 11),
        PLAN_CHANGE(ArchiveDigest, p.manifest.archive->sha256[0] = 'b'),
        PLAN_CHANGE(ArchiveBlocks, p.manifest.archive->blocks.push_back(std::string(64, 'b'))),
        PLAN_CHANGE(ArchiveFormat, p.manifest.archive->format.reset()), PLAN_CHANGE(NoFiles, p.manifest.files.clear()),
        PLAN_CHANGE(FilePath, p.manifest.files[0].path = "b"), PLAN_CHANGE(FileSize, p.manifest.files[0].size = 2),
        PLAN_CHANGE(FileDigest, p.manifest.files[0].sha256[0] = 'd'),
        PLAN_CHANGE(FileBlocks, p.manifest.files[0].blocks.clear()),
        PLAN_CHANGE(FileKind, p.manifest.files[0].kind.reset()), PLAN_CHANGE(NoBundles, p.manifest.bundles.clear()),
        PLAN_CHANGE(BundleId, p.manifest.bundles[0].id = "other"),
        PLAN_CHANGE(BundleRevision, p.manifest.bundles[0].revision = 2),
        PLAN_CHANGE(BundleUsage, p.manifest.bundles[0].usage = "optional"),
        PLAN_CHANGE(BundleDependsOn, p.manifest.bundles[0].depends_on.clear()),
        PLAN_CHANGE(BundleFileIndexes, p.manifest.bundles[0].file_indexes = {1}),
        PLAN_CHANGE(BundleMapFormat, p.manifest.bundles[0].map_format.clear()),
        PLAN_CHANGE(DecisionSchema, p.decision.schema = 2), PLAN_CHANGE(DecisionAppId, p.decision.app_id += "x"),
        PLAN_CHANGE(DecisionType, p.decision.type += "x"),
        PLAN_CHANGE(DecisionComponent, p.decision.component = "system"),
        PLAN_CHANGE(DecisionPlatform, p.decision.platform = "win-x64"),
        PLAN_CHANGE(DecisionChannel, p.decision.channel = "beta"),
        PLAN_CHANGE(DecisionVersion, p.decision.version = "1.0.1"),
        PLAN_CHANGE(DecisionHighestVersion, p.decision.highest_version = "1.0.1"),
        PLAN_CHANGE(DecisionSequence, p.decision.sequence = 6),
        PLAN_CHANGE(DecisionRootVersion, p.decision.root_version = 2),
        PLAN_CHANGE(DecisionManifestDigest, p.decision.manifest_sha256[0] = 'f'),
        PLAN_CHANGE(DecisionManifestSize, p.decision.manifest_size = 101),
        PLAN_CHANGE(DecisionMode, p.decision.mode = "rollback"),
        PLAN_CHANGE(DecisionIssuedAt, p.decision.issued_at = "2026-01-01T00:00:01Z"),
        PLAN_CHANGE(DecisionExpiresAt, p.decision.expires_at = "2026-01-02T00:00:01Z"),
        PLAN_CHANGE(NoRollback, p.decision.rollback_of.reset()),
        PLAN_CHANGE(RollbackSequence, p.decision.rollback_of->sequence = 3),
        PLAN_CHANGE(RollbackVersion, p.decision.rollback_of->version = "0.9.1"),
        PLAN_CHANGE(RollbackManifest, p.decision.rollback_of->manifest_sha256[0] = 'e'),
        PLAN_CHANGE(RollbackReason, p.decision.rollback_of->reason = "other"),
        PLAN_CHANGE(NoRetirements, p.decision.retirements.reset()),
        PLAN_CHANGE(RetirementsSize, p.decision.retirements->size = 21),
        PLAN_CHANGE(RetirementsDigest, p.decision.retirements->sha256[0] = '2'),
        PLAN_CHANGE(RetirementsBlocks, p.decision.retirements->blocks[0][0] = '3'),
        PLAN_CHANGE(RetirementsFormat, p.decision.retirements->format = "zip")),
    [](const auto& p) { return std::string(p.param.name); });
#undef PLAN_CHANGE

// ---- Failures of one run ---------------------------------------------------------

struct Scenario {
  // References to the fixture's own members: what a case does to the release is what the test then
  // publishes.
  LoopbackHttps& server;
  RootDraft& anchor;
  Release& release;
};

// A case has two moments to interfere. What must be covered by the signature is changed in
// `prepare`; what is served wrongly or not at all is changed in `after`, since publish would
// otherwise overwrite it.
struct FailureCase {
  const char* name;
  void (*prepare)(Scenario&);  // changes the release before it is published, or the service after
  void (*after)(Scenario&);
  const char* failure;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Stands in the step a case does not use, so the test can call both pointers without checking for
// null.
void none(Scenario&) {}

class RunFailures : public UpdateRun, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RunFailures, EndTheRunWithTheirMessage) {
  Scenario s{server, anchor, first};
  GetParam().prepare(s);
  publish(server, first);
  GetParam().after(s);
  // There is no ledger yet, so the failure cannot come from anything an earlier run recorded.
  EXPECT_FALSE(std::filesystem::exists(store().ledger_path()));
  EXPECT_EQ(failure_of(run()), GetParam().failure);
  // The failed run has let go of the ledger.
  EXPECT_TRUE(lock_is_free(store().lock_path()));
  // In none of these cases does the manifest reach its place in the store, including those where
  // the service sent bytes for it.
  EXPECT_FALSE(std::filesystem::exists(store().manifest_path(first.decision.manifest_sha256)));
}

INSTANTIATE_TEST_SUITE_P(
    , RunFailures,
    ::testing::Values(
        FailureCase{"NoChannel", none, [](Scenario& s) { s.server.remove(kChannelPath); }, "NOT_FOUND"},
        FailureCase{"NoManifest", none, [](Scenario& s) { s.server.remove(manifest_path(s.release)); }, "BAD_OBJECT"},
        FailureCase{"UnsignedChannel", [](Scenario& s) { s.release.decision.signers.clear(); }, none,
                    "UNTRUSTED: signature threshold"},
        FailureCase{"ChannelSignedByAnotherRole",
                    [](Scenario& s) { s.release.decision.signers.push_back(&test_keys().system); }, none,
                    "UNTRUSTED: unauthorized signature"},
        FailureCase{"ChannelWithBadSignature",
                    [](Scenario& s) {
                      auto& d = s.release.decision;
                      // The only signature left comes from the right key but does not match the
                      // bytes. It is reported as a failed verification; with no signature at all,
                      // as in UnsignedChannel, the threshold is what fails.
                      d.signers.clear();
                      d.extra = {test_keys().launcher.bad_endorsement(d.signed_bytes())};
                    },
                    none, "UNTRUSTED: signature verification"},
        FailureCase{"ChannelOfAnotherStream", [](Scenario& s) { s.release.decision.channel = "beta"; }, none,
                    "UNTRUSTED: decision identity"},
        FailureCase{"ChannelExpired",
                    [](Scenario& s) {
                      // Still after the root's issue time, which is checked first.
                      s.release.decision.issued_at = stamp(wall_clock() - 2 * 86400 - 3600);
                      // The decision was issued 2 * 86400 + 3600 seconds ago, which is 49 hours,
                      // and ended 24 hours ago. Its dates are in the right order, so the present
                      // time is what breaks the rule.
                      s.release.decision.expires_at = stamp(wall_clock() - 86400);
                    },
                    none, "UNTRUSTED: clock or expiry"},
        FailureCase{
            "ChannelMayBeCached", none,
            [](Scenario& s) { s.server.always(kChannelPath, {.set_headers = {{"Cache-Control", "no-cache"}}}); },
            "channel cache"},
        FailureCase{"ManifestChangedInTransit", none,
                    [](Scenario& s) {
                      std::string bytes = s.release.manifest;
                      // The length stays the one the decision names, so the size check passes and
                      // the digest decides. ManifestLongerThanNamed is the counterpart, where the
                      // size already fails.
                      bytes.back() = bytes.back() == '}' ? ' ' : '}';
                      s.server.put(manifest_path(s.release), testing_support::Route::metadata(bytes));
                    },
                    "UNTRUSTED: manifest digest"},
        FailureCase{"ManifestOfAnotherVersion",
                    [](Scenario& s) { s.release.decision.version = s.release.decision.highest_version = "2.0.0"; },
                    none, "UNTRUSTED: manifest identity"},
        FailureCase{"RotationSignedOnlyByTheNewKeys", none,
                    [](Scenario& s) {
                      RootDraft next = current_rotation(s.anchor, test_keys(1));
                      // A rotation must carry enough signatures from the root it replaces. With
                      // only the new root's own keys, anyone could declare a new root, so the run
                      // refuses it even though those signatures are genuine.
                      next.signers = {&test_keys(1).root[0], &test_keys(1).root[1]};
                      s.server.put("roots/2", testing_support::Route::metadata(next.sign()));
                    },
                    "UNTRUSTED: signature threshold"},
        // Each document has its own byte limit: one byte more is refused before it is read.
        FailureCase{
            "RootOverItsLimit", none,
            [](Scenario& s) { s.server.put("roots/2", testing_support::Route::metadata(std::string(65537, ' '))); },
            "metadata size"},
        FailureCase{
            "RootAtItsLimit", none,
            [](Scenario& s) { s.server.put("roots/2", testing_support::Route::metadata(std::string(65536, ' '))); },
            "UNTRUSTED: Empty: no JSON found"},
        FailureCase{
            "ChannelOverItsLimit", none,
            [](Scenario& s) { s.server.put(kChannelPath, testing_support::Route::channel(std::string(32769, ' '))); },
            "metadata size"},
        FailureCase{
            "ChannelAtItsLimit", none,
            [](Scenario& s) { s.server.put(kChannelPath, testing_support::Route::channel(std::string(32768, ' '))); },
            "UNTRUSTED: Empty: no JSON found"},
        FailureCase{"ManifestLongerThanNamed", none,
                    [](Scenario& s) {
                      // The limit for a manifest is not fixed like those of roots and channels: it
                      // is the size in the signed decision, so a single added space is already too
                      // much.
                      const std::string longer = s.release.manifest + " ";
                      s.server.put(manifest_path(s.release), testing_support::Route::metadata(longer));
                    },
                    "metadata size"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- The clock of each time rule -------------------------------------------------

// A clock that stays real until the service has been asked for `after`, then reads `later`:
// each time rule after that request must see the new time, not one read before it.
struct ClockCase {
  // `after` takes the release because the manifest's path depends on its digest, which is known
  // only at run time.
  const char* name;
  std::string (*after)(const Release&);
  bool to_root_expiry;  // else to the decision's expiry
  bool receipt_saved;   // the failure comes after the final save
};
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class ClockJumps : public UpdateRun, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockJumps, FailTheRuleThatReadsTheClockNext) {
  const ClockCase& c = GetParam();
  const std::string document = publish(server, first);
  const std::string after = c.after(first);
  // The clock jumps to the expiry time itself, not past it. The rule still fails, so a document is
  // no longer valid at the very second it expires.
  auto later = distribution::parse_timestamp(c.to_root_expiry ? anchor.expires_at : first.decision.expires_at);
  ASSERT_TRUE(later);
  // Evaluated each time the run asks for the time, and decided by the server's own request log. A
  // time read before the request and reused afterwards would still be the real one, and the run
  // would wrongly succeed.
  const distribution::UtcClock clock = [&] { return server.requests_for(after).empty() ? wall_clock() : *later; };
  EXPECT_EQ(failure_of(distribution::update(store(), service(), "launcher", "linux-x64", "stable", clock)),
            "UNTRUSTED: clock or expiry");
  // In the last case the decision is judged once more after the manifest is stored and the proof
  // saved. The run fails, but both remain; in the other two cases the manifest was not yet
  // fetched.
  EXPECT_EQ(std::filesystem::exists(store().manifest_path(first.decision.manifest_sha256)), c.receipt_saved);
  if (c.receipt_saved) {
    EXPECT_EQ(ledger().streams.at(kStream).proofs.at(first.decision.manifest_sha256), document);
  }
}

INSTANTIATE_TEST_SUITE_P(
    , ClockJumps,
    ::testing::Values(
        ClockCase{"RootValidityAfterTheRotations", [](const Release&) { return std::string("roots/2"); }, true, false},
        ClockCase{"DecisionAfterItsDocument", [](const Release&) { return kChannelPath; }, false, false},
        ClockCase{"DecisionAgainAfterTheManifest", [](const Release& r) { return manifest_path(r); }, false, true}),
    [](const auto& p) { return std::string(p.param.name); });

// The first run succeeds at the real time and leaves its trace in the ledger. A clock set back
// afterwards could make expired documents look valid again, so the next run refuses to start.
TEST_F(UpdateRun, ClockBeforeTheLastAdmittedTimeIsReversed) {
  publish(server, first);
  ASSERT_EQ(failure_of(run()), "");
  auto issued = distribution::parse_timestamp(first.decision.issued_at);
  ASSERT_TRUE(issued);
  const std::string saved = ledger_bytes();
  // The clock stands one second before the issue time of the admitted decision. The refusal comes
  // from the ledger alone, which is why the request count below stays at the first run's.
  EXPECT_EQ(failure_of(distribution::update(store(), service(), "launcher", "linux-x64", "stable",
                                            [&] { return *issued - 1; })),
            "UNTRUSTED: clock reversed");
  EXPECT_EQ(server.requests_for("roots/2").size(), 1u);  // the second run asks nothing
  EXPECT_EQ(ledger_bytes(), saved);
}

TEST_F(UpdateRun, ExpiredAnchorWithoutRotationFails) {
  // The anchor verifies at any time, but the run only trusts a current root.
  RootDraft old_anchor = test_keys().root_draft();
  // With an issue 400 days ago and an end 40 days ago, this root had a normal period of 360 days
  // that is simply over. It needs a store of its own, because the fixture's was opened with a
  // current anchor.
  old_anchor.issued_at = stamp(wall_clock() - 400 * 86400);
  old_anchor.expires_at = stamp(wall_clock() - 40 * 86400);
  auto opened = distribution::open_store(dir.path() / "old", old_anchor.sign());
  ASSERT_TRUE(opened) << failure_of(opened);
  // This release is signed by the keys of the old anchor and names version 1, so the expired root
  // is the reason for the failure.
  publish(server, first);
  EXPECT_EQ(failure_of(distribution::update(*opened, service(), "launcher", "linux-x64", "stable")),
            "UNTRUSTED: clock or expiry");

  // What counts is the root the rotations end at: an expired one still fails, a current
  // one is trusted.
  const RootDraft expired = testing_support::rotation_draft(old_anchor, test_keys(1));
  // The rotation is properly signed by the old root but is itself out of date, so following it
  // does not help: the chain now ends at version 2, still expired.
  server.put("roots/2", testing_support::Route::metadata(expired.sign()));
  EXPECT_EQ(failure_of(distribution::update(*opened, service(), "launcher", "linux-x64", "stable")),
            "UNTRUSTED: clock or expiry");
  const RootDraft current = current_rotation(expired, test_keys(2));
  server.put("roots/3", testing_support::Route::metadata(current.sign()));
  // The chain now ends at version 3, so the decision must carry that root's keys and version. The
  // same store accepts it, which shows that the two failed runs left nothing behind that blocks a
  // later one.
  publish(server, launcher_release("1.0.0", 1, test_keys(2), 3));
  EXPECT_EQ(failure_of(distribution::update(*opened, service(), "launcher", "linux-x64", "stable")), "");
}

TEST_F(UpdateRun, UnreachableServiceIsANetworkFailure) {
  auto opened = distribution::open_store(dir.path() / "offline", anchor.sign());
  ASSERT_TRUE(opened) << failure_of(opened);
  // Opening succeeds although nothing is expected to answer on port 1, so it does not depend on
  // reaching the service. The failure appears when the run makes its first request.
  auto offline =
      distribution::open_service(distribution::ServiceSettings{"https://127.0.0.1:1/api/v2", server.ca_pem()});
  ASSERT_TRUE(offline) << failure_of(offline);
  // Only the prefix is compared, because the rest describes the connection error and its wording
  // is not fixed by this test.
  EXPECT_TRUE(
      failure_of(distribution::update(*opened, *offline, "launcher", "linux-x64", "stable")).starts_with("NETWORK: "));
}

// ---- Streams ---------------------------------------------------------------------

struct StreamCase {
  const char* name;
  const char* component;
  const char* platform;
  const char* channel;
  bool permitted;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamKey : public ::testing::TestWithParam<StreamCase> {};

// A permitted stream gives its three parts joined by slashes, such as launcher/linux-x64/stable.
// For a refused one value_or puts an empty string in the comparison, so an unexpected refusal
// shows as a mismatch.
TEST_P(StreamKey, FollowsThePermittedTable) {
  const auto& c = GetParam();
  auto key = distribution::stream_key(c.component, c.platform, c.channel);
  if (c.permitted) {
    EXPECT_EQ(key.value_or(""), std::string(c.component) + "/" + c.platform + "/" + c.channel);
  } else {
    EXPECT_EQ(failure_of(key), "UNTRUSTED stream");
  }
}

// launcher and system go with the two x64 platforms, content only with common, and the names are
// compared with their case. SlashInPlatform checks that the parts are judged separately: a
// platform that already contains a slash and a channel cannot pass as two parts.
INSTANTIATE_TEST_SUITE_P(, StreamKey,
                         ::testing::Values(StreamCase{"LauncherLinuxStable", "launcher", "linux-x64", "stable", true},
                                           StreamCase{"LauncherWindowsBeta", "launcher", "win-x64", "beta", true},
                                           StreamCase{"SystemLinuxBeta", "system", "linux-x64", "beta", true},
                                           StreamCase{"SystemWindowsStable", "system", "win-x64", "stable", true},
                                           StreamCase{"ContentCommonStable", "content", "common", "stable", true},
                                           StreamCase{"ContentCommonBeta", "content", "common", "beta", true},
                                           StreamCase{"ContentOnLinux", "content", "linux-x64", "stable", false},
                                           StreamCase{"LauncherCommon", "launcher", "common", "stable", false},
                                           StreamCase{"OtherChannel", "launcher", "linux-x64", "nightly", false},
                                           StreamCase{"ChannelCase", "launcher", "linux-x64", "Stable", false},
                                           StreamCase{"OtherComponent", "recovery", "linux-x64", "stable", false},
                                           StreamCase{"OtherPlatform", "launcher", "mac-arm64", "stable", false},
                                           StreamCase{"SlashInPlatform", "launcher", "linux-x64/stable", "", false},
                                           StreamCase{"Empty", "", "", "", false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(UpdateRun, RefusedStreamTouchesNothing) {
  // The stream is checked before anything else. No request has been made and not even the lock
  // file was created, so a wrong name cannot disturb a store in use.
  EXPECT_EQ(failure_of(distribution::update(store(), service(), "launcher", "linux-x64", "nightly")),
            "UNTRUSTED stream");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(store().lock_path()));
}

}  // namespace
