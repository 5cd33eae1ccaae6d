/*
 * Checks JSON string encoding and the replacement of a file by way of a temporary beside it, down
 * to what remains when a step fails or the writer is killed. The encoding cases are a plain table;
 * the others work on `state.json` in a directory of their own. Most failure tests look at the
 * directory as well as the message, because the target must stay whole and no `.tmp` file may be
 * left by a write that returns.
 */
#include "bootstrap/durable_json.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <random>
#include <string>

#include "failing_fsync.hpp"
#include "support/failure.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

using testing_support::failure_of;

int count_temporaries(const fs::path& directory) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().starts_with(".tmp")) ++count;
  }
  return count;
}

struct EncodingCase {
  const char* name;
  std::string text;
  std::string json;
};
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class JsonString : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(JsonString, Cases) { EXPECT_EQ(bootstrap::json_string(GetParam().text), GetParam().json); }

INSTANTIATE_TEST_SUITE_P(, JsonString,
                         ::testing::Values(EncodingCase{"Empty", "", R"("")"},
                                           EncodingCase{"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
                                           EncodingCase{"ShortEscapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
                                           EncodingCase{"OtherControls", std::string("\x00\x01\x0b\x1f", 4),
                                                        R"("\u0000\u0001\u000b\u001f")"},
                                           EncodingCase{"DeleteUnchanged", "\x7f", "\"\x7f\""},
                                           EncodingCase{"SlashUnchanged", "a/b", R"("a/b")"},
                                           EncodingCase{"NonAsciiUnchanged", "Étape à été", "\"Étape à été\""},
                                           EncodingCase{"InvalidUtf8Unchanged", "\xff\xc3", "\"\xff\xc3\""}),
                         [](const auto& p) { return std::string(p.param.name); });

class DurableWrite : public ::testing::Test {
 protected:
  fs::path target() const { return dir_ / "state.json"; }
  TempDir dir_;
};

TEST_F(DurableWrite, ReplacesWithOneJsonStringAndNoNewline) {
  write_file(target(), "old content that is longer");
  const std::string text = "Une \"erreur\"\\\tà voir";
  ASSERT_EQ(failure_of(bootstrap::write_json_durably(target(), text)), "");
  EXPECT_EQ(read_file(target()), "\"Une \\\"erreur\\\"\\\\\\tà voir\"");
  EXPECT_EQ(count_temporaries(dir_.path()), 0);
}

TEST_F(DurableWrite, NewFileIsOwnerOnlyWhateverTheUmask) {
  // With no mask, any extra permission bit asked for at creation would show up in the mode. The
  // mask belongs to the whole process, so it is restored before an assertion can leave the test.
  mode_t old_mask = ::umask(0);
  auto written = bootstrap::write_json_durably(target(), "x");
  ::umask(old_mask);
  ASSERT_EQ(failure_of(written), "");
  struct stat status{};
  ASSERT_EQ(::stat(target().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(DurableWrite, ReplacesASymbolicLinkItselfNotItsTarget) {
  write_file(dir_ / "elsewhere", "keep");
  fs::create_symlink(dir_ / "elsewhere", target());
  ASSERT_EQ(failure_of(bootstrap::write_json_durably(target(), "new")), "");
  EXPECT_FALSE(fs::is_symlink(target()));
  EXPECT_EQ(read_file(target()), "\"new\"");
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "keep");
}

// A bare file name has no parent part, and it is refused rather than taken as a file in the
// current directory.
TEST_F(DurableWrite, PathWithoutParent) {
  EXPECT_EQ(failure_of(bootstrap::write_json_durably("state.json", "x")), "Dossier d'état absent");
  EXPECT_EQ(failure_of(bootstrap::write_json_durably("/", "x")), "Dossier d'état absent");
}

TEST_F(DurableWrite, MissingDirectory) {
  EXPECT_EQ(failure_of(bootstrap::write_json_durably(dir_ / "absent" / "state.json", "x")),
            "No such file or directory (os error 2)");
}

// A directory at the target lets the temporary be created and written, then makes the rename fail
// with EISDIR. The inner directory shows that the target was left alone.
TEST_F(DurableWrite, FailedRenameRemovesTheTemporary) {
  fs::create_directory(target());
  fs::create_directory(target() / "occupied");
  EXPECT_EQ(failure_of(bootstrap::write_json_durably(target(), "x")), "Is a directory (os error 21)");
  EXPECT_EQ(count_temporaries(dir_.path()), 0);
  EXPECT_TRUE(fs::is_directory(target() / "occupied"));
}

// Only the last step fails after the rename: the target then already holds the new content.
TEST_F(DurableWrite, FailedDirectoryFlushComesAfterTheReplacement) {
  write_file(target(), "old");
  {
    fault_testing::FailingDirectoryFlush failing(dir_.path());
    EXPECT_EQ(failure_of(bootstrap::write_json_durably(target(), "new")), "Input/output error (os error 5)");
    EXPECT_EQ(read_file(target()), "\"new\"");
    // replace_file takes finished JSON, hence the quotes in the argument. It succeeds while
    // directory flushes fail, so that flush is not part of it; a caller who needs the new name to
    // survive a crash must also call flush_parent_directory.
    EXPECT_EQ(failure_of(bootstrap::replace_file(target(), "\"newer\"")), "");
    EXPECT_EQ(failure_of(bootstrap::flush_parent_directory(target())), "Input/output error (os error 5)");
  }
  EXPECT_EQ(read_file(target()), "\"newer\"");
  EXPECT_EQ(count_temporaries(dir_.path()), 0);
  EXPECT_EQ(failure_of(bootstrap::flush_parent_directory(target())), "");
}

TEST_F(DurableWrite, TakenTemporaryNamesAreDrawnAgain) {
  write_file(dir_ / ".tmpAAAAAA", "someone else's");
  int draws = 0;
  // Draws one and two give the taken AAAAAA and the third gives BBBBBB, so `draws` ends at 3. The
  // existing file must keep its bytes, so creation may not open or truncate it.
  auto temporary = bootstrap::create_temporary_file(
      dir_.path(), [&] { return ++draws < 3 ? std::string("AAAAAA") : std::string("BBBBBB"); });
  ASSERT_TRUE(temporary) << distribution::failure_text(temporary.error());
  EXPECT_EQ(temporary->path(), dir_ / ".tmpBBBBBB");
  EXPECT_EQ(draws, 3);
  EXPECT_EQ(read_file(dir_ / ".tmpAAAAAA"), "someone else's");
}

// The generator repeats one taken suffix, so only the limit on attempts can end the loop.
TEST_F(DurableWrite, GivesUpAfter65536TakenNames) {
  write_file(dir_ / ".tmpAAAAAA", "");
  int draws = 0;
  auto temporary = bootstrap::create_temporary_file(dir_.path(), [&] {
    ++draws;
    return std::string("AAAAAA");
  });
  ASSERT_FALSE(temporary);
  EXPECT_EQ(distribution::failure_text(temporary.error()), "too many temporary files exist");
  EXPECT_EQ(draws, 65536);
}

TEST_F(DurableWrite, TemporaryIsCloseOnExec) {
  auto temporary = bootstrap::create_temporary_file(dir_.path(), bootstrap::random_suffix);
  ASSERT_TRUE(temporary);
  EXPECT_NE(::fcntl(temporary->fd(), F_GETFD) & FD_CLOEXEC, 0);
  std::string name = temporary->path().filename().string();
  // Four characters of `.tmp` and six of suffix.
  ASSERT_EQ(name.size(), 10u);
  EXPECT_TRUE(name.starts_with(".tmp"));
  for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
}

// A writer killed at arbitrary points must leave the old or the new bytes, never a mixture or no
// file, and at most one stray temporary beside them.
TEST_F(DurableWrite, KilledWriterLeavesOldOrNewContent) {
  // Each text repeats a single letter, so a mixture or a cut file matches neither expected string.
  // Encoded, each is 262146 bytes: 256 KiB and two quotes.
  const std::string first(256 * 1024, 'a');
  const std::string second(256 * 1024, 'b');
  const std::string first_json = bootstrap::json_string(first);
  const std::string second_json = bootstrap::json_string(second);
  // The target must exist before the first kill, or a missing file would not prove a loss.
  ASSERT_EQ(failure_of(bootstrap::write_json_durably(target(), first)), "");
  std::mt19937 random(20261222);
  int saw_stray = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The loop has no exit, so the child never returns into the test framework and only the kill
    // ends it. It begins with `second` (i = 0) and then alternates.
    if (child == 0) {
      ::close(ready[0]);
      (void)!::write(ready[1], "r", 1);
      for (int i = 0;; ++i) (void)bootstrap::write_json_durably(target(), i % 2 ? first : second);
    }
    ::close(ready[1]);
    // Waits until the child is running. The parent has closed its own write end, so a child that
    // died early gives a read of 0 and a failed assertion, not a hang.
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // Let the writer run for a random number of scheduler turns before it dies.
    for (auto turns = random() % 2000; turns > 0; --turns) ::sched_yield();
    ::kill(child, SIGKILL);
    // Once the child is reaped nothing writes to the directory, so the checks below see a settled
    // state.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::string content = read_file(target());
    EXPECT_TRUE(content == first_json || content == second_json)
        << "size " << content.size() << " starts " << content.substr(0, 8);
    int strays = count_temporaries(dir_.path());
    EXPECT_LE(strays, 1);
    saw_stray += strays;
    // Strays are removed before the next round; otherwise they would add up and break the limit of
    // one.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with(".tmp")) fs::remove(entry.path());
    }
  }
  // Goes into the test report only and does not decide the result, since where each kill lands
  // depends on scheduling.
  RecordProperty("rounds_with_stray_temporary", saw_stray);
}

}  // namespace
