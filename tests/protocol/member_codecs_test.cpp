// The member codecs through a record of every kind of member, read from each tree.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "distribution/protocol.hpp"
#include "protocol/record_tables.hpp"
#include "support/failure.hpp"

namespace codec_test {

// Sample holds this record four ways: directly, in an optional, as a map value and as a list item.
// One small table is therefore read and written in each of those positions.
struct Inner {
  std::string id;
  std::uint64_t n = 0;
};

// A member added here also needs an entry in RecordMembers<Sample> and a value in sample();
// without them the tests do not reach it.
struct Sample {
  std::uint64_t count = 0;
  std::int64_t delta = 0;
  bool on = false;
  std::string text;
  std::vector<std::string> names;
  std::vector<std::uint64_t> numbers;
  std::set<std::string> tags;
  std::pair<std::string, std::string> pair;
  std::map<std::string, std::string> texts;
  // JSON object keys are text, so the numeric keys are written as strings: key 3 appears as "3" in
  // the pieces the fault cases replace.
  std::map<std::uint64_t, std::pair<std::string, std::string>> by_number;
  std::map<std::string, Inner> inners;
  std::optional<std::string> note;
  std::optional<Inner> extra;
  Inner inner;
  std::vector<Inner> items;
  // Same type as names, but its table entry carries Absent::empty, so a document without it still
  // reads and leaves the list empty.
  std::vector<std::string> more;
};

}  // namespace codec_test

namespace distribution {

// An explicit specialization has to be declared before anything instantiates the template for that
// type, so both tables stand above the tests that read or write the records.
template <>
struct RecordMembers<codec_test::Inner> {
  static constexpr std::tuple members{Member{"id", &codec_test::Inner::id}, Member{"n", &codec_test::Inner::n}};
};

template <>
struct RecordMembers<codec_test::Sample> {
  using S = codec_test::Sample;
  // The tests depend on the order of these entries. The null check expects "note" directly
  // followed by "extra", TextMissing removes "text" with the comma after it, and the removal of
  // "more" takes the comma before it because it is the last entry.
  static constexpr std::tuple members{Member{"count", &S::count},   Member{"delta", &S::delta},
                                      Member{"on", &S::on},         Member{"text", &S::text},
                                      Member{"names", &S::names},   Member{"numbers", &S::numbers},
                                      Member{"tags", &S::tags},     Member{"pair", &S::pair},
                                      Member{"texts", &S::texts},   Member{"by_number", &S::by_number},
                                      Member{"inners", &S::inners}, Member{"note", &S::note},
                                      Member{"extra", &S::extra},   Member{"inner", &S::inner},
                                      Member{"items", &S::items},   Member{"more", &S::more, Absent::empty}};
};

}  // namespace distribution

namespace {

using codec_test::Inner;
using codec_test::Sample;
using distribution::JsonValue;
using distribution::Result;
using testing_support::failure_of;
namespace tables = distribution::record_tables;

// Gives every member a value that differs from its default, so a member lost on the way shows up.
// The fault cases search for these values as literal text, so a change here must be repeated in
// their `from` pieces.
Sample sample() {
  Sample s;
  s.count = 7;
  s.delta = -5;
  s.on = true;
  // The quote and the newline both need escaping in JSON, so this text tests the escapes in both
  // directions.
  s.text = "t\"\n";
  s.names = {"a", "b"};
  s.numbers = {1, 9007199254740991};
  s.tags = {"x", "y"};
  s.pair = {"p", "q"};
  s.texts = {{"k1", "v1"}, {"k2", "v2"}};
  // As numbers 3 sorts before 10, but as text "10" sorts before "3"; the two keys tell the orders
  // apart.
  s.by_number = {{3, {"v", "m"}}, {10, {"w", "n"}}};
  s.inners = {{"k", {"i", 1}}};
  s.note = "hello";
  s.extra = Inner{"e", 2};
  s.inner = {"in", 3};
  s.items = {{"a", 4}, {"b", 5}};
  s.more = {"z"};
  return s;
}

// Absent optionals are left out, so the bytes hold only members that have a value, plus lists that
// may be empty.
std::string compact(const Sample& s) {
  std::string out;
  tables::append_record(out, s, tables::AbsentAs::left_out);
  return out;
}

// The ways a record is read: in place, owned, from the DOM.
enum class Tree { shared, owned, dom };
constexpr Tree kTrees[] = {Tree::shared, Tree::owned, Tree::dom};
const char* tree_name(Tree tree) { return tree == Tree::shared ? "shared" : tree == Tree::owned ? "owned" : "dom"; }

// Reads the bytes into a fresh Sample in the chosen way. TRY returns early with the failure, so a
// caller gets either a complete record or the text of the first fault.
Result<Sample> read_as(Tree tree, const std::string& bytes) {
  Sample out;
  if (tree == Tree::dom) {
    // The parser owns the memory that root points into, so it has to live until read_dom has
    // filled the record.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(bytes).get(root) != simdjson::SUCCESS) return distribution::fail("parse");
    TRY(tables::read_dom(root, "sample", out));
    return out;
  }
  JsonValue value = TRY(distribution::parse_json(bytes, 1U << 20));
  if (tree == Tree::shared) {
    TRY(tables::read_checked(value, "sample", out));
  } else {
    // The value is not looked at again after this call, so it does not matter what state the
    // reader leaves it in.
    TRY(tables::read_taken(value, "sample", out));
  }
  return out;
}

// Written, read back from each tree and written again: the same bytes and the same record.
TEST(MemberCodecs, RoundTripThroughEveryTree) {
  const Sample original = sample();
  const std::string bytes = compact(original);
  for (Tree tree : kTrees) {
    SCOPED_TRACE(tree_name(tree));
    const auto read = read_as(tree, bytes);
    // Stops the test at the first tree that fails, since the lines below dereference the result.
    ASSERT_TRUE(read) << failure_of(read);
    EXPECT_EQ(compact(*read), bytes);
    EXPECT_TRUE(tables::record_equal(*read, original));
  }
}

// The JSON value of a record reads back as the record.
TEST(MemberCodecs, ValueReadsBackAsTheRecord) {
  const Sample original = sample();
  const JsonValue value = tables::record_value(original);
  Sample read;
  ASSERT_EQ(failure_of(tables::read_checked(value, "sample", read)), "");
  EXPECT_TRUE(tables::record_equal(read, original));
}

// Each step changes one spot in a fresh copy: a number inside the second list record, the presence
// of an optional, and the second half of a pair under a numeric key. Sizes of the containers stay
// the same, so only a comparison that goes into the items can tell the records apart.
TEST(MemberCodecs, EqualSeesEveryMember) {
  const Sample original = sample();
  Sample other = original;
  EXPECT_TRUE(tables::record_equal(other, original));
  other.items[1].n = 6;
  EXPECT_FALSE(tables::record_equal(other, original));
  // Restoring the copy keeps the next inequality from being caused by the previous change.
  other = original;
  other.extra.reset();
  EXPECT_FALSE(tables::record_equal(other, original));
  other = original;
  other.by_number[10].second = "o";
  EXPECT_FALSE(tables::record_equal(other, original));
}

// Absent optional members: left out or written as null; read back as absent or empty.
TEST(MemberCodecs, AbsentOptionalMembers) {
  Sample s = sample();
  s.note.reset();
  s.extra.reset();
  s.more.clear();
  // The two optionals vanish from these bytes, but the cleared list is still written, as
  // "more":[].
  const std::string bytes = compact(s);
  EXPECT_EQ(bytes.find("\"note\""), std::string::npos);
  EXPECT_EQ(bytes.find("\"extra\""), std::string::npos);
  std::string with_nulls;
  tables::append_record(with_nulls, s, tables::AbsentAs::null);
  EXPECT_NE(with_nulls.find(R"("note":null,"extra":null)"), std::string::npos);
  // The JSON value form leaves an absent optional out as well, instead of holding a null for it.
  EXPECT_EQ(tables::record_value(s).find("note"), nullptr);

  std::string without_more = bytes;
  const std::size_t at = without_more.find(R"(,"more":[])");
  ASSERT_NE(at, std::string::npos);
  // Erasing the comma together with the member keeps the document valid JSON, so the reads below
  // test the absence and not a syntax error.
  without_more.erase(at, std::string(R"(,"more":[])").size());
  for (Tree tree : kTrees) {
    SCOPED_TRACE(tree_name(tree));
    const auto read = read_as(tree, without_more);
    ASSERT_TRUE(read) << failure_of(read);
    EXPECT_FALSE(read->note);
    EXPECT_FALSE(read->extra);
    EXPECT_TRUE(read->more.empty());
  }
}

struct FaultCase {
  const char* name;
  const char* from;  // a piece of the written sample...
  const char* to;    // ...replaced by this
  const char* failure;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name; otherwise it would
// dump the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class MemberCodecFaults : public ::testing::TestWithParam<FaultCase> {};

// Every tree refuses a faulty member with the same text.
TEST_P(MemberCodecFaults, SameTextFromEveryTree) {
  const FaultCase& c = GetParam();
  std::string bytes = compact(sample());
  // Only the first match is replaced, so a piece must be specific enough to hit the intended
  // member. In the raw strings \" and \n are two characters each, just as they stand in the
  // written JSON.
  const std::size_t at = bytes.find(c.from);
  // A piece that no longer matches the written sample fails here, rather than letting an unchanged
  // document through.
  ASSERT_NE(at, std::string::npos) << bytes;
  bytes.replace(at, std::string_view(c.from).size(), c.to);
  for (Tree tree : kTrees) {
    SCOPED_TRACE(tree_name(tree));
    EXPECT_EQ(failure_of(read_as(tree, bytes)), c.failure);
  }
}

// The failure names the member that holds the fault. A bad item in a list, pair or map of texts
// names the outer member, as does a non-object where a record belongs: "k":[] gives "inners". A
// fault inside a nested record names the inner member: "n":"5" in a list item gives "n".
// GoogleTest requires the case names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    , MemberCodecFaults,
    ::testing::Values(
        FaultCase{"UnsignedAsText", R"("count":7)", R"("count":"7")", "mistyped member count"},
        FaultCase{"SignedAsBoolean", R"("delta":-5)", R"("delta":true)", "mistyped member delta"},
        FaultCase{"BooleanAsNumber", R"("on":true)", R"("on":1)", "mistyped member on"},
        FaultCase{"TextAsNull", R"("text":"t\"\n")", R"("text":null)", "mistyped member text"},
        FaultCase{"TextMissing", R"("text":"t\"\n",)", "", "missing member text"},
        FaultCase{"ListItemMistyped", R"("names":["a","b"])", R"("names":["a",2])", "mistyped member names"},
        FaultCase{"NumberListItemMistyped", R"("numbers":[1,)", R"("numbers":[-1,)", "mistyped member numbers"},
        FaultCase{"SetRepeat", R"("tags":["x","y"])", R"("tags":["x","x"])", "duplicate member x"},
        // The whole list is read before its items are compared.
        FaultCase{"SetMistypedAfterRepeat", R"("tags":["x","y"])", R"("tags":["x","x",1])", "mistyped member tags"},
        FaultCase{"PairTooShort", R"("pair":["p","q"])", R"("pair":["p"])", "mistyped member pair"},
        FaultCase{"PairItemMistyped", R"("pair":["p","q"])", R"("pair":["p",1])", "mistyped member pair"},
        FaultCase{"MapValueMistyped", R"("k1":"v1")", R"("k1":1)", "mistyped member texts"},
        FaultCase{"NumberKeyNotCanonical", R"("3":["v","m"])", R"("03":["v","m"])", "mistyped member by_number"},
        FaultCase{"NumberKeyNotANumber", R"("3":["v","m"])", R"("x":["v","m"])", "mistyped member by_number"},
        FaultCase{"RecordInMapMissesMember", R"("k":{"id":"i","n":1})", R"("k":{"id":"i"})", "missing member n"},
        FaultCase{"RecordInMapNamedByMap", R"("k":{"id":"i","n":1})", R"("k":[])", "mistyped member inners"},
        FaultCase{"OptionalMistyped", R"("note":"hello")", R"("note":5)", "mistyped member note"},
        FaultCase{"OptionalRecordMistyped", R"("extra":{"id":"e","n":2})", R"("extra":[])", "mistyped member extra"},
        FaultCase{"NestedRecordUnknownMember", R"("inner":{"id":"in","n":3})", R"("inner":{"id":"in","n":3,"x":1})",
                  "unknown member x"},
        FaultCase{"ListRecordMistyped", R"({"id":"b","n":5})", R"({"id":"b","n":"5"})", "mistyped member n"},
        FaultCase{"UnknownMember", R"("more":["z"])", R"("more":["z"],"zzz":1)", "unknown member zzz"}),
    [](const auto& p) { return std::string(p.param.name); });

// Only the DOM shows a repeated key: a text is judged before the repeat, a record after.
TEST(MemberCodecs, RepeatedKeysInTheDom) {
  std::string bytes = compact(sample());
  // Works on a copy, so each check below starts from the same unchanged bytes.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = bytes;
    const std::size_t at = out.find(from);
    // ASSERT_NE cannot be used here because it returns void and this lambda returns a string.
    EXPECT_NE(at, std::string::npos);
    out.replace(at, from.size(), to);
    return out;
  };
  EXPECT_EQ(failure_of(read_as(Tree::dom, replaced(R"("k2":"v2")", R"("k2":"v2","k2":"v3")"))), "duplicate member k2");
  // The second "k2" is both a repeat and a number; the wrong type wins, so the failure names the
  // map and not the key.
  EXPECT_EQ(failure_of(read_as(Tree::dom, replaced(R"("k2":"v2")", R"("k2":"v2","k2":3)"))), "mistyped member texts");
  // The second "k" is an array where a record belongs, yet the repeat is reported, not the type.
  EXPECT_EQ(failure_of(read_as(Tree::dom, replaced(R"("k":{"id":"i","n":1})", R"("k":{"id":"i","n":1},"k":[])"))),
            "duplicate member k");
  // Pairs under numeric keys follow the record order too: the 1 is not a pair, but the repeated
  // key is what gets reported.
  EXPECT_EQ(failure_of(read_as(Tree::dom, replaced(R"("3":["v","m"])", R"("3":["v","m"],"3":1)"))),
            "duplicate member 3");
  EXPECT_EQ(failure_of(read_as(Tree::dom, replaced(R"("count":7)", R"("count":7,"count":8)"))),
            "duplicate member count");
}

}  // namespace
