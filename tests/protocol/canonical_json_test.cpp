// Canonical JSON, time stamps, versions, digests and base64.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "distribution/base.hpp"
#include "distribution/protocol.hpp"
#include "protocol/canonical_dom.hpp"
#include "protocol/record_reader.hpp"
#include "support/corpus.hpp"
#include "support/failure.hpp"
#include "support/temp_dir.hpp"

namespace distribution {
namespace {

using testing_support::failure_of;

// The reader's own errors have no fixed wording; tests only see that one was given.
constexpr const char* kReaderError = "(reader error)";

// Gives a comparable outcome for a parse: the empty string for success, one of four fixed messages
// for the library's own refusals, and kReaderError for everything else. Test tables can then state
// an exact verdict without depending on the reader's wording.
std::string verdict(const Result<JsonValue>& result) {
  if (result) return "";
  const std::string& message = result.error().message;
  // The match is on the whole message, so a refusal that gained extra words would be reported as a
  // reader error and fail the tables that expect the plain text.
  for (const char* own : {"document size", "non-canonical JSON", "JSON value", "JSON depth"}) {
    if (message == own) return message;
  }
  return kReaderError;
}

// Puts the brackets around inner, so nested_arrays(2, "1") gives [[1]] and nested_arrays(2) gives
// [[]]. The innermost array counts as a level of its own. The count must not be negative, since it
// is cast to an unsigned size.
std::string nested_arrays(int levels, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), ']');
}

// ---- parse_canonical_json -------------------------------------------------------

struct ReadCase {
  const char* name;
  // Held as a std::string rather than a C string so that a document may contain NUL bytes, as the
  // TrailingNul case does by giving its length of 3 explicitly.
  std::string bytes;
  // The expected result of verdict(): empty means accepted, and accepted input must also survive
  // being written back byte for byte.
  const char* verdict;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadCase. Without it a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class CanonicalRead : public ::testing::TestWithParam<ReadCase> {};

// Runs each document through the full parser first and then through the fast canonical check
// twice, once with spare room behind the text and once without requesting any. The full parser's
// yes or no is the reference for the other two.
TEST_P(CanonicalRead, Cases) {
  const ReadCase& c = GetParam();
  const auto result = parse_canonical_json(c.bytes, kMaxManifestBytes);
  EXPECT_EQ(verdict(result), c.verdict);
  if (result) {
    // Whatever passes must be exactly what the writer makes of the value.
    std::string written;
    // Asserted rather than expected, because comparing the text makes sense only if the writer
    // accepted the value. Depth 0 means that no container is open yet.
    ASSERT_TRUE(write_canonical_json(*result, 0, written));
    EXPECT_EQ(written, c.bytes);
  }
  // The fast check agrees, whether the parser reads the bytes in place or copies them.
  std::string padded;
  // The room must be reserved before the bytes are assigned. The assignment then fits into the
  // existing buffer, and the spare capacity behind the text is what allows reading in place.
  padded.reserve(c.bytes.size() + kReadPadding);
  padded = c.bytes;
  // Built afresh from pointer and length so that it does not take over the reserved buffer of
  // padded. No spare room is asked for here, which is what leads to the copying path.
  const std::string unpadded(c.bytes.data(), c.bytes.size());
  // The standard does not promise that an assignment keeps earlier capacity, so this is checked.
  // Without the room, the in-place expectation below would silently test the copying path instead.
  ASSERT_GE(padded.capacity() - padded.size(), kReadPadding);
  // Only acceptance is compared, not the reason for a refusal. The message keeps the two otherwise
  // identical expectations apart in the output.
  EXPECT_EQ(canonical_dom::canonical_root(padded, kMaxManifestBytes).has_value(), result.has_value()) << "in place";
  EXPECT_EQ(canonical_dom::canonical_root(unpadded, kMaxManifestBytes).has_value(), result.has_value()) << "copied";
}

// Where several things are wrong, the expected verdict shows which one wins. In
// {"b":null,"a":[...]} with 16 nested arrays, the object is level 1 and the arrays reach level 17.
// Name a is visited before b, so the answer is "JSON depth" although the null stands first in the
// text. With the names swapped the null is met first and the answer is "JSON value". A syntax
// error anywhere, as in [100000000000000000000,x], beats both.
INSTANTIATE_TEST_SUITE_P(
    , CanonicalRead,
    ::testing::Values(
        ReadCase{"Object", R"({"a":1,"b":[],"c":{},"d":"x"})", ""},
        ReadCase{"TopLevelScalars", "\"text\"", ""}, ReadCase{"TopLevelZero", "0", ""},
        ReadCase{"EmptyString", R"({"":""})", ""},
        ReadCase{"CanonicalEscapes", R"(["\"\\\b\t\n\f\r\u0000\u001f"])", ""},
        ReadCase{"RawSlashDelAndNonAscii", "[\"/\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]", ""},
        ReadCase{"LargestInteger", "[9007199254740991]", ""},
        ReadCase{"LongStringWithoutEscapes", "[\"" + std::string(1000, 'x') + "\"]", ""},
        ReadCase{"EscapeAfterLongPrefix", "[\"" + std::string(37, 'x') + "\\n" + std::string(9, 'y') + "\"]", ""},
        // Whitespace anywhere.
        ReadCase{"TrailingSpace", R"({"a":1} )", "non-canonical JSON"},
        ReadCase{"LeadingNewline", "\n{\"a\":1}", "non-canonical JSON"},
        ReadCase{"SpaceAfterColon", R"({"a": 1})", "non-canonical JSON"},
        ReadCase{"SpaceAfterComma", R"([1, 2])", "non-canonical JSON"},
        // Member order and uniqueness.
        ReadCase{"MembersOutOfOrder", R"({"b":1,"a":2})", "non-canonical JSON"},
        ReadCase{"RepeatedName", R"({"a":1,"a":1})", "non-canonical JSON"},
        ReadCase{"PrefixSortsFirst", R"({"a":1,"ab":2})", ""},
        ReadCase{"PrefixAfterLonger", R"({"ab":1,"a":2})", "non-canonical JSON"},
        ReadCase{"SupplementaryBeforePrivateUse", "{\"\xf0\x9f\x98\x80\":1,\"\xee\x80\x80\":2}", ""},
        ReadCase{"PrivateUseBeforeSupplementary", "{\"\xee\x80\x80\":1,\"\xf0\x9f\x98\x80\":2}",
                 "non-canonical JSON"},
        ReadCase{"NestedObjectOutOfOrder", R"({"a":{"y":1,"x":2}})", "non-canonical JSON"},
        // Escapes other than the canonical ones.
        ReadCase{"EscapedSlash", R"(["a\/b"])", "non-canonical JSON"},
        ReadCase{"EscapedLetter", R"(["\u0041"])", "non-canonical JSON"},
        ReadCase{"UppercaseHexEscape", R"(["\u001F"])", "non-canonical JSON"},
        ReadCase{"ShortEscapeAsHex", R"(["\u0008"])", "non-canonical JSON"},
        ReadCase{"EscapedDel", R"(["\u007f"])", "non-canonical JSON"},
        ReadCase{"EscapedNonAscii", R"(["\u00e9"])", "non-canonical JSON"},
        ReadCase{"EscapedSurrogatePair", R"(["\ud83d\ude00"])", "non-canonical JSON"},
        ReadCase{"EscapedNameCharacter", R"({"\u0061":1})", "non-canonical JSON"},
        // Names and texts with escapes are compared as the text they stand for.
        ReadCase{"EscapedQuoteInNameInOrder", R"({"a":1,"a\"":2,"b":3})", ""},
        ReadCase{"EscapedQuoteInNameOutOfOrder", R"({"b":1,"a\"":2})", "non-canonical JSON"},
        ReadCase{"EscapeSpellsRepeatedName", R"({"a":1,"\u0061":2})", "non-canonical JSON"},
        ReadCase{"BackslashAfterLongText", "{\"" + std::string(40, 'k') + "\\\\\":[\"" + std::string(20, 'v') + "\\\"\"]}", ""},
        // Numbers.
        ReadCase{"NegativeZero", "[-0]", "non-canonical JSON"},
        ReadCase{"LeadingZero", "[01]", kReaderError},
        ReadCase{"PlusSign", "[+1]", kReaderError},
        ReadCase{"True", "[true]", "JSON value"}, ReadCase{"False", "[false]", "JSON value"},
        ReadCase{"Null", "[null]", "JSON value"}, ReadCase{"Negative", "[-1]", "JSON value"},
        ReadCase{"Fraction", "[1.0]", "JSON value"}, ReadCase{"Exponent", "[1e3]", "JSON value"},
        ReadCase{"TwoToThe53", "[9007199254740992]", "JSON value"},
        ReadCase{"TwoToThe63", "[9223372036854775808]", "JSON value"},
        ReadCase{"TwoToThe64", "[18446744073709551616]", "JSON value"},
        ReadCase{"HugeInteger", "[1" + std::string(400, '0') + "]", "JSON value"},
        ReadCase{"HugeNegative", "[-99999999999999999999]", "JSON value"},
        ReadCase{"HugeIntegerInNameAndValue", R"({"100000000000000000000":100000000000000000000})",
                 "JSON value"},
        ReadCase{"HugeIntegerAfterEscapedQuote", R"(["\"100000000000000000000\\",100000000000000000000])",
                 "JSON value"},
        ReadCase{"HugeNegativeAfterHugeExponent", "[1e-100000000000000000000,-100000000000000000000]", "JSON value"},
        ReadCase{"LongFraction", "[0.1000000000000000000000]", "JSON value"},
        ReadCase{"ExponentOverflow", "[1e400]", kReaderError},
        ReadCase{"HugeIntegerThenSyntaxError", "[100000000000000000000,x]", kReaderError},
        ReadCase{"SyntaxErrorThenHugeInteger", "[x,100000000000000000000]", kReaderError},
        ReadCase{"HugeIntegerGlued", "[100000000000000000000x]", kReaderError},
        ReadCase{"HugeIntegerWithLeadingZero", "[0100000000000000000000]", kReaderError},
        ReadCase{"HugeIntegerThenBadFraction", "[100000000000000000000.]", kReaderError},
        ReadCase{"LargestUnsigned64", "[18446744073709551615]", "JSON value"},
        ReadCase{"SmallestSigned64", "[-9223372036854775808]", "JSON value"},
        ReadCase{"BelowSigned64", "[-9223372036854775809]", "JSON value"},
        ReadCase{"HugeIntegerBesideExponentOverflow", "[100000000000000000000,1e400]", kReaderError},
        ReadCase{"HugeIntegerAfterLiteral", "[true100000000000000000000]", kReaderError},
        ReadCase{"HugeIntegerThenSign", "[100000000000000000000-1]", kReaderError},
        ReadCase{"HugeIntegerWithPlus", "[+100000000000000000000]", kReaderError},
        ReadCase{"HugeIntegerThenSpaceAndValue", "[100000000000000000000 1]", kReaderError},
        ReadCase{"HugeIntegerAfterDepthInCanonicalOrder",
                 R"({"b":100000000000000000000,"a":)" + nested_arrays(16) + "}", "JSON depth"},
        ReadCase{"HugeIntegerBeforeDepthInCanonicalOrder",
                 R"({"a":100000000000000000000,"b":)" + nested_arrays(16) + "}", "JSON value"},
        // Writer errors come before the byte comparison.
        ReadCase{"ValueWithWhitespace", "[ true ]", "JSON value"},
        ReadCase{"ValueInUnorderedObject", R"({"b":1,"a":null})", "JSON value"},
        ReadCase{"HugeIntegerWithWhitespace", "[ 18446744073709551616 ]", "JSON value"},
        // Writer errors in canonical order, not document order.
        ReadCase{"DepthBeforeValueInCanonicalOrder", R"({"b":null,"a":)" + nested_arrays(16) + "}", "JSON depth"},
        ReadCase{"ValueBeforeDepthInCanonicalOrder", R"({"a":null,"b":)" + nested_arrays(16) + "}", "JSON value"},
        ReadCase{"ArraysKeepTheirOrder", "[null," + nested_arrays(17) + "]", "JSON value"},
        ReadCase{"NestedCanonicalOrder", R"({"c":null,"b":{"y":null,"x":)" + nested_arrays(15) + R"(},"a":1})",
                 "JSON depth"},
        ReadCase{"SmallestFailingNameFirst", R"({"b":null,"a":1,"c":)" + nested_arrays(16) + "}", "JSON value"},
        ReadCase{"RepeatedNameHidesDepth", R"({"a":)" + nested_arrays(16) + R"(,"a":null})", "JSON value"},
        ReadCase{"RepeatedNameHidesValue", R"({"a":null,"a":)" + nested_arrays(16) + "}", "JSON depth"},
        ReadCase{"RepeatedNameLaterWins", R"({"a":null,"a":1})", "non-canonical JSON"},
        ReadCase{"RepeatedHugeIntegerHidden", R"({"a":100000000000000000000,"a":1})", "non-canonical JSON"},
        ReadCase{"RepeatedNameLaterRefused", R"({"a":1,"a":null})", "JSON value"},
        // Depth.
        ReadCase{"SixteenLevels", nested_arrays(16), ""},
        ReadCase{"SixteenLevelsWithScalar", nested_arrays(16, "1"), ""},
        ReadCase{"SeventeenLevels", nested_arrays(17), "JSON depth"},
        ReadCase{"SeventeenObjects", [] {
                   // Sixteen objects wrap one empty object, which makes 17 levels, one more than
                   // the limit. This shows that objects count towards the depth just as arrays do.
                   std::string s;
                   for (int i = 0; i < 16; ++i) s += "{\"a\":";
                   s += "{}";
                   for (int i = 0; i < 16; ++i) s += "}";
                   return s;
                 }(),
                 "JSON depth"},
        ReadCase{"SeventeenLevelsNonCanonical", " " + nested_arrays(17), "JSON depth"},
        ReadCase{"DepthBeforeValueInside", nested_arrays(17, "null"), "JSON depth"},
        ReadCase{"ReaderLimit", nested_arrays(128), "JSON depth"},
        ReadCase{"BeyondReaderLimit", nested_arrays(129), kReaderError},
        // Refused by the reader.
        ReadCase{"Empty", "", kReaderError}, ReadCase{"Bom", "\xef\xbb\xbf[]", kReaderError},
        ReadCase{"TrailingGarbage", "[]x", kReaderError}, ReadCase{"TrailingNul", std::string("[]\0", 3), kReaderError},
        ReadCase{"TwoValues", "[][]", kReaderError}, ReadCase{"InvalidUtf8", "[\"\xc3\"]", kReaderError},
        ReadCase{"OverlongUtf8", "[\"\xc0\xaf\"]", kReaderError},
        ReadCase{"EncodedSurrogate", "[\"\xed\xa0\x80\"]", kReaderError},
        ReadCase{"LoneSurrogateEscape", R"(["\ud800"])", kReaderError},
        ReadCase{"LoneLowSurrogateEscape", R"(["\udc00"])", kReaderError},
        ReadCase{"RawControlCharacter", "[\"\x01\"]", kReaderError},
        ReadCase{"UnclosedArray", "[1", kReaderError}, ReadCase{"TrailingComma", "[1,]", kReaderError},
        ReadCase{"SingleQuotes", "['a']", kReaderError}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ParseCanonicalJson, SizeLimitComesFirst) {
  // The brackets and quotes take 4 bytes, so the filler is shortened by 4 to make the document
  // exactly as long as the limit.
  const std::string exact = "[\"" + std::string(kMaxRootBytes - 4, 'a') + "\"]";
  ASSERT_EQ(exact.size(), kMaxRootBytes);
  EXPECT_EQ(failure_of(parse_canonical_json(exact, kMaxRootBytes)), "");
  // The added space would also make the text non-canonical, so getting "document size" shows that
  // the length is judged before the form.
  EXPECT_EQ(failure_of(parse_canonical_json(exact + " ", kMaxRootBytes)), "document size");
  // Not even JSON: the size is tested before anything is read.
  EXPECT_EQ(failure_of(parse_canonical_json(std::string(kMaxRootBytes + 1, '\xff'), kMaxRootBytes)), "document size");
  // The limit is inclusive: the two bytes of [] are refused under a limit of 1 and accepted under
  // a limit of 2.
  EXPECT_EQ(failure_of(parse_canonical_json("[]", 1)), "document size");
  EXPECT_EQ(failure_of(parse_canonical_json("[]", 2)), "");
}

// A default-constructed view has a null data pointer as well as length zero. It must be refused
// like any empty document, and the limit of 10 rules out the size as the reason.
TEST(ParseCanonicalJson, EmptyViewWithoutBuffer) {
  EXPECT_EQ(verdict(parse_canonical_json(std::string_view(), 10)), kReaderError);
}

TEST(ParseCanonicalJson, GivesTheTree) {
  const auto value = parse_canonical_json(R"({"list":[1,"two",{}],"name":"q\n","size":9007199254740991})", 1000);
  // Must stop the test on failure, since everything below dereferences the result. The streamed
  // text tells why the parse failed.
  ASSERT_TRUE(value) << failure_of(value);
  ASSERT_TRUE(value->is_object());
  ASSERT_EQ(value->as_object()->size(), 3u);
  // The newline comes back decoded: the document holds a backslash and an n, the tree holds the
  // single character. Both find() and as_string() return pointers, so a missing or mistyped member
  // would be dereferenced as null here.
  EXPECT_EQ(*value->find("name")->as_string(), "q\n");
  // 9007199254740991 is 2 to the 53rd minus 1, the largest integer that canonical JSON admits
  // here. It must arrive without rounding.
  EXPECT_EQ(*value->find("size")->as_unsigned(), kMaxJsonInteger);
  const JsonValue::Array& list = *value->find("list")->as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(*list[0].as_unsigned(), 1u);
  EXPECT_EQ(*list[1].as_string(), "two");
  EXPECT_TRUE(list[2].is_object());
  EXPECT_EQ(value->find("absent"), nullptr);
  // The first list element is a number. Looking up a name in something that is not an object gives
  // null, just as an absent name does, so callers need no kind check before find().
  EXPECT_EQ(list[0].find("name"), nullptr);
}

TEST(ParseCanonicalJson, NulInsideStrings) {
  const std::string bytes = R"({"a\u0000b":"\u0000"})";
  const auto value = parse_canonical_json(bytes, 100);
  ASSERT_TRUE(value) << failure_of(value);
  // The length 3 is needed because a view made from the plain literal would end at the NUL and
  // look up the name "a" instead.
  EXPECT_EQ(*value->find(std::string_view("a\0b", 3))->as_string(), std::string(1, '\0'));
}

// ---- parse_json ------------------------------------------------------------------

struct AnyCase {
  const char* name;
  std::string bytes;
  const char* canonical;  // what the writer makes of the value
  // An empty string means that both parsing and writing succeed. A case refused by parse_json
  // leaves canonical unused.
  const char* failure;    // the writer's, or kReaderError / "document size" for parse_json's own
};

void PrintTo(const AnyCase& c, std::ostream* os) { *os << c.name; }

class ParseJsonRead : public ::testing::TestWithParam<AnyCase> {};

// A document can fail at two points, in parse_json or later in the writer, and a single expected
// failure covers both. Non-canonical spelling is no failure here: it is read and then written in
// canonical form.
TEST_P(ParseJsonRead, Cases) {
  const AnyCase& c = GetParam();
  const auto value = parse_json(c.bytes, 1000);
  if (!value) {
    // A case that should have succeeded is caught here too, since the verdict of a refusal is not
    // the empty string.
    EXPECT_EQ(verdict(value), c.failure);
    return;
  }
  std::string written;
  EXPECT_EQ(failure_of(write_canonical_json(*value, 0, written)), c.failure);
  // Compared after failures as well. The writer must leave nothing behind, which is why the cases
  // it refuses expect an empty text.
  EXPECT_EQ(written, c.canonical);
  // Wrapped in a view because comparing a const char pointer with a literal would compare
  // addresses, not characters.
  if (std::string_view(c.failure).empty()) {
    // The canonical form reads back to the same verdict and bytes.
    EXPECT_EQ(failure_of(parse_canonical_json(written, 1000)), "");
  } else {
    // The canonical reader names the same refusal.
    EXPECT_EQ(verdict(parse_canonical_json(c.bytes, 1000)), c.failure);
  }
}

// Most spellings that the canonical reader would refuse are normalised here. For
// {"b":1,"a":2,"b":3,"a":4} the later value of each name survives and the names are sorted, giving
// {"a":4,"b":3}. Likewise [-0] is written as [0]. The OverLimit document has 997 letters plus 4
// bytes of brackets and quotes, so its 1001 bytes are one over the limit of 1000 used by the test.
INSTANTIATE_TEST_SUITE_P(
    , ParseJsonRead,
    ::testing::Values(AnyCase{"Canonical", R"({"a":[1,"x"],"b":{}})", R"({"a":[1,"x"],"b":{}})", ""},
                      AnyCase{"Whitespace", " { \"a\" : [ 1 , 2 ] }\n", R"({"a":[1,2]})", ""},
                      AnyCase{"Unordered", R"({"c":{"y":1,"x":2},"a":3})", R"({"a":3,"c":{"x":2,"y":1}})", ""},
                      AnyCase{"LaterRepeatedNameWins", R"({"b":1,"a":2,"b":3,"a":4})", R"({"a":4,"b":3})", ""},
                      AnyCase{"Utf16Order", "{\"\xee\x80\x80\":1,\"\xf0\x9f\x98\x80\":2}",
                              "{\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":1}", ""},
                      AnyCase{"Escapes", R"(["\u0041\/\u001F"])", R"(["A/\u001f"])", ""},
                      AnyCase{"NegativeZero", "[-0]", "[0]", ""}, AnyCase{"True", "[true]", "", "JSON value"},
                      AnyCase{"HugeInteger", "[100000000000000000000]", "", "JSON value"},
                      AnyCase{"SeventeenLevels", nested_arrays(17), "", "JSON depth"},
                      AnyCase{"ReaderLimit", nested_arrays(100), "", "JSON depth"},
                      AnyCase{"BeyondReaderLimit", nested_arrays(129), "", kReaderError},
                      AnyCase{"ExponentOverflow", "[1e400]", "", kReaderError},
                      AnyCase{"TrailingComma", "[1,]", "", kReaderError},
                      AnyCase{"Bom", "\xef\xbb\xbf[]", "", kReaderError},
                      AnyCase{"LoneSurrogate", R"(["\ud800"])", "", kReaderError},
                      AnyCase{"OverLimit", "[\"" + std::string(997, 'a') + "\"]", "", "document size"}),
    [](const auto& p) { return std::string(p.param.name); });

// Integers beyond 64 bits are kept as reals of their rounded value; every other number
// keeps its own kind, also in a document that holds such an integer.
TEST(ParseJson, NumberKinds) {
  // Mixes integers too large for 64 bits with ordinary numbers in one document, because the
  // presence of the large ones must not change how their neighbours are stored.
  const auto value = parse_json("[100000000000000000000,1.5,-100000000000000000000,12345678901234567,-3,1e2,1" +
                                    std::string(400, '0') + ",-0.0,true,null]",
                                1000);
  ASSERT_TRUE(value) << failure_of(value);
  const JsonValue::Array& list = *value->as_array();
  ASSERT_EQ(list.size(), 10u);
  // Checked for null first, so that an element of the wrong kind stops the test instead of
  // crashing it on the next line.
  ASSERT_NE(list[0].as_real(), nullptr);
  EXPECT_EQ(list[0].as_real()->value, 1e20);
  EXPECT_EQ(list[1].as_real()->value, 1.5);
  EXPECT_EQ(list[2].as_real()->value, -1e20);
  // This exceeds the canonical limit of 9007199254740991 but fits 64 bits, so it is kept exactly
  // as an unsigned integer. The limit belongs to the canonical writer, not to this parser.
  EXPECT_EQ(*list[3].as_unsigned(), 12345678901234567u);
  EXPECT_EQ(*list[4].as_negative(), -3);
  EXPECT_EQ(list[5].as_real()->value, 100.0);
  // A 1 followed by 400 zeros is beyond the range of a double, so its rounded value is infinity.
  // The exponent spelling 1e400 is refused by the reader instead.
  EXPECT_EQ(list[6].as_real()->value, HUGE_VAL);
  // Negative zero compares equal to 0.0, so this checks the kind and the value but not the sign.
  EXPECT_EQ(list[7].as_real()->value, 0.0);
  EXPECT_EQ(*list[8].as_boolean(), true);
  EXPECT_EQ(list[9].kind(), JsonValue::Kind::null);
}

// Combines parsing, lookup and a later change: the repeated b must resolve to its last value for
// find() as well as for the writer, and set() must work on a tree that came from the parser.
TEST(ParseJson, TreeIsInCanonicalOrder) {
  auto value = parse_json(R"({"b":"x","a":1,"b":"y"})", 100);
  ASSERT_TRUE(value) << failure_of(value);
  EXPECT_EQ(*value->find("b")->as_string(), "y");
  value->set("c", JsonValue::unsigned_integer(3));
  std::string out;
  ASSERT_TRUE(write_canonical_json(*value, 0, out));
  EXPECT_EQ(out, R"({"a":1,"b":"y","c":3})");
}

// Every file the suite says must be read is read; every one it says must be refused is.
TEST(ParseJson, JsonTestSuite) {
  const std::filesystem::path folder = std::filesystem::path(QUILVANE_SHARED_DIR) / "corpus/json/test_parsing";
  QUILVANE_NEED_CORPUS(folder);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The suite marks files with y_ for must be read, n_ for must be refused and i_ for either.
    // Only the first two have an outcome to check.
    if (!name.starts_with("y_") && !name.starts_with("n_")) continue;
    SCOPED_TRACE(name);
    const std::string bytes = testing_support::read_file(entry.path());
    // One comparison covers both directions: a y_ file must give a value and an n_ file must not.
    EXPECT_EQ(parse_json(bytes, kMaxManifestBytes).has_value(), name.starts_with("y_"));
  }
}

// Every y_ file is read (then the canonical check may refuse it); every n_ file is refused
// by the reader itself.
TEST(ParseCanonicalJson, JsonTestSuite) {
  const std::filesystem::path folder = std::filesystem::path(QUILVANE_SHARED_DIR) / "corpus/json/test_parsing";
  QUILVANE_NEED_CORPUS(folder);
  // Counts the files that had an expectation. An empty or misplaced folder would run the loop
  // without a single check and pass, so the count is tested at the end.
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const std::string bytes = testing_support::read_file(entry.path());
    // i_ files may go either way; they are read for crashes only.
    const std::string got = verdict(parse_canonical_json(bytes, kMaxManifestBytes));
    if (name.starts_with("y_")) {
      // Acceptance and the library's own refusals are all fine here. A valid file with spaces, for
      // example, ends as "non-canonical JSON", which shows that the reader got through it.
      EXPECT_NE(got, kReaderError);
    } else if (name.starts_with("n_")) {
      EXPECT_EQ(got, kReaderError);
    } else {
      // Leaves before the counter, so a folder holding nothing but i_ files would still be
      // reported as having nothing to check.
      continue;
    }
    ++checked;
  }
  EXPECT_GT(checked, 0) << "no y_ or n_ files in " << folder;
}

// ---- write_canonical_json -------------------------------------------------------

JsonValue object_of(std::vector<std::pair<std::string, JsonValue>> members) {
  // The members are handed on as given, unsorted and with any repeats, so that sorting and
  // removing repeats is left to the code under test.
  return JsonValue::object(std::move(members));
}

struct WriteCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything. The value is
  // built when the test runs, not when the table is registered.
  JsonValue (*value)();
  // The number of containers taken to be open already around the value. Starting at 15, an array
  // is level 16 and still allowed.
  int depth;
  // The text expected after what was already in the buffer; empty when the writer refuses the
  // value.
  const char* written;
  const char* failure;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class CanonicalWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(CanonicalWrite, Cases) {
  const WriteCase& c = GetParam();
  // Starting with some text shows two things at once: the writer appends instead of replacing, and
  // after a failure it removes what it added without touching what was there.
  std::string out = "prefix";
  const auto result = write_canonical_json(c.value(), c.depth, out);
  EXPECT_EQ(failure_of(result), c.failure);
  // A failure leaves the buffer as it was.
  EXPECT_EQ(out, std::string("prefix") + c.written);
}

// The depth cases sit on both sides of the limit: an array starting at depth 15 is the 16th level
// and is written, while an object starting at 16 would be the 17th and is refused. A scalar opens
// no level, so it is written even at 40.
INSTANTIATE_TEST_SUITE_P(
    , CanonicalWrite,
    ::testing::Values(
        WriteCase{"Empty", [] { return JsonValue::object(); }, 0, "{}", ""},
        WriteCase{"EmptyArray", [] { return JsonValue::array(); }, 0, "[]", ""},
        WriteCase{"Zero", [] { return JsonValue::unsigned_integer(0); }, 0, "0", ""},
        WriteCase{"Largest", [] { return JsonValue::unsigned_integer(kMaxJsonInteger); }, 0, "9007199254740991", ""},
        WriteCase{"TooLarge", [] { return JsonValue::unsigned_integer(kMaxJsonInteger + 1); }, 0, "", "JSON value"},
        WriteCase{"Null", [] { return JsonValue::null(); }, 0, "", "JSON value"},
        WriteCase{"Boolean", [] { return JsonValue::boolean(false); }, 0, "", "JSON value"},
        WriteCase{"NegativeInteger", [] { return JsonValue::negative_integer(-1); }, 0, "", "JSON value"},
        WriteCase{"Real", [] { return JsonValue::real(1.0); }, 0, "", "JSON value"},
        WriteCase{"UnorderedMembersAreSorted",
                  [] {
                    // The values give the expected position of each name. The last two differ from
                    // plain byte order: U+1F600 begins with the surrogate D83D in UTF-16 and so
                    // comes before U+E000, although its first UTF-8 byte F0 is larger than EE.
                    return object_of({{"b", JsonValue::unsigned_integer(2)},
                                      {"a", JsonValue::unsigned_integer(1)},
                                      {"\xee\x80\x80", JsonValue::unsigned_integer(4)},
                                      {"\xf0\x9f\x98\x80", JsonValue::unsigned_integer(3)}});
                  },
                  0, "{\"a\":1,\"b\":2,\"\xf0\x9f\x98\x80\":3,\"\xee\x80\x80\":4}", ""},
        WriteCase{"RepeatedMemberLaterWins",
                  [] {
                    // The first a holds a null, which the writer refuses. Success therefore shows
                    // that a replaced member is dropped before its value is judged.
                    return object_of({{"a", JsonValue::null()},
                                      {"b", JsonValue::unsigned_integer(2)},
                                      {"a", JsonValue::unsigned_integer(1)}});
                  },
                  0, R"({"a":1,"b":2})", ""},
        WriteCase{"FirstFailureInCanonicalOrder",
                  [] {
                    JsonValue deep = JsonValue::array();
                    // One empty array wrapped 16 times makes 17 arrays, already too deep without
                    // the object around them.
                    for (int i = 0; i < 16; ++i) deep = JsonValue::array({std::move(deep)});
                    // The null is listed first, but a is written before b, so the depth error must
                    // be the one reported.
                    return object_of({{"b", JsonValue::null()}, {"a", std::move(deep)}});
                  },
                  0, "", "JSON depth"},
        WriteCase{"DepthCounterStartsWhereGiven", [] { return JsonValue::array(); }, 15, "[]", ""},
        WriteCase{"DepthCounterAboveLimit", [] { return JsonValue::object(); }, 16, "", "JSON depth"},
        WriteCase{"ScalarsAtAnyDepth", [] { return JsonValue::string("x"); }, 40, "\"x\"", ""},
        WriteCase{"AllControlCharacters",
                  [] {
                    std::string text;
                    // Appended one character at a time, because the first one is NUL and a C
                    // string would end there.
                    for (int c = 0; c < 0x20; ++c) text += static_cast<char>(c);
                    // The quote and the backslash must be escaped, while the slash and the DEL
                    // character are written as they are.
                    return JsonValue::string(text + "\"\\/\x7f");
                  },
                  0,
                  R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
                  R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)"
                  "\\\"\\\\/\x7f\"",
                  ""}),
    [](const auto& p) { return std::string(p.param.name); });

// Adds names out of order and one of them twice. The second a must replace the 1 with 7 in place
// of adding a member, and the written text must be sorted.
TEST(JsonValue, SetKeepsCanonicalOrder) {
  JsonValue value = JsonValue::object();
  value.set("b", JsonValue::unsigned_integer(2));
  value.set("a", JsonValue::unsigned_integer(1));
  value.set("c", JsonValue::string("x"));
  value.set("a", JsonValue::unsigned_integer(7));
  std::string out;
  ASSERT_TRUE(write_canonical_json(value, 0, out));
  EXPECT_EQ(out, R"({"a":7,"b":2,"c":"x"})");
  // The limit is the exact length of the text, which passes because the limit is inclusive.
  EXPECT_TRUE(parse_canonical_json(out, out.size()));
}

struct OrderCase {
  const char* name;
  std::string a;
  std::string b;
  // The relation is strict, so equal texts give false. Sorting algorithms need this of a
  // comparison.
  bool less;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class Utf16Less : public ::testing::TestWithParam<OrderCase> {};

TEST_P(Utf16Less, Cases) {
  const OrderCase& c = GetParam();
  EXPECT_EQ(utf16_less(c.a, c.b), c.less);
}

// The telling cases lie where UTF-16 and UTF-8 order part. U+FFFF has the bytes EF BF BF and
// U+10FFFF has F4 8F BF BF, so bytes alone would put U+FFFF first. In UTF-16 the latter starts
// with DBFF, which is below FFFF, so the expected answer is false. For U+D7FF against U+10000 both
// orders agree: D7FF is below D800, and ED is below F0.
INSTANTIATE_TEST_SUITE_P(
    , Utf16Less,
    ::testing::Values(OrderCase{"Equal", "abc", "abc", false}, OrderCase{"Ascii", "abc", "abd", true},
                      OrderCase{"Prefix", "ab", "abc", true}, OrderCase{"Longer", "abc", "ab", false},
                      OrderCase{"EmptyFirst", "", "a", true}, OrderCase{"Uppercase", "B", "a", true},
                      OrderCase{"AsciiBeforeTwoBytes", "z", "\xc3\xa9", true},
                      OrderCase{"SupplementaryBeforeE000", "\xf0\x9f\x98\x80", "\xee\x80\x80", true},
                      OrderCase{"E000AfterSupplementary", "\xee\x80\x80", "\xf0\x9f\x98\x80", false},
                      OrderCase{"FFFFAfterSupplementary", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf", false},
                      OrderCase{"D7FFBeforeSupplementary", "\xed\x9f\xbf", "\xf0\x90\x80\x80", true},
                      OrderCase{"SharedLeadByte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x81", true},
                      OrderCase{"AfterSharedPrefix", "x\xf0\x9f\x98\x80", "x\xee\x80\x80", true},
                      OrderCase{"SupplementaryOrder", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", true}),
    [](const auto& p) { return std::string(p.param.name); });

// UTF-16 order is byte order once the lead bytes EE and EF are raised above F0..FF; the
// writer's sorting relies on that for any bytes, valid UTF-8 or not.
std::string raised(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Plain char may be signed, in which case bytes from 80 up would be negative and the range
    // test below would go wrong.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0xee || byte == 0xef) {
      // EE becomes FE and EF becomes FF, placing them above the lead bytes of supplementary
      // characters.
      c = static_cast<char>(byte + 0x10);
    } else if (byte >= 0xf0) {
      // F0 to FF move down to EE to FD and fill the gap left by the two raised bytes. The mapping
      // is thus one to one: different texts stay different, and equal raised keys mean equal
      // names.
      c = static_cast<char>(byte - 2);
    }
  }
  return out;
}

std::vector<std::string> random_names(std::size_t count, unsigned seed) {
  // A small set chosen around the places where the order changes: ASCII, NUL, continuation bytes,
  // and lead bytes just below, inside and above the raised pair. Few distinct bytes also make
  // shared prefixes likely.
  static constexpr unsigned char kBytes[] = {'a', 'b', 0x00, 0x80, 0xbf, 0xc3, 0xed, 0xee, 0xef, 0xf0, 0xf4, 0xff};
  // The output of mt19937 for a given seed is fixed by the standard, and the code takes remainders
  // instead of using a library distribution, so each run tests the same names.
  std::mt19937 random(seed);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    // Lengths run from 0 to 11. The empty name and the one-byte names come up often, which is
    // where the repeats come from.
    std::string name(random() % 12, '\0');
    for (char& c : name) c = static_cast<char>(kBytes[random() % sizeof kBytes]);
    names.push_back(std::move(name));
  }
  return names;
}

TEST(Utf16Order, IsRaisedByteOrder) {
  const std::vector<std::string> names = random_names(4000, 1);
  // Written as i + 1 < size so that an empty list would not make the unsigned size wrap around, as
  // size - 1 would.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string_view a = names[i];
    const std::string_view b = names[i + 1];
    // std::string compares its characters as unsigned bytes, so the right side is a true byte
    // order. Testing both directions also covers equal names, for which both must be false.
    ASSERT_EQ(utf16_less(a, b), raised(a) < raised(b)) << i;
    ASSERT_EQ(utf16_less(b, a), raised(b) < raised(a)) << i;
  }
}

TEST(CanonicalWriteOrder, SortsManyMembers) {
  const std::vector<std::string> names = random_names(3000, 2);  // with many repeats
  JsonValue::Object members;
  std::vector<std::pair<std::string, std::size_t>> expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The index serves as the value, so the output shows which of several equal names survived.
    members.emplace_back(names[i], JsonValue::unsigned_integer(i));
    // Sorted by the raised form, while the index leads back to the original name. This gives an
    // expected order that does not use utf16_less.
    expected.emplace_back(raised(names[i]), i);
  }
  // Must be stable: equal names then stay in the order they were added, so the last of a run is
  // the latest one.
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string want = "{";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Skips an entry when the next has the same name. If "a" was added at 0 and again at 5, the
    // entry for 0 is passed over and only "a":5 is expected.
    if (i + 1 < expected.size() && expected[i].first == expected[i + 1].first) continue;  // the later wins
    // The text starts with the opening brace, so a length above 1 means that a member has been
    // written and needs a comma after it. Testing i instead would go wrong when the first entries
    // are skipped.
    if (want.size() > 1) want += ',';
    // Uses the original name; the raised form is only a sort key.
    append_json_string(want, names[expected[i].second]);
    want += ':' + std::to_string(expected[i].second);
  }
  want += '}';
  std::string out;
  ASSERT_TRUE(write_canonical_json(JsonValue::object(std::move(members)), 0, out));
  EXPECT_EQ(out, want);
}

// ---- RecordReader -----------------------------------------------------------------

JsonValue record() { return *parse_canonical_json(R"({"list":[1],"map":{},"n":5,"text":"t"})", 1000); }

TEST(RecordReader, TakesEveryMember) {
  const JsonValue value = record();
  auto reader = RecordReader::open(value, "thing");
  ASSERT_TRUE(reader);
  EXPECT_EQ(*reader->text("text"), "t");
  EXPECT_EQ(*reader->unsigned_integer("n"), 5u);
  // Two steps of access: the result is unwrapped first and then the pointer to the array inside it
  // is followed.
  EXPECT_EQ((*reader->array("list"))->size(), 1u);
  EXPECT_TRUE((*reader->object("map"))->empty());
  // Succeeds because all four members of the record were taken above. A member left over would be
  // reported by name.
  EXPECT_EQ(failure_of(reader->finish()), "");
}

// Each error names the member and tells a wrong kind apart from an absence, so a refused record
// can be traced to one spot.
TEST(RecordReader, NamesTheMember) {
  const JsonValue value = record();
  auto reader = RecordReader::open(value, "thing");
  ASSERT_TRUE(reader);
  EXPECT_EQ(failure_of(reader->text("n")), "mistyped member n");
  EXPECT_EQ(failure_of(reader->unsigned_integer("text")), "mistyped member text");
  EXPECT_EQ(failure_of(reader->array("map")), "mistyped member map");
  EXPECT_EQ(failure_of(reader->object("list")), "mistyped member list");
  EXPECT_EQ(failure_of(reader->text("absent")), "missing member absent");
  // Names are matched with regard to case: the record has text, so Text is missing and not merely
  // spelled differently.
  EXPECT_EQ(failure_of(reader->value("Text")), "missing member Text");
  // Here the value itself is not an object, so opening fails and the label given by the caller
  // takes the place of a member name.
  EXPECT_EQ(failure_of(RecordReader::open(JsonValue::array(), "thing")), "mistyped member thing");
}

TEST(RecordReader, OptionalMembers) {
  const JsonValue value = record();
  auto reader = RecordReader::open(value, "thing");
  ASSERT_TRUE(reader);
  // Absence is a success that carries an empty optional or a null pointer. The outer star unwraps
  // the result, not the optional.
  EXPECT_EQ(*reader->optional_text("absent"), std::nullopt);
  EXPECT_EQ(*reader->optional_unsigned("absent"), std::nullopt);
  EXPECT_EQ(*reader->optional_array("absent"), nullptr);
  EXPECT_EQ(*reader->optional_object("absent"), nullptr);
  EXPECT_EQ(*reader->optional_value("absent"), nullptr);
  // The first star unwraps the result and the second the optional inside it, so this also checks
  // that the member was found.
  EXPECT_EQ(**reader->optional_text("text"), "t");
  EXPECT_EQ(**reader->optional_unsigned("n"), 5u);
  // An optional member may be absent but not of the wrong kind. Treating a mistyped one as absent
  // would hide a malformed record.
  EXPECT_EQ(failure_of(reader->optional_text("n")), "mistyped member n");
  // This failed request still counts as taking the member. It is the only one made for list, yet
  // finish() below names map, although list comes first in the record.
  EXPECT_EQ(failure_of(reader->optional_unsigned("list")), "mistyped member list");
  EXPECT_EQ(failure_of(reader->optional_array("text")), "mistyped member text");
  EXPECT_EQ(failure_of(reader->optional_object("n")), "mistyped member n");
  EXPECT_TRUE(reader->has("map"));
  EXPECT_FALSE(reader->has("absent"));
  // has() does not take: "map" is still unknown to this record.
  EXPECT_EQ(failure_of(reader->finish()), "unknown member map");
}

TEST(RecordReader, FirstUntakenMemberIsUnknown) {
  const JsonValue value = record();
  auto reader = RecordReader::open(value, "thing");
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->text("text"));
  // The members list, map and n are all untaken here, and the first in the record's order is the
  // one named.
  EXPECT_EQ(failure_of(reader->finish()), "unknown member list");
  // value() takes a member whatever its kind. The earlier finish() did not close the reader, so
  // members can still be taken and the check repeated, which then moves on to map.
  ASSERT_TRUE(reader->value("list"));
  EXPECT_EQ(failure_of(reader->finish()), "unknown member map");
}

TEST(RecordReader, NegativeIsNotUnsigned) {
  // Built by hand because parse_canonical_json refuses both negative numbers and reals, so such a
  // record could not come from canonical text.
  const JsonValue value = JsonValue::object({{"n", JsonValue::negative_integer(-1)}, {"r", JsonValue::real(1)}});
  auto reader = RecordReader::open(value, "thing");
  ASSERT_TRUE(reader);
  EXPECT_EQ(failure_of(reader->unsigned_integer("n")), "mistyped member n");
  EXPECT_EQ(failure_of(reader->optional_unsigned("r")), "mistyped member r");
}

// ---- Time stamps --------------------------------------------------------------------

struct TimestampCase {
  const char* name;
  const char* text;
  // Seconds since the start of 1970 in UTC, negative before it. The refused cases carry 0, which
  // is not looked at.
  std::int64_t seconds;
  const char* failure;  // "" success, "UTC", or kReaderError for the parser's own
};

void PrintTo(const TimestampCase& c, std::ostream* os) { *os << c.name; }

class TimestampText : public ::testing::TestWithParam<TimestampCase> {};

// A valid text must give the right number and be rebuilt exactly by format_timestamp. This round
// trip is what shows that an instant has a single accepted spelling for these cases.
TEST_P(TimestampText, Cases) {
  const TimestampCase& c = GetParam();
  const auto result = parse_timestamp(c.text);
  if (std::string_view(c.failure).empty()) {
    ASSERT_TRUE(result) << failure_of(result);
    EXPECT_EQ(*result, c.seconds);
    EXPECT_EQ(*format_timestamp(*result), c.text);
  } else if (std::string_view(c.failure) == kReaderError) {
    ASSERT_FALSE(result);
    // The parser's own wording is not fixed, so the test asks only that the refusal is not the
    // separate "UTC" one.
    EXPECT_NE(result.error().message, "UTC");
  } else {
    EXPECT_EQ(failure_of(result), c.failure);
  }
}

// Two kinds of refusal are told apart. Second 61 is an error of the parser, while the leap second
// 23:59:60 and the year 0000 end in "UTC". The days cover the leap year rule: 2000 has a February
// 29 and 1900 does not. The first and last years give -62135596800 and 253402300799, the ends of
// the range that format_timestamp accepts.
INSTANTIATE_TEST_SUITE_P(
    , TimestampText,
    ::testing::Values(TimestampCase{"Valid", "2026-12-15T15:48:16Z", 1797349696, ""},
                      TimestampCase{"Epoch", "1970-01-01T00:00:00Z", 0, ""},
                      TimestampCase{"LastSecondOf1969", "1969-12-31T23:59:59Z", -1, ""},
                      TimestampCase{"FirstYear", "0001-01-01T00:00:00Z", -62135596800, ""},
                      TimestampCase{"LastYear", "9999-12-31T23:59:59Z", 253402300799, ""},
                      TimestampCase{"LeapDay", "2024-02-29T12:00:00Z", 1709208000, ""},
                      TimestampCase{"CenturyLeapDay", "2000-02-29T00:00:00Z", 951782400, ""},
                      TimestampCase{"NoLeapDayIn1900", "1900-02-29T00:00:00Z", 0, kReaderError},
                      TimestampCase{"February30", "2026-02-30T00:00:00Z", 0, kReaderError},
                      TimestampCase{"Month13", "2026-13-01T00:00:00Z", 0, kReaderError},
                      TimestampCase{"Hour24", "2026-12-15T24:00:00Z", 0, kReaderError},
                      TimestampCase{"Minute60", "2026-12-15T15:60:16Z", 0, kReaderError},
                      TimestampCase{"Second61", "2026-12-15T15:48:61Z", 0, kReaderError},
                      TimestampCase{"LeapSecond", "2016-12-31T23:59:60Z", 0, "UTC"},
                      TimestampCase{"YearZero", "0000-01-01T00:00:00Z", 0, "UTC"},
                      TimestampCase{"OffsetInsteadOfZ", "2026-12-15T15:48:16+00:00", 0, kReaderError},
                      TimestampCase{"SpaceInsteadOfT", "2026-12-15 15:48:16Z", 0, kReaderError},
                      TimestampCase{"LowercaseZ", "2026-12-15T15:48:16z", 0, kReaderError},
                      TimestampCase{"OneDigitMonth", "2026-1-15T15:48:16Z", 0, "UTC"},
                      TimestampCase{"OneDigitMonthPadded", "2026-1-015T15:48:16Z", 0, kReaderError},
                      TimestampCase{"ThreeDigitYear", "999-12-15T15:48:16Z", 0, "UTC"},
                      TimestampCase{"FiveDigitYear", "12026-12-15T15:48:16Z", 0, kReaderError},
                      TimestampCase{"SignedYear", "+2026-12-15T15:48:16Z", 0, kReaderError},
                      TimestampCase{"TrailingText", "2026-12-15T15:48:16Z ", 0, "UTC"},
                      TimestampCase{"FractionalSeconds", "2026-12-15T15:48:16.5Z", 0, kReaderError},
                      TimestampCase{"Empty", "", 0, kReaderError}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FormatTimestamp, Range) {
  EXPECT_EQ(*format_timestamp(-62135596800), "0001-01-01T00:00:00Z");
  // One second before the year 1, and below one second after the end of 9999. Both would need a
  // year outside 0001 to 9999.
  EXPECT_EQ(failure_of(format_timestamp(-62135596801)), "UTC");
  EXPECT_EQ(failure_of(format_timestamp(253402300800)), "UTC");
  // The negative values check that days are rounded down and not towards zero: -1 is
  // 1969-12-31T23:59:59, -86400 is the start of that day, and -86401 is the last second of the day
  // before.
  for (std::int64_t s :
       {std::int64_t{-86401}, std::int64_t{-86400}, std::int64_t{-1}, std::int64_t{86399}, std::int64_t{1797349696}}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(*parse_timestamp(*format_timestamp(s)), s);
  }
}

struct WindowCase {
  const char* name;
  const char* issued;
  const char* expires;
  // The longest lifetime allowed between issue and expiry, in days of 86400 seconds.
  std::int64_t days;
  // The current time is passed in, so the cases do not depend on the clock of the machine.
  std::int64_t now;
  const char* failure;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

constexpr std::int64_t kIssued = 1797349696;  // 2026-12-15T15:48:16Z

class ValidityWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ValidityWindow, Cases) {
  const WindowCase& c = GetParam();
  EXPECT_EQ(failure_of(check_validity_window(c.issued, c.expires, c.days, c.now)), c.failure);
}

// The window includes the moment of issue and excludes the moment of expiry: with one day of
// validity, kIssued + 86399 passes and kIssued + 86400 does not. The lifetime limit is inclusive,
// so exactly seven days pass and one second more fails. The cases with the smallest and largest
// 64-bit day counts would overflow if the days were simply multiplied by 86400, yet the first must
// be refused and the second accepted.
INSTANTIATE_TEST_SUITE_P(
    , ValidityWindow,
    ::testing::Values(
        WindowCase{"Inside", "2026-12-15T15:48:16Z", "2026-12-16T15:48:16Z", 7, kIssued + 10, ""},
        WindowCase{"NowAtIssue", "2026-12-15T15:48:16Z", "2026-12-16T15:48:16Z", 7, kIssued, ""},
        WindowCase{"BeforeIssue", "2026-12-15T15:48:16Z", "2026-12-16T15:48:16Z", 7, kIssued - 1, "clock or expiry"},
        WindowCase{"NowAtExpiry", "2026-12-15T15:48:16Z", "2026-12-16T15:48:16Z", 7, kIssued + 86400,
                   "clock or expiry"},
        WindowCase{"LastSecond", "2026-12-15T15:48:16Z", "2026-12-16T15:48:16Z", 7, kIssued + 86399, ""},
        WindowCase{"EmptyWindow", "2026-12-15T15:48:16Z", "2026-12-15T15:48:16Z", 7, kIssued, "clock or expiry"},
        WindowCase{"Reversed", "2026-12-16T15:48:16Z", "2026-12-15T15:48:16Z", 7, kIssued, "clock or expiry"},
        WindowCase{"ExactlySevenDays", "2026-12-15T15:48:16Z", "2026-12-22T15:48:16Z", 7, kIssued, ""},
        WindowCase{"SevenDaysAndOneSecond", "2026-12-15T15:48:16Z", "2026-12-22T15:48:17Z", 7, kIssued,
                   "clock or expiry"},
        WindowCase{"OneDayRollback", "2026-12-15T15:48:16Z", "2026-12-16T15:48:17Z", 1, kIssued, "clock or expiry"},
        WindowCase{"RootLifetime", "2026-01-01T00:00:00Z", "2027-01-02T00:00:00Z", 366, 1767225600, ""},
        WindowCase{"NegativeLifetime", "2026-12-15T15:48:16Z", "2026-12-16T15:48:16Z",
                   std::numeric_limits<std::int64_t>::min(), kIssued, "clock or expiry"},
        WindowCase{"HugeLifetime", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
                   std::numeric_limits<std::int64_t>::max(), 0, ""},
        WindowCase{"ExpiresUtc", "2026-12-15T15:48:16Z", "2016-12-31T23:59:60Z", 7, kIssued, "UTC"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CheckValidityWindow, IssuedAtFailsFirst) {
  // The final Z is missing, which is an error in the parser's own words. The text is fetched from
  // parse_timestamp so that the test need not spell it out.
  const auto issued_error = parse_timestamp("2026-12-15T15:48:16");
  ASSERT_FALSE(issued_error);
  // Both stamps are bad in different ways, so the message reveals which was read first. With a
  // good issue time, the expiry's "UTC" comes through.
  EXPECT_EQ(failure_of(check_validity_window("2026-12-15T15:48:16", "0000-01-01T00:00:00Z", 7, kIssued)),
            issued_error.error().message);
  EXPECT_EQ(failure_of(check_validity_window("2026-12-15T15:48:16Z", "0000-01-01T00:00:00Z", 7, kIssued)), "UTC");
}

// ---- Versions ------------------------------------------------------------------------

struct VersionCase {
  const char* name;
  const char* text;
  // Left at its default for refused texts, where it is not compared.
  VersionTriple value;
  const char* failure;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class VersionText : public ::testing::TestWithParam<VersionCase> {};

// An accepted version must be written back as the same text, which is why forms such as 01.2.3 and
// +1.2.3 have to be refused even though their numbers can be read.
TEST_P(VersionText, Cases) {
  const VersionCase& c = GetParam();
  const auto result = parse_version(c.text);
  EXPECT_EQ(failure_of(result), c.failure);
  if (result) {
    EXPECT_EQ(*result, c.value);
    EXPECT_EQ(version_text(*result), c.text);
  }
}

// These three are compared word for word, so a change of wording in the parser breaks the tests.
// This one also stands for a missing piece: 1.2 fails as if its third number were empty.
constexpr const char* kEmptyNumber = "cannot parse integer from empty string";
// Also covers a sign without digits. A single plus before digits is read as a number and then
// refused as "version".
constexpr const char* kBadDigit = "invalid digit found in string";
// Starts where 32 unsigned bits end. 4294967296 gives this message, while 4294967295 can be read
// and is then refused as "version" for being above 2147483647.
constexpr const char* kTooLarge = "number too large to fit in target type";

// The pieces go strictly from left to right, each being read and then judged. For 01.2.x the
// leading zero is refused before the x is seen, so the answer is "version". For 1.x.01 the x comes
// first, so the answer is the bad digit. A fourth piece is noticed only after the first three have
// passed.
INSTANTIATE_TEST_SUITE_P(
    , VersionText,
    ::testing::Values(
        VersionCase{"Plain", "1.2.3", {1, 2, 3}, ""}, VersionCase{"Zeros", "0.0.0", {0, 0, 0}, ""},
        VersionCase{"Largest", "2147483647.2147483647.2147483647", {2147483647, 2147483647, 2147483647}, ""},
        VersionCase{"LeadingZero", "01.2.3", {}, "version"}, VersionCase{"PlusSign", "+1.2.3", {}, "version"},
        VersionCase{"FourPieces", "1.2.3.4", {}, "version"}, VersionCase{"TrailingDot", "1.2.3.", {}, "version"},
        VersionCase{"TwoToThe31", "2147483648.0.0", {}, "version"},
        VersionCase{"PatchTooLarge", "1.2.4294967295", {}, "version"},
        VersionCase{"TwoPieces", "1.2", {}, kEmptyNumber}, VersionCase{"EmptyPiece", "1..3", {}, kEmptyNumber},
        VersionCase{"Empty", "", {}, kEmptyNumber}, VersionCase{"Overflow", "4294967296.0.0", {}, kTooLarge},
        VersionCase{"Letter", "1.2.x", {}, kBadDigit}, VersionCase{"LoneSign", "+.2.3", {}, kBadDigit},
        VersionCase{"DoubleSign", "++1.2.3", {}, kBadDigit}, VersionCase{"MinusSign", "-1.2.3", {}, kBadDigit},
        VersionCase{"Space", "1.2.3 ", {}, kBadDigit},
        // Each piece is judged before the next is read.
        VersionCase{"JudgedBeforeNextRead", "01.2.x", {}, "version"},
        VersionCase{"JudgedBeforeMissingPiece", "01.2", {}, "version"},
        VersionCase{"TooLargeBeforeBadDigit", "2147483648.x.0", {}, "version"},
        VersionCase{"BadDigitBeforeLeadingZero", "1.x.01", {}, kBadDigit},
        VersionCase{"FourthPieceLast", "1.2.3.x", {}, "version"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(VersionTriple, OrdersNumerically) {
  // Compared as text, 1.10.0 would come before 1.2.3, because the character 1 is less than 2.
  EXPECT_LT((VersionTriple{1, 2, 3}), (VersionTriple{1, 10, 0}));
  EXPECT_LT((VersionTriple{1, 9, 9}), (VersionTriple{2, 0, 0}));
  EXPECT_LT((VersionTriple{1, 2, 3}), (VersionTriple{1, 2, 4}));
  EXPECT_EQ((VersionTriple{1, 2, 3}), *parse_version("1.2.3"));
}

// ---- Digests and base64 --------------------------------------------------------------

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A long input makes the hash run over many blocks, which the short ones do not.
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The length is given explicitly so that the input is one zero byte. As a plain literal it would
  // be empty and give the first digest above.
  EXPECT_EQ(sha256_hex(std::string("\0", 1)), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
  EXPECT_TRUE(is_hex_digest(sha256_hex("x")));
}

TEST(IsHexDigest, Cases) {
  const std::string digest = sha256_hex("abc");
  EXPECT_TRUE(is_hex_digest(digest));
  EXPECT_TRUE(is_hex_digest(std::string(64, '0')));
  EXPECT_FALSE(is_hex_digest(digest.substr(1)));
  EXPECT_FALSE(is_hex_digest(digest + "0"));
  EXPECT_FALSE(is_hex_digest(""));
  std::string upper = digest;
  // The digest of "abc" starts with ba, so this changes only the case of its second character. The
  // value stays the same, yet it is refused, which keeps one spelling per digest.
  upper[1] = 'A';
  EXPECT_FALSE(is_hex_digest(upper));
  // Mostly the direct neighbours of the accepted ranges in ASCII: the slash and the colon around 0
  // to 9, the backquote and the g around a to f. A range test that is off by one would let one of
  // them through.
  for (char bad : {'g', 'G', ' ', '/', ':', '`', '\0'}) {
    std::string changed = digest;
    // The last position is used so that a check stopping early would be noticed.
    changed[63] = bad;
    // Shown as a number because one of the characters is NUL and would be unreadable in the
    // output.
    SCOPED_TRACE(static_cast<int>(bad));
    EXPECT_FALSE(is_hex_digest(changed));
  }
}

struct Base64Case {
  const char* name;
  const char* text;
  // Read as a C string, so an accepted case must not decode to bytes that include NUL.
  const char* bytes;  // nullptr when refused
};

void PrintTo(const Base64Case& c, std::ostream* os) { *os << c.name; }

class Base64Text : public ::testing::TestWithParam<Base64Case> {};

// Accepted text must also be what the encoder makes of the bytes, so each value has one spelling
// and two different texts cannot stand for the same bytes.
TEST_P(Base64Text, Cases) {
  const Base64Case& c = GetParam();
  const auto result = decode_base64(c.text);
  if (c.bytes == nullptr) {
    EXPECT_FALSE(result);
    return;
  }
  ASSERT_TRUE(result) << failure_of(result);
  EXPECT_EQ(std::string(result->begin(), result->end()), c.bytes);
  EXPECT_EQ(encode_base64(*result), c.text);
}

// The cases with unused bits show why a lenient decoder would not do. In Zm9vYg== the final g is
// 100000 in binary, of which only the first two bits belong to the letter b. Zm9vYh== ends in
// 100001 and would decode to the same bytes, so it is refused for its leftover bit. With one
// padding character the last two bits must be zero in the same way, which rules out F in place of
// E.
INSTANTIATE_TEST_SUITE_P(
    , Base64Text,
    ::testing::Values(Base64Case{"Empty", "", ""}, Base64Case{"OnePad", "Zm9vYg==", "foob"},
                      Base64Case{"TwoPads", "Zm9vYmE=", "fooba"}, Base64Case{"NoPad", "Zm9vYmFy", "foobar"},
                      Base64Case{"Alphabet", "+/+/", "\xfb\xff\xbf"}, Base64Case{"MissingPadding", "Zm9vYg", nullptr},
                      Base64Case{"MissingOnePad", "Zm9vYg=", nullptr}, Base64Case{"ExtraPadding", "Zm9vYmE==", nullptr},
                      Base64Case{"PaddingOnFullGroup", "Zm9v====", nullptr},
                      Base64Case{"UnusedBitsSet", "Zm9vYh==", nullptr},
                      Base64Case{"UnusedBitsSetOnePad", "Zm9vYmF=", nullptr},
                      Base64Case{"UrlAlphabet", "-_-_", nullptr}, Base64Case{"Whitespace", "Zm9v YmFy", nullptr},
                      Base64Case{"TrailingNewline", "Zm9vYmFy\n", nullptr},
                      Base64Case{"TrailingJunk", "Zm9vYg==x", nullptr}, Base64Case{"LoneCharacter", "Z", nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

// Base64 turns each started group of 3 bytes into 4 characters. 32 bytes make 11 groups and 44
// characters; 64 bytes make 22 groups and 88 characters.
TEST(DecodeBase64, KeyAndSignatureLengths) {
  const std::vector<std::uint8_t> key(32, 0xa5);
  const std::vector<std::uint8_t> signature(64, 0x5a);
  EXPECT_EQ(encode_base64(key).size(), 44u);
  EXPECT_EQ(encode_base64(signature).size(), 88u);
  EXPECT_EQ(*decode_base64(encode_base64(key)), key);
  EXPECT_EQ(*decode_base64(encode_base64(signature)), signature);
}

}  // namespace
}  // namespace distribution
