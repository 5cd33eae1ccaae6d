/*
 * Checks that boot records parse to the exact slots they name, are written in one fixed form and
 * load from real files, and that generation names and directories are screened. The parsing and
 * naming tables each run through one parameterized body and need no disk. The fixtures give every
 * test its own TempDir and compare either the loaded value or the failure text. Together they pin
 * a split in load_boot_record: an absent or damaged record succeeds with no slots, while a path of
 * the wrong kind is an error.
 */
#include "bootstrap/boot_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/failure.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using bootstrap::Entry;
using bootstrap::Slots;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

using testing_support::failure_of;

// kOne and kOneJson are built from this at program start, and initialisers in one file run top to
// bottom, so it must stay above both.
const std::string kDigest(64, 'a');
const Entry kOne{"build-AAAAAAAAAAAAAAAA", kDigest};
const Entry kTwo{"build-BBBBBBBBBBBBBBBB", std::string(64, 'b')};

// Wraps `inner` in `levels` arrays: nested(2, "1") gives [[1]]. The cases put the result inside an
// object, which counts as a level too, so 127 arrays make depth 128, which parses, and 128 arrays
// make 129, which does not.
std::string nested(std::size_t levels, std::string_view inner) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

struct ParseCase {
  const char* name;
  std::string bytes;
  std::optional<Slots> slots;  // nullopt: unreadable
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseBootRecord : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseBootRecord, Cases) { EXPECT_EQ(bootstrap::parse_boot_record(GetParam().bytes), GetParam().slots); }

const std::string kOneJson = R"({"generation":"build-AAAAAAAAAAAAAAAA","manifest":")" + kDigest + R"("})";

// Key order does not matter (BothSlots reverses it) and unknown keys are skipped, yet a key
// repeated in the record or in an entry makes it unreadable, known or not. The repeated `a` inside
// `note` passes because it sits deeper, within a skipped value. A missing or null slot is empty,
// but a slot given as an object needs both texts as strings. Space, tab, CR and LF may surround
// the object; a trailing form feed or a leading byte order mark may not.
INSTANTIATE_TEST_SUITE_P(
    , ParseBootRecord,
    ::testing::Values(
        ParseCase{"WrittenForm", R"({"active":)" + kOneJson + R"(,"previous":null})", Slots{kOne, std::nullopt}},
        ParseCase{"BothSlots",
                  R"({"previous":{"manifest":")" + kTwo.manifest +
                      R"(","generation":"build-BBBBBBBBBBBBBBBB"},"active":)" + kOneJson + "}",
                  Slots{kOne, kTwo}},
        ParseCase{"EmptyObject", "{}", Slots{}}, ParseCase{"ActiveNull", R"({"active":null})", Slots{}},
        ParseCase{"SurroundingWhitespace", " \t\r\n{\"active\":null}\n ", Slots{}},
        ParseCase{"UnknownKeysIgnored",
                  R"({"active":{"generation":"g","manifest":"m","at":[1,{"x":2}]},"note":{"a":1,"a":2}})",
                  Slots{Entry{"g", "m"}, std::nullopt}},
        ParseCase{"TextsNotValidated", R"({"previous":{"generation":"","manifest":"é"}})",
                  Slots{std::nullopt, Entry{"", "é"}}},
        ParseCase{"EscapedKeyMatches", R"({"act\u0069ve":{"generation":"g","manifest":"m"}})",
                  Slots{Entry{"g", "m"}, std::nullopt}},
        ParseCase{"KeyCaseMatters", R"({"Active":{"generation":"g","manifest":"m"}})", Slots{}},
        ParseCase{"Empty", "", std::nullopt}, ParseCase{"Null", "null", std::nullopt},
        ParseCase{"Array", "[]", std::nullopt}, ParseCase{"TrailingValue", "{} {}", std::nullopt},
        ParseCase{"TrailingFormFeed", "{}\f", std::nullopt}, ParseCase{"ByteOrderMark", "\xEF\xBB\xBF{}", std::nullopt},
        ParseCase{"RepeatedSlot", R"({"active":null,"active":null})", std::nullopt},
        ParseCase{"RepeatedUnknownKey", R"({"x":1,"x":1})", std::nullopt},
        ParseCase{"RepeatedEntryKey", R"({"active":{"generation":"g","manifest":"m","generation":"g"}})", std::nullopt},
        ParseCase{"RepeatedUnknownEntryKey", R"({"active":{"generation":"g","manifest":"m","x":1,"x":1}})",
                  std::nullopt},
        ParseCase{"MissingManifest", R"({"active":{"generation":"g"}})", std::nullopt},
        ParseCase{"ManifestNull", R"({"active":{"generation":"g","manifest":null}})", std::nullopt},
        ParseCase{"GenerationNumber", R"({"active":{"generation":1,"manifest":"m"}})", std::nullopt},
        ParseCase{"SlotString", R"({"active":"build-AAAAAAAAAAAAAAAA"})", std::nullopt},
        ParseCase{"SlotFalse", R"({"previous":false})", std::nullopt},
        ParseCase{"InvalidUtf8", "{\"active\":{\"generation\":\"\xff\",\"manifest\":\"m\"}}", std::nullopt},
        ParseCase{"Depth128", R"({"x":)" + nested(127, "1") + "}", Slots{}},
        ParseCase{"Depth128Empty", R"({"x":)" + nested(127, "") + "}", Slots{}},
        ParseCase{"Depth129", R"({"x":)" + nested(128, "1") + "}", std::nullopt},
        ParseCase{"Depth129Empty", R"({"x":)" + nested(128, "") + "}", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BootRecordJson, WrittenForm) {
  EXPECT_EQ(bootstrap::boot_record_json(Slots{}), R"({"active":null,"previous":null})");
  EXPECT_EQ(bootstrap::boot_record_json(Slots{kOne, std::nullopt}),
            R"({"active":{"generation":"build-AAAAAAAAAAAAAAAA","manifest":")" + kDigest + R"("},"previous":null})");
  EXPECT_EQ(
      bootstrap::boot_record_json(Slots{Entry{"a\"\\\n", "é"}, kTwo}),
      R"({"active":{"generation":"a\"\\\n","manifest":"é"},"previous":{"generation":"build-BBBBBBBBBBBBBBBB","manifest":")" +
          kTwo.manifest + R"("}})");
}

TEST(BootRecordJson, RoundTrips) {
  // The last value fills only `previous`, with a control character, a tab and an empty manifest,
  // so the escapes must decode to the same bytes.
  for (const Slots& slots : {Slots{}, Slots{kOne, kTwo}, Slots{std::nullopt, Entry{"\x01\t", ""}}}) {
    EXPECT_EQ(bootstrap::parse_boot_record(bootstrap::boot_record_json(slots)), slots);
  }
}

class LoadBootRecord : public ::testing::Test {
 protected:
  fs::path record() const { return dir_ / "boot-active.json"; }
  std::string failure() { return failure_of(bootstrap::load_boot_record(record())); }
  Slots slots() {
    auto loaded = bootstrap::load_boot_record(record());
    EXPECT_TRUE(loaded) << distribution::failure_text(loaded.error());
    // No test here expects kTwo in both slots, so a failed load cannot pass for the right answer.
    return loaded.value_or(Slots{kTwo, kTwo});
  }
  // A valid record padded with spaces to exactly `size` bytes.
  void write_record_of_size(std::size_t size) {
    std::string bytes = bootstrap::boot_record_json(Slots{kOne, std::nullopt});
    // Spaces after the object are legal, so only the size varies. `size` must not be below the
    // record's own length, or resize would cut it.
    bytes.resize(size, ' ');
    write_file(record(), bytes);
  }
  TempDir dir_;
};

TEST_F(LoadBootRecord, MissingGivesNoSlots) { EXPECT_EQ(slots(), Slots{}); }

// The link is taken as missing because nothing stands behind it; LinkToAValidRecord shows that a
// link to an existing file is refused.
TEST_F(LoadBootRecord, DanglingLinkCountsAsMissing) {
  fs::create_symlink(dir_ / "nowhere", record());
  EXPECT_EQ(slots(), Slots{});
}

TEST_F(LoadBootRecord, WrittenRecordReadsBack) {
  ASSERT_EQ(failure_of(bootstrap::write_json_durably(record(), Slots{kOne, kTwo})), "");
  EXPECT_EQ(slots(), (Slots{kOne, kTwo}));
}

// 16383 bytes still load. One byte more gives no slots rather than an error, just as damaged
// content does.
TEST_F(LoadBootRecord, SizeLimit) {
  write_record_of_size(16383);
  EXPECT_EQ(slots(), (Slots{kOne, std::nullopt}));
  write_record_of_size(16384);
  EXPECT_EQ(slots(), Slots{});
}

TEST_F(LoadBootRecord, DamagedContentGivesNoSlots) {
  write_file(record(), R"({"active":{"generation":"g"}})");
  EXPECT_EQ(slots(), Slots{});
}

TEST_F(LoadBootRecord, LinkToAValidRecord) {
  write_file(dir_ / "real.json", bootstrap::boot_record_json(Slots{kOne, std::nullopt}));
  fs::create_symlink(dir_ / "real.json", record());
  EXPECT_EQ(failure(), "Chemin inattendu");
}

// `{}` is a readable record, so the refusal comes from the file's second name alone.
TEST_F(LoadBootRecord, SecondHardLink) {
  write_file(record(), "{}");
  fs::create_hard_link(record(), dir_ / "other-name");
  EXPECT_EQ(failure(), "Lien physique interdit");
}

// Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a load
// that opened first and checked the type afterwards could hang the test.
TEST_F(LoadBootRecord, FifoIsRefusedWithoutOpening) {
  ASSERT_EQ(::mkfifo(record().c_str(), 0600), 0);
  EXPECT_EQ(failure(), "Chemin inattendu");
}

TEST_F(LoadBootRecord, Directory) {
  fs::create_directory(record());
  EXPECT_EQ(failure(), "Chemin inattendu");
}

// A file in the place of a directory gives ENOTDIR, which is reported and not treated as a missing
// record.
TEST_F(LoadBootRecord, BelowAFile) {
  write_file(dir_ / "file", "");
  EXPECT_EQ(failure_of(bootstrap::load_boot_record(dir_ / "file" / "boot-active.json")),
            "Not a directory (os error 20)");
}

struct NameCase {
  const char* name;
  std::string generation;
  bool valid;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class GenerationName : public ::testing::TestWithParam<NameCase> {};

TEST_P(GenerationName, Cases) { EXPECT_EQ(bootstrap::is_generation_name(GetParam().generation), GetParam().valid); }

// A valid name is `build-` and sixteen ASCII letters or digits. Dash, Slash, DotDot, NonAscii and
// Nul keep the right total of 22 bytes, so their characters alone must reject them. NonAscii is
// split into two literals because A is a hex digit and would extend the escape before it; Nul
// passes its length because the string would otherwise end at the zero byte.
INSTANTIATE_TEST_SUITE_P(, GenerationName,
                         ::testing::Values(NameCase{"Letters", "build-AbCdEfGhIjKlMnOp", true},
                                           NameCase{"Digits", "build-0123456789012345", true},
                                           NameCase{"Fifteen", "build-AAAAAAAAAAAAAAA", false},
                                           NameCase{"Seventeen", "build-AAAAAAAAAAAAAAAAA", false},
                                           NameCase{"Dash", "build-AAAAAAAA-AAAAAAA", false},
                                           NameCase{"Slash", "build-AAAAAAAA/AAAAAAA", false},
                                           NameCase{"DotDot", "build-..AAAAAAAAAAAAAA", false},
                                           NameCase{"NonAscii",
                                                    "build-\xc3\xa9"
                                                    "AAAAAAAAAAAAAA",
                                                    false},
                                           NameCase{"Nul", std::string("build-AAAAAAA\0AAAAAAAA", 22), false},
                                           NameCase{"WrongPrefix", "Build-AAAAAAAAAAAAAAAA", false},
                                           NameCase{"PrefixOnly", "build-", false}, NameCase{"Empty", "", false}),
                         [](const auto& p) { return std::string(p.param.name); });

class GenerationDir : public ::testing::Test {
 protected:
  std::string failure(std::string_view name) { return failure_of(bootstrap::generation_dir(dir_.path(), name)); }
  TempDir dir_;
};

TEST_F(GenerationDir, RealDirectory) {
  fs::create_directory(dir_ / kOne.generation);
  auto directory = bootstrap::generation_dir(dir_.path(), kOne.generation);
  ASSERT_EQ(failure_of(directory), "");
  EXPECT_EQ(*directory, dir_ / kOne.generation);
}

// The first directory exists, so the refusal comes from its fifteen letters. The second name has
// sixteen characters after `build-` (five times `../`, then `x`), so its length is right and its
// characters must cause the refusal.
TEST_F(GenerationDir, NameCheckedBeforeTheDisk) {
  fs::create_directory(dir_ / "build-AAAAAAAAAAAAAAA");
  EXPECT_EQ(failure("build-AAAAAAAAAAAAAAA"), "Identité de version invalide");
  EXPECT_EQ(failure("build-../../../../../x"), "Identité de version invalide");
}

// Unlike a missing boot record, a missing generation is an error.
TEST_F(GenerationDir, Missing) { EXPECT_EQ(failure(kOne.generation), "No such file or directory (os error 2)"); }

TEST_F(GenerationDir, LinkToADirectory) {
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / kOne.generation);
  EXPECT_EQ(failure(kOne.generation), "Chemin inattendu");
}

TEST_F(GenerationDir, RegularFile) {
  write_file(dir_ / kOne.generation, "");
  EXPECT_EQ(failure(kOne.generation), "Chemin inattendu");
}

}  // namespace
