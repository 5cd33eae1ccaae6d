// The record reader's text lists and its moving takes.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "distribution/protocol.hpp"
#include "support/failure.hpp"

namespace {

using distribution::JsonValue;
using distribution::RecordReader;
using distribution::Result;
using testing_support::failure_of;

JsonValue record() {
  return *distribution::parse_canonical_json(
      R"({"empty":[],"mixed":["a",1],"n":5,"names":["a","b"],"nested":[["a"]],"text":"t"})", 1000);
}

using Texts = std::vector<std::string>;

struct ListCase {
  const char* name;
  const char* member;
  bool optional;
  Texts texts;
  const char* failure;  // "" when the list reads
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class TextList : public ::testing::TestWithParam<ListCase> {};

Result<Texts> read_list(RecordReader& reader, const ListCase& c, bool take) {
  if (take) return c.optional ? reader.take_optional_texts(c.member) : reader.take_texts(c.member);
  return c.optional ? reader.optional_texts(c.member) : reader.texts(c.member);
}

// Copying and moving give the same answers, on a shared and on an owned value alike.
TEST_P(TextList, CopiedAndTakenAlike) {
  const ListCase& c = GetParam();
  for (bool owned : {false, true}) {
    for (bool take : {false, true}) {
      JsonValue value = record();
      auto reader = owned ? RecordReader::open_owned(value, "thing") : RecordReader::open(value, "thing");
      ASSERT_TRUE(reader);
      auto list = read_list(*reader, c, take);
      ASSERT_EQ(failure_of(list), c.failure) << "owned " << owned << " take " << take;
      if (list) {
        EXPECT_EQ(*list, c.texts);
      }
    }
  }
}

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
  return JsonValue::object({{"list", JsonValue::array({JsonValue::string(text)})}, {"text", JsonValue::string(text)}});
}

TEST(RecordReaderTake, MovesOnlyOutOfAnOwnedValue) {
  for (bool owned : {false, true}) {
    JsonValue value = long_texts();
    const char* text_buffer = value.find("text")->as_string()->data();
    const char* item_buffer = value.find("list")->as_array()->front().as_string()->data();
    auto reader = owned ? RecordReader::open_owned(value, "thing") : RecordReader::open(value, "thing");
    ASSERT_TRUE(reader);
    const std::string text = *reader->take_text("text");
    const Texts list = *reader->take_texts("list");
    EXPECT_EQ(text, std::string(100, 'x'));
    EXPECT_EQ(list, Texts{std::string(100, 'x')});
    EXPECT_EQ(text.data() == text_buffer, owned);
    EXPECT_EQ(list.front().data() == item_buffer, owned);
    EXPECT_EQ(failure_of(reader->finish()), "");
  }
}

TEST(RecordReaderTake, ErrorsAreThoseOfTheCopyingReaders) {
  JsonValue owned = record();
  auto reader = RecordReader::open_owned(owned, "thing");
  ASSERT_TRUE(reader);
  EXPECT_EQ(failure_of(reader->take_text("absent")), "missing member absent");
  EXPECT_EQ(failure_of(reader->take_text("n")), "mistyped member n");
  EXPECT_EQ(*reader->take_optional_text("absent"), std::nullopt);
  EXPECT_EQ(failure_of(reader->take_optional_text("names")), "mistyped member names");
  JsonValue list = JsonValue::array();
  EXPECT_EQ(failure_of(RecordReader::open_owned(list, "thing")), "mistyped member thing");
}

}  // namespace
