// The strict reader over parsed documents: which keys a record refuses, in which order, and
// the exact nesting bound of its parse.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/record_fields.hpp"
#include "support/failure.hpp"

namespace {

using distribution::FieldRules;
using distribution::RecordFields;
using testing_support::failure_of;

// "a" is required, "b" may be absent.
constexpr std::array<std::string_view, 2> kNames = {"a", "b"};
// Bit i stands for kNames[i]: 0b10 sets bit 1, so "b" may be absent, while the clear bit 0 keeps
// "a" required.
constexpr std::uint32_t kOptionalB = 0b10;

// The default rules refuse both unknown and repeated keys.
constexpr FieldRules kStrict{};
constexpr FieldRules kIgnoreUnknown{.ignore_unknown = true};
// Even these rules still refuse a missing required member and a root that is not an object, as the
// last cases of the key table show.
constexpr FieldRules kLoose{.ignore_unknown = true, .allow_repeats = true};

// parse_into parses a document of the tables below; `parser` keeps `root` alive.
void parse_into(simdjson::dom::parser& parser, const std::string& document, simdjson::dom::element& root) {
  // A fatal assertion only returns from this helper, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop before they use an unset root.
  ASSERT_EQ(parser.parse(document).get(root), simdjson::SUCCESS) << document;
}

struct KeysCase {
  const char* name;
  const char* document;
  FieldRules rules;
  const char* failure;  // "" when the record reads
};
// Lets GoogleTest print the case name in place of the raw bytes of the struct.
void PrintTo(const KeysCase& c, std::ostream* os) { *os << c.name; }

class RecordFieldsKeys : public ::testing::TestWithParam<KeysCase> {};

TEST_P(RecordFieldsKeys, RefusesByTheRecordsRules) {
  const KeysCase& c = GetParam();
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_NO_FATAL_FAILURE(parse_into(parser, c.document, root));
  RecordFields fields(kNames, kOptionalB, c.rules);
  // The name "thing" shows up only when the root itself has the wrong type; the other failures
  // name a key.
  EXPECT_EQ(failure_of(fields.read(root, "thing")), c.failure);
}

// Ignoring unknown keys does not excuse repeating them: "c" twice is refused under kIgnoreUnknown
// and passes only under kLoose. The missing check comes last, so {"c":1} fails as unknown under
// kStrict and as missing "a" under kLoose.
INSTANTIATE_TEST_SUITE_P(
    , RecordFieldsKeys,
    ::testing::Values(KeysCase{"AllListed", R"({"b":2,"a":1})", kStrict, ""},
                      KeysCase{"OptionalAbsent", R"({"a":1})", kStrict, ""},
                      KeysCase{"RequiredAbsent", R"({"b":1})", kStrict, "missing member a"},
                      KeysCase{"Unknown", R"({"a":1,"c":2})", kStrict, "unknown member c"},
                      // Keys are judged in document order before the list is checked.
                      KeysCase{"UnknownBeforeMissing", R"({"c":1})", kStrict, "unknown member c"},
                      KeysCase{"FirstFaultInDocumentOrder", R"({"a":1,"a":2,"c":3})", kStrict, "duplicate member a"},
                      KeysCase{"Repeated", R"({"a":1,"b":2,"a":1})", kStrict, "duplicate member a"},
                      // "b" comes first but is looked for after "a": its later copy is still the repeat.
                      KeysCase{"RepeatedAfterAListedName", R"({"b":1,"a":1,"b":2})", kStrict, "duplicate member b"},
                      KeysCase{"RepeatedBeforeUnknown", R"({"b":1,"b":2,"a":1,"c":1})", kStrict, "duplicate member b"},
                      KeysCase{"UnknownIgnored", R"({"c":[1],"a":1})", kIgnoreUnknown, ""},
                      KeysCase{"RepeatedUnlisted", R"({"c":1,"a":1,"c":1})", kIgnoreUnknown, "duplicate member c"},
                      KeysCase{"RepeatedListedIgnoringUnknown", R"({"a":1,"a":1})", kIgnoreUnknown,
                               "duplicate member a"},
                      KeysCase{"RepeatsAllowed", R"({"a":1,"c":1,"a":2,"c":2})", kLoose, ""},
                      KeysCase{"RequiredAbsentIgnoringUnknown", R"({"c":1})", kLoose, "missing member a"},
                      KeysCase{"NotAnObject", R"([{"a":1}])", kLoose, "mistyped member thing"},
                      KeysCase{"Null", "null", kLoose, "mistyped member thing"}),
    [](const auto& p) { return std::string(p.param.name); });

// A reader allowing repeats gives the first copy and lets the caller judge every one.
TEST(RecordFieldsCopies, FirstCopyAndEveryCopy) {
  // The copies of "a" stand on both sides of "b", so finding the second one means searching past
  // another member.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_NO_FATAL_FAILURE(parse_into(parser, R"({"a":"x","b":1,"a":"y"})", root));
  RecordFields fields(kNames, kOptionalB, kLoose);
  ASSERT_TRUE(fields.read(root, "thing"));
  // Accessors take the index into kNames, not the key: 0 is "a" and 1 is "b".
  EXPECT_EQ(*fields.text(0), "x");
  std::vector<std::string> copies;
  EXPECT_TRUE(fields.every_copy(0, [&](simdjson::dom::element copy) {
    // Taking the value unchecked relies on both copies of "a" being strings in the document above.
    copies.emplace_back(copy.get_string().value_unsafe());
    return true;
  }));
  EXPECT_EQ(copies, (std::vector<std::string>{"x", "y"}));
  // The first copy passes and the second, "y", does not; one refusal is enough to make the whole
  // call false.
  EXPECT_FALSE(
      fields.every_copy(0, [](simdjson::dom::element copy) { return copy.get_string().value_unsafe() == "x"; }));
  // read() accepted this document although "b" is a number: it judges keys, and the type is judged
  // only when an accessor asks for it. The failed call does not spoil the member, which the next
  // line reads as an integer.
  EXPECT_EQ(failure_of(fields.text(1)), "mistyped member b");
  EXPECT_EQ(*fields.unsigned_integer(1), 1U);
}

// One value is tried with all five accessors, so each row states which kinds accept it.
struct ValueCase {
  const char* name;
  const char* value;  // the value of "a"
  const char* text;   // failures of each accessor, "" when it reads
  const char* unsigned_integer;
  const char* signed_integer;
  const char* boolean;
  const char* texts;
};
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class RecordFieldsValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(RecordFieldsValues, EachAccessorTakesOnlyItsKind) {
  const ValueCase& c = GetParam();
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_NO_FATAL_FAILURE(parse_into(parser, std::string(R"({"a":)") + c.value + "}", root));
  // No rules are passed, so the defaults apply; the document holds only "a", and "b" is allowed to
  // be absent.
  RecordFields fields(kNames, kOptionalB);
  ASSERT_TRUE(fields.read(root, "thing"));
  EXPECT_EQ(failure_of(fields.text(0)), c.text);
  EXPECT_EQ(failure_of(fields.unsigned_integer(0)), c.unsigned_integer);
  EXPECT_EQ(failure_of(fields.signed_integer(0)), c.signed_integer);
  EXPECT_EQ(failure_of(fields.boolean(0)), c.boolean);
  EXPECT_EQ(failure_of(fields.texts(0)), c.texts);
}

constexpr const char* kMistyped = "mistyped member a";

// A number may suit two accessors: 7 reads as unsigned and as signed, -7 only as signed. A list is
// refused as a whole for one wrong item, as in ["x",1].
INSTANTIATE_TEST_SUITE_P(
    , RecordFieldsValues,
    ::testing::Values(ValueCase{"Text", R"("t")", "", kMistyped, kMistyped, kMistyped, kMistyped},
                      ValueCase{"Unsigned", "7", kMistyped, "", "", kMistyped, kMistyped},
                      ValueCase{"Negative", "-7", kMistyped, kMistyped, "", kMistyped, kMistyped},
                      ValueCase{"Boolean", "false", kMistyped, kMistyped, kMistyped, "", kMistyped},
                      ValueCase{"Texts", R"(["x","y"])", kMistyped, kMistyped, kMistyped, kMistyped, ""},
                      ValueCase{"MixedList", R"(["x",1])", kMistyped, kMistyped, kMistyped, kMistyped, kMistyped}),
    [](const auto& p) { return std::string(p.param.name); });

// Names looked for out of document order still give the first copy.
TEST(RecordFieldsCopies, FirstCopyWhateverTheOrderOfTheList) {
  // The name list runs a, b while the document runs b, a, b. Looking for "a" first moves past the
  // first "b", and the test makes sure that copy "x" is still the one returned, not the later "y".
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_NO_FATAL_FAILURE(parse_into(parser, R"({"b":"x","a":1,"b":"y"})", root));
  RecordFields fields(kNames, kOptionalB, kLoose);
  ASSERT_TRUE(fields.read(root, "thing"));
  EXPECT_EQ(*fields.unsigned_integer(0), 1U);
  EXPECT_EQ(*fields.text(1), "x");
}

// Describes a document to be generated: the unlisted members, an optional second copy of one of
// them, then "a" and perhaps a second "a".
struct ManyCase {
  const char* name;
  std::size_t unlisted;         // members "u000"... before "a"
  std::size_t repeat_unlisted;  // a second copy of this one just before "a"; past `unlisted`: none
  bool repeat_a;                // a second "a" after the first
  FieldRules rules;
  const char* failure;
};
void PrintTo(const ManyCase& c, std::ostream* os) { *os << c.name; }

class RecordFieldsMany : public ::testing::TestWithParam<ManyCase> {};

// Records of more members than the reader marks inline are judged by the same rules.
TEST_P(RecordFieldsMany, JudgedAsSmallOnes) {
  const ManyCase& c = GetParam();
  std::string document = "{";
  // The index is padded to three digits, so i = 70 with value 1 gives "u070":1, with its trailing
  // comma. The 32-character buffer leaves ample room for the indexes used here.
  const auto add_unlisted = [&](std::size_t i, int value) {
    std::array<char, 32> member{};
    std::snprintf(member.data(), member.size(), "\"u%03zu\":%d,", i, value);
    document += member.data();
  };
  for (std::size_t i = 0; i < c.unlisted; ++i) add_unlisted(i, 1);
  // An index at or past `unlisted` adds nothing, which is how 1000 means no repeat among 100
  // members. The copy gets the value 2 to differ from the first.
  if (c.repeat_unlisted < c.unlisted) add_unlisted(c.repeat_unlisted, 2);
  // Each unlisted member ends in a comma and "a" does not, so the object is valid JSON whatever
  // the counts; a second "a" brings its own comma in front.
  document += R"("a":1)";
  if (c.repeat_a) document += R"(,"a":2)";
  document += "}";
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_NO_FATAL_FAILURE(parse_into(parser, document, root));
  RecordFields fields(kNames, kOptionalB, c.rules);
  EXPECT_EQ(failure_of(fields.read(root, "thing")), c.failure);
  // Where the record reads, "a" must give 1. In RepeatsAllowed a second "a" with the value 2
  // follows, so this also checks that the first copy wins in a large record.
  if (c.failure[0] == '\0') {
    EXPECT_EQ(*fields.unsigned_integer(0), 1U);
  }
}

// With 100 unlisted members "a" is the 101st key, and with 64 it is the 65th. The repeats of u003
// and u070 have their first copies at the 4th and 71st keys, while their second copies both come
// after all the unlisted ones. FirstUnknown must name u000, the earliest key, although all 100 are
// unknown.
INSTANTIATE_TEST_SUITE_P(
    , RecordFieldsMany,
    ::testing::Values(ManyCase{"AllIgnored", 100, 1000, false, kIgnoreUnknown, ""},
                      ManyCase{"FirstUnknown", 100, 1000, false, kStrict, "unknown member u000"},
                      ManyCase{"RepeatedPastTheInlineMarks", 100, 70, false, kIgnoreUnknown, "duplicate member u070"},
                      ManyCase{"RepeatedWithinTheInlineMarks", 100, 3, false, kIgnoreUnknown, "duplicate member u003"},
                      ManyCase{"ListedRepeatedPastTheInlineMarks", 100, 1000, true, kIgnoreUnknown,
                               "duplicate member a"},
                      ManyCase{"ListedFoundPastTheInlineMarks", 64, 1000, false, kIgnoreUnknown, ""},
                      ManyCase{"RepeatsAllowed", 100, 70, true, kLoose, ""}),
    [](const auto& p) { return std::string(p.param.name); });

struct DepthCase {
  const char* name;
  const char* document;
  const char* failure;  // "" when it parses
};
void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class ParseWithin : public ::testing::TestWithParam<DepthCase> {};

// Two levels of containers at most; scalars inside the deepest do not count as a level.
TEST_P(ParseWithin, BoundsContainersExactly) {
  const DepthCase& c = GetParam();
  simdjson::dom::parser parser;
  // The bound of 2 is passed for every case, so the documents in the table are written around that
  // number.
  EXPECT_EQ(failure_of(distribution::parse_within(parser, c.document, 2)), c.failure);
}

// The cases keep only a pointer into this string, so it has to be a namespace-scope object that
// outlives the tests and is defined before the table.
const std::string kTooDeep = simdjson::error_message(simdjson::DEPTH_ERROR);

// In [{"a":1}] the array is level one and the object level two, and the 1 adds none, so it parses.
// An empty container counts like a full one: the innermost [] of [[[]]] is a third level and is
// refused. "[] x" stays within the bound and fails for the text after the document, with
// simdjson's own message.
INSTANTIATE_TEST_SUITE_P(, ParseWithin,
                         ::testing::Values(DepthCase{"Scalar", "1", ""}, DepthCase{"AtTheBound", R"([{"a":1}])", ""},
                                           DepthCase{"EmptyAtTheBound", "[[]]", ""},
                                           DepthCase{"ArrayPastTheBound", "[[[]]]", kTooDeep.c_str()},
                                           DepthCase{"ObjectPastTheBound", R"({"a":{"b":{}}})", kTooDeep.c_str()},
                                           DepthCase{"TrailingText", "[] x",
                                                     simdjson::error_message(simdjson::TAPE_ERROR)}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
