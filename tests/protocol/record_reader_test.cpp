// The record reader's text lists and its moving takes.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "distribution/protocol.hpp"
#include "protocol/record_reader.hpp"
#include "support/failure.hpp"

namespace {

using distribution::JsonValue;
using distribution::RecordReader;
using distribution::Result;
using testing_support::failure_of;

// Holds one member for each way a list can read or fail: empty, all texts, a number among the
// items, a list among the items, and two members that are no lists. No member is called "absent",
// and cases rely on that. The parse result is dereferenced unchecked, so the text must stay
// acceptable to the parser.
JsonValue record() {
  return *distribution::parse_canonical_json(
      R"({"empty":[],"mixed":["a",1],"n":5,"names":["a","b"],"nested":[["a"]],"text":"t"})", 1000);
}

using Texts = std::vector<std::string>;

// One list read and its outcome. Since texts is compared just when the read succeeds, the failing
// cases leave it empty.
struct ListCase {
  const char* name;
  const char* member;
  bool optional;
  Texts texts;
  const char* failure;  // "" when the list reads
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class TextList : public ::testing::TestWithParam<ListCase> {};

// Turns the two flags into one of four reader calls. All four fit the same result type, so an
// optional list that is absent comes back as an empty list and not as a missing value.
Result<Texts> read_list(RecordReader& reader, const ListCase& c, bool take) {
  if (take) return c.optional ? reader.take_optional_texts(c.member) : reader.take_texts(c.member);
  return c.optional ? reader.optional_texts(c.member) : reader.texts(c.member);
}

// Copying and moving give the same answers, on a shared and on an owned value alike.
TEST_P(TextList, CopiedAndTakenAlike) {
  const ListCase& c = GetParam();
  for (bool owned : {false, true}) {
    for (bool take : {false, true}) {
      // Built afresh in each round, because a take from an owned value may move texts out and
      // would leave the next round an emptied record.
      JsonValue value = record();
      auto reader = owned ? RecordReader::open_owned(value, "thing") : RecordReader::open(value, "thing");
      ASSERT_TRUE(reader);
      auto list = read_list(*reader, c, take);
      // failure_of gives "" for a success, so this one assertion covers both outcomes. A mismatch
      // ends the test here, before the list is looked at.
      ASSERT_EQ(failure_of(list), c.failure) << "owned " << owned << " take " << take;
      if (list) {
        EXPECT_EQ(*list, c.texts);
      }
    }
  }
}

// A bad item is reported under the name of its list: the 1 inside "mixed" gives "mistyped member
// mixed". The same name "absent" reads as an empty list when optional and fails when required.
INSTANTIATE_TEST_SUITE_P(, TextList,
                         ::testing::Values(ListCase{"Texts", "names", false, {"a", "b"}, ""},
                                           ListCase{"Empty", "empty", false, {}, ""},
                                           ListCase{"OptionalPresent", "names", true, {"a", "b"}, ""},
                                           ListCase{"OptionalAbsent", "absent", true, {}, ""},
                                           ListCase{"Missing", "absent", false, {}, "missing member absent"},
                                           ListCase{"NotAList", "text", false, {}, "mistyped member text"},
                                           ListCase{"OptionalNotAList", "n", true, {}, "mistyped member n"},
                                           ListCase{"NumberItem", "mixed", false, {}, "mistyped member mixed"},
                                           ListCase{"ListItem", "nested", true, {}, "mistyped member nested"}),
                         [](const auto& p) { return std::string(p.param.name); });

// Texts too long to be held inline: a moved text keeps its buffer, a copied one does not.
JsonValue long_texts() {
  const std::string text(100, 'x');
  // One text is a direct member and the other an item of a list, so take_text and take_texts each
  // have a buffer to follow.
  return JsonValue::object({{"list", JsonValue::array({JsonValue::string(text)})}, {"text", JsonValue::string(text)}});
}

TEST(RecordReaderTake, MovesOnlyOutOfAnOwnedValue) {
  for (bool owned : {false, true}) {
    JsonValue value = long_texts();
    // The addresses are noted before any take, while the value still holds its texts.
    const char* text_buffer = value.find("text")->as_string()->data();
    const char* item_buffer = value.find("list")->as_array()->front().as_string()->data();
    auto reader = owned ? RecordReader::open_owned(value, "thing") : RecordReader::open(value, "thing");
    ASSERT_TRUE(reader);
    const std::string text = *reader->take_text("text");
    const Texts list = *reader->take_texts("list");
    EXPECT_EQ(text, std::string(100, 'x'));
    EXPECT_EQ(list, Texts{std::string(100, 'x')});
    // With a shared value the original text is still alive in its own buffer, so an equal address
    // can come only from a move.
    EXPECT_EQ(text.data() == text_buffer, owned);
    EXPECT_EQ(list.front().data() == item_buffer, owned);
    // A take also counts as reading the member; otherwise finish() would name "list" as unknown.
    EXPECT_EQ(failure_of(reader->finish()), "");
  }
}

// One reader serves all four calls, so a failed take must leave it usable for the next.
TEST(RecordReaderTake, ErrorsAreThoseOfTheCopyingReaders) {
  JsonValue owned = record();
  auto reader = RecordReader::open_owned(owned, "thing");
  ASSERT_TRUE(reader);
  EXPECT_EQ(failure_of(reader->take_text("absent")), "missing member absent");
  EXPECT_EQ(failure_of(reader->take_text("n")), "mistyped member n");
  // An absent optional text is a success holding nullopt, unlike the optional list, which gives an
  // empty one.
  EXPECT_EQ(*reader->take_optional_text("absent"), std::nullopt);
  EXPECT_EQ(failure_of(reader->take_optional_text("names")), "mistyped member names");
  // A value that is no object is refused on opening, under the label passed in, here "thing".
  JsonValue list = JsonValue::array();
  EXPECT_EQ(failure_of(RecordReader::open_owned(list, "thing")), "mistyped member thing");
}

struct TakeCase {
  const char* name;
  std::vector<std::string> takes;  // in this order; a name not in the record reads as absent
  const char* finish;              // "" when nothing is left over
};
void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.name; }

class TakeOrder : public ::testing::TestWithParam<TakeCase> {};

// Whatever the order of the takes, each gives its own member, and finish() names the first
// member left untaken in document order.
TEST_P(TakeOrder, LeavesTheFirstUntakenInDocumentOrder) {
  const TakeCase& c = GetParam();
  const JsonValue value = *distribution::parse_canonical_json(R"({"a":1,"b":2,"c":3,"d":4})", 1000);
  auto reader = RecordReader::open(value, "thing");
  ASSERT_TRUE(reader);
  for (const std::string& name : c.takes) {
    // Each member's value is its place in the alphabet, so "c" should give 'c' - 'a' + 1 = 3,
    // while "x" lies outside a to d and should read as absent.
    const std::optional<std::uint64_t> expected =
        name.size() == 1 && name[0] >= 'a' && name[0] <= 'd'
            ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(name[0] - 'a' + 1))
            : std::nullopt;
    EXPECT_EQ(*reader->optional_unsigned(name), expected) << name;
  }
  EXPECT_EQ(failure_of(reader->finish()), c.finish);
}

// TwoLeftOutOfOrder takes d and then a, which leaves b and c; b is reported because it comes first
// in the document.
INSTANTIATE_TEST_SUITE_P(, TakeOrder,
                         ::testing::Values(TakeCase{"InOrder", {"a", "b", "c", "d"}, ""},
                                           TakeCase{"Reversed", {"d", "c", "b", "a"}, ""},
                                           TakeCase{"Shuffled", {"c", "a", "d", "b"}, ""},
                                           TakeCase{"AbsentBetween", {"a", "x", "b", "c", "d"}, ""},
                                           TakeCase{"FirstLeft", {"b", "c", "d"}, "unknown member a"},
                                           TakeCase{"GapAfterFirst", {"a", "c", "d"}, "unknown member b"},
                                           TakeCase{"LastLeft", {"a", "b", "c"}, "unknown member d"},
                                           TakeCase{"TwoLeftOutOfOrder", {"d", "a"}, "unknown member b"},
                                           TakeCase{"NoneTaken", {}, "unknown member a"}),
                         [](const auto& p) { return std::string(p.param.name); });

// A record of more members than the reader marks inline: the first untaken one is still
// found, on either side of the 64th, whichever way the record is read.
TEST(RecordReaderTake, RecordsOfManyMembers) {
  JsonValue::Object members;
  std::vector<std::string> names;
  for (int i = 0; i < 70; ++i) {
    // Two padded digits give names of equal length, m00 to m69, and each member's value equals its
    // index.
    std::array<char, 16> name{};
    std::snprintf(name.data(), name.size(), "m%02d", i);
    names.emplace_back(name.data());
    members.emplace_back(names.back(), JsonValue::unsigned_integer(static_cast<std::uint64_t>(i)));
  }
  const JsonValue value = JsonValue::object(std::move(members));
  for (bool reversed : {false, true}) {
    // These are the first member, the last of the first 64, the one after it and the last of all.
    // The final entry, 70, matches no index, so everything is taken and finish() must succeed.
    for (std::size_t left : {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{69}, names.size()}) {
      auto reader = RecordReader::open(value, "thing");
      ASSERT_TRUE(reader);
      for (std::size_t k = 0; k < names.size(); ++k) {
        // Reversed, k = 0 gives index 69 and k = 69 gives index 0.
        const std::size_t i = reversed ? names.size() - 1 - k : k;
        if (i != left) {
          EXPECT_EQ(*reader->unsigned_integer(names[i]), i);
        }
      }
      const std::string expected = left < names.size() ? "unknown member " + names[left] : "";
      EXPECT_EQ(failure_of(reader->finish()), expected) << "reversed " << reversed << " left " << left;
    }
  }
}

}  // namespace
