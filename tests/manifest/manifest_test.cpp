// The manifest records as read, the path rule, asset kinds, and full-size manifests.

#include "distribution/manifest.hpp"

#include <gtest/gtest.h>

#include "manifest/manifest_draft.hpp"

namespace distribution {
namespace {

using manifest_fixtures::failure_of;
using manifest_fixtures::ManifestDraft;

// Checks what a validated manifest holds once read, and the limits on paths, asset kinds and
// sizes. Drafts pass through validate_draft, which writes the bytes, makes a decision for those
// same bytes and hands on either a plain Manifest or the validator's failure. The path and kind
// tables skip the drafts and call their rule directly on strings. The largest drafts are built
// once and shared, and tests that change one work on a copy.
Result<Manifest> validate_draft(const ManifestDraft& draft) {
  std::string bytes = draft.bytes();
  return Manifest(TRY(validate_manifest(bytes, draft.decision_for(bytes))));
}

TEST(ManifestRecord, LauncherAsRead) {
  ManifestDraft draft = manifest_fixtures::launcher_draft();
  auto m = validate_draft(draft);
  ASSERT_TRUE(m) << failure_text(m.error());
  EXPECT_EQ(m->schema, 2u);
  EXPECT_EQ(m->component, "launcher");
  EXPECT_EQ(m->platform, "linux-x64");
  EXPECT_EQ(m->version, "1.2.3");
  ASSERT_EQ(m->sources.size(), 1u);
  EXPECT_EQ(m->sources.begin()->first, "quilvane-launcher");
  EXPECT_EQ(m->provides.launcher_api, 3u);
  EXPECT_FALSE(m->provides.content_api);
  EXPECT_TRUE(m->requirements.launcher_api.empty());
  ASSERT_TRUE(m->archive);
  EXPECT_EQ(m->archive->format, "zip");
  EXPECT_EQ(m->archive->size, 50'000'000u);
  ASSERT_EQ(m->files.size(), 3u);
  EXPECT_EQ(m->files[2].path, "quilvane_launcher");
  EXPECT_EQ(m->files[2].size, 9'000'000u);
  EXPECT_EQ(m->files[2].sha256, draft.files[2].sha256);
  // blocks is a plain list, so a file without blocks reads as an empty one. kind is optional and
  // stays unset, which is a different state from an empty text.
  EXPECT_TRUE(m->files[2].blocks.empty());
  EXPECT_FALSE(m->files[2].kind);
  EXPECT_TRUE(m->bundles.empty());
}

TEST(ManifestRecord, SystemAndContentAsRead) {
  auto system = validate_draft(manifest_fixtures::system_draft());
  ASSERT_TRUE(system) << failure_text(system.error());
  EXPECT_EQ(system->provides.content_api, 4u);
  EXPECT_EQ(system->provides.network_protocol, "qv-net_7.1");
  EXPECT_EQ(system->provides.map_format, (std::vector<std::string>{"QVMAP03", "QVMAP04"}));
  EXPECT_EQ(system->requirements.launcher_api, (std::vector<std::uint64_t>{2, 3}));

  auto content = validate_draft(manifest_fixtures::content_draft());
  ASSERT_TRUE(content) << failure_text(content.error());
  EXPECT_FALSE(content->archive);
  EXPECT_EQ(content->requirements.content_api, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(content->requirements.map_format, (std::vector<std::string>{"QVMAP03"}));
  EXPECT_EQ(content->files[2].kind, "map");
  EXPECT_EQ(content->files[2].blocks.size(), 2u);
  ASSERT_EQ(content->bundles.size(), 2u);
  const Bundle& arena = content->bundles[1];
  EXPECT_EQ(arena.id, "arena");
  EXPECT_EQ(arena.revision, 2u);
  EXPECT_EQ(arena.usage, "optional");
  EXPECT_EQ(arena.depends_on, (std::vector<std::string>{"core"}));
  EXPECT_EQ(arena.file_indexes, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(arena.map_format, (std::vector<std::string>{"QVMAP03"}));
  // Validation refuses an empty map format list on a base bundle, so the empty list here stands
  // for a member that was not written.
  EXPECT_TRUE(content->bundles[0].map_format.empty());
}

// ---- check_manifest_path ----------------------------------------------------

struct PathCase {
  const char* name;
  // A std::string rather than a char pointer, because the Nul case holds a zero byte in the middle
  // and a C string would end there, leaving the valid path "a".
  std::string path;
  const char* failure;
};
// GoogleTest finds this overload through the namespace of PathCase, so it has to stay beside the
// type. It prints the case name in place of the members.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class ManifestPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ManifestPath, Cases) { EXPECT_EQ(failure_of(check_manifest_path(GetParam().path)), GetParam().failure); }

// Pieces of one letter keep the path short: 17 segments take 33 characters, far below 200, so only
// the segment limit can refuse it. A count below 1 still gives "s".
std::string segments(int count) {
  std::string path = "s";
  for (int i = 1; i < count; ++i) path += "/s";
  return path;
}

// Sixteen slashes make seventeen empty pieces, hence "path length" and not "path segment".
// Reserved names match in either case and up to the first dot, so nul.tar.gz is refused, while
// COM10, com0 and NUL_1 are different names and pass. The font and DLL paths hold characters
// refused elsewhere, a comma and plus signs, and pass as exact names: the DLL in upper case fails.
INSTANTIATE_TEST_SUITE_P(
    , ManifestPath,
    ::testing::Values(
        PathCase{"Simple", "bin/quilvane_launcher", ""}, PathCase{"AllCharacters", "AZaz09-._/x", ""},
        PathCase{"Empty", "", "path length"}, PathCase{"Length200", std::string(200, 'a'), ""},
        PathCase{"Length201", std::string(201, 'a'), "path length"}, PathCase{"Segments16", segments(16), ""},
        PathCase{"Segments17", segments(17), "path length"},
        // Empty pieces count towards the segment limit before they fail as segments.
        PathCase{"SlashesCountAsSegments", std::string(16, '/'), "path length"},
        PathCase{"LeadingSlash", "/a", "path segment"}, PathCase{"TrailingSlash", "a/", "path segment"},
        PathCase{"DoubleSlash", "a//b", "path segment"}, PathCase{"Dot", "a/./b", "path segment"},
        PathCase{"DotDot", "../a", "path segment"}, PathCase{"EndsWithDot", "a/b.", "path segment"},
        PathCase{"DotFile", ".portable", ""}, PathCase{"Space", "a b", "path segment"},
        PathCase{"Backslash", "a\\b", "path segment"}, PathCase{"Colon", "c:x", "path segment"},
        PathCase{"Comma", "a,b", "path segment"}, PathCase{"Nul", std::string("a\0b", 3), "path segment"},
        PathCase{"Utf8", "caf\xc3\xa9", "path segment"}, PathCase{"ReservedAux", "aux.txt", "reserved name"},
        PathCase{"ReservedCom1", "dir/Com1", "reserved name"}, PathCase{"ReservedLpt9", "lpt9.log", "reserved name"},
        PathCase{"ReservedCon", "CON", "reserved name"}, PathCase{"ReservedNulTwoDots", "nul.tar.gz", "reserved name"},
        PathCase{"Com10", "COM10", ""}, PathCase{"Nul_1", "NUL_1", ""}, PathCase{"Com0", "com0", ""},
        PathCase{"AuxInside", "auxiliary/x", ""},
        // The segment rule comes before the reserved stem, piece by piece.
        PathCase{"SegmentBeforeLaterReserved", "a b/aux", "path segment"},
        PathCase{"ReservedBeforeLaterSegment", "aux/a b", "reserved name"},
        PathCase{"SystemOnlyFont", "assets/font/Roboto/Roboto-Italic-VariableFont_wdth,wght.ttf", ""},
        PathCase{"SystemOnlyDll", "libstdc++-6.dll", ""}, PathCase{"NotSystemOnly", "LIBSTDC++-6.DLL", "path segment"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- expected_asset_kind ----------------------------------------------------

struct KindCase {
  const char* name;
  const char* path;
  const char* kind;  // nullptr when refused
  const char* failure;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class AssetKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(AssetKind, Cases) {
  auto kind = expected_asset_kind(GetParam().path);
  EXPECT_EQ(failure_of(kind), GetParam().failure);
  // A refused case has no kind to read, and its nullptr must not reach the string comparison. If
  // the function wrongly accepts such a path, the failure text above already differs.
  if (kind && GetParam().kind != nullptr) {
    EXPECT_EQ(*kind, GetParam().kind);
  }
}

// The extension is what follows the last dot of the last segment, in lower case. A name that only
// starts with a dot has none, nor does a file whose directory holds the dot. Directory and format
// work together: a .png under maps/ fails for its directory, a .qvmap under assets/ for its
// format, and .json turns from text to cosmetic under assets/characters/. With both wrong, as in
// README, the directory is reported.
INSTANTIATE_TEST_SUITE_P(
    , AssetKind,
    ::testing::Values(KindCase{"Map", "maps/arena.qvmap", "map", ""},
                      KindCase{"MapDeep", "maps/pvp/arena.qvmap", "map", ""},
                      KindCase{"MapUnderAssets", "assets/arena.qvmap", nullptr, "asset format"},
                      KindCase{"PngUnderMaps", "maps/arena.png", nullptr, "asset directory"},
                      KindCase{"Markdown", "assets/a.md", "text", ""}, KindCase{"Text", "assets/a.txt", "text", ""},
                      KindCase{"Json", "assets/ui/a.json", "text", ""},
                      KindCase{"CharacterJson", "assets/characters/a.json", "cosmetic", ""},
                      KindCase{"CharacterPng", "assets/characters/a.png", "cosmetic", ""},
                      KindCase{"Jpg", "assets/a.jpg", "cosmetic", ""}, KindCase{"Ogg", "assets/a.ogg", "audio", ""},
                      KindCase{"Wav", "assets/a.wav", "audio", ""}, KindCase{"Mp4", "assets/a.mp4", "cinematic", ""},
                      KindCase{"OggOutsideAssets", "sound/a.ogg", nullptr, "asset directory"},
                      KindCase{"NoExtensionOutside", "README", nullptr, "asset directory"},
                      KindCase{"NoExtension", "assets/README", nullptr, "asset format"},
                      KindCase{"DotFileIsNoExtension", "assets/.png", nullptr, "asset format"},
                      KindCase{"LastDotCounts", "assets/a.png.txt", "text", ""},
                      KindCase{"DotInDirectoryOnly", "assets/v1.png/readme", nullptr, "asset format"},
                      KindCase{"UpperCaseExtension", "assets/a.Png", nullptr, "asset format"},
                      KindCase{"UnknownExtension", "assets/a.exe", nullptr, "asset format"},
                      KindCase{"AssetsIsAPrefixOnly", "assetsx/a.png", nullptr, "asset directory"}),
    [](const auto& p) { return std::string(p.param.name); });

// The platform name is matched exactly, so "Win-x64" gets no suffix.
TEST(ExecutableSuffix, OnlyWindows) {
  EXPECT_EQ(executable_suffix("win-x64"), ".exe");
  EXPECT_EQ(executable_suffix("linux-x64"), "");
  EXPECT_EQ(executable_suffix("Win-x64"), "");
}

// ---- Full-size manifests ----------------------------------------------------

const ManifestDraft& large_system() {
  // Built on first use and kept for the whole run, as several tests need this costly draft. The
  // const reference makes a test copy it before a change, so no test sees another's edits.
  static const ManifestDraft draft = manifest_fixtures::large_system_draft(kMaxManifestFiles);
  return draft;
}

const ManifestDraft& large_content() {
  // Twelve files a bundle fill the bundle limit without passing the file limit: 4096 bundles give
  // 49152 files, under 50000, where thirteen would give 53248.
  static const ManifestDraft draft = manifest_fixtures::large_content_draft(kMaxBundles, 12);
  return draft;
}

TEST(LargeManifest, SystemOf50000FilesValidates) {
  const ManifestDraft& draft = large_system();
  std::string bytes = draft.bytes();
  // The lower bound proves that the draft really is large, so a builder that made short paths
  // could not weaken the test unnoticed. The upper bound shows that the full number of files still
  // fits the byte limit.
  EXPECT_GT(bytes.size(), 14'000'000u);
  EXPECT_LE(bytes.size(), kMaxManifestBytes);
  auto m = validate_manifest(bytes, draft.decision_for(bytes));
  ASSERT_TRUE(m) << failure_text(m.error());
  EXPECT_EQ((*m)->files.size(), kMaxManifestFiles);
}

TEST(LargeManifest, ContentOf4096BundlesValidates) {
  const ManifestDraft& draft = large_content();
  std::string bytes = draft.bytes();
  auto m = validate_manifest(bytes, draft.decision_for(bytes));
  ASSERT_TRUE(m) << failure_text(m.error());
  EXPECT_EQ((*m)->bundles.size(), kMaxBundles);
  auto fingerprints = bundle_fingerprints(*m);
  ASSERT_TRUE(fingerprints);
  EXPECT_EQ(fingerprints->size(), kMaxBundles);
}

TEST(LargeManifest, System50001FilesRefused) {
  ManifestDraft draft = large_system();
  (void)draft.add_file(manifest_fixtures::plain_file("zz/extra"));
  EXPECT_EQ(failure_of(validate_draft(draft)), "file inventory");
}

struct LargeCase {
  const char* name;
  bool content;
  void (*change)(ManifestDraft&);
  const char* failure;
};
void PrintTo(const LargeCase& c, std::ostream* os) { *os << c.name; }

class LargeManifestBroken : public ::testing::TestWithParam<LargeCase> {};

// The fault sits at the last file or bundle of a full-size manifest, so a check that stopped early
// or covered only part of the list would miss it. content picks the draft, which is copied before
// the change.
TEST_P(LargeManifestBroken, AtTheLastFile) {
  ManifestDraft draft = GetParam().content ? large_content() : large_system();
  GetParam().change(draft);
  EXPECT_EQ(failure_of(validate_draft(draft)), GetParam().failure);
}

// ContentBlocks sets an empty list, not nullopt, so the member is written and its content is what
// fails. ContentOrphan takes one of the last bundle's twelve indexes; eleven remain, so the bundle
// is not refused for being empty and the file without an owner is what gets reported.
// ContentLastBundleCycle adds the bundle's own id to its dependencies, the shortest possible
// cycle.
INSTANTIATE_TEST_SUITE_P(
    , LargeManifestBroken,
    ::testing::Values(
        LargeCase{"SystemSizeZero", false, [](ManifestDraft& d) { d.files.back().size = 0; }, "file descriptor"},
        LargeCase{"SystemKind", false, [](ManifestDraft& d) { d.files.back().kind = "text"; },
                  "unexpected file fields"},
        LargeCase{"SystemPrefix", false, [](ManifestDraft& d) { d.files.back().path = "quilvane_client/x"; },
                  "path prefix collision"},
        LargeCase{"SystemReserved", false, [](ManifestDraft& d) { d.files.back().path = "zz/lpt1"; }, "reserved name"},
        LargeCase{"ContentKind", true, [](ManifestDraft& d) { d.files.back().kind = "map"; }, "asset kind"},
        LargeCase{"ContentBlocks", true, [](ManifestDraft& d) { d.files.back().blocks = std::vector<std::string>{}; },
                  "object descriptor"},
        LargeCase{"ContentOrphan", true, [](ManifestDraft& d) { d.bundles->back().file_indexes.pop_back(); },
                  "orphan file"},
        LargeCase{"ContentLastBundleCycle", true,
                  [](ManifestDraft& d) { d.bundles->back().depends_on.push_back(d.bundles->back().id); },
                  "bundle dependency cycle or depth"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace distribution
