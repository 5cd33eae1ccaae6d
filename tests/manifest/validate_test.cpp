// validate_manifest, one table per rule family. Each case starts from a valid draft of
// one component, changes one thing and expects the exact failure text ("" = accepted).

#include <gtest/gtest.h>

#include <cctype>

#include "distribution/manifest.hpp"
#include "manifest/manifest_draft.hpp"

namespace distribution {
namespace {

using manifest_fixtures::content_file;
using manifest_fixtures::erase_member;
using manifest_fixtures::failure_of;
using manifest_fixtures::fake_digest;
using manifest_fixtures::fake_revision;
using manifest_fixtures::FileDraft;
using manifest_fixtures::ManifestDraft;
using manifest_fixtures::member;
using manifest_fixtures::numbers;
using manifest_fixtures::plain_file;
using manifest_fixtures::texts;

// Names the valid draft a case starts from. The _win values differ from their partners in
// platform, which changes the names of the entry points.
enum class Base { launcher, launcher_win, system, system_win, content };

// Builds a new draft on each call, so a case can change it freely. Base::content leaves the switch
// and shares the final return, which gives the function a value on every path.
ManifestDraft draft_of(Base base) {
  switch (base) {
    case Base::launcher:
      return manifest_fixtures::launcher_draft();
    case Base::launcher_win:
      return manifest_fixtures::launcher_draft("win-x64");
    case Base::system:
      return manifest_fixtures::system_draft();
    case Base::system_win:
      return manifest_fixtures::system_draft("win-x64");
    case Base::content:
      break;
  }
  return manifest_fixtures::content_draft();
}

struct RuleCase {
  const char* name;
  Base base;
  // Changes the draft in place before it is written. It is a plain function pointer, so the
  // lambdas in the tables cannot capture and must carry their own values.
  void (*change)(ManifestDraft&);
  // The whole failure text, compared exactly; empty when the changed draft is still valid.
  const char* failure;
};
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// Writes the changed draft once and binds the decision to those bytes. The digest check therefore
// passes, and the text returned comes from the reader or from a rule. An accepted draft gives the
// empty string.
std::string validate_draft(const ManifestDraft& draft) {
  std::string bytes = draft.bytes();
  return failure_of(validate_manifest(bytes, draft.decision_for(bytes)));
}

class ManifestRule : public ::testing::TestWithParam<RuleCase> {};

// A case that breaks two rules shows which one is checked first, because validation reports a
// single failure. Several tables use this to pin the order of the rules.
TEST_P(ManifestRule, Cases) {
  ManifestDraft draft = draft_of(GetParam().base);
  GetParam().change(draft);
  EXPECT_EQ(validate_draft(draft), GetParam().failure);
}

std::string case_name(const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; }

// Helpers for changing a draft in one line.
void set_doc(ManifestDraft& d, std::string name, JsonValue value) {
  // Runs when the document is written, long after this function has returned, so name and value
  // are moved into the closure. There is one edit slot: a second call replaces the first change.
  // The edit touches the document but not the draft's fields, so the decision keeps the old
  // identity.
  d.edit = [name = std::move(name), value = std::move(value)](JsonValue& doc) { doc.set(name, value); };
}
// Inserts in path order, so the order of calls does not matter and a case cannot break the
// inventory order by accident. The cases that need a wrong order write to d.files directly.
void add(ManifestDraft& d, std::string path, std::uint64_t size = 1000) { (void)d.add_file(plain_file(path, size)); }
// content_file supplies the block list that fits the size, and add_file puts the new file into the
// first bundle. The case then fails on its path or kind and not as a bad descriptor or an orphan
// file.
void add_content(ManifestDraft& d, std::string path, std::string kind) {
  (void)d.add_file(content_file(std::move(path), std::move(kind)));
}
// Aborts when the path is absent. The reference points into d.files, so it must not be kept across
// a call that adds or erases a file.
FileDraft& file(ManifestDraft& d, std::string_view path) { return d.files[d.find_file(path)]; }
// Removes the file but leaves bundle indexes as they are. The cases here call it on launcher and
// system drafts, which have no bundles to renumber.
void erase_file(ManifestDraft& d, std::string_view path) {
  d.files.erase(d.files.begin() + static_cast<std::ptrdiff_t>(d.find_file(path)));
}

// The unchanged drafts must pass. If one fails here, the failures expected of the cases built on
// it prove nothing, so look at this table first.
INSTANTIATE_TEST_SUITE_P(Valid, ManifestRule,
                         ::testing::Values(RuleCase{"Launcher", Base::launcher, [](ManifestDraft&) {}, ""},
                                           RuleCase{"LauncherWin", Base::launcher_win, [](ManifestDraft&) {}, ""},
                                           RuleCase{"System", Base::system, [](ManifestDraft&) {}, ""},
                                           RuleCase{"SystemWin", Base::system_win, [](ManifestDraft&) {}, ""},
                                           RuleCase{"Content", Base::content, [](ManifestDraft&) {}, ""}),
                         case_name);

// These failures come from reading the document into records, before any rule looks at the values.
// Unknown, missing and mistyped members are each named in the text. Member names match by exact
// case, so "LauncherApi" counts as unknown. texts({}) makes an empty array, which is why it is
// mistyped where provides must be an object.
INSTANTIATE_TEST_SUITE_P(
    Reading, ManifestRule,
    ::testing::Values(
        RuleCase{"UnknownMember", Base::launcher, [](ManifestDraft& d) { set_doc(d, "extra", JsonValue::string("x")); },
                 "unknown member extra"},
        RuleCase{"MemberNameCaseMatters", Base::launcher,
                 [](ManifestDraft& d) { d.provides.set("LauncherApi", JsonValue::unsigned_integer(3)); },
                 "unknown member LauncherApi"},
        RuleCase{"MissingFiles", Base::launcher,
                 [](ManifestDraft& d) { d.edit = [](JsonValue& doc) { erase_member(doc, "files"); }; },
                 "missing member files"},
        RuleCase{"SizeAsText", Base::launcher,
                 [](ManifestDraft& d) {
                   // FileDraft holds its size as a number, so text in its place has to be put into
                   // the finished document tree. The edit works on the first file record and must
                   // name a member that the record already has.
                   d.edit = [](JsonValue& doc) {
                     (*member(doc, "files").as_array())[0].set("size", JsonValue::string("300"));
                   };
                 },
                 "mistyped member size"},
        RuleCase{"BlockNotText", Base::content,
                 [](ManifestDraft& d) {
                   // Replaces the digest list by a list holding the number 1. The member is still
                   // an array, so the refusal comes from the type of the item.
                   d.edit = [](JsonValue& doc) { (*member(doc, "files").as_array())[0].set("blocks", numbers({1})); };
                 },
                 "mistyped member blocks"},
        RuleCase{"SourceRevisionNotText", Base::launcher,
                 [](ManifestDraft& d) { d.sources.set("quilvane-launcher", JsonValue::unsigned_integer(1)); },
                 "mistyped member sources"},
        RuleCase{"ProvidesNotObject", Base::launcher, [](ManifestDraft& d) { d.provides = texts({}); },
                 "mistyped member provides"},
        RuleCase{"BundleWithoutDependsOn", Base::content,
                 [](ManifestDraft& d) {
                   // BundleDraft has no way to leave out dependsOn: an empty vector is not the
                   // same as a missing member. The edit therefore removes it from the first bundle
                   // after the document is built.
                   d.edit = [](JsonValue& doc) { erase_member((*member(doc, "bundles").as_array())[0], "dependsOn"); };
                 },
                 "missing member dependsOn"},
        RuleCase{"ArchiveUnknownMember", Base::system,
                 [](ManifestDraft& d) { d.archive->set("name", JsonValue::string("a.zip")); }, "unknown member name"}),
    case_name);

// The decision takes its identity from the draft's fields. Component, platform and version are
// therefore changed through set_doc, in the document alone; setting the field would change both
// sides and they would agree again. Version is compared as text, so "1.2.03" does not equal
// "1.2.3", and the application name must match in case too.
INSTANTIATE_TEST_SUITE_P(
    Identity, ManifestRule,
    ::testing::Values(
        RuleCase{"Schema", Base::launcher, [](ManifestDraft& d) { d.schema = 3; }, "manifest identity"},
        RuleCase{"AppId", Base::launcher, [](ManifestDraft& d) { d.app_id = "quilvane"; }, "manifest identity"},
        RuleCase{"Type", Base::launcher, [](ManifestDraft& d) { d.type = "channel"; }, "manifest identity"},
        RuleCase{"Component", Base::launcher,
                 [](ManifestDraft& d) { set_doc(d, "component", JsonValue::string("system")); }, "manifest identity"},
        RuleCase{"Platform", Base::launcher,
                 [](ManifestDraft& d) { set_doc(d, "platform", JsonValue::string("win-x64")); }, "manifest identity"},
        RuleCase{"VersionBytes", Base::launcher,
                 [](ManifestDraft& d) { set_doc(d, "version", JsonValue::string("1.2.03")); }, "manifest identity"},
        // Identity comes before the source rule.
        RuleCase{"BeforeSources", Base::launcher,
                 [](ManifestDraft& d) {
                   // Two rules are broken at once: a wrong schema and a source that is wrong in
                   // both key and revision. The identity failure must win.
                   d.schema = 1;
                   d.sources.set("Bad", JsonValue::string("x"));
                 },
                 "manifest identity"}),
    case_name);

// A source key has 1 to 80 characters, and capitals and '+' are refused; a revision has 40
// lowercase hex characters. The length cases use the content draft because its set of sources is
// free, even empty. On a launcher an extra key of 80 characters would pass this rule and then fail
// as "launcher metadata".
INSTANTIATE_TEST_SUITE_P(
    Sources, ManifestRule,
    ::testing::Values(
        // Before the component shape, which would also refuse the extra key.
        RuleCase{"UpperCaseKey", Base::launcher,
                 [](ManifestDraft& d) { d.sources.set("Quilvane-extra", JsonValue::string(fake_revision("x"))); },
                 "source revision"},
        RuleCase{"KeyOf80", Base::content,
                 [](ManifestDraft& d) { d.sources.set(std::string(80, 'k'), JsonValue::string(fake_revision("x"))); },
                 ""},
        RuleCase{"KeyOf81", Base::content,
                 [](ManifestDraft& d) { d.sources.set(std::string(81, 'k'), JsonValue::string(fake_revision("x"))); },
                 "source revision"},
        RuleCase{"EmptyKey", Base::content,
                 [](ManifestDraft& d) { d.sources.set("", JsonValue::string(fake_revision("x"))); }, "source revision"},
        RuleCase{"KeyWithPlus", Base::content,
                 [](ManifestDraft& d) { d.sources.set("a+b", JsonValue::string(fake_revision("x"))); },
                 "source revision"},
        RuleCase{"RevisionOf39", Base::launcher,
                 [](ManifestDraft& d) {
                   // fake_revision gives 40 characters, so dropping the first leaves 39 valid hex
                   // digits and nothing but the length is wrong.
                   d.sources.set("quilvane-launcher", JsonValue::string(fake_revision("x").substr(1)));
                 },
                 "source revision"},
        RuleCase{"RevisionUpperCase", Base::launcher,
                 [](ManifestDraft& d) { d.sources.set("quilvane-launcher", JsonValue::string(std::string(40, 'A'))); },
                 "source revision"},
        RuleCase{"ContentWithoutSources", Base::content, [](ManifestDraft& d) { d.sources = JsonValue::object(); },
                 ""}),
    case_name);

// What a component provides and requires is fixed by its kind. A launcher must provide a non-zero
// launcherApi and require nothing, and a member written as an empty list already counts as
// something. For a system, mapFormat must be present but may be empty, in any order and without
// repeats, while launcherApi needs at least one number, none zero or repeated. The protocol name
// has 1 to 128 characters. The last case sets d.component itself, so document and decision agree
// on "game" and the component rule is reached.
INSTANTIATE_TEST_SUITE_P(
    ComponentShape, ManifestRule,
    ::testing::Values(
        RuleCase{"LauncherProvidesContentApi", Base::launcher,
                 [](ManifestDraft& d) { d.provides.set("contentApi", JsonValue::unsigned_integer(1)); },
                 "launcher metadata"},
        RuleCase{"LauncherApiZero", Base::launcher,
                 [](ManifestDraft& d) { d.provides.set("launcherApi", JsonValue::unsigned_integer(0)); },
                 "launcher metadata"},
        RuleCase{"LauncherWithoutLauncherApi", Base::launcher,
                 [](ManifestDraft& d) { d.provides = JsonValue::object(); }, "launcher metadata"},
        RuleCase{"LauncherRequiresSomething", Base::launcher,
                 [](ManifestDraft& d) { d.requirements.set("launcherApi", numbers({1})); }, "launcher metadata"},
        // Written but empty still counts as a member.
        RuleCase{"LauncherRequiresEmptyList", Base::launcher,
                 [](ManifestDraft& d) { d.requirements.set("mapFormat", texts({})); }, "launcher metadata"},
        RuleCase{"LauncherExtraSource", Base::launcher,
                 [](ManifestDraft& d) { d.sources.set("quilvane-maps", JsonValue::string(fake_revision("m"))); },
                 "launcher metadata"},
        RuleCase{"LauncherNoSources", Base::launcher, [](ManifestDraft& d) { d.sources = JsonValue::object(); },
                 "launcher metadata"},
        RuleCase{"SystemMissingSource", Base::system,
                 [](ManifestDraft& d) { erase_member(d.sources, "quilvane-maps"); }, "system metadata"},
        RuleCase{"SystemContentApiZero", Base::system,
                 [](ManifestDraft& d) { d.provides.set("contentApi", JsonValue::unsigned_integer(0)); },
                 "system metadata"},
        RuleCase{"SystemWithoutMapFormat", Base::system,
                 [](ManifestDraft& d) { erase_member(d.provides, "mapFormat"); }, "system metadata"},
        RuleCase{"SystemEmptyMapFormat", Base::system, [](ManifestDraft& d) { d.provides.set("mapFormat", texts({})); },
                 ""},
        RuleCase{"SystemRepeatedMapFormat", Base::system,
                 [](ManifestDraft& d) { d.provides.set("mapFormat", texts({"QVMAP03", "QVMAP03"})); },
                 "system metadata"},
        RuleCase{"SystemUnknownMapFormat", Base::system,
                 [](ManifestDraft& d) { d.provides.set("mapFormat", texts({"QVMAP06"})); }, "system metadata"},
        RuleCase{"SystemLowerCaseMapFormat", Base::system,
                 [](ManifestDraft& d) { d.provides.set("mapFormat", texts({"qvmap03"})); }, "system metadata"},
        RuleCase{
            "SystemAllMapFormats", Base::system,
            [](ManifestDraft& d) { d.provides.set("mapFormat", texts({"QVMAP05", "QVMAP02", "QVMAP04", "QVMAP03"})); },
            ""},
        RuleCase{"SystemProtocolOf128", Base::system,
                 [](ManifestDraft& d) { d.provides.set("networkProtocol", JsonValue::string(std::string(128, 'p'))); },
                 ""},
        RuleCase{"SystemProtocolOf129", Base::system,
                 [](ManifestDraft& d) { d.provides.set("networkProtocol", JsonValue::string(std::string(129, 'p'))); },
                 "system metadata"},
        RuleCase{"SystemProtocolEmpty", Base::system,
                 [](ManifestDraft& d) { d.provides.set("networkProtocol", JsonValue::string("")); }, "system metadata"},
        RuleCase{"SystemProtocolWithSpace", Base::system,
                 [](ManifestDraft& d) { d.provides.set("networkProtocol", JsonValue::string("qv net")); },
                 "system metadata"},
        RuleCase{"SystemLauncherApiEmpty", Base::system,
                 [](ManifestDraft& d) { d.requirements.set("launcherApi", numbers({})); }, "system metadata"},
        RuleCase{"SystemLauncherApiZero", Base::system,
                 [](ManifestDraft& d) { d.requirements.set("launcherApi", numbers({1, 0})); }, "system metadata"},
        RuleCase{"SystemLauncherApiRepeated", Base::system,
                 [](ManifestDraft& d) { d.requirements.set("launcherApi", numbers({2, 3, 2})); }, "system metadata"},
        RuleCase{"SystemProvidesLauncherApi", Base::system,
                 [](ManifestDraft& d) { d.provides.set("launcherApi", JsonValue::unsigned_integer(1)); },
                 "system metadata"},
        RuleCase{"ContentProvidesSomething", Base::content,
                 [](ManifestDraft& d) { d.provides.set("mapFormat", texts({})); }, "content metadata"},
        RuleCase{"ContentWithoutRequiredMapFormat", Base::content,
                 [](ManifestDraft& d) { erase_member(d.requirements, "mapFormat"); }, "content metadata"},
        RuleCase{"ContentEmptyRequiredMapFormat", Base::content,
                 [](ManifestDraft& d) { d.requirements.set("mapFormat", texts({})); }, ""},
        RuleCase{"ContentApiEmpty", Base::content,
                 [](ManifestDraft& d) { d.requirements.set("contentApi", numbers({})); }, "content metadata"},
        RuleCase{"ContentWithArchive", Base::content,
                 [](ManifestDraft& d) { d.archive = manifest_fixtures::archive_object(1000); }, "content metadata"},
        RuleCase{"ContentWithoutBundles", Base::content, [](ManifestDraft& d) { d.bundles.reset(); },
                 "content metadata"},
        RuleCase{"ContentEmptyBundles", Base::content, [](ManifestDraft& d) { d.bundles->clear(); },
                 "content metadata"},
        RuleCase{"Content4097Bundles", Base::content,
                 [](ManifestDraft& d) {
                   // The content draft already has two bundles, so 4095 more make 4097, one above
                   // the limit of 4096. The added bundles hold no files and leave the map format
                   // unwritten; the count is refused before that could matter.
                   for (int i = 0; i < 4095; ++i)
                     d.bundles->push_back({"extra-" + std::to_string(i), 1, "base", {}, {}, {}});
                 },
                 "content metadata"},
        RuleCase{"OtherComponent", Base::launcher, [](ManifestDraft& d) { d.component = "game"; }, "component"}),
    case_name);

// Bundles are checked before the archive, and a list that is written but empty is already
// unexpected: emplace() writes [], while reset() leaves the member out. The size bounds are
// inclusive and depend on the component: 268435456 bytes (256 MiB) for a launcher and 2147483648
// (2 GiB) for a system, each tried at the bound and one byte above. archive_object is called again
// for a new size so that the rest of the descriptor stays right.
INSTANTIATE_TEST_SUITE_P(
    Archive, ManifestRule,
    ::testing::Values(RuleCase{"LauncherEmptyBundles", Base::launcher, [](ManifestDraft& d) { d.bundles.emplace(); },
                               "unexpected bundles"},
                      RuleCase{"SystemEmptyBundles", Base::system, [](ManifestDraft& d) { d.bundles.emplace(); },
                               "unexpected bundles"},
                      RuleCase{"BundlesBeforeArchive", Base::launcher,
                               [](ManifestDraft& d) {
                                 // The archive is removed as well, which alone would give "no
                                 // archive". The bundle failure must be the one reported.
                                 d.bundles.emplace();
                                 d.archive.reset();
                               },
                               "unexpected bundles"},
                      RuleCase{"NoArchive", Base::launcher, [](ManifestDraft& d) { d.archive.reset(); }, "no archive"},
                      RuleCase{"ArchiveFormatTar", Base::launcher,
                               [](ManifestDraft& d) { d.archive->set("format", JsonValue::string("tar")); },
                               "object descriptor"},
                      RuleCase{"ArchiveWithoutFormat", Base::launcher,
                               [](ManifestDraft& d) { erase_member(*d.archive, "format"); }, "object descriptor"},
                      RuleCase{"LauncherArchiveAtBound", Base::launcher,
                               [](ManifestDraft& d) { d.archive = manifest_fixtures::archive_object(268435456); }, ""},
                      RuleCase{"LauncherArchiveAboveBound", Base::launcher,
                               [](ManifestDraft& d) { d.archive = manifest_fixtures::archive_object(268435457); },
                               "object descriptor"},
                      RuleCase{"SystemArchiveAtBound", Base::system,
                               [](ManifestDraft& d) { d.archive = manifest_fixtures::archive_object(2147483648); }, ""},
                      RuleCase{"SystemArchiveAboveBound", Base::system,
                               [](ManifestDraft& d) { d.archive = manifest_fixtures::archive_object(2147483649); },
                               "object descriptor"},
                      RuleCase{"ArchiveBlockCount", Base::system,
                               [](ManifestDraft& d) { member(*d.archive, "blocks").as_array()->pop_back(); },
                               "object descriptor"}),
    case_name);

// Paths must rise strictly by bytes, so an equal neighbour is refused just like a smaller one. The
// cases that break the order write to d.files directly, because add would sort the file into
// place. "/bad" is appended last although '/' sorts before the letters, so the order fails before
// the path rule sees its leading slash.
INSTANTIATE_TEST_SUITE_P(
    InventoryOrder, ManifestRule,
    ::testing::Values(RuleCase{"NoFiles", Base::launcher, [](ManifestDraft& d) { d.files.clear(); }, "file inventory"},
                      RuleCase{"Descending", Base::launcher,
                               [](ManifestDraft& d) { std::swap(d.files[0], d.files[1]); }, "file inventory"},
                      RuleCase{"EqualPaths", Base::launcher,
                               [](ManifestDraft& d) { d.files.insert(d.files.begin(), d.files[0]); }, "file inventory"},
                      // Order comes before the path rules.
                      RuleCase{"BeforePathRules", Base::launcher,
                               [](ManifestDraft& d) { d.files.push_back(plain_file("/bad")); }, "file inventory"},
                      // Bytes compare unsigned: a non-ASCII path sorts after "zz", and fails later as a path.
                      RuleCase{"UnsignedByteOrder", Base::launcher,
                               [](ManifestDraft& d) {
                                 // The first byte of the second path is 0xC3, or 195 unsigned, and
                                 // 'z' is 122, so the order is right and the path rule gets to
                                 // refuse the file. Compared as signed characters, 0xC3 would be
                                 // negative and the case would end as "file inventory".
                                 d.files.push_back(plain_file("zz"));
                                 d.files.push_back(plain_file("\xc3\xa9"));
                               },
                               "path segment"},
                      RuleCase{"Launcher5001Files", Base::launcher,
                               [](ManifestDraft& d) {
                                 // The launcher draft has three files, so 4998 more make 5001, one
                                 // too many. Starting the numbers at 100000 keeps the names
                                 // equally long, and a size of 1 keeps the total far from the
                                 // quota.
                                 for (int i = 0; i < 4998; ++i) add(d, "data/f" + std::to_string(100000 + i), 1);
                               },
                               "file inventory"},
                      RuleCase{"Launcher5000Files", Base::launcher,
                               [](ManifestDraft& d) {
                                 // 4997 added files and the draft's three make exactly 5000, which
                                 // is still allowed.
                                 for (int i = 0; i < 4997; ++i) add(d, "data/f" + std::to_string(100000 + i), 1);
                               },
                               ""}),
    case_name);

// Whole paths that are equal after lower-casing collide, wherever they stand in the list. A
// directory that appears in two spellings is no collision by itself: "LIB/other.so" may stand
// beside "lib/libquilvane.so".
INSTANTIATE_TEST_SUITE_P(
    CaseCollision, ManifestRule,
    ::testing::Values(
        // Byte order puts "LIB" before "lib", so only the case rule sees these.
        RuleCase{"Files", Base::launcher, [](ManifestDraft& d) { add(d, "LIB/libquilvane.so"); }, "case collision"},
        RuleCase{"ContentFiles", Base::content,
                 [](ManifestDraft& d) {
                   // The two names differ only in case, and byte order keeps them apart: 'E' sorts
                   // before 'e' at the second letter. The inventory order is therefore valid, and
                   // both files have the right kind for their path, which leaves the collision as
                   // the one fault.
                   add_content(d, "assets/text/README.md", "text");
                   add_content(d, "assets/text/ReadMe.md", "text");
                 },
                 "case collision"},
        RuleCase{"DirectoriesOnly", Base::launcher, [](ManifestDraft& d) { add(d, "LIB/other.so"); }, ""},
        // Lower-cased, the two paths are not neighbours: "lib/libquilvane.so" falls between.
        RuleCase{"NotNeighbours", Base::launcher, [](ManifestDraft& d) { add(d, "Quilvane_launcher"); },
                 "case collision"}),
    case_name);

// The path rule as it works inside a full manifest, at the same limits. The letters a to p make 16
// segments and q makes the 17th. "d/" with 198 characters is 200 long, and with 199 it is 201.
INSTANTIATE_TEST_SUITE_P(
    Paths, ManifestRule,
    ::testing::Values(
        RuleCase{"LeadingSlash", Base::launcher, [](ManifestDraft& d) { add(d, "/etc"); }, "path segment"},
        RuleCase{"TrailingSlash", Base::launcher, [](ManifestDraft& d) { add(d, "lib/"); }, "path segment"},
        RuleCase{"DotDot", Base::launcher, [](ManifestDraft& d) { add(d, "lib/../x"); }, "path segment"},
        RuleCase{"ReservedStem", Base::launcher, [](ManifestDraft& d) { add(d, "lib/Com1.dll"); }, "reserved name"},
        RuleCase{"TooDeep", Base::launcher, [](ManifestDraft& d) { add(d, "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q"); },
                 "path length"},
        RuleCase{"SixteenDeep", Base::launcher, [](ManifestDraft& d) { add(d, "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p"); },
                 ""},
        RuleCase{"Length201", Base::launcher, [](ManifestDraft& d) { add(d, "d/" + std::string(199, 'x')); },
                 "path length"},
        RuleCase{"Length200", Base::launcher, [](ManifestDraft& d) { add(d, "d/" + std::string(198, 'x')); }, ""},
        RuleCase{"NonAscii", Base::launcher, [](ManifestDraft& d) { add(d, "lib/caf\xc3\xa9"); }, "path segment"},
        // Paths are checked in list order: the first bad one decides.
        RuleCase{"FirstBadPathWins", Base::launcher,
                 [](ManifestDraft& d) {
                   // In path order "lib/nul" comes before "lib/x.", so the reserved name is met
                   // first and the trailing dot is never reported. Swapping the two calls would
                   // change nothing, since add sorts the files.
                   add(d, "lib/nul");
                   add(d, "lib/x.");
                 },
                 "reserved name"}),
    case_name);

// A few exact paths hold characters that the segment rule refuses elsewhere, and only a system
// manifest may use them. A launcher or content manifest gets "system-only path" for them. A path
// that merely resembles one, such as "libstdc++-7.dll" or the Bold font, gets no exception and
// fails as "path segment" in a system manifest too.
INSTANTIATE_TEST_SUITE_P(
    SystemOnlyPaths, ManifestRule,
    ::testing::Values(
        RuleCase{"SystemFonts", Base::system,
                 [](ManifestDraft& d) { add(d, "assets/font/Roboto/Roboto-Italic-VariableFont_wdth,wght.ttf"); }, ""},
        RuleCase{"InLauncher", Base::launcher, [](ManifestDraft& d) { add(d, "libstdc++-6.dll"); }, "system-only path"},
        RuleCase{"FontInLauncher", Base::launcher,
                 [](ManifestDraft& d) { add(d, "assets/font/Roboto/Roboto-VariableFont_wdth,wght.ttf"); },
                 "system-only path"},
        RuleCase{"InContent", Base::content,
                 [](ManifestDraft& d) {
                   (void)d.add_file(content_file("assets/font/Roboto/Roboto-VariableFont_wdth,wght.ttf", "text"));
                 },
                 "system-only path"},
        RuleCase{"OtherCommaPath", Base::system,
                 [](ManifestDraft& d) { add(d, "assets/font/Roboto/Roboto-Bold_wdth,wght.ttf"); }, "path segment"},
        RuleCase{"OtherPlusPath", Base::system, [](ManifestDraft& d) { add(d, "libstdc++-7.dll"); }, "path segment"}),
    case_name);

// A path may not be both a file and a directory. The comparison ignores case, and the two paths
// need not be neighbours in the list. A shared start is not enough: "lib.so" beside
// "lib/libquilvane.so" is fine, because the directory name has to end at a slash.
INSTANTIATE_TEST_SUITE_P(
    PrefixCollision, ManifestRule,
    ::testing::Values(
        RuleCase{"FileIsDirectory", Base::launcher, [](ManifestDraft& d) { add(d, "lib"); }, "path prefix collision"},
        RuleCase{"OtherCase", Base::launcher, [](ManifestDraft& d) { add(d, "Lib"); }, "path prefix collision"},
        RuleCase{"DeepOtherCase", Base::launcher,
                 [](ManifestDraft& d) {
                   // The collision lies one level down: lower-cased, the file "lib/plugins" is the
                   // directory of "lib/plugins/a.so". Checking the first segment alone would miss
                   // it.
                   add(d, "lib/Plugins");
                   add(d, "lib/plugins/a.so");
                 },
                 "path prefix collision"},
        RuleCase{"SiblingWithSameStart", Base::launcher, [](ManifestDraft& d) { add(d, "lib.so"); }, ""},
        // "Z" sorts before "lib" by bytes, its lower-cased form after it.
        RuleCase{"UpperFileLowerDirectory", Base::launcher,
                 [](ManifestDraft& d) {
                   // By bytes the list runs "Z", "lib/libquilvane.so", "quilvane_launcher", "z/x",
                   // so the file and the directory it collides with have other paths between them.
                   add(d, "Z");
                   add(d, "z/x");
                 },
                 "path prefix collision"},
        // Paths that sort between a directory's name and its files, forty of them: the
        // file that collides lies far before the path that names it as a directory.
        RuleCase{"FileFarBeforeItsDirectory", Base::launcher,
                 [](ManifestDraft& d) {
                   // '-' (0x2D) sorts before '/' (0x2F), so the list runs "m", then the forty "m-"
                   // names, then "m/x". A check that looks only at the previous path compares
                   // "m/x" with an "m-" name and finds nothing.
                   add(d, "m");
                   for (int i = 0; i < 40; ++i) add(d, "m-" + std::to_string(i));
                   add(d, "m/x");
                 },
                 "path prefix collision"},
        RuleCase{"UpperFileFarBeforeItsDirectory", Base::launcher,
                 [](ManifestDraft& d) {
                   // With a capital the file moves even further away: "M" sorts before
                   // "lib/libquilvane.so", and "m/x" comes after all forty "m-" names. Finding the
                   // match needs both the long distance and the case-blind comparison.
                   add(d, "M");
                   for (int i = 0; i < 40; ++i) add(d, "m-" + std::to_string(i));
                   add(d, "m/x");
                 },
                 "path prefix collision"},
        RuleCase{"UpperDirectoryFarAfterItsFile", Base::launcher,
                 [](ManifestDraft& d) {
                   // The directory comes first in byte order here, since 'M' sorts before 'm'. The
                   // list has "M/x" ahead of "m", so looking back from a path to earlier files is
                   // not enough to find this pair. Lower-cased, the forty "m-" names stand between
                   // the two.
                   add(d, "m");
                   for (int i = 0; i < 40; ++i) add(d, "m-" + std::to_string(i));
                   add(d, "M/x");
                 },
                 "path prefix collision"},
        RuleCase{"FirstPathOfAllIsTheDirectory", Base::launcher,
                 [](ManifestDraft& d) {
                   // '0' sorts before the 'B' of "BUILD.json", so the colliding file is at
                   // position 0 of the whole list. This holds the search to its very first entry,
                   // where an index of zero must still count as a match.
                   add(d, "0");
                   for (int i = 0; i < 40; ++i) add(d, "0-" + std::to_string(i));
                   add(d, "0/x");
                 },
                 "path prefix collision"},
        RuleCase{"ManyNeighboursNoCollision", Base::launcher,
                 [](ManifestDraft& d) {
                   // The same crowd of neighbours without a file named "m". "M.d" lower-cased is
                   // "m.d", and '.' (0x2E) falls between '-' and '/', so it stands right before
                   // the directory's files without being their prefix. "m" and "m/y" are used as
                   // directories only, so the manifest is valid.
                   for (int i = 0; i < 40; ++i) add(d, "m-" + std::to_string(i));
                   add(d, "M.d");
                   add(d, "m/x");
                   add(d, "m/y/z");
                 },
                 ""},
        // The prefix rule runs after the path rule of the same file but before later files.
        RuleCase{"BeforeLaterBadPath", Base::launcher,
                 [](ManifestDraft& d) {
                   // "lib" collides with "lib/libquilvane.so", and both come before "zz/aux" in
                   // the list. The reserved name there must not be reported first.
                   add(d, "lib");
                   add(d, "zz/aux");
                 },
                 "path prefix collision"}),
    case_name);

// A file has at least one byte and at most 268435456 (256 MiB) in a launcher or 536870912 (512
// MiB) in a system or content manifest. The bounds are inclusive. A digest is 64 lowercase hex
// characters. '/' and ':' lie directly around the digits, '`' and 'g' directly around a to f, so a
// range that is one character too wide shows up here. The content case rebuilds its file through
// content_file, because the block list must grow with the size.
INSTANTIATE_TEST_SUITE_P(
    FileDescriptor, ManifestRule,
    ::testing::Values(
        RuleCase{"SizeZero", Base::launcher, [](ManifestDraft& d) { d.files[0].size = 0; }, "file descriptor"},
        RuleCase{"LauncherLargestFile", Base::launcher,
                 [](ManifestDraft& d) { file(d, "quilvane_launcher").size = 268435456; }, ""},
        RuleCase{"LauncherAboveLargestFile", Base::launcher,
                 [](ManifestDraft& d) { file(d, "quilvane_launcher").size = 268435457; }, "file descriptor"},
        RuleCase{"SystemAboveLargestFile", Base::system,
                 [](ManifestDraft& d) { file(d, "quilvane_client").size = 536870913; }, "file descriptor"},
        RuleCase{"LargestJsonNumber", Base::system,
                 [](ManifestDraft& d) { file(d, "quilvane_client").size = 9007199254740991; }, "file descriptor"},
        RuleCase{"UpperCaseDigest", Base::launcher, [](ManifestDraft& d) { d.files[0].sha256 = std::string(64, 'A'); },
                 "file descriptor"},
        RuleCase{"ShortDigest", Base::launcher, [](ManifestDraft& d) { d.files[0].sha256.pop_back(); },
                 "file descriptor"},
        // The characters just outside the digit and letter ranges.
        RuleCase{"DigestWithSlash", Base::launcher, [](ManifestDraft& d) { d.files[0].sha256[5] = '/'; },
                 "file descriptor"},
        RuleCase{"DigestWithColon", Base::launcher, [](ManifestDraft& d) { d.files[0].sha256[5] = ':'; },
                 "file descriptor"},
        RuleCase{"DigestWithBacktick", Base::launcher, [](ManifestDraft& d) { d.files[0].sha256[5] = '`'; },
                 "file descriptor"},
        RuleCase{"DigestWithG", Base::launcher, [](ManifestDraft& d) { d.files[0].sha256[63] = 'g'; },
                 "file descriptor"},
        RuleCase{"DigestAllEdges", Base::launcher,
                 [](ManifestDraft& d) {
                   // 32 zeros, 16 nines, "af" and 14 more f make 64 characters. They use the first
                   // and last character of both allowed ranges, so a range that is too narrow
                   // would refuse this digest.
                   d.files[0].sha256 = std::string(32, '0') + std::string(16, '9') + "af" + std::string(14, 'f');
                 },
                 ""},
        RuleCase{"ContentLargestFile", Base::content,
                 [](ManifestDraft& d) { d.files[0] = content_file(d.files[0].path, "cosmetic", 536870912); }, ""}),
    case_name);

// The sum of the file sizes has its own limit, apart from the bound on a single file. The parts
// added here are each at the largest size allowed, so the failure cannot be a "file descriptor"
// one.
INSTANTIATE_TEST_SUITE_P(Quota, ManifestRule,
                         ::testing::Values(
                             // 4 x 256 MiB is exactly 1 GiB; the other two files push it over.
                             RuleCase{"LauncherTotal", Base::launcher,
                                      [](ManifestDraft& d) {
                                        // BUILD.json sorts before "big/" and brings 300 bytes, so
                                        // the sum passes 1073741824 at the fourth part.
                                        for (int i = 0; i < 4; ++i) add(d, "big/part" + std::to_string(i), 268435456);
                                      },
                                      "inventory quota"},
                             RuleCase{"LauncherTotalExact", Base::launcher,
                                      [](ManifestDraft& d) {
                                        // Three parts of 268435456 make 805306368. The launcher is
                                        // cut to 264435156, and with the other two files of 300
                                        // and 4000000 bytes the sum is exactly 1073741824. A total
                                        // equal to the quota is accepted.
                                        for (int i = 0; i < 3; ++i) add(d, "big/part" + std::to_string(i), 268435456);
                                        file(d, "quilvane_launcher").size = 268435456 - 300 - 4000000;
                                      },
                                      ""},
                             RuleCase{"SystemTotal", Base::system,
                                      [](ManifestDraft& d) {
                                        // 16 x 512 MiB is 8 GiB, and the draft's own files come on
                                        // top. Numbers from 100 to 115 give names of equal length.
                                        for (int i = 0; i < 16; ++i)
                                          add(d, "big/part" + std::to_string(100 + i), 536870912);
                                      },
                                      "inventory quota"},
                             // The quota is met at the file that crosses it, before a later bad path.
                             RuleCase{"QuotaBeforeLaterPath", Base::launcher,
                                      [](ManifestDraft& d) {
                                        // The sum is already too large at "big/part3", which
                                        // stands well before "zz/con" in the list. The sizes are
                                        // added up file by file, not after all paths have been
                                        // checked, so the reserved name is never reached.
                                        for (int i = 0; i < 4; ++i) add(d, "big/part" + std::to_string(i), 268435456);
                                        add(d, "zz/con");
                                      },
                                      "inventory quota"}),
                         case_name);

// The kind written in a content manifest must equal the kind that follows from the path, so
// ".json" under assets/ui has to say "text". Kind and blocks are required on content files and
// refused elsewhere, even as an empty list. A block list made from another seed is refused
// although it is a well-formed digest, so the form alone does not satisfy the rule. Added files
// join the first bundle and so do not fail as orphans.
INSTANTIATE_TEST_SUITE_P(
    AssetKind, ManifestRule,
    ::testing::Values(
        RuleCase{"MissingKind", Base::content, [](ManifestDraft& d) { d.files[0].kind.reset(); }, "asset kind"},
        RuleCase{"WrongKind", Base::content, [](ManifestDraft& d) { d.files[0].kind = "text"; }, "asset kind"},
        RuleCase{"JsonOutsideCharacters", Base::content,
                 [](ManifestDraft& d) { add_content(d, "assets/ui/menu.json", "text"); }, ""},
        RuleCase{"JsonOutsideCharactersAsCosmetic", Base::content,
                 [](ManifestDraft& d) { add_content(d, "assets/ui/menu.json", "cosmetic"); }, "asset kind"},
        RuleCase{"MapUnderAssets", Base::content,
                 [](ManifestDraft& d) { add_content(d, "assets/maps/a.qvmap", "map"); }, "asset format"},
        RuleCase{"AudioOutsideAssets", Base::content, [](ManifestDraft& d) { add_content(d, "music/a.ogg", "audio"); },
                 "asset directory"},
        RuleCase{"UpperCaseExtension", Base::content,
                 [](ManifestDraft& d) { add_content(d, "assets/a.PNG", "cosmetic"); }, "asset format"},
        RuleCase{"BlocksMissing", Base::content, [](ManifestDraft& d) { d.files[0].blocks.reset(); },
                 "object descriptor"},
        RuleCase{"OneBlockNotDigest", Base::content,
                 [](ManifestDraft& d) { d.files[0].blocks = std::vector<std::string>{fake_digest("other")}; },
                 "object descriptor"},
        RuleCase{"TwoBlocksNeeded", Base::content,
                 [](ManifestDraft& d) {
                   // A block covers 4194304 bytes (4 MiB), so a file of 4194305 needs two digests.
                   // The draft's map has two; removing one leaves the count short. The next case
                   // keeps both at the same size and is accepted.
                   FileDraft& map = file(d, "maps/arena.qvmap");
                   map.size = 4194305;
                   map.blocks->pop_back();
                 },
                 "object descriptor"},
        RuleCase{"TwoBlocksGiven", Base::content, [](ManifestDraft& d) { file(d, "maps/arena.qvmap").size = 4194305; },
                 ""},
        RuleCase{"KindOnLauncherFile", Base::launcher, [](ManifestDraft& d) { d.files[0].kind = "text"; },
                 "unexpected file fields"},
        RuleCase{"EmptyBlocksOnSystemFile", Base::system,
                 [](ManifestDraft& d) { d.files[0].blocks = std::vector<std::string>{}; }, "unexpected file fields"}),
    case_name);

// Each component needs its programs at the top level, with ".exe" on Windows and without it on
// Linux. Some top-level names are refused, "update.exe" in any case, but the same name inside a
// directory is allowed. Both kinds of fault give the same text. Renaming through file() keeps the
// launcher in last place, so the inventory order stays valid.
INSTANTIATE_TEST_SUITE_P(
    EntryPoints, ManifestRule,
    ::testing::Values(
        RuleCase{"LauncherMissing", Base::launcher, [](ManifestDraft& d) { erase_file(d, "quilvane_launcher"); },
                 "system entry points"},
        RuleCase{"WinNeedsSuffix", Base::launcher_win,
                 [](ManifestDraft& d) { file(d, "quilvane_launcher.exe").path = "quilvane_launcher"; },
                 "system entry points"},
        RuleCase{"LinuxRefusesSuffix", Base::launcher,
                 [](ManifestDraft& d) { file(d, "quilvane_launcher").path = "quilvane_launcher.exe"; },
                 "system entry points"},
        RuleCase{"SystemMissingServer", Base::system, [](ManifestDraft& d) { erase_file(d, "quilvane_server"); },
                 "system entry points"},
        RuleCase{"SystemWinMissingClient", Base::system_win,
                 [](ManifestDraft& d) { erase_file(d, "quilvane_client.exe"); }, "system entry points"},
        RuleCase{"UpdateExeAnyCase", Base::launcher, [](ManifestDraft& d) { add(d, "Update.EXE"); },
                 "system entry points"},
        RuleCase{"SqVersion", Base::system, [](ManifestDraft& d) { add(d, "sq.version"); }, "system entry points"},
        RuleCase{"Portable", Base::launcher, [](ManifestDraft& d) { add(d, ".portable"); }, "system entry points"},
        RuleCase{"ForbiddenNameInDirectory", Base::launcher, [](ManifestDraft& d) { add(d, "lib/update.exe"); }, ""},
        RuleCase{"EntryPointsBeforeProvenance", Base::launcher,
                 [](ManifestDraft& d) {
                   // Without BUILD.json the manifest would fail as "missing provenance". The
                   // forbidden name is added as well, and its failure must come first.
                   erase_file(d, "BUILD.json");
                   add(d, "update.exe");
                 },
                 "system entry points"},
        RuleCase{"NoProvenance", Base::launcher, [](ManifestDraft& d) { erase_file(d, "BUILD.json"); },
                 "missing provenance"},
        RuleCase{"ProvenanceOtherCase", Base::system,
                 [](ManifestDraft& d) {
                   // The name must match exactly, so "build.json" does not stand in for
                   // "BUILD.json". The original is erased first, because the two together would
                   // fail earlier as a case collision.
                   erase_file(d, "BUILD.json");
                   add(d, "build.json");
                 },
                 "missing provenance"}),
    case_name);

// ---- Binding ------------------------------------------------------------------

struct BindingCase {
  const char* name;
  // Gets both the bytes and the decision by reference, because what a case tests is whether they
  // still belong together. A change to the bytes alone leaves the decision pointing at the old
  // document.
  void (*change)(std::string& bytes, Decision& decision);
  const char* failure;
};
void PrintTo(const BindingCase& c, std::ostream* os) { *os << c.name; }

class ManifestBinding : public ::testing::TestWithParam<BindingCase> {};

// The decision is built before the change runs, so nothing is rebound unless the case does it.
// This differs from the rule tables, where the decision is made from the changed document.
TEST_P(ManifestBinding, Cases) {
  ManifestDraft draft = manifest_fixtures::launcher_draft();
  std::string bytes = draft.bytes();
  Decision decision = draft.decision_for(bytes);
  GetParam().change(bytes, decision);
  EXPECT_EQ(failure_of(validate_manifest(bytes, decision)), GetParam().failure);
}

// Size and digest are compared before any parsing, so bytes that do not match the decision give
// "manifest digest" whatever they contain. NotJsonUnbound keeps the length and fills the text with
// '!', which leaves the digest as the one thing that can refuse it. Once a case updates both
// fields, the failure comes from the reader instead.
INSTANTIATE_TEST_SUITE_P(
    , ManifestBinding,
    ::testing::Values(
        BindingCase{"Exact", [](std::string&, Decision&) {}, ""},
        BindingCase{"SizeOneMore", [](std::string&, Decision& d) { ++d.manifest_size; }, "manifest digest"},
        // One byte longer, digest rebound: still refused before any parsing.
        BindingCase{"BytesOneLonger",
                    [](std::string& b, Decision& d) {
                      // The digest is computed again after the space is added, but manifest_size
                      // keeps the old length. The size must therefore be checked on its own and
                      // not left to the digest.
                      b += ' ';
                      d.manifest_sha256 = sha256_hex(b);
                    },
                    "manifest digest"},
        BindingCase{"DigestDiffers", [](std::string&, Decision& d) { d.manifest_sha256 = fake_digest("other"); },
                    "manifest digest"},
        BindingCase{"DigestUpperCase",
                    [](std::string&, Decision& d) {
                      // Turns the letters of a correct digest into capitals. The value is the same
                      // as a number, but the comparison is by text and lowercase is required. The
                      // cast to unsigned char is needed because toupper is undefined for negative
                      // values other than EOF.
                      for (char& c : d.manifest_sha256)
                        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    },
                    "manifest digest"},
        BindingCase{"NotJsonUnbound", [](std::string& b, Decision&) { b.assign(b.size(), '!'); }, "manifest digest"},
        // Bound bytes that are not canonical reach the reader, whose error passes unchanged.
        BindingCase{"TrailingSpaceBound",
                    [](std::string& b, Decision& d) {
                      // Size and digest are both taken after the space is added, so the binding
                      // holds and the parser sees the document. The space is harmless in ordinary
                      // JSON but not in the canonical form.
                      b += ' ';
                      d.manifest_size = b.size();
                      d.manifest_sha256 = sha256_hex(b);
                    },
                    "non-canonical JSON"},
        BindingCase{"TopLevelArray",
                    [](std::string& b, Decision& d) {
                      // An empty array is canonical JSON, so it passes the parser and is refused
                      // by the record reader, which expects an object at the top.
                      b = "[]";
                      d.manifest_size = b.size();
                      d.manifest_sha256 = sha256_hex(b);
                    },
                    "mistyped member manifest"},
        BindingCase{"OversizedBound",
                    [](std::string& b, Decision& d) {
                      // One byte above the limit and correctly bound. The text is all spaces and
                      // would not parse either, so the expected failure shows that the size limit
                      // is applied before the JSON is read.
                      b.assign(kMaxManifestBytes + 1, ' ');
                      d.manifest_size = b.size();
                      d.manifest_sha256 = sha256_hex(b);
                    },
                    "document size"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace distribution
