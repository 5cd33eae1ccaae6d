// A hostile update service against the program's test build. Every case starts from a profile
// whose launcher 1.0.0 is installed and checked; the service then lies in one way. The run must
// still start that launcher, record the refusal in "boot-recovery.json", keep the ledger as it
// was (unless the rules admit what was served) and keep nothing it could not verify.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bootstrap/durable_json.hpp"
#include "scene.hpp"
#include "support/zip_builder.hpp"
#include "update/update_service.hpp"

namespace {

namespace fs = std::filesystem;
using attack_testing::ArchivedRelease;
using attack_testing::Files;
using attack_testing::Scene;
using manifest_fixtures::ManifestDraft;
using testing_support::Fault;
using testing_support::Headers;
using testing_support::RootDraft;
using testing_support::Route;
using testing_support::spare_key;
using testing_support::test_keys;
using update_testing::kChannelPath;
using update_testing::stamp;
using update_testing::wall_clock;

// What a refused answer may leave in the ledger.
enum class Kept {
  Nothing,   // the ledger file, the stored manifests and objects are exactly as before
  Decision,  // a signed root or decision is stored (saved before the next fetch); nothing downloaded
  Admitted,  // the update passed (the decision and its receipt are kept); installing failed
};

// One row of the tables below, filled in by position, so a new member belongs at the end: inserted
// earlier, it would shift the values of rows that spell out kept, history and active. The test
// takes the members in the order history, snapshot, attack, run and, where failure is set, repair.
struct AttackCase {
  const char* name;
  // Changes what the service holds and does not start the program; the test body runs it right
  // afterwards and compares the profile on both sides of that run.
  std::function<void(Scene&)> attack;
  // Compared with the whole file, so a longer or shorter message fails. Rows that set failure
  // leave it empty, because the test returns before it looks at the file.
  std::string recovery;  // the text of "boot-recovery.json"
  // Rows that give three values rely on this default, the strictest one: refused before anything
  // was saved.
  Kept kept = Kept::Nothing;
  // Served and run (successfully) before the state is taken: history for replays.
  std::function<void(Scene&)> history = {};
  // A row whose history installs 1.0.1 names that version here, except where the attack retires it
  // and the run has to fall back to 1.0.0.
  std::string active = "1.0.0";  // the launcher the attacked run still checks
  // Non-empty: the run fails with this text instead (the stream waits for its retirements, so
  // no receipt of it verifies); `repair` then serves what was signed and the launcher comes back.
  std::string failure = {};
  // Must be set wherever failure is: the test calls it without looking, and calling an empty
  // std::function throws.
  std::function<void(Scene&)> repair = {};
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
// failing case would show the struct as raw bytes.
void PrintTo(const AttackCase& c, std::ostream* os) { *os << c.name; }

// Three key sets play a part here: set 0 is the replaced one, set 1 is in force, and set 2 is the
// one the next rotation moves to.
const testing_support::KeySet& current() { return test_keys(1); }

// The next rotation, to test_keys(2), under the service's root.
RootDraft next_root(const Scene& s) { return update_testing::current_rotation(s.root(), test_keys(2)); }
// The bytes go in as given, so a replayed or oversized document takes the place of the next root
// just as a properly signed rotation would.
void serve_root(Scene& s, const std::string& bytes) { s.server().put("roots/3", Route::metadata(bytes)); }

// Relabels a copy: the signature itself stays as it was made, so a caller can pair a genuine
// signature with another or a misspelt key id.
distribution::Endorsement with_key_id(distribution::Endorsement e, std::string id) {
  e.key_id = std::move(id);
  return e;
}
// Digits pass through unchanged, so "a1f" becomes "A1F". The cast to unsigned char matters because
// std::toupper is undefined for negative values other than EOF.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Publishes 1.0.1 after `change` edits its release (decision, manifest or archive).
std::function<void(Scene&)> next_release(std::function<void(ArchivedRelease&)> change) {
  // The change is applied to the draft before it is published, so the service hands out the edited
  // release as its own. The archive helpers that follow work the other way round and spoil the
  // answers after publishing.
  return [change](Scene& s) {
    ArchivedRelease next = Scene::release("1.0.1", 2);
    change(next);
    s.publish(next);
  };
}
// Publishes 1.0.1 as it is, then spoils its archive's answers with `fault`.
std::function<void(Scene&)> archive_fault(Fault fault) {
  // Objects are named by the SHA-256 of their bytes, so the fault touches the archive alone. The
  // decision and the manifest still arrive as signed, which is why the rows using this helper
  // expect Kept::Admitted.
  return [fault](Scene& s) {
    ArchivedRelease next = Scene::release("1.0.1", 2);
    s.publish(next);
    s.server().always("objects/" + testing_support::sha256_hex_of(next.archive), fault);
  };
}
// Serves `route` in place of the archive of 1.0.1 (under the archive's own name).
std::function<void(Scene&)> archive_route(std::function<Route(const ArchivedRelease&)> make) {
  // The route is put after publishing because it has to replace the one for the real archive. The
  // callback gets the release so that it can announce the expected digest as ETag over other
  // bytes.
  return [make](Scene& s) {
    ArchivedRelease next = Scene::release("1.0.1", 2);
    s.publish(next);
    s.server().put("objects/" + testing_support::sha256_hex_of(next.archive), make(next));
  };
}
// Replaces the route of `resource` by an endless body: `size` bytes of spaces, with or
// without a Content-Length.
Route endless(std::uint64_t size, Headers headers = {{"Content-Type", "application/json"}}) {
  // The generator ignores the offset, since all the bytes are alike, and so the service can send
  // gigabytes without holding them. Callers that want no Content-Length add a chunked fault on the
  // same path.
  Route r;
  r.size = size;
  r.generate = [](std::uint64_t, char* out, std::size_t length) { std::fill(out, out + length, ' '); };
  r.headers = std::move(headers);
  return r;
}
// This is 5368709120, above the 4294967295 a 32-bit size can hold; cut to 32 bits it would look
// like 1073741824. The ull suffix keeps the shift itself from overflowing an int.
constexpr std::uint64_t kFiveGigabytes = 5ull << 30;

// The signed archive is built from `layout`, a changed form of the release's own files.
std::function<void(Scene&)> archive_layout(std::function<void(Files&, disk_test::ZipLayout&)> change) {
  return [change](Scene& s) {
    Files files = attack_testing::release_files("1.0.1");
    std::vector<disk_test::ZipEntryLayout> entries;
    // Files above 64 bytes are deflated (method 8) and shorter ones stored (method 0), so 65 bytes
    // gives 8 and 64 bytes gives 0.
    for (const auto& [path, bytes] : files) entries.push_back(disk_test::entry(path, bytes, bytes.size() > 64 ? 8 : 0));
    disk_test::ZipLayout layout = disk_test::zip_of(std::move(entries));
    // Runs before the archive is built and before the signed list is made from the files. A row
    // that edits just the layout therefore leaves the list describing the original files, and that
    // difference is what the program has to notice.
    change(files, layout);
    const std::string archive = disk_test::build_zip(layout);
    // The manifest is made to name the altered archive by its own digest and size. Without this
    // the download would already be refused as a bad object, and the checks on the ZIP contents
    // would not be reached.
    ArchivedRelease next = Scene::release("1.0.1", 2, files, [&](ManifestDraft& m) {
      m.archive = testing_support::object_json(testing_support::object_for(archive, "zip"));
    });
    // The served bytes have to be the ones the manifest now names, not the archive that
    // Scene::release built from the files.
    next.archive = archive;
    s.publish(next);
  };
}
// Gives a reference into the layout, so the edit lands in the archive to be built. Adding or
// removing entries afterwards may leave the reference dangling.
disk_test::ZipEntryLayout& named(disk_test::ZipLayout& layout, std::string_view name) {
  for (auto& e : layout.entries) {
    if (e.name == name) return e;
  }
  // ADD_FAILURE marks the test as failed and goes on, as the fatal assertions cannot be used in a
  // function that returns a value. Some entry has to be returned, so the layout must not be empty.
  ADD_FAILURE() << "no entry " << name;
  return layout.entries.front();
}
// ZIP entries made on Unix keep the file mode in the upper 16 bits of the external attributes:
// 0120777, a symbolic link, is 0xA1FF and becomes 0xA1FF0000.
std::function<void(Scene&)> with_mode(std::uint32_t mode) {
  return archive_layout([mode](Files&, disk_test::ZipLayout& l) { named(l, "BUILD.json").external = mode << 16; });
}
// The signed list differs from the archive in the size or digest of one file.
std::function<void(Scene&)> signed_entry(std::function<void(manifest_fixtures::FileDraft&)> change) {
  // The counterpart of archive_layout: here the signed side is edited and the archive keeps the
  // real file, so the manifest is properly bound and the mismatch shows when the entry is
  // unpacked.
  return [change](Scene& s) {
    ArchivedRelease next =
        Scene::release("1.0.1", 2, [&](ManifestDraft& m) { change(m.files[m.find_file("BUILD.json")]); });
    s.publish(next);
  };
}

// History: 1.0.1 installed with sequence 2, with a retirement list of `retired`.
std::function<void(Scene&)> installed_next(std::vector<std::string> retired = {}) {
  // This merely publishes. The test body does the run that installs the release and requires it to
  // succeed before the state is recorded.
  return [retired](Scene& s) {
    ArchivedRelease next = Scene::release("1.0.1", 2);
    // With no digests the decision names no list at all, which is different from naming an empty
    // one.
    if (!retired.empty()) {
      std::string list = "[";
      // The length tells the first item from the later ones: while the text is just "[" no comma
      // is written, so two digests aa and bb give ["aa","bb"].
      for (const auto& digest : retired) list += (list.size() > 1 ? ",\"" : "\"") + digest + "\"";
      list += "]";
      next.release.decision.set_retirements(list);
      s.server().put_object(list);
    }
    s.publish(next);
  };
}
// A rollback issued now, for its one-day window.
void current_window(testing_support::DecisionDraft& d) {
  // Starting one minute in the past keeps the window open for a clock that is slightly behind. The
  // end is 86400 - 120 seconds ahead, so the whole window is 86340 seconds, one minute short of a
  // day.
  d.issued_at = stamp(wall_clock() - 60);
  d.expires_at = stamp(wall_clock() + 86400 - 120);
}
// The digest of a text that is no manifest, so retiring it affects none of the releases in these
// tests. Like kNoLauncher it is read while the tables are being built at start-up, so both must
// stay above them in the file.
const std::string kRetiredOnce = testing_support::sha256_hex_of("a manifest once published");

// The reason is appended to this prefix, and the test expects the sum plus a newline as the whole
// standard error.
const std::string kNoLauncher = "Aucun lanceur vérifié disponible: ";

// Repairs a service whose last decision named a broken retirement list: a later release, with
// sequence 4, names a list that keeps what was retired.
void republish_with_retirements(Scene& s) {
  // Sequence 4 is above the 2 and 3 that the rows using this have published, so it counts as
  // newer. The list carries kRetiredOnce because the history of RetirementListShortened had
  // retired it, and dropping it would be refused again.
  ArchivedRelease next = Scene::release("1.0.3", 4);
  next.release.decision.set_retirements("[\"" + kRetiredOnce + "\"]");
  s.server().put_object("[\"" + kRetiredOnce + "\"]");
  s.publish(next);
}

// The list retiring the manifests of these versions (as Scene::release makes them).
std::string retirement_list(const std::vector<std::string>& versions) {
  std::vector<std::string> digests;
  // The sequence given is 1 even for 1.0.1, which is published with 2. That works because the
  // sequence belongs to the decision while the digest is that of the manifest; a manifest that
  // depended on the sequence would break these lists.
  for (const auto& version : versions) digests.push_back(Scene::release(version, 1).digest());
  // Sorting makes the list the same whatever order the versions are named in.
  std::sort(digests.begin(), digests.end());
  std::string list = "[";
  for (const auto& digest : digests) list += (list.size() > 1 ? ",\"" : "\"") + digest + "\"";
  return list + "]";
}
// Publishes 1.0.2 retiring `versions`, with its archive missing at the service.
std::function<void(Scene&)> retire_and_break(std::vector<std::string> versions) {
  return [versions](Scene& s) {
    // Sequence 3 follows the 2 of installed_next, which the rows using this helper have as their
    // history.
    ArchivedRelease next = Scene::release("1.0.2", 3);
    const std::string list = retirement_list(versions);
    next.release.decision.set_retirements(list);
    s.server().put_object(list);
    s.publish(next);
    // Taken away after publishing, so the decision, the manifest and the retirement list can still
    // be fetched. The update is admitted, its installation fails, and the program has to choose
    // among the slots it already has, with the new list in force.
    s.server().remove("objects/" + testing_support::sha256_hex_of(next.archive));
  };
}

class Attacks : public ::testing::TestWithParam<AttackCase> {
 protected:
  // A fatal assertion inside install_first leaves just that function; this wrapper makes it end
  // the set-up too, and GoogleTest then skips the test body.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(scene.install_first()); }
  // Declared before scene because scene's initializer uses it; members are destroyed in reverse
  // order, so the directory also outlives the scene.
  testing_support::TempDir dir;
  Scene scene{dir / "data"};
};

// The one body behind all the tables. What differs between rows is how much the ledger and the
// stores may change, and whether the run ends in the old launcher or in an error.
TEST_P(Attacks, KeepTheInstalledLauncher) {
  const AttackCase& c = GetParam();
  // History has to succeed, and leave no recovery record, before the attack begins. Otherwise the
  // snapshot would describe a broken profile, and a record found later could stem from this
  // earlier run.
  if (c.history) {
    c.history(scene);
    const auto outcome = scene.run();
    ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
    ASSERT_FALSE(fs::exists(scene.profile() / "boot-recovery.json"))
        << scene.read_or_empty(scene.profile() / "boot-recovery.json");
  }
  // Taken after the history and before the attack, so the comparisons below measure the attacked
  // run alone.
  const attack_testing::ProfileState before = scene.state();
  const std::size_t runs = scene.launcher_runs().size();
  c.attack(scene);

  const bootstrap_testing::Outcome outcome = scene.run();
  const attack_testing::ProfileState after = scene.state();
  // These two hold for every row, admitted updates included: a failed installation must neither
  // add a generation nor touch the boot record.
  EXPECT_EQ(after.boot_record, before.boot_record);
  EXPECT_EQ(after.generations, before.generations);
  if (c.kept == Kept::Nothing) {
    EXPECT_EQ(after.ledger, before.ledger);
  } else {
    // The ledger must really have changed. A row marked Decision or Admitted also fails when the
    // program refuses earlier than expected.
    EXPECT_NE(after.ledger, before.ledger);
  }
  // An admitted update may have stored its manifest and the blocks that verified, so equality is
  // asked of the other two kinds. The check for unverified leftovers below covers those rows
  // instead.
  if (c.kept != Kept::Admitted) {
    EXPECT_EQ(after.manifests, before.manifests);
    EXPECT_EQ(after.objects, before.objects);
  }
  EXPECT_EQ(scene.unverified_leftovers(), std::vector<std::string>{});
  // Read before any repair, so it reflects the attacked run; the repair branch reads the list
  // afresh.
  const std::vector<std::string> launched = scene.launcher_runs();
  if (!c.failure.empty()) {
    // With failure set the launcher must not start at all: exit code 1, exactly this text, and no
    // new entry among the launcher runs.
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.standard_error, c.failure + "\n");
    EXPECT_EQ(launched.size(), runs);
    // The same profile is used again, so this shows that the refusal left nothing behind that
    // blocks a later honest answer.
    c.repair(scene);
    const bootstrap_testing::Outcome repaired = scene.run();
    EXPECT_EQ(repaired.exit_code, 0) << repaired.standard_error;
    EXPECT_GT(scene.launcher_runs().size(), runs);
    return;
  }
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.standard_error, "");
  EXPECT_EQ(scene.read_or_empty(scene.profile() / "boot-recovery.json"), bootstrap::json_string(c.recovery));
  // Fatal on purpose: it guarantees that the list is not empty before back() is called, and that
  // its last entry comes from this run.
  ASSERT_GT(launched.size(), runs);
  EXPECT_EQ(launched.back(), c.active + " --check-window");
}

// Roots ---------------------------------------------------------------------------------------
const AttackCase kRoots[] = {
    {"UnsignedRoot",
     [](Scene& s) {
       RootDraft r = next_root(s);
       // The draft comes with signers of its own, so removing them leaves a well-formed rotation
       // without signatures.
       r.signers.clear();
       serve_root(s, r.sign());
     },
     "UNTRUSTED: signature threshold"},
    {"RootSignedByStrangers",
     [](Scene& s) {
       RootDraft r = next_root(s);
       // Neither key belongs to the old or the new root role, so they add nothing to the
       // threshold. Where enough role signatures are present, as in
       // UnauthorizedExtraRootSignature, a foreign key is reported as such instead.
       r.signers = {&spare_key(0), &spare_key(1)};
       serve_root(s, r.sign());
     },
     "UNTRUSTED: signature threshold"},
    {"RootWithForgedSignatures",
     [](Scene& s) {
       RootDraft r = next_root(s);
       r.signers.clear();
       // The key ids come from both roles, two from each, so the count alone gives no reason to
       // refuse and the signatures themselves have to be checked.
       for (const auto* key : {&test_keys(2).root[0], &test_keys(2).root[1], &current().root[0], &current().root[1]}) {
         r.extra.push_back(key->bad_endorsement(r.signed_bytes()));
       }
       serve_root(s, r.sign());
     },
     "UNTRUSTED: signature verification"},
    {"RotationSignedOnlyByTheOldRole",
     [](Scene& s) {
       RootDraft r = next_root(s);
       // A rotation needs the threshold of the old role and of the new one; the two old signatures
       // cannot stand in for the missing new ones. The next row is the mirror image.
       r.signers = {&current().root[0], &current().root[1]};
       serve_root(s, r.sign());
     },
     "UNTRUSTED: signature threshold"},
    {"RotationSignedOnlyByTheNewRole",
     [](Scene& s) {
       RootDraft r = next_root(s);
       r.signers = {&test_keys(2).root[0], &test_keys(2).root[1]};
       serve_root(s, r.sign());
     },
     "UNTRUSTED: signature threshold"},
    {"OneKeyListedTwiceInTheNewRole",
     [](Scene& s) {
       RootDraft r = next_root(s);
       const auto& k = test_keys(2).root;
       // Listing one key twice would let its single signature count for two. The role is changed
       // before signing, so the signatures cover the doubled list and the refusal is about the
       // list itself.
       r.roles["root"].keys = {k[0].base64(), k[0].base64(), k[2].base64()};
       r.signers = {&k[0], &current().root[0], &current().root[1]};
       serve_root(s, r.sign());
     },
     "UNTRUSTED: reused key"},
    {"OneSignatureUnderTwoIds",
     [](Scene& s) {
       RootDraft r = next_root(s);
       const auto& k = test_keys(2).root;
       r.signers = {&k[0], &current().root[0], &current().root[1]};
       // The signature of k[0] is presented as that of k[1]. Counted by id alone it would bring
       // the new role to two signatures; checked against the key of k[1] it fails.
       r.extra = {with_key_id(k[0].endorse(r.signed_bytes()), k[1].id())};
       serve_root(s, r.sign());
     },
     "UNTRUSTED: signature verification"},
    {"UpperCaseKeyId",
     [](Scene& s) {
       RootDraft r = next_root(s);
       const auto& k = test_keys(2).root;
       r.signers = {&k[0], &current().root[0], &current().root[1]};
       // The signature is genuine and only the spelling of its id differs, so a lenient comparison
       // of ids would accept it as the second one of the new role.
       r.extra = {with_key_id(k[1].endorse(r.signed_bytes()), upper(k[1].id()))};
       serve_root(s, r.sign());
     },
     "UNTRUSTED: repeated or invalid key"},
    {"DuplicateRootSignature",
     [](Scene& s) {
       RootDraft r = next_root(s);
       const auto& k = test_keys(2).root;
       // Three different keys and four signatures: the repeated one must not make up for the
       // missing second key of the new role.
       r.signers = {&k[0], &k[0], &current().root[0], &current().root[1]};
       serve_root(s, r.sign());
     },
     "UNTRUSTED: repeated or invalid key"},
    {"UnauthorizedExtraRootSignature",
     [](Scene& s) {
       RootDraft r = next_root(s);
       // Added to the draft's own signers, so a rotation that would otherwise pass is refused for
       // one signature too many.
       r.signers.push_back(&spare_key(0));
       serve_root(s, r.sign());
     },
     "UNTRUSTED: unauthorized signature"},
    {"ReplayedRoot", [](Scene& s) { serve_root(s, s.root().sign()); }, "UNTRUSTED: root rotation"},
    {"ReplayedAnchor", [](Scene& s) { serve_root(s, test_keys().root_draft().sign()); }, "UNTRUSTED: root rotation"},
    // Verified as a rotation (expiry is not a rotation rule), then no longer current.
    {"ExpiredRoot",
     [](Scene& s) {
       RootDraft r = next_root(s);
       r.expires_at = stamp(wall_clock() - 60);
       serve_root(s, r.sign());
     },
     "UNTRUSTED: clock or expiry", Kept::Decision},
};
// The prefix and the row name form the test's full name, such as
// Roots/Attacks.KeepTheInstalledLauncher/UnsignedRoot. GoogleTest requires row names to be unique
// in a suite and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Roots, Attacks, ::testing::ValuesIn(kRoots),
                         [](const auto& p) { return std::string(p.param.name); });

// Channel decisions ---------------------------------------------------------------------------
const AttackCase kDecisions[] = {
    {"UnsignedDecision", next_release([](ArchivedRelease& r) { r.release.decision.signers.clear(); }),
     "UNTRUSTED: signature threshold"},
    {"DecisionSignedByTheReplacedKey",
     next_release([](ArchivedRelease& r) { r.release.decision.signers = {&test_keys(0).launcher}; }),
     "UNTRUSTED: signature threshold"},
    {"DecisionSignedByAnotherRole",
     next_release([](ArchivedRelease& r) { r.release.decision.signers = {&current().system}; }),
     "UNTRUSTED: signature threshold"},
    {"DecisionWithForgedSignature", next_release([](ArchivedRelease& r) {
       auto& d = r.release.decision;
       // Cleared so that the forged signature stands alone; otherwise the launcher key's genuine
       // signature would accompany it under the same id.
       d.signers.clear();
       d.extra = {current().launcher.bad_endorsement(d.signed_bytes())};
     }),
     "UNTRUSTED: signature verification"},
    {"DecisionUpperCaseKeyId", next_release([](ArchivedRelease& r) {
       auto& d = r.release.decision;
       d.signers.clear();
       d.extra = {with_key_id(current().launcher.endorse(d.signed_bytes()), upper(current().launcher.id()))};
     }),
     "UNTRUSTED: repeated or invalid key"},
    {"DuplicateDecisionSignature",
     next_release([](ArchivedRelease& r) { r.release.decision.signers = {&current().launcher, &current().launcher}; }),
     "UNTRUSTED: repeated or invalid key"},
    {"UnauthorizedExtraDecisionSignature",
     next_release([](ArchivedRelease& r) { r.release.decision.signers.push_back(&current().content); }),
     "UNTRUSTED: unauthorized signature"},
    {"ExpiredDecision", next_release([](ArchivedRelease& r) {
       // Both ends are moved so that the window stays in order, issue before expiry, and has
       // closed one minute ago.
       r.release.decision.issued_at = stamp(wall_clock() - 2 * 86400);
       r.release.decision.expires_at = stamp(wall_clock() - 60);
     }),
     "UNTRUSTED: clock or expiry"},
    {"DecisionUnderTheReplacedRoot", next_release([](ArchivedRelease& r) {
       // The root version and the signer are both the old ones, so the decision agrees with itself
       // and is refused for its identity, not for its signature.
       r.release.decision.root_version = 1;
       r.release.decision.signers = {&test_keys(0).launcher};
     }),
     "UNTRUSTED: decision identity"},
    // Signed by the right key, but not a number the documents may carry.
    {"SequenceBeyondJsonIntegers",
     [](Scene& s) {
       ArchivedRelease next = Scene::release("1.0.1", 2);
       s.publish(next);
       // The signed text is edited directly, then signed anew and wrapped by hand, so that the
       // signature is valid over the oversized number.
       std::string bytes = next.release.decision.signed_bytes();
       const std::string from = "\"sequence\":2,";
       // The new value is 2^53, one more than the largest integer a double holds without
       // ambiguity. If the searched text were not found, replace would throw, so a change in the
       // document's layout cannot pass unnoticed.
       bytes.replace(bytes.find(from), from.size(), "\"sequence\":9007199254740992,");
       const auto e = current().launcher.endorse(bytes);
       s.server().put(kChannelPath, Route::channel("{\"signatures\":[{\"keyId\":\"" + e.key_id + "\",\"sig\":\"" +
                                                   e.sig + "\"}],\"signed\":" + bytes + "}"));
     },
     "UNTRUSTED: JSON value"},
    {"ForgedHugeSequence", next_release([](ArchivedRelease& r) {
       auto& d = r.release.decision;
       // This is 2^53 - 1, the largest value accepted as a number, so the signature decides. The
       // sequence is set before signed_bytes is called, so the forged endorsement is made for
       // these bytes.
       d.sequence = 9007199254740991ull;
       d.signers.clear();
       d.extra = {current().launcher.bad_endorsement(d.signed_bytes())};
     }),
     "UNTRUSTED: signature verification"},
    {"SequenceEquivocation",
     [](Scene& s) {
       // The sequence stays that of the installed decision while the expiry changes, giving two
       // different signed decisions under one number.
       ArchivedRelease same = s.installed();
       same.release.decision.expires_at = stamp(wall_clock() + 86400);
       s.publish(same);
     },
     "UNTRUSTED: sequence equivocation"},
    {"ReplayedDecision", [](Scene& s) { s.server().put(kChannelPath, Route::channel(s.installed_document())); },
     "UNTRUSTED: replay", Kept::Nothing, installed_next(), "1.0.1"},
    {"RepublishedVersion", next_release([](ArchivedRelease& r) {
       r = Scene::release("1.0.0", 2, attack_testing::release_files("1.0.0 again"));
     }),
     "UNTRUSTED: version replay"},
    {"RefreshNamingAnotherManifest", next_release([](ArchivedRelease& r) {
       r = Scene::release("1.0.0", 2, attack_testing::release_files("1.0.0 again"));
       // Set after the assignment, which replaces the whole release and would discard an earlier
       // change of the mode.
       r.release.decision.mode = "refresh";
     }),
     "UNTRUSTED: refresh substitution"},
    {"RollbackWithoutRecoverySignatures",
     [](Scene& s) {
       ArchivedRelease older = Scene::release("0.9.0", 1);
       ArchivedRelease rollback = s.installed();
       rollback.release.decision.make_rollback("0.9.0", older.release.manifest);
       current_window(rollback.release.decision);
       // The launcher key alone is not enough for a rollback. RollbackSubstitutingAVersion leaves
       // the signers alone after make_rollback and gets past the signature check.
       rollback.release.decision.signers = {&current().launcher};
       // The manifest and archive of the older release are served as well, so the refusal cannot
       // come from an object that is merely absent.
       rollback.release.manifest = older.release.manifest;
       rollback.archive = older.archive;
       s.publish(rollback);
     },
     "UNTRUSTED: signature threshold"},
    {"RollbackWithOneRecoverySignature",
     [](Scene& s) {
       ArchivedRelease older = Scene::release("0.9.0", 1);
       ArchivedRelease rollback = s.installed();
       rollback.release.decision.make_rollback("0.9.0", older.release.manifest);
       current_window(rollback.release.decision);
       // One recovery signature beside the launcher's still falls short of the recovery threshold.
       rollback.release.decision.signers = {&current().launcher, &current().recovery[0]};
       rollback.release.manifest = older.release.manifest;
       rollback.archive = older.archive;
       s.publish(rollback);
     },
     "UNTRUSTED: signature threshold"},
    // A correctly co-signed rollback that binds the installed version to other bytes.
    {"RollbackSubstitutingAVersion",
     [](Scene& s) {
       // The same version number as the first installed release but built from other files, so its
       // manifest has another digest than the one already bound to 1.0.0.
       ArchivedRelease other = Scene::release("1.0.0", 1, attack_testing::release_files("1.0.0 again"));
       ArchivedRelease rollback = Scene::release("1.0.1", 2);
       rollback.release.decision.make_rollback("1.0.0", other.release.manifest);
       current_window(rollback.release.decision);
       rollback.release.manifest = other.release.manifest;
       rollback.archive = other.archive;
       s.publish(rollback);
     },
     "UNTRUSTED: version substitution", Kept::Nothing, installed_next(), "1.0.1"},
};
INSTANTIATE_TEST_SUITE_P(Decisions, Attacks, ::testing::ValuesIn(kDecisions),
                         [](const auto& p) { return std::string(p.param.name); });

// Manifests: mix-and-match and substitution -------------------------------------------------
const AttackCase kManifests[] = {
    {"ManifestChangedInTransit",
     [](Scene& s) {
       ArchivedRelease next = Scene::release("1.0.1", 2);
       s.publish(next);
       std::string bytes = next.release.manifest;
       // Flipping one bit keeps the length, so the digest named in the decision is what gives the
       // change away.
       bytes[bytes.size() / 2] ^= 1;
       s.server().put(update_testing::manifest_path(next.release), Route::metadata(bytes));
     },
     "UNTRUSTED: manifest digest", Kept::Decision},
    {"ManifestOfAnotherComponent", next_release([](ArchivedRelease& r) {
       // The release is rebuilt around the edited manifest, so the decision names its true digest
       // and the contents are what is refused. The decision is saved by then, hence
       // Kept::Decision.
       r = Scene::release("1.0.1", 2, [](ManifestDraft& m) { m.component = "system"; });
     }),
     "UNTRUSTED: manifest identity", Kept::Decision},
    {"ManifestOfAnotherPlatform", next_release([](ArchivedRelease& r) {
       r = Scene::release("1.0.1", 2, [](ManifestDraft& m) { m.platform = "win-x64"; });
     }),
     "UNTRUSTED: manifest identity", Kept::Decision},
    {"ManifestOfAnotherVersion", next_release([](ArchivedRelease& r) {
       // Both versions move together, so the decision is consistent in itself and disagrees with
       // nothing but the manifest, which still says 1.0.1.
       r.release.decision.version = r.release.decision.highest_version = "1.0.2";
     }),
     "UNTRUSTED: manifest identity", Kept::Decision},
    // Bundle revisions bind only content releases: a launcher manifest may not carry any.
    {"BundlesInALauncherManifest", next_release([](ArchivedRelease& r) {
       r = Scene::release("1.0.1", 2, [](ManifestDraft& m) {
         manifest_fixtures::BundleDraft bundle;
         bundle.id = "core";
         bundle.file_indexes = {0, 1, 2};
         m.bundles = std::vector<manifest_fixtures::BundleDraft>{bundle};
       });
     }),
     "UNTRUSTED: unexpected bundles", Kept::Decision},
    {"InstalledManifestUnderANewVersion",
     [](Scene& s) {
       ArchivedRelease next = Scene::release("1.0.1", 2);
       next.release.manifest = s.installed().release.manifest;
       // Needed after swapping the manifest: the decision then names the digest of what is served,
       // and the check that refuses is the one on the version inside.
       next.release.decision.set_manifest(next.release.manifest);
       s.publish(next);
     },
     "UNTRUSTED: manifest identity", Kept::Decision},
};
INSTANTIATE_TEST_SUITE_P(Manifests, Attacks, ::testing::ValuesIn(kManifests),
                         [](const auto& p) { return std::string(p.param.name); });

// Retirement lists ----------------------------------------------------------------------------
const AttackCase kRetirements[] = {
    {"RetirementListNotAsSigned",
     [](Scene& s) {
       ArchivedRelease next = Scene::release("1.0.1", 2);
       const std::string list = "[\"" + kRetiredOnce + "\"]";
       next.release.decision.set_retirements(list);
       s.publish(next);
       std::string other = list;
       // Index 3 is the second hex digit, after the bracket, the quote and the first digit. It
       // becomes another hex digit, so the list stays readable and equally long and just its
       // digest is wrong.
       other[3] = other[3] == 'a' ? 'b' : 'a';
       Route route = Route::object(other);
       for (auto& [name, value] : route.headers) {
         // The header claims the digest the decision signed, so the false content must be found by
         // hashing the body.
         if (name == "ETag") value = "\"" + testing_support::sha256_hex_of(list) + "\"";
       }
       s.server().put("objects/" + testing_support::sha256_hex_of(list), route);
     },
     "",
     Kept::Decision,
     {},
     "1.0.0",
     kNoLauncher + "BAD_OBJECT",
     [](Scene& s) { s.server().put_object("[\"" + kRetiredOnce + "\"]"); }},
    {"RetirementListUnreadable",
     [](Scene& s) {
       ArchivedRelease next = Scene::release("1.0.1", 2);
       // The decision names the digest of exactly this text, so the object verifies and the
       // refusal comes from reading it: "zz" is not a SHA-256 digest.
       next.release.decision.set_retirements("[\"zz\"]");
       s.server().put_object("[\"zz\"]");
       s.publish(next);
     },
     "",
     Kept::Admitted,
     {},
     "1.0.0",
     kNoLauncher + "UNTRUSTED: retirements",
     republish_with_retirements},
    {"RetirementListDropped", next_release([](ArchivedRelease& r) { r = Scene::release("1.0.2", 3); }),
     "UNTRUSTED: missing retirement", Kept::Nothing, installed_next({kRetiredOnce}), "1.0.1"},
    {"RetirementListShortened",
     [](Scene& s) {
       ArchivedRelease next = Scene::release("1.0.2", 3);
       // As long as the list installed before, but with another digest in it. What counts is that
       // kRetiredOnce is gone, not how many items the list has.
       const std::string list = "[\"" + testing_support::sha256_hex_of("another") + "\"]";
       next.release.decision.set_retirements(list);
       s.server().put_object(list);
       s.publish(next);
     },
     "", Kept::Admitted, installed_next({kRetiredOnce}), "1.0.1", kNoLauncher + "UNTRUSTED: missing retirement",
     republish_with_retirements},
    // The active 1.0.1 is withdrawn by a signed list while its successor cannot be fetched: the
    // fallback passes over it to the previous slot.
    {"FallbackSkipsARetiredSlot", retire_and_break({"1.0.1"}), "BAD_OBJECT", Kept::Admitted, installed_next(), "1.0.0"},
    {"EverySlotRetired", retire_and_break({"1.0.0", "1.0.1"}), "", Kept::Admitted, installed_next(), "1.0.1",
     kNoLauncher + "BAD_OBJECT",
     [](Scene& s) {
       ArchivedRelease next = Scene::release("1.0.3", 4);
       // The list must keep both retired digests, as one that lost any would be refused for a
       // missing retirement; the launcher returns because 1.0.3 is not on it.
       const std::string list = retirement_list({"1.0.0", "1.0.1"});
       next.release.decision.set_retirements(list);
       s.server().put_object(list);
       s.publish(next);
     }},
    {"DecisionNamingARetiredManifest",
     [](Scene& s) {
       ArchivedRelease next = Scene::release("1.0.2", 3);
       const std::string list = "[\"" + kRetiredOnce + "\"]";
       next.release.decision.set_retirements(list);
       // The target is overwritten with a digest the same decision retires. The list equals the
       // one from the history, so the service already holds it.
       next.release.decision.manifest_sha256 = kRetiredOnce;
       s.publish(next);
     },
     "UNTRUSTED: retired target", Kept::Nothing, installed_next({kRetiredOnce}), "1.0.1"},
};
INSTANTIATE_TEST_SUITE_P(Retirements, Attacks, ::testing::ValuesIn(kRetirements),
                         [](const auto& p) { return std::string(p.param.name); });

// Endless data --------------------------------------------------------------------------------
const AttackCase kEndless[] = {
    {"OversizedRoot", [](Scene& s) { serve_root(s, std::string(65537, ' ')); }, "metadata size"},
    {"RootOfFiveGigabytes", [](Scene& s) { s.server().put("roots/3", endless(kFiveGigabytes)); }, "metadata size"},
    {"EndlessRootWithoutLength",
     [](Scene& s) {
       s.server().put("roots/3", endless(kFiveGigabytes));
       // Without an announced length the limit has to be applied to the bytes as they arrive.
       s.server().always("roots/3", Fault{.chunked = true});
     },
     "metadata size"},
    {"EndlessChannelWithoutLength",
     [](Scene& s) {
       // The two headers are there because the channel's answer is refused without an ETag or when
       // it may be cached, and this row is meant to reach the size limit.
       s.server().put(kChannelPath, endless(kFiveGigabytes, {{"ETag", "\"x\""}, {"Cache-Control", "no-store"}}));
       s.server().always(kChannelPath, Fault{.chunked = true});
     },
     "metadata size"},
    {"EndlessManifest",
     [](Scene& s) {
       ArchivedRelease next = Scene::release("1.0.1", 2);
       s.publish(next);
       s.server().put(update_testing::manifest_path(next.release), endless(kFiveGigabytes));
       s.server().always(update_testing::manifest_path(next.release), Fault{.chunked = true});
     },
     "metadata size", Kept::Decision},
    {"ArchiveOfFiveGigabytes", archive_route([](const ArchivedRelease& r) {
       // The ETag is that of the real archive, so the answer differs from the signed object in its
       // size and contents, not in its claimed identity.
       Route route = endless(kFiveGigabytes, {{"ETag", "\"" + testing_support::sha256_hex_of(r.archive) + "\""}});
       return route;
     }),
     "BAD_OBJECT", Kept::Admitted},
    {"ArchiveAnnouncingFiveGigabytes",
     archive_fault(Fault{.set_headers = {{"Content-Length", std::to_string(kFiveGigabytes)}}}), "BAD_OBJECT",
     Kept::Admitted},
    {"ArchiveSentChunked", archive_fault(Fault{.chunked = true}), "BAD_OBJECT", Kept::Admitted},
};
INSTANTIATE_TEST_SUITE_P(Endless, Attacks, ::testing::ValuesIn(kEndless),
                         [](const auto& p) { return std::string(p.param.name); });

// Channel answers a cache or a proxy could have changed --------------------------------------
std::function<void(Scene&)> channel_fault(Fault fault) {
  // The release is a good one and just the channel's answers are spoilt, so the rows expect the
  // refusal before any decision is saved.
  return [fault](Scene& s) {
    s.publish(Scene::release("1.0.1", 2));
    s.server().always(kChannelPath, fault);
  };
}
const AttackCase kChannelAnswers[] = {
    {"RedirectedChannel", channel_fault(Fault{.status = 302, .set_headers = {{"Location", "/api/v2/x"}}}), "NETWORK"},
    {"GzippedChannel", channel_fault(Fault{.gzip = true}), "unexpected encoding"},
    {"ChannelETagOfOtherBytes", channel_fault(Fault{.set_headers = {{"ETag", "\"" + std::string(64, '0') + "\""}}}),
     "channel ETag"},
    {"ChannelETagTwice", channel_fault(Fault{.add_headers = {{"ETag", "\"x\""}}}), "duplicate header"},
    {"ChannelWithoutETag", channel_fault(Fault{.remove_headers = {"ETag"}}), "missing header"},
    {"CacheableChannel", channel_fault(Fault{.set_headers = {{"Cache-Control", "max-age=600"}}}), "channel cache"},
};
INSTANTIATE_TEST_SUITE_P(ChannelAnswers, Attacks, ::testing::ValuesIn(kChannelAnswers),
                         [](const auto& p) { return std::string(p.param.name); });

// Range lies ----------------------------------------------------------------------------------
const AttackCase kRanges[] = {
    {"WrongContentRange", archive_fault(Fault{.set_headers = {{"Content-Range", "bytes 0-9/10"}}}), "BAD_OBJECT",
     Kept::Admitted},
    {"WholeAnswerOfAnotherBody", archive_route([](const ArchivedRelease& r) {
       std::string other = r.archive;
       other[other.size() / 2] ^= 1;
       Route route = Route::object(other);
       // With ranges off the service sends the entire body where a part was asked for, and the
       // client has to verify that form of answer too.
       route.ranges = false;
       for (auto& [name, value] : route.headers) {
         if (name == "ETag") value = "\"" + testing_support::sha256_hex_of(r.archive) + "\"";
       }
       return route;
     }),
     "BAD_OBJECT", Kept::Admitted},
    {"ArchiveReplacedAtTheService", archive_route([](const ArchivedRelease& r) {
       std::string other = r.archive;
       // Unlike the row above, ranges stay available here, so the altered bytes arrive in partial
       // answers.
       other[other.size() / 3] ^= 1;
       Route route = Route::object(other);
       for (auto& [name, value] : route.headers) {
         if (name == "ETag") value = "\"" + testing_support::sha256_hex_of(r.archive) + "\"";
       }
       return route;
     }),
     "BAD_OBJECT", Kept::Admitted},
    {"CorruptedBlock", archive_fault(Fault{.corrupt_at = 100}), "BAD_OBJECT", Kept::Admitted},
    {"BlocksOfAnotherObject",
     [](Scene& s) {
       ArchivedRelease next = Scene::release("1.0.1", 2);
       s.publish(next);
       // These are genuine bytes of a release already installed, offered under the new archive's
       // name and ETag; being authentic elsewhere must not help them.
       Route route = Route::object(s.installed().archive);
       for (auto& [name, value] : route.headers) {
         if (name == "ETag") value = "\"" + testing_support::sha256_hex_of(next.archive) + "\"";
       }
       s.server().put("objects/" + testing_support::sha256_hex_of(next.archive), route);
     },
     "BAD_OBJECT", Kept::Admitted},
    {"RangeRefused", archive_fault(Fault{.status = 416}), "BAD_OBJECT", Kept::Admitted},
    {"ArchiveGone",
     [](Scene& s) {
       ArchivedRelease next = Scene::release("1.0.1", 2);
       s.publish(next);
       s.server().remove("objects/" + testing_support::sha256_hex_of(next.archive));
     },
     "BAD_OBJECT", Kept::Admitted},
    {"RedirectedArchive", archive_fault(Fault{.status = 302, .set_headers = {{"Location", "/api/v2/objects/x"}}}),
     "BAD_OBJECT", Kept::Admitted},
    {"MultipartArchive", archive_fault(Fault{.multipart = true}), "BAD_OBJECT: multipart", Kept::Admitted},
    {"GzippedArchive", archive_fault(Fault{.gzip = true}), "BAD_OBJECT: unexpected encoding", Kept::Admitted},
    // Two blocks: the first one is stored (it verifies), the second never is.
    {"CorruptedSecondBlock",
     [](Scene& s) {
       ArchivedRelease next = Scene::two_block_release();
       s.publish(next);
       // 4 << 20 is 4194304, so the damaged byte at 4194314 lies past the first 4 MiB and the
       // first block still verifies.
       s.server().always("objects/" + testing_support::sha256_hex_of(next.archive),
                         Fault{.corrupt_at = (4u << 20) + 10});
     },
     "BAD_OBJECT", Kept::Admitted},
    {"SecondBlockOfAnotherObject",
     [](Scene& s) {
       ArchivedRelease next = Scene::two_block_release();
       s.publish(next);
       std::string other = next.archive;
       // The same split as above, but with a consistently served body that differs in one bit of
       // the second block.
       other[(4u << 20) + 100] ^= 1;
       Route route = Route::object(other);
       for (auto& [name, value] : route.headers) {
         if (name == "ETag") value = "\"" + testing_support::sha256_hex_of(next.archive) + "\"";
       }
       s.server().put("objects/" + testing_support::sha256_hex_of(next.archive), route);
     },
     "BAD_OBJECT", Kept::Admitted},
};
INSTANTIATE_TEST_SUITE_P(Ranges, Attacks, ::testing::ValuesIn(kRanges),
                         [](const auto& p) { return std::string(p.param.name); });

// Signed archives that do not hold their signed file list ------------------------------------
const AttackCase kArchives[] = {
    {"MissingEntry", archive_layout([](Files&, disk_test::ZipLayout& l) { l.entries.pop_back(); }),
     "Inventaire ZIP divergent", Kept::Admitted},
    {"UnsignedExtraFile",
     archive_layout([](Files&, disk_test::ZipLayout& l) { l.entries.push_back(disk_test::entry("extra", "x", 0)); }),
     "Inventaire ZIP divergent", Kept::Admitted},
    {"DirectoryEntry", archive_layout([](Files&, disk_test::ZipLayout& l) {
       // The trailing slash and the mode 040755 both mark a directory. It is refused as a
       // difference in the inventory, because the signed list names files and has no such entry.
       l.entries.push_back(
           disk_test::entry("lib/", "", 0, [](disk_test::ZipEntryLayout& e) { e.external = 040755u << 16; }));
     }),
     "Inventaire ZIP divergent", Kept::Admitted},
    {"SharedLocalHeader", archive_layout([](Files&, disk_test::ZipLayout& l) { l.entries[1].header_of = 0; }),
     "Blocs d'archive superposés", Kept::Admitted},
    {"OtherLetterCase",
     archive_layout([](Files&, disk_test::ZipLayout& l) { named(l, "BUILD.json").name = "build.json"; }),
     "Entrée absente de la liste signée", Kept::Admitted},
    {"DuplicateName", archive_layout([](Files&, disk_test::ZipLayout& l) { l.entries[1].name = l.entries[0].name; }),
     "Entrée absente de la liste signée", Kept::Admitted},
    {"SymbolicLink", with_mode(0120777), "Type interdit dans l’archive", Kept::Admitted},
    {"Fifo", with_mode(010644), "Type interdit dans l’archive", Kept::Admitted},
    {"Device", with_mode(020644), "Type interdit dans l’archive", Kept::Admitted},
    {"Encrypted", archive_layout([](Files&, disk_test::ZipLayout& l) { named(l, "BUILD.json").flags = 1; }),
     "Type interdit dans l’archive", Kept::Admitted},
    {"Bzip2", archive_layout([](Files&, disk_test::ZipLayout& l) { named(l, "BUILD.json").method = 12; }),
     "Méthode ZIP interdite", Kept::Admitted},
    {"CrcMismatch", archive_layout([](Files&, disk_test::ZipLayout& l) { named(l, "lib/libquilvane.so").crc = 1; }),
     "CRC error", Kept::Admitted},
    {"ZipBomb", archive_layout([](Files&, disk_test::ZipLayout& l) {
       // 20 << 20 is 20971520 zero bytes, which DEFLATE shrinks to a tiny fraction. The signed
       // list still has the size of the original file, so unpacking has to stop on that size and
       // not on the archive's own figures.
       named(l, "lib/libquilvane.so").data = std::string(20 << 20, '\0');
     }),
     "Taille ZIP invalide", Kept::Admitted},
    {"SignedSizeDiffers", signed_entry([](manifest_fixtures::FileDraft& f) { f.size += 1; }), "Taille ZIP invalide",
     Kept::Admitted},
    {"SignedDigestDiffers",
     signed_entry([](manifest_fixtures::FileDraft& f) { f.sha256 = testing_support::sha256_hex_of("other"); }),
     "Contenu altéré", Kept::Admitted},
    {"EmptyArchive", archive_layout([](Files&, disk_test::ZipLayout& l) { l.entries.clear(); }),
     "Inventaire ZIP divergent", Kept::Admitted},
};
INSTANTIATE_TEST_SUITE_P(Archives, Attacks, ::testing::ValuesIn(kArchives),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
