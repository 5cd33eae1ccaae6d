// Bundle rules, dependency depth, bundle files and fingerprints.

#include <gtest/gtest.h>

#include <cstdio>

#include "distribution/manifest.hpp"
#include "manifest/manifest_draft.hpp"
#include "rules.hpp"

namespace distribution {
namespace {

using manifest_fixtures::BundleDraft;
using manifest_fixtures::content_file;
using manifest_fixtures::failure_of;
using manifest_fixtures::fake_digest;
using manifest_fixtures::ManifestDraft;

// Checks the rules a manifest's bundles must meet, and the file lists, JSON records and digests
// worked out from them. A table case holds a change to a valid content draft; the test applies it,
// writes the bytes, validates them and compares the failure text, where an empty text means
// success. Later tests validate a draft into a Manifest, or fill one by hand to reach states that
// validation refuses, and compare digests with a SHA-256 over JSON spelled out in the test.
struct BundleCase {
  const char* name;
  void (*change)(ManifestDraft&);
  const char* failure;
};
void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.name; }

class BundleRule : public ::testing::TestWithParam<BundleCase> {};

TEST_P(BundleRule, Cases) {
  ManifestDraft draft = manifest_fixtures::content_draft();
  GetParam().change(draft);
  std::string bytes = draft.bytes();
  // The decision is made from the changed bytes, so it still matches the document and the failure
  // comes from the bundle rule under test.
  EXPECT_EQ(failure_of(validate_manifest(bytes, draft.decision_for(bytes))), GetParam().failure);
}

// bundle gives a reference into the draft, good until the bundle list grows or is rebuilt. The
// draft must have bundles. An unknown id aborts the run, because a mistyped id that changed
// nothing would leave a case testing the wrong thing.
BundleDraft& bundle(ManifestDraft& d, std::string_view id) {
  for (BundleDraft& b : *d.bundles) {
    if (b.id == id) return b;
  }
  std::abort();
}

// chain replaces the bundles by `length` bundles, each owning one file and depending on
// the next; `top_first` lists the one nobody depends on first.
void chain(ManifestDraft& d, int length, bool top_first) {
  d.files.clear();
  d.bundles->clear();
  for (int i = 0; i < length; ++i) {
    char path[40];
    // Two digits keep the paths in byte order: f02 sorts before f10, where plain f2 would come
    // after it. The list is filled directly, without the sorted insert of add_file.
    std::snprintf(path, sizeof path, "assets/chain/f%02d.md", i);
    d.files.push_back(content_file(path, "text"));
    BundleDraft b{"c" + std::to_string(i), 1, "optional", {}, {static_cast<std::uint64_t>(i)}, std::nullopt};
    if (i + 1 < length) b.depends_on = {"c" + std::to_string(i + 1)};
    d.bundles->push_back(std::move(b));
  }
  if (!top_first) std::reverse(d.bundles->begin(), d.bundles->end());
}

// add_big adds content files of 512 MiB to the first bundle.
void add_big(ManifestDraft& d, int count) {
  for (int i = 0; i < count; ++i) {
    (void)d.add_file(content_file("assets/big/p" + std::to_string(i) + ".png", "cosmetic", 536870912));
  }
}

// Several cases break two rules at once to fix which failure is reported, so reordering checks in
// the validator can fail them. The lambdas must capture nothing, as change is a plain function
// pointer.
INSTANTIATE_TEST_SUITE_P(
    , BundleRule,
    ::testing::Values(
        BundleCase{"Valid", [](ManifestDraft&) {}, ""},
        BundleCase{"DuplicateId", [](ManifestDraft& d) { bundle(d, "arena").id = "core"; }, "duplicate bundle"},
        // Duplicates are found over all bundles before any bundle's fields.
        BundleCase{"DuplicateBeforeFields",
                   [](ManifestDraft& d) {
                     // A zero revision alone gives "bundle fields". Here it sits in the first
                     // bundle, so a validator that finished each bundle in turn would report that
                     // instead.
                     bundle(d, "core").revision = 0;
                     bundle(d, "arena").id = "core";
                   },
                   "duplicate bundle"},
        BundleCase{"IdUpperCase", [](ManifestDraft& d) { bundle(d, "arena").id = "Arena"; }, "bundle fields"},
        BundleCase{"IdOf80", [](ManifestDraft& d) { bundle(d, "arena").id = std::string(78, 'a') + "._"; }, ""},
        BundleCase{"IdOf81", [](ManifestDraft& d) { bundle(d, "arena").id = std::string(81, 'a'); }, "bundle fields"},
        BundleCase{"IdEmpty", [](ManifestDraft& d) { bundle(d, "arena").id = ""; }, "bundle fields"},
        BundleCase{"RevisionZero", [](ManifestDraft& d) { bundle(d, "arena").revision = 0; }, "bundle fields"},
        BundleCase{"UsageUnknown", [](ManifestDraft& d) { bundle(d, "arena").usage = "extra"; }, "bundle fields"},
        BundleCase{"SessionUsage", [](ManifestDraft& d) { bundle(d, "arena").usage = "session"; }, ""},
        BundleCase{"MapFormatUnknown",
                   [](ManifestDraft& d) { bundle(d, "arena").map_format = std::vector<std::string>{"QVMAP01"}; },
                   "bundle fields"},
        BundleCase{
            "MapFormatRepeated",
            [](ManifestDraft& d) { bundle(d, "arena").map_format = std::vector<std::string>{"QVMAP03", "QVMAP03"}; },
            "bundle fields"},
        BundleCase{"BaseWithEmptyMapFormat",
                   [](ManifestDraft& d) { bundle(d, "core").map_format = std::vector<std::string>{}; },
                   "bundle fields"},
        BundleCase{"OptionalWithEmptyMapFormat",
                   [](ManifestDraft& d) { bundle(d, "arena").map_format = std::vector<std::string>{}; }, ""},
        BundleCase{"DependsOnRepeated", [](ManifestDraft& d) { bundle(d, "arena").depends_on = {"core", "core"}; },
                   "bundle fields"},
        BundleCase{"IndexesEmpty", [](ManifestDraft& d) { bundle(d, "arena").file_indexes.clear(); }, "bundle fields"},
        BundleCase{"IndexesDown", [](ManifestDraft& d) { bundle(d, "core").file_indexes = {1, 0}; }, "bundle fields"},
        BundleCase{"IndexRepeated", [](ManifestDraft& d) { bundle(d, "core").file_indexes = {0, 0, 1}; },
                   "bundle fields"},
        BundleCase{"MissingDependency", [](ManifestDraft& d) { bundle(d, "arena").depends_on = {"nothing"}; },
                   "missing dependency"},
        BundleCase{"BaseOnOptional", [](ManifestDraft& d) { bundle(d, "core").depends_on = {"arena"}; },
                   "base dependency"},
        // A later bundle's dependency need not come earlier in the list.
        BundleCase{"DependencyLaterInList", [](ManifestDraft& d) { std::swap((*d.bundles)[0], (*d.bundles)[1]); }, ""},
        BundleCase{"IndexEqualToFileCount", [](ManifestDraft& d) { bundle(d, "arena").file_indexes = {3}; },
                   "bundle ownership"},
        BundleCase{"IndexHuge", [](ManifestDraft& d) { bundle(d, "arena").file_indexes = {2, 9007199254740991}; },
                   "bundle ownership"},
        BundleCase{"SharedFile", [](ManifestDraft& d) { bundle(d, "arena").file_indexes = {1, 2}; },
                   "bundle ownership"},
        BundleCase{"OrphanFile", [](ManifestDraft& d) { bundle(d, "core").file_indexes = {0}; }, "orphan file"},
        BundleCase{"QuotaExact",
                   [](ManifestDraft& d) {
                     // Seven files of 536870912 bytes plus the resized hero file make 4294966296,
                     // 1000 short of 8 × 536870912; the gap is for the other file of "core".
                     // QuotaAbove adds eight, which reach 4294967296 before the bundle's own files
                     // count.
                     add_big(d, 7);
                     // The position is looked up after add_big, since the inserted assets/big
                     // files sort earlier and move hero.json along.
                     d.files[d.find_file("assets/characters/hero.json")] =
                         content_file("assets/characters/hero.json", "cosmetic", 536870912 - 1000);
                   },
                   ""},
        BundleCase{"QuotaAbove", [](ManifestDraft& d) { add_big(d, 8); }, "bundle quota"},
        BundleCase{"SelfDependency", [](ManifestDraft& d) { bundle(d, "arena").depends_on = {"core", "arena"}; },
                   "bundle dependency cycle or depth"},
        BundleCase{"TwoCycle",
                   [](ManifestDraft& d) {
                     chain(d, 2, true);
                     (*d.bundles)[1].depends_on = {"c0"};
                   },
                   "bundle dependency cycle or depth"},
        BundleCase{"Chain16TopFirst", [](ManifestDraft& d) { chain(d, 16, true); }, ""},
        BundleCase{"Chain16DeepFirst", [](ManifestDraft& d) { chain(d, 16, false); }, ""},
        BundleCase{"Chain17TopFirst", [](ManifestDraft& d) { chain(d, 17, true); }, "bundle dependency cycle or depth"},
        BundleCase{"Chain17DeepFirst", [](ManifestDraft& d) { chain(d, 17, false); }, "bundle depth"},
        // Ownership of an earlier bundle fails before a later bundle's fields.
        BundleCase{"FirstBundleDecides",
                   [](ManifestDraft& d) {
                     bundle(d, "core").file_indexes = {0, 1, 5};
                     bundle(d, "arena").revision = 0;
                   },
                   "bundle ownership"}),
    [](const auto& p) { return std::string(p.param.name); });

// Sizes that no validated manifest can hold reach the overflow test only directly.
TEST(BundleQuota, SixtyFourBitOverflow) {
  Manifest m;
  // The first file fills the quota exactly, so only the overflow can refuse the second.
  m.files = {FileEntry{"a", kMaxBundleBytes, fake_digest("a"), {}, "text"},
             FileEntry{"b", UINT64_MAX - kMaxBundleBytes + 1, fake_digest("b"), {}, "text"}};
  // An unchecked sum would be kMaxBundleBytes + (UINT64_MAX - kMaxBundleBytes + 1) = 2^64, which
  // wraps to 0 and would pass the quota.
  m.bundles = {Bundle{"all", 1, "base", {}, {0, 1}, {}}};
  JsonValue::Array objects{JsonValue::object()};
  EXPECT_EQ(failure_of(manifest_rules::check_bundles(m, objects)), "size");
}

// add_size adds into its first argument. UINT64_MAX - 1 plus 1 still fits and must be accepted;
// one more must be refused instead of wrapping to 0.
TEST(AddSize, OverflowAtTheLastUnit) {
  std::uint64_t total = UINT64_MAX - 1;
  EXPECT_EQ(failure_of(manifest_rules::add_size(total, 1)), "");
  EXPECT_EQ(total, UINT64_MAX);
  EXPECT_EQ(failure_of(manifest_rules::add_size(total, 1)), "size");
}

// ---- Bundle files and fingerprints ------------------------------------------

Manifest validated(const ManifestDraft& draft) {
  std::string bytes = draft.bytes();
  auto manifest = validate_manifest(bytes, draft.decision_for(bytes));
  // A failure is recorded without stopping the test, and the caller gets an empty Manifest. That
  // is why BundleFiles asserts the bundle count before it indexes.
  if (!manifest) ADD_FAILURE() << failure_text(manifest.error());
  return manifest ? Manifest(*manifest) : Manifest{};
}

TEST(BundleFiles, InIndexOrder) {
  Manifest m = validated(manifest_fixtures::content_draft());
  ASSERT_EQ(m.bundles.size(), 2u);
  auto files = bundle_files(m, m.bundles[0]);
  ASSERT_EQ(files.size(), 2u);
  // Addresses are compared, not values: bundle_files hands out references to the manifest's own
  // entries, so the manifest has to outlive the list.
  EXPECT_EQ(&files[0].get(), &m.files[0]);
  EXPECT_EQ(&files[1].get(), &m.files[1]);
}

TEST(FileRecord, ExactForm) {
  FileEntry plain{"a/\"q\".txt", 12, std::string(64, 'e'), {}, std::nullopt};
  std::string out;
  append_file_record(out, plain);
  // Every byte counts, since fingerprints hash these records. Quotes in the path are escaped, an
  // empty block list is still written, and a missing kind becomes null.
  EXPECT_EQ(out, "{\"path\":\"a/\\\"q\\\".txt\",\"size\":12,\"sha256\":\"" + std::string(64, 'e') +
                     "\",\"blocks\":[],\"kind\":null}");
  FileEntry asset{"maps/m.qvmap", 5, "d", {"b0", "b1"}, "map"};
  out.clear();
  append_file_record(out, asset);
  EXPECT_EQ(out, R"({"path":"maps/m.qvmap","size":5,"sha256":"d","blocks":["b0","b1"],"kind":"map"})");
}

TEST(BundleFingerprints, KeysAndExactDigest) {
  ManifestDraft draft = manifest_fixtures::content_draft();
  Manifest m = validated(draft);
  auto fingerprints = bundle_fingerprints(m);
  ASSERT_TRUE(fingerprints);
  ASSERT_EQ(fingerprints->size(), 2u);
  EXPECT_EQ((*fingerprints)[0].key, "core/1");
  EXPECT_EQ((*fingerprints)[1].key, "arena/2");
  const auto& map = draft.files[2];
  // The hashed text is an array of usage, dependencies, map formats and file records. The id and
  // revision stand only in the key, so two revisions with the same content get the same digest.
  std::string expected = R"(["optional",["core"],["QVMAP03"],[{"path":"maps/arena.qvmap","size":6000000,"sha256":")" +
                         map.sha256 + R"(","blocks":[")" + (*map.blocks)[0] + R"(",")" + (*map.blocks)[1] +
                         R"("],"kind":"map"}]])";
  EXPECT_EQ((*fingerprints)[1].digest, sha256_hex(expected));
}

// Sets in byte order with repeats merged, files in "fileIndexes" order, exact bytes.
TEST(BundleFingerprints, ExactArrayOfFourElements) {
  Manifest m;
  m.files = {FileEntry{"a.md", 1, std::string(64, '1'), {}, std::nullopt},
             FileEntry{"b.md", 22, std::string(64, '2'), {std::string(64, '2')}, "text"}};
  // Upper case sorts first in byte order, so the dependencies become Zeta, alpha, zeta. The
  // indexes {1, 0} put b.md before a.md; validation refuses falling indexes, so only a Manifest
  // filled by hand can show that their order is kept.
  m.bundles = {Bundle{"x", 3, "session", {"zeta", "Zeta", "alpha", "zeta"}, {1, 0}, {"QVMAP05", "QVMAP02"}}};
  auto fingerprints = bundle_fingerprints(m);
  ASSERT_TRUE(fingerprints);
  ASSERT_EQ(fingerprints->size(), 1u);
  EXPECT_EQ(fingerprints->at(0).key, "x/3");
  std::string expected = R"(["session",["Zeta","alpha","zeta"],["QVMAP02","QVMAP05"],[)"
                         R"({"path":"b.md","size":22,"sha256":")" +
                         std::string(64, '2') + R"(","blocks":[")" + std::string(64, '2') +
                         R"("],"kind":"text"},)"
                         R"({"path":"a.md","size":1,"sha256":")" +
                         std::string(64, '1') + R"(","blocks":[],"kind":null}]])";
  EXPECT_EQ(fingerprints->at(0).digest, sha256_hex(expected));
}

// An error turns into an empty list here, so callers assert the size before they index.
std::vector<BundleFingerprint> fingerprints_of(const ManifestDraft& draft) {
  return bundle_fingerprints(validated(draft)).value_or(std::vector<BundleFingerprint>{});
}

TEST(BundleFingerprints, DependencyOrderDoesNotMatter) {
  ManifestDraft one = manifest_fixtures::content_draft();
  // The new bundle has no files, which validation refuses, until add_file gives it one. Placed
  // first, it moves arena from position 1 to 2, hence a[2] below.
  one.bundles->insert(one.bundles->begin(), BundleDraft{"extra", 1, "base", {}, {}, std::nullopt});
  (void)one.add_file(content_file("assets/extra.md", "text"));  // joins the first bundle, "extra"
  bundle(one, "arena").depends_on = {"extra", "core"};
  ManifestDraft two = one;
  bundle(two, "arena").depends_on = {"core", "extra"};
  auto a = fingerprints_of(one);
  auto b = fingerprints_of(two);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(a[2].digest, b[2].digest);
}

// arena is used because it is optional: an empty map format list on a base bundle is refused.
TEST(BundleFingerprints, AbsentAndEmptyMapFormatAgree) {
  ManifestDraft absent = manifest_fixtures::content_draft();
  bundle(absent, "arena").map_format.reset();
  ManifestDraft empty = absent;
  bundle(empty, "arena").map_format = std::vector<std::string>{};
  auto a = fingerprints_of(absent);
  auto b = fingerprints_of(empty);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(a[1].digest, b[1].digest);
}

TEST(BundleFingerprints, OneDigestByteChangesIt) {
  ManifestDraft before = manifest_fixtures::content_draft();
  ManifestDraft after = before;
  std::string& digest = after.files[1].sha256;
  // The digit is swapped for another valid hex digit, so the digest differs but keeps its form.
  // The block list then gets the same digest, so that file and block still agree.
  digest[10] = digest[10] == '0' ? '1' : '0';
  (*after.files[1].blocks)[0] = digest;
  auto a = fingerprints_of(before);
  auto b = fingerprints_of(after);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_NE(a[0].digest, b[0].digest);
  // files[1] belongs to core. arena depends on core, but its digest holds only the id "core", so a
  // change inside a dependency does not reach it.
  EXPECT_EQ(a[1].digest, b[1].digest);
}

// A Manifest built by hand, not by validation, gets an error rather than an abort.
TEST(BundleFingerprints, IndexOutsideTheFilesIsAnError) {
  Manifest m = validated(manifest_fixtures::content_draft());
  // files.size() is the first index past the end: the draft has files 0 to 2, so index 3 is added.
  m.bundles.back().file_indexes.push_back(m.files.size());
  EXPECT_EQ(failure_of(bundle_fingerprints(m)), "bundle ownership");
}

TEST(BundleFingerprints, NoneWithoutBundles) {
  auto fingerprints = bundle_fingerprints(validated(manifest_fixtures::launcher_draft()));
  ASSERT_TRUE(fingerprints);
  EXPECT_TRUE(fingerprints->empty());
}

}  // namespace
}  // namespace distribution
