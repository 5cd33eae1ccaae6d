// Object descriptors and the stored forms of signed records.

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

// ==== check_object and read_object =========================================================

struct ObjectCase {
  const char* name;
  // Applied to the valid one-byte, one-block descriptor, so a row states only its difference. Rows
  // that need another size replace the whole object.
  void (*change)(Object&);
  std::uint64_t bound;
  // Without a value the descriptor must carry no format at all, and even an empty string is
  // refused. With a value the descriptor's format must be present and equal to it.
  std::optional<std::string_view> format;
  bool ok;
};
PRINT_BY_NAME(ObjectCase)

std::string digest_of(int n) { return sha256_hex(std::to_string(n)); }

// Makes up digests by hashing decimal numbers: "0" for the whole object, then "1", "2" and so on
// for its blocks. No content stands behind them. Size and block count are taken as given and not
// reconciled, which lets rows ask for pairs that disagree, such as two full blocks of size with
// three digests.
Object object_of_size(std::uint64_t size, std::size_t blocks) {
  Object object{size, digest_of(0), {}, std::nullopt};
  for (std::size_t i = 0; i < blocks; ++i) object.blocks.push_back(digest_of(static_cast<int>(i) + 1));
  // A single block covers the whole object, so its digest has to be the object's own. Without this
  // line the valid one-block rows would be refused the way OneFullBlockOtherDigest is.
  if (blocks == 1) object.blocks[0] = object.sha256;
  return object;
}

class CheckObject : public ::testing::TestWithParam<ObjectCase> {};

// Every refusal has the same text, so a failing row cannot show which rule refused it. A new row
// should therefore break one rule and keep the others satisfied.
TEST_P(CheckObject, Cases) {
  Object object = object_of_size(1, 1);
  GetParam().change(object);
  EXPECT_EQ(failure_of(check_object(object, GetParam().bound, GetParam().format)),
            GetParam().ok ? "" : "object descriptor");
}

// A whole number of blocks, so SizeAtBound can be valid with exactly three digests. SizeOverBound
// adds one byte and a fourth digest, which leaves the bound as the only rule broken.
constexpr std::uint64_t kBound = 3 * kBlockSize;

// The accepted block count is the size divided by kBlockSize, rounded up: kBlockSize needs one
// digest, kBlockSize + 1 needs two, and 2 * kBlockSize still needs two. Size zero is refused with
// or without a block. HugeBound raises the bound to the largest 64-bit value, so its lone block is
// what gets it refused.
INSTANTIATE_TEST_SUITE_P(
    , CheckObject,
    ::testing::Values(
        ObjectCase{"OneByte", [](Object&) {}, kBound, std::nullopt, true},
        ObjectCase{"SizeZero", [](Object& o) { o = object_of_size(0, 0); }, kBound, std::nullopt, false},
        ObjectCase{"SizeZeroOneBlock", [](Object& o) { o = object_of_size(0, 1); }, kBound, std::nullopt, false},
        ObjectCase{"SizeAtBound", [](Object& o) { o = object_of_size(kBound, 3); }, kBound, std::nullopt, true},
        ObjectCase{"SizeOverBound", [](Object& o) { o = object_of_size(kBound + 1, 4); }, kBound, std::nullopt, false},
        ObjectCase{"HugeBound", [](Object& o) { o = object_of_size(kMaxJsonInteger, 1); },
                   std::numeric_limits<std::uint64_t>::max(), std::nullopt, false},
        ObjectCase{"FormatExpectedAndEqual", [](Object& o) { o.format = "zip"; }, kBound, "zip", true},
        ObjectCase{"FormatExpectedAbsent", [](Object&) {}, kBound, "zip", false},
        ObjectCase{"FormatExpectedOther", [](Object& o) { o.format = "tar"; }, kBound, "zip", false},
        ObjectCase{"FormatNotExpectedPresent", [](Object& o) { o.format = "zip"; }, kBound, std::nullopt, false},
        ObjectCase{"FormatEmptyNotExpected", [](Object& o) { o.format = ""; }, kBound, std::nullopt, false},
        ObjectCase{"DigestUppercase",
                   [](Object& o) {
                     o.sha256 = upper(o.sha256);
                     // The block follows the changed digest, so the two still match and only the
                     // letter case is wrong.
                     o.blocks = {o.sha256};
                   },
                   kBound, std::nullopt, false},
        ObjectCase{"DigestShort",
                   [](Object& o) {
                     o.sha256.pop_back();
                     // Kept equal to the shortened digest, so that a mismatch between the two
                     // cannot be the cause of the refusal.
                     o.blocks = {o.sha256};
                   },
                   kBound, std::nullopt, false},
        ObjectCase{"NoBlocks", [](Object& o) { o.blocks.clear(); }, kBound, std::nullopt, false},
        ObjectCase{"OneFullBlock", [](Object& o) { o = object_of_size(kBlockSize, 1); }, kBound, std::nullopt, true},
        ObjectCase{"OneFullBlockOtherDigest",
                   [](Object& o) {
                     o = object_of_size(kBlockSize, 1);
                     o.blocks[0] = digest_of(9);
                   },
                   kBound, std::nullopt, false},
        ObjectCase{"TwoBlocksNeitherTheDigest", [](Object& o) { o = object_of_size(kBlockSize + 1, 2); }, kBound,
                   std::nullopt, true},
        ObjectCase{"OneBlockTooFew", [](Object& o) { o = object_of_size(kBlockSize + 1, 1); }, kBound, std::nullopt,
                   false},
        ObjectCase{"OneBlockTooMany", [](Object& o) { o = object_of_size(2 * kBlockSize, 3); }, kBound, std::nullopt,
                   false},
        ObjectCase{"ExactTwoBlocks", [](Object& o) { o = object_of_size(2 * kBlockSize, 2); }, kBound, std::nullopt,
                   true},
        ObjectCase{"BlockNotHex",
                   [](Object& o) {
                     o = object_of_size(2 * kBlockSize, 2);
                     // The object's own digest stays lowercase and the count stays right, so the
                     // refusal has to come from checking the block digests, including those after
                     // the first.
                     o.blocks[1] = upper(o.blocks[1]);
                   },
                   kBound, std::nullopt, false}),
    case_name<ObjectCase>);

// Takes a descriptor through object_json and back, then damages copies of the JSON. Errors name
// the member at fault, and a value that is no object is reported under the name "object".
TEST(ReadObject, ReadsTheRecordStrictly) {
  const Object expected = object_for("archive bytes", "zip");
  auto object = read_object(object_json(expected));
  ASSERT_TRUE(object) << failure_text(object.error());
  EXPECT_EQ(object->size, expected.size);
  EXPECT_EQ(object->sha256, expected.sha256);
  EXPECT_EQ(object->blocks, expected.blocks);
  EXPECT_EQ(object->format, std::optional<std::string>("zip"));

  // A missing format is not an error and reads as an empty optional, which check_object tells
  // apart from an empty string.
  JsonValue without_format = object_json(object_for("x"));
  auto plain = read_object(without_format);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->format);

  JsonValue unknown = object_json(expected);
  unknown.set("name", JsonValue::string("a.zip"));
  EXPECT_EQ(failure_of(read_object(unknown)), "unknown member name");
  JsonValue mistyped = object_json(expected);
  mistyped.set("format", JsonValue::unsigned_integer(1));
  EXPECT_EQ(failure_of(read_object(mistyped)), "mistyped member format");
  EXPECT_EQ(failure_of(read_object(JsonValue::array())), "mistyped member object");
}

// ==== Stored forms ==========================================================================

TEST(StoredForms, DeclarationOrderAndAbsentOptionalsLeftOut) {
  Object object{5, std::string(64, 'a'), {std::string(64, 'a')}, std::nullopt};
  std::string out;
  append_stored_object(out, object);
  const std::string a64(64, 'a');
  EXPECT_EQ(out, "{\"size\":5,\"sha256\":\"" + a64 + "\",\"blocks\":[\"" + a64 + "\"]}");
  object.format = "zip";
  // A second, different digest makes the separator and the order of the array visible in the
  // expected text.
  object.blocks.push_back(std::string(64, 'b'));
  out.clear();
  append_stored_object(out, object);
  EXPECT_EQ(out, "{\"size\":5,\"sha256\":\"" + a64 + "\",\"blocks\":[\"" + a64 + "\",\"" + std::string(64, 'b') +
                     "\"],\"format\":\"zip\"}");

  // The leading "x" has to survive, which shows that the function appends and does not overwrite.
  // Quotes and the newline come out escaped, while the accented letter is written as it is.
  out = "x";
  append_stored_rollback(out, Rollback{3, "1.2.3", a64, "say \"no\"\n\u00e9"});
  EXPECT_EQ(out, "x{\"sequence\":3,\"version\":\"1.2.3\",\"manifestSha256\":\"" + a64 +
                     "\",\"reason\":\"say \\\"no\\\"\\n\u00e9\"}");
}

TEST(StoredForms, DecisionWithAndWithoutOptionals) {
  DecisionDraft draft = keys().decision_draft();
  Decision decision = verify_decision(trusted_root(), draft.sign(), draft.target(), kTestNow).value();
  std::string out;
  append_stored_decision(out, decision);
  const std::string manifest = sha256_hex(kTestManifest);
  // The digest is computed from the test manifest, but its size is written out as 19. A manifest
  // of another length needs that number changed too. Neither optional member appears here, not
  // even as null.
  const std::string plain =
      "{\"schema\":2,\"appId\":\"Quilvane\",\"type\":\"channel\",\"component\":\"launcher\",\"platform\":\"linux-x64\","
      "\"channel\":\"stable\",\"version\":\"1.0.0\",\"highestVersion\":\"1.0.0\",\"sequence\":1,\"rootVersion\":1,"
      "\"manifestSha256\":\"" +
      manifest +
      "\",\"manifestSize\":19,\"mode\":\"publish\",\"issuedAt\":\"2026-06-01T00:00:00Z\","
      "\"expiresAt\":\"2026-06-08T00:00:00Z\"}";
  EXPECT_EQ(out, plain);

  // Set on the struct after verification, so these values are never signed or checked. Only the
  // writer is under test from here on.
  decision.rollback_of = Rollback{1, "0.1.0", manifest, "r"};
  decision.retirements = Object{2, manifest, {manifest}, std::nullopt};
  out.clear();
  append_stored_decision(out, decision);
  std::string with = plain;
  // Drops the closing brace so that the optional members can follow expiresAt. At the end of the
  // added text, the bracket closes blocks, the first brace closes retirements and the second
  // closes the decision.
  with.pop_back();
  with += ",\"rollbackOf\":{\"sequence\":1,\"version\":\"0.1.0\",\"manifestSha256\":\"" + manifest +
          "\",\"reason\":\"r\"},\"retirements\":{\"size\":2,\"sha256\":\"" + manifest + "\",\"blocks\":[\"" + manifest +
          "\"]}}";
  EXPECT_EQ(out, with);
}

}  // namespace
