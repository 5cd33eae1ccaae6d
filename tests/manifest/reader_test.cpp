// The file records of a manifest, read the fast way (straight from the parser's DOM) and
// the slow way (tree and record reader): the same records, or both refuse.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "distribution/manifest.hpp"
#include "manifest/manifest_draft.hpp"
#include "rules.hpp"

namespace {

using distribution::FileEntry;
using distribution::JsonValue;
using distribution::manifest_rules::Reading;
using manifest_fixtures::failure_of;

// A manifest document, canonical, holding the one file record `file` (itself canonical).
std::string document_with_file(const std::string& file) {
  // The surrounding members are in sorted order without spaces, because the parser used by the
  // tests refuses text that is not canonical. The same holds for the record passed in. Empty
  // provides, requires and sources are enough here: the readers check shape and types, not the
  // component rules.
  return R"({"appId":"Quilvane","component":"content","files":[)" + file +
         R"(],"platform":"common","provides":{},"requires":{},"schema":2,"sources":{},"type":"manifest",)"
         R"("version":"1.0.0"})";
}

struct FileCase {
  const char* name;
  const char* file;
  const char* failure;  // empty when both readers accept
  // Tells a written list from an absent one. "blocks":[] and no blocks member both give an empty
  // list in the record, so this flag is what keeps them apart.
  bool writes_blocks;
};

// Makes GoogleTest show the case name in place of the bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }
std::string case_name(const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; }

class FileRecord : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileRecord, FastAndSlowReadersAgree) {
  const std::string bytes = document_with_file(GetParam().file);
  auto tree = distribution::parse_canonical_json(bytes, distribution::kMaxManifestBytes);
  // A mistake in the case's own JSON stops here, before it could pass for a refusal by the
  // readers.
  ASSERT_TRUE(tree) << failure_of(tree);
  auto slow = distribution::manifest_rules::read_manifest(*tree);
  JsonValue rest;
  std::optional<Reading> fast = distribution::manifest_rules::read_manifest_quickly(bytes, rest);
  EXPECT_EQ(failure_of(slow), GetParam().failure);
  // The fast reader gives no reason when it refuses, just an empty optional, so the failure text
  // is checked on the slow reader alone. Without a reading on either side there is nothing left to
  // compare.
  if (!slow) {
    EXPECT_FALSE(fast.has_value());
    return;
  }
  ASSERT_TRUE(fast.has_value());
  // Compares the whole manifest, so a member that one reader drops or changes shows up even if no
  // case names it.
  EXPECT_EQ(fast->manifest, slow->manifest);
  EXPECT_EQ(fast->file_writes_blocks, slow->file_writes_blocks);
  // One flag per file, and the document holds one file. The assertion makes index 0 valid for the
  // next line.
  ASSERT_EQ(slow->file_writes_blocks.size(), 1U);
  EXPECT_EQ(slow->file_writes_blocks[0] != 0, GetParam().writes_blocks);
}

// A digest of "ab" is accepted because the readers look at types; the digest rule belongs to
// validate_manifest. Members inside a record stay sorted, which is why "extra" stands between
// "blocks" and "path".
INSTANTIATE_TEST_SUITE_P(
    Records, FileRecord,
    ::testing::Values(
        FileCase{"Plain", R"({"path":"BUILD.json","sha256":"ab","size":3})", "", false},
        FileCase{"Content", R"({"blocks":["b1","b2"],"kind":"map","path":"maps/a.qvmap","sha256":"ab","size":3})", "",
                 true},
        FileCase{"EmptyBlocks", R"({"blocks":[],"path":"a","sha256":"ab","size":3})", "", true},
        FileCase{"KindWithoutBlocks", R"({"kind":"map","path":"a","sha256":"ab","size":3})", "", false},
        FileCase{"MissingPath", R"({"sha256":"ab","size":3})", "missing member path", false},
        FileCase{"MissingSize", R"({"path":"a","sha256":"ab"})", "missing member size", false},
        FileCase{"MissingDigest", R"({"path":"a","size":3})", "missing member sha256", false},
        FileCase{"UnknownMember", R"({"extra":1,"path":"a","sha256":"ab","size":3})", "unknown member extra", false},
        FileCase{"TextSize", R"({"path":"a","sha256":"ab","size":"3"})", "mistyped member size", false},
        FileCase{"NumberPath", R"({"path":1,"sha256":"ab","size":3})", "mistyped member path", false},
        FileCase{"NumberKind", R"({"kind":1,"path":"a","sha256":"ab","size":3})", "mistyped member kind", false},
        FileCase{"BlocksText", R"({"blocks":"b1","path":"a","sha256":"ab","size":3})", "mistyped member blocks", false},
        FileCase{"BlockNumber", R"({"blocks":["b1",2],"path":"a","sha256":"ab","size":3})", "mistyped member blocks",
                 false},
        // A list item refused is found before a member the record does not know.
        FileCase{"BlockNumberAndUnknown", R"({"blocks":[2],"extra":1,"path":"a","sha256":"ab","size":3})",
                 "mistyped member blocks", false},
        FileCase{"NotARecord", R"("a")", "mistyped member file", false}),
    case_name);

// Agreement between two readers would not show a value that both lose, so this test compares the
// fast reader's record with one written out by hand.
TEST(FileRecordValues, FastReaderKeepsEveryValue) {
  const std::string bytes =
      document_with_file(R"({"blocks":["b1","b2"],"kind":"map","path":"maps/a.qvmap","sha256":"ab","size":3})");
  JsonValue rest;
  std::optional<Reading> fast = distribution::manifest_rules::read_manifest_quickly(bytes, rest);
  ASSERT_TRUE(fast.has_value());
  // The entry is read by index below, so its presence is asserted first.
  ASSERT_EQ(fast->manifest.files.size(), 1U);
  EXPECT_EQ(
      fast->manifest.files[0],
      (FileEntry{
          .path = "maps/a.qvmap", .size = 3, .sha256 = "ab", .blocks = {"b1", "b2"}, .kind = std::string("map")}));
}

}  // namespace
