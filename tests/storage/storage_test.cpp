/*
 * Exercises the storage layer against a real file system: reading, opening and replacing files,
 * creating directories and the store's tree, and sharing the ledger lock between processes. The
 * storage tests work in a fresh TempDir and turn results into text with failure_of, where an empty
 * string stands for success, so failures are compared as plain strings. Tables cover the access
 * rules and the failing steps of a replace. Failed writes, crashes, kills and lock contention run
 * in a helper program started as a child, so that the test process itself is neither ended nor
 * blocked. A recording shim around the same helper shows the order of its file calls and makes a
 * chosen one fail.
 */
#include "distribution/storage.hpp"
#include "distribution/service.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "child_process.hpp"
#include "support/durability_record.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace {

namespace fs = std::filesystem;
using namespace distribution;
using storage_test::Child;
using storage_test::helper_path;
using testing_support::failure_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Signs a new root document from the shared test keys on each call; the tests use it where
// open_store has to accept its anchor.
std::string anchor() { return testing_support::test_keys().root_draft().sign(); }

// The mask can only be read by setting it, so it is 0 for a moment and then put back; a file
// created by another thread in between would get wider permissions. Mode checks subtract this
// value so that they hold under whatever umask the tests are started with.
mode_t current_umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// A directory iterator has no fixed order, so the names are sorted before they are compared with
// literal lists. Names starting with a dot are included, which is how a leftover temporary makes a
// comparison fail.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- File-access rules ------------------------------------------------------

enum class Op { read, open, write };

// One table row: arrange builds the tree, op runs on target, and then the failure text, the
// content and the optional check are compared in that order. An empty failure together with a null
// content means that the operation succeeded and found nothing, which is different from being
// refused.
struct AccessCase {
  const char* name;
  void (*arrange)(const fs::path& dir);
  const char* target;  // relative to the test directory
  Op op;
  std::size_t limit;    // for reads
  const char* failure;  // "" on success
  const char* content;  // what a read gives or a write leaves; nullptr: absent
  // Optional further check after the operation (for example: a link target untouched).
  void (*check)(const fs::path& dir) = nullptr;
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// AccessCase; otherwise a failing case would be printed as raw bytes.
void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

// The hard-link and file-symlink layouts build on this one, so its names and its three bytes also
// matter to their rows and to the limits in the table.
void plain_file(const fs::path& d) {
  fs::create_directory(d / "d");
  write_file(d / "d" / "f", "abc");
}
void empty_file(const fs::path& d) {
  fs::create_directory(d / "d");
  write_file(d / "d" / "f", "");
}
void only_dir(const fs::path& d) { fs::create_directory(d / "d"); }
void nothing(const fs::path&) {}
// The link text is relative and so resolves beside the link, to d/real. Only the last component is
// a link; the directory above it is real.
void file_symlink(const fs::path& d) {
  plain_file(d);
  fs::rename(d / "d" / "f", d / "d" / "real");
  fs::create_symlink("real", d / "d" / "f");
}
void dangling_symlink(const fs::path& d) {
  only_dir(d);
  fs::create_symlink("nowhere", d / "d" / "f");
}
// Here the file itself is real and its direct parent is the link, so looking only at the last
// component would not notice it.
void dir_symlink(const fs::path& d) {
  fs::create_directory(d / "real");
  write_file(d / "real" / "f", "abc");
  fs::create_directory_symlink("real", d / "d");
}
// The link sits two levels above the file: in up/d/f both d and f are real. A check of just the
// file and its direct parent would let this path through.
void symlink_two_up(const fs::path& d) {
  fs::create_directories(d / "real" / "d");
  write_file(d / "real" / "d" / "f", "abc");
  fs::create_directory_symlink("real", d / "up");
}
// Both names share one inode with a link count of two; g is what other_link_keeps_old reads after
// f has been replaced.
void hard_link(const fs::path& d) {
  plain_file(d);
  fs::create_hard_link(d / "d" / "f", d / "d" / "g");
}
// Nothing opens the other end, so an ordinary blocking open for reading would hang the test here.
// The assertion leaves only this function, and the case itself goes on after a failure.
void fifo(const fs::path& d) {
  only_dir(d);
  ASSERT_EQ(mkfifo((d / "d" / "f").c_str(), 0600), 0);
}
void directory_at_name(const fs::path& d) { fs::create_directories(d / "d" / "f"); }
void parent_is_file(const fs::path& d) { write_file(d / "d", "not a directory"); }
void real_file_untouched(const fs::path& d) { EXPECT_EQ(read_file(d / "real" / "f"), "abc"); }
// After a write the name f must be a regular file of its own, while the file the link pointed to
// keeps its old bytes.
void link_target_untouched(const fs::path& d) {
  EXPECT_EQ(read_file(d / "d" / "real"), "abc");
  EXPECT_FALSE(fs::is_symlink(d / "d" / "f"));
}
// Replacing by rename gives the name f a new inode, so g still shows "abc"; writing in place would
// have changed both names.
void other_link_keeps_old(const fs::path& d) { EXPECT_EQ(read_file(d / "d" / "g"), "abc"); }

class FileAccess : public ::testing::TestWithParam<AccessCase> {};

// Runs one row. got stays unset unless the operation yields content, so a refusal and a missing
// file both end with no content and are told apart by the failure text.
TEST_P(FileAccess, Cases) {
  const AccessCase& c = GetParam();
  TempDir dir;
  c.arrange(dir.path());
  const fs::path target = dir.path() / c.target;
  std::optional<std::string> got;
  std::string failure;
  switch (c.op) {
    case Op::read: {
      auto r = read_limited(target, c.limit);
      failure = failure_of(r);
      // The result has two layers: an error, or a success holding an optional that is empty when
      // there is no such file. Both must be passed before the bytes can be read.
      if (r && *r) got = **r;
      break;
    }
    case Op::open: {
      auto r = open_existing(target);
      failure = failure_of(r);
      if (r && *r) {
        char buffer[64];
        ssize_t n = ::read((*r)->get(), buffer, sizeof buffer);
        got = std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        // The descriptor has to be close-on-exec, or a program started while it is open would
        // inherit it.
        EXPECT_NE(fcntl((*r)->get(), F_GETFD) & FD_CLOEXEC, 0);
      }
      break;
    }
    case Op::write: {
      failure = failure_of(write_atomic(target, "new"));
      std::error_code ec;
      // symlink_status does not follow a link in the last component, so content is read only if
      // the name itself is a regular file. Links higher up are still followed, which is why
      // WriteThroughSymlinkedParent expects the old "abc" after its refusal. The error code keeps
      // a path below a plain file from throwing.
      if (fs::is_regular_file(fs::symlink_status(target, ec))) got = read_file(target);
      break;
    }
  }
  EXPECT_EQ(failure, c.failure);
  if (c.content == nullptr) {
    // The streamed operand is evaluated only when the expectation fails, that is when got holds a
    // value, so the dereference is not reached on an empty optional.
    EXPECT_FALSE(got.has_value()) << *got;
  } else {
    EXPECT_EQ(got.value_or("<absent>"), c.content);
  }
  if (c.check != nullptr) c.check(dir.path());
}

// The plain file has three bytes, so limit 3 passes and limit 2 fails: the limit is inclusive. A
// missing directory is a success without content for a read, but ENOENT for a write. Names must
// stay unique and use only letters, digits or underscores, because the last argument turns them
// into test names.
INSTANTIATE_TEST_SUITE_P(
    , FileAccess,
    ::testing::Values(AccessCase{"ReadPlain", plain_file, "d/f", Op::read, 100, "", "abc"},
                      AccessCase{"ReadExactlyTheLimit", plain_file, "d/f", Op::read, 3, "", "abc"},
                      AccessCase{"ReadOneByteOverTheLimit", plain_file, "d/f", Op::read, 2, "size limit", nullptr},
                      AccessCase{"ReadEmptyAtLimitZero", empty_file, "d/f", Op::read, 0, "", ""},
                      AccessCase{"ReadMissingFile", only_dir, "d/f", Op::read, 100, "", nullptr},
                      AccessCase{"ReadMissingDirectory", nothing, "d/f", Op::read, 100, "", nullptr},
                      AccessCase{"ReadSymlinkedFile", file_symlink, "d/f", Op::read, 100, "ACCESS", nullptr},
                      AccessCase{"ReadDanglingSymlink", dangling_symlink, "d/f", Op::read, 100, "ACCESS", nullptr},
                      AccessCase{"ReadThroughSymlinkedParent", dir_symlink, "d/f", Op::read, 100, "ACCESS", nullptr},
                      AccessCase{"ReadThroughSymlinkTwoUp", symlink_two_up, "up/d/f", Op::read, 100, "ACCESS", nullptr},
                      AccessCase{"ReadHardLink", hard_link, "d/f", Op::read, 100, "ACCESS", nullptr},
                      AccessCase{"ReadFifoWithoutWaiting", fifo, "d/f", Op::read, 100, "ACCESS", nullptr},
                      AccessCase{"ReadDirectory", directory_at_name, "d/f", Op::read, 100, "ACCESS", nullptr},
                      AccessCase{"ReadUnderAFile", parent_is_file, "d/f", Op::read, 100, "ACCESS", nullptr},
                      AccessCase{"ReadUnderAFileDeeper", parent_is_file, "d/e/f", Op::read, 100, "ACCESS", nullptr},
                      AccessCase{"OpenPlain", plain_file, "d/f", Op::open, 0, "", "abc"},
                      AccessCase{"OpenMissing", only_dir, "d/f", Op::open, 0, "", nullptr},
                      AccessCase{"OpenHardLink", hard_link, "d/f", Op::open, 0, "ACCESS", nullptr},
                      AccessCase{"OpenSymlinkTwoUp", symlink_two_up, "up/d/f", Op::open, 0, "ACCESS", nullptr},
                      AccessCase{"OpenFifo", fifo, "d/f", Op::open, 0, "ACCESS", nullptr},
                      AccessCase{"WriteNew", only_dir, "d/f", Op::write, 0, "", "new"},
                      AccessCase{"WriteReplaces", plain_file, "d/f", Op::write, 0, "", "new"},
                      AccessCase{"WriteReplacesOneNameOfAHardLink", hard_link, "d/f", Op::write, 0, "", "new",
                                 other_link_keeps_old},
                      AccessCase{"WriteReplacesASymlinkNotItsTarget", file_symlink, "d/f", Op::write, 0, "", "new",
                                 link_target_untouched},
                      AccessCase{"WriteThroughSymlinkedParent", dir_symlink, "d/f", Op::write, 0, "ACCESS", "abc",
                                 real_file_untouched},
                      AccessCase{"WriteUnderAFile", parent_is_file, "d/f", Op::write, 0, "ACCESS", nullptr},
                      AccessCase{"WriteMissingDirectory", nothing, "d/f", Op::write, 0,
                                 "No such file or directory (os error 2)", nullptr},
                      AccessCase{"WriteOverADirectory", directory_at_name, "d/f", Op::write, 0,
                                 "Is a directory (os error 21)", nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

// The repeated alphabet makes a misplaced chunk visible, because 26 divides no power of two: with
// chunks of 4096 bytes, for instance, each one starts 14 letters further on than the one before.
// The second read shows that the limit still counts the whole file, not a single chunk.
TEST(ReadLimited, ReadsFilesLargerThanOneChunk) {
  TempDir dir;
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>('a' + i % 26);
  write_file(dir / "big", bytes);
  auto whole = read_limited(dir / "big", bytes.size());
  ASSERT_EQ(failure_of(whole), "");
  EXPECT_EQ(whole->value(), bytes);
  EXPECT_EQ(failure_of(read_limited(dir / "big", bytes.size() - 1)), "size limit");
}

// Components that do not exist are accepted, but a link is refused wherever it stands in the path.
// That includes link/missing, where the link is met before the part that is absent.
TEST(CheckPath, AcceptsMissingAndRealDirectoriesOnly) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b");
  fs::create_directory_symlink("a", dir / "link");
  EXPECT_EQ(failure_of(check_path(dir / "a" / "b")), "");
  EXPECT_EQ(failure_of(check_path(dir / "a" / "missing" / "deeper")), "");
  // Built as a string because an operand with a leading slash would replace the directory under
  // operator/. Repeated and trailing slashes must not count as components.
  EXPECT_EQ(failure_of(check_path(dir.path().string() + "//a///b/")), "");
  EXPECT_EQ(failure_of(check_path(dir / "link")), "ACCESS");
  EXPECT_EQ(failure_of(check_path(dir / "link" / "b")), "ACCESS");
  EXPECT_EQ(failure_of(check_path(dir / "link" / "missing")), "ACCESS");
}

TEST(EnsureDirectory, CreatesEveryMissingLevel) {
  TempDir dir;
  const fs::path deep = dir / "a" / "b" / "c";
  ASSERT_EQ(failure_of(ensure_directory(deep)), "");
  struct stat st{};
  // lstat rather than stat, so that a link to a directory would not pass as a created directory.
  ASSERT_EQ(lstat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // With a umask of 022 this expects 0755.
  EXPECT_EQ(st.st_mode & 07777, 0777 & ~current_umask());
  EXPECT_EQ(failure_of(ensure_directory(deep)), "");  // already there
}

// The link leads to an empty directory, so a level created through it would show up as an entry in
// real.
TEST(EnsureDirectory, CreatesNothingBehindASymlink) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink("real", dir / "link");
  EXPECT_EQ(failure_of(ensure_directory(dir / "link" / "x" / "y")), "ACCESS");
  EXPECT_TRUE(fs::is_empty(dir / "real"));
}

// ---- Temporary files and durable replacement --------------------------------

TEST(TempFile, NamedAndCreatedPrivatelyAndRemovedUnlessPersisted) {
  TempDir dir;
  // Declared outside the block so that the name can still be looked up after the TempFile has been
  // destroyed.
  fs::path seen;
  {
    auto temp = TempFile::create(dir.path());
    ASSERT_EQ(failure_of(temp), "");
    seen = temp->path();
    EXPECT_EQ(seen.parent_path(), dir.path());
    EXPECT_TRUE(std::regex_match(seen.filename().string(), std::regex(R"(\.tmp[A-Za-z0-9]{6})")));
    struct stat st{};
    ASSERT_EQ(fstat(temp->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600 & ~current_umask());
    EXPECT_NE(fcntl(temp->fd(), F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_FALSE(fs::exists(seen));

  auto kept = TempFile::create(dir.path());
  ASSERT_EQ(failure_of(kept), "");
  ASSERT_EQ(failure_of(kept->write_all("first")), "");
  ASSERT_EQ(failure_of(kept->persist_noreplace(dir / "target")), "");
  auto second = TempFile::create(dir.path());
  ASSERT_EQ(failure_of(second), "");
  ASSERT_EQ(failure_of(second->write_all("second")), "");
  // With the name taken, persisting must fail instead of overwriting, and the error must carry the
  // errno value as well as its text. The target keeps the bytes of the first file, as the last
  // line checks.
  auto refused = second->persist_noreplace(dir / "target");
  EXPECT_EQ(failure_of(refused), "File exists (os error 17)");
  EXPECT_EQ(refused.error().os_errno, EEXIST);
  EXPECT_TRUE(fs::exists(second->path()));  // still owned, still deleted later
  EXPECT_EQ(read_file(dir / "target"), "first");
}

// The second write goes over an existing file, and the listing would reveal a temporary left by
// either of them. The private mode is checked on the final name, after the replace.
TEST(WriteAtomic, LeavesOnlyTheTargetWithPrivateMode) {
  TempDir dir;
  ASSERT_EQ(failure_of(write_atomic(dir / "f", "one")), "");
  ASSERT_EQ(failure_of(write_atomic(dir / "f", "two")), "");
  EXPECT_EQ(read_file(dir / "f"), "two");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
  struct stat st{};
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600 & ~current_umask());
}

// EFBIG arises from writing and not from creating, so a temporary already exists when the step
// fails; the listing then shows that it was removed. The limited write runs in the helper, which
// reports the error on a line and exits with 2.
TEST(WriteAtomic, FailedWriteRemovesTheTemporaryAndKeepsTheOldBytes) {
  TempDir dir;
  write_file(dir / "f", "old");
  Child child({helper_path(), "write-limited", (dir / "f").string(), "4096"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.read_line().value_or("<none>"), "error File too large (os error 27)");
  EXPECT_EQ(child.wait(), 2);
  EXPECT_EQ(read_file(dir / "f"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
}

// The helper ends after reporting "synced" without renaming, so the target must still hold the old
// bytes while the new ones lie complete in the temporary.
TEST(WriteAtomic, CrashBeforeRenameLeavesTheOldFile) {
  TempDir dir;
  write_file(dir / "f", "old");
  Child child({helper_path(), "crash-before-rename", (dir / "f").string()});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.read_line().value_or("<none>"), "synced");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(read_file(dir / "f"), "old");
  std::vector<std::string> names = names_in(dir.path());
  ASSERT_EQ(names.size(), 2u);  // the abandoned temporary stays, under its own name
  // The names are sorted and '.' comes before 'f', so the temporary is the first entry.
  EXPECT_TRUE(names[0].starts_with(".tmp"));
  EXPECT_EQ(read_file(dir / names[0]), "new bytes");
}

// Killed at an arbitrary point of a write loop, the writer leaves one whole version.
TEST(WriteAtomic, KilledWriterLeavesOldOrNewBytes) {
  TempDir dir;
  // A megabyte per version gives the kill a fair chance to land inside a write, and one letter per
  // version makes a truncated or mixed file easy to tell from a whole one.
  const std::string a(1 << 20, 'A');
  const std::string b(1 << 20, 'B');
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Child child({helper_path(), "write-loop", (dir / "f").string()});
    ASSERT_TRUE(child.started());
    // Round 0 waits for one report and round 4 for five, so the kill falls at different points of
    // the loop. The directory is shared by the rounds, so later ones start with what earlier ones
    // left.
    for (int i = 0; i <= round; ++i) ASSERT_EQ(child.read_line().value_or("<none>"), "w");
    child.kill_now();
    // SIGKILL is 9, so this expects 137; a helper that ended by itself would give a different
    // code.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    const std::string bytes = read_file(dir / "f");
    EXPECT_TRUE(bytes == a || bytes == b) << bytes.size() << " bytes starting " << bytes.substr(0, 1);
  }
}

// Every replace is: write, fsync of the file, rename, fsync of the directory.
TEST(WriteAtomic, ReplacesThroughWriteFsyncRenameAndDirectoryFsync) {
  TempDir dir;
  // The record is kept in a directory of its own, outside the scope handed to the shim and outside
  // the directory under test.
  TempDir records;
  // The resolved path serves the helper's argument, the shim's scope and the later check alike, so
  // all of them name the file in the same way.
  const fs::path file = fs::canonical(dir.path()) / "f";
  write_file(file, "old");
  durability_testing::ShimSettings shim{.record = records / "calls", .scope = file.parent_path()};
  auto outcome = durability_testing::run_with_shim({helper_path(), "write", file.string(), "new"}, shim);
  EXPECT_EQ(outcome.output, "written\n");
  EXPECT_EQ(read_file(file), "new");
  const auto calls = durability_testing::read_record(shim.record);
  EXPECT_EQ(durability_testing::replace_faults(calls, file), "");
  std::vector<std::string> names;
  for (const auto& call : calls) names.push_back(call.name);
  // Comparing the whole list also catches extra calls, such as a second write or another flush,
  // and not just a wrong order.
  EXPECT_EQ(names, (std::vector<std::string>{"open", "write", "fsync", "rename", "fsync"}));
}

// A failing step: before the rename the old bytes stay and no temporary is left; a failed
// directory flush comes after the file was replaced.
struct FailedStep {
  const char* name;
  unsigned long call;  // in the order open, write, fsync, rename, fsync of the directory
  // The symbolic name is what the shim is told; failure below is the text the helper prints for
  // the same errno.
  const char* error;
  const char* failure;
  const char* content;
};
void PrintTo(const FailedStep& c, std::ostream* out) { *out << c.name; }

class WriteAtomicFailure : public ::testing::TestWithParam<FailedStep> {};

// Runs the same replace as the test above with one call made to fail, then compares the helper's
// exit status, its message and what is left on disk.
TEST_P(WriteAtomicFailure, Cases) {
  TempDir dir;
  TempDir records;
  const fs::path file = fs::canonical(dir.path()) / "f";
  write_file(file, "old");
  durability_testing::ShimSettings shim{.record = records / "calls",
                                        .scope = file.parent_path(),
                                        .fail_at = GetParam().call,
                                        .fail_errno = GetParam().error};
  auto outcome = durability_testing::run_with_shim({helper_path(), "write", file.string(), "new"}, shim);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.output, std::string("error ") + GetParam().failure + "\n");
  EXPECT_EQ(read_file(file), GetParam().content);
  // One listing fits all the rows: Create never had a temporary, Write to Rename must remove
  // theirs, and in DirectoryFlush the rename has already turned it into f.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
}

// The call numbers rest on the sequence checked by the test before this suite. If a replace gains
// or loses a call, the numbers here have to move with it.
INSTANTIATE_TEST_SUITE_P(
    Steps, WriteAtomicFailure,
    ::testing::Values(FailedStep{"Create", 1, "ENOSPC", "No space left on device (os error 28)", "old"},
                      FailedStep{"Write", 2, "ENOSPC", "No space left on device (os error 28)", "old"},
                      FailedStep{"FileFlush", 3, "EIO", "Input/output error (os error 5)", "old"},
                      FailedStep{"Rename", 4, "EIO", "Input/output error (os error 5)", "old"},
                      FailedStep{"DirectoryFlush", 5, "EIO", "Input/output error (os error 5)", "new"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- The store --------------------------------------------------------------

TEST(OpenStore, CreatesTheRootAndItsFiveDirectories) {
  TempDir dir;
  // None of the three levels exists yet, so open_store has to create the parents as well as the
  // root.
  const fs::path root = dir / "p" / "bootstrap" / "cache";
  const std::string doc = anchor();
  auto store = open_store(root, doc);
  ASSERT_EQ(failure_of(store), "");
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"blocks", "manifests", "objects", "staging", "trust"}));
  EXPECT_EQ(store->root(), root);
  EXPECT_EQ(store->anchor_document(), doc);
  EXPECT_NE(store->anchor_document().data(), doc.data());  // a private copy
  // The name is used unchanged as the file name, directly below each directory and without further
  // subdivision.
  const std::string d(64, 'a');
  EXPECT_EQ(store->object_path(d), root / "objects" / d);
  EXPECT_EQ(store->block_path(d), root / "blocks" / d);
  EXPECT_EQ(store->manifest_path(d), root / "manifests" / d);
  EXPECT_EQ(store->staging_path(), root / "staging");
  EXPECT_EQ(store->staging_path(d), root / "staging" / d);
  EXPECT_EQ(store->ledger_path(), root / "trust" / "ledger-v2.json");
  EXPECT_EQ(store->lock_path(), root / "trust" / "lock");
}

TEST(OpenStore, RelativeRootIsMadeAbsolute) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto store = open_store("cache", anchor());
  // The working directory belongs to the whole process, so it is restored before an assertion can
  // leave the test; otherwise later tests would run from a directory that has been removed. The
  // checks below then also show that the root was made absolute while opening.
  fs::current_path(before);
  ASSERT_EQ(failure_of(store), "");
  EXPECT_EQ(store->root(), dir / "cache");
  EXPECT_TRUE(fs::is_directory(dir / "cache" / "objects"));
}

TEST(OpenStore, SymlinksInTheTreeOrAboveItAreRefused) {
  TempDir dir;
  fs::create_directories(dir / "cache");
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "cache" / "blocks");
  EXPECT_EQ(failure_of(open_store(dir / "cache", anchor())), "ACCESS");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  // The directories are made in their fixed order and the first failure stops the rest.
  EXPECT_EQ(names_in(dir / "cache"), (std::vector<std::string>{"blocks", "objects"}));

  // Now the link is above the root instead of inside it, and the cache directory behind it does
  // not exist, so anything created would appear in elsewhere.
  fs::create_directory_symlink(dir / "elsewhere", dir / "up");
  EXPECT_EQ(failure_of(open_store(dir / "up" / "cache", anchor())), "ACCESS");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(OpenStore, AnchorMustVerifyAsARootWhateverItsDates) {
  TempDir dir;
  testing_support::RootDraft old = testing_support::test_keys().root_draft();
  old.issued_at = "2001-01-01T00:00:00Z";  // long expired: only order and span count
  old.expires_at = "2002-01-01T00:00:00Z";
  EXPECT_EQ(failure_of(open_store(dir / "a", old.sign())), "");

  testing_support::RootDraft unsigned_root = testing_support::test_keys().root_draft();
  unsigned_root.signers.resize(1);  // below the root threshold
  const std::string bad = unsigned_root.sign();
  // The expected reason is taken from verify_root instead of being spelt out, so this test fixes
  // only the prefix and the passing on of the reason. The next assertion makes sure that the draft
  // really is rejected.
  const std::string why = failure_of(verify_root(bad, nullptr, testing_support::kTestNow));
  ASSERT_NE(why, "");
  EXPECT_EQ(failure_of(open_store(dir / "b", bad)), "UNTRUSTED: " + why);
  EXPECT_FALSE(fs::exists(dir / "b"));  // nothing created for an untrusted anchor
}

TEST(OpenService, HoldsTheBaseUrl) {
  // Opening must succeed although the tests run no service at this address, and base_url must hand
  // back the configured text unchanged.
  auto service = open_service(ServiceSettings{"https://127.0.0.1:1/api/v2", "no service in these tests"});
  ASSERT_EQ(failure_of(service), "");
  EXPECT_EQ(service->base_url(), "https://127.0.0.1:1/api/v2");
}

TEST(OpenService, ClientNeedsAuthorities) {
  EXPECT_EQ(failure_of(open_service(ServiceSettings{"https://x/api/v2", ""})),
            "HTTP client: no certification authorities");
}

// ---- The ledger lock --------------------------------------------------------

class LedgerLockTest : public ::testing::Test {
 protected:
  // The store can only be made here, hence the optional. A fatal failure in SetUp keeps the test
  // body from running, so the bodies may dereference store_ without checking it.
  void SetUp() override {
    auto opened = open_store(dir_ / "cache", anchor());
    ASSERT_EQ(failure_of(opened), "");
    store_.emplace(std::move(*opened));
  }
  fs::path lock() const { return store_->lock_path(); }
  // Declared before store_ and therefore destroyed after it, so the directory outlives the store
  // that uses it.
  TempDir dir_;
  std::optional<Store> store_;
};

TEST_F(LedgerLockTest, CreatesTheLockFile) {
  auto held = lock_ledger(*store_);
  ASSERT_EQ(failure_of(held), "");
  struct stat st{};
  ASSERT_EQ(lstat(lock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // With a umask of 022 this is 0644: unlike the temporaries, the lock file starts from 0666.
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~current_umask());
}

// Puts one obstacle after another at the lock's name and removes each before the next. This relies
// on open_store not creating the lock file, since create_symlink throws if the name exists.
TEST_F(LedgerLockTest, RefusesWhatIsNotAPlainSingleLinkFile) {
  write_file(dir_ / "outside", "");
  fs::create_symlink(dir_ / "outside", lock());
  EXPECT_EQ(failure_of(lock_ledger(*store_)), "ACCESS");
  fs::remove(lock());
  fs::create_hard_link(dir_ / "outside", lock());
  EXPECT_EQ(failure_of(lock_ledger(*store_)), "ACCESS");
  fs::remove(lock());
  ASSERT_EQ(mkfifo(lock().c_str(), 0600), 0);
  EXPECT_EQ(failure_of(lock_ledger(*store_)), "ACCESS");
  fs::remove(lock());
  fs::create_directory(lock());
  EXPECT_EQ(failure_of(lock_ledger(*store_)), "ACCESS");
  fs::remove(lock());
  // The last case leaves the lock's name absent and makes its parent directory a link, so the
  // refusal has to come from the path and not from the file.
  fs::rename(store_->root() / "trust", dir_ / "trust-real");
  fs::create_directory_symlink(dir_ / "trust-real", store_->root() / "trust");
  EXPECT_EQ(failure_of(lock_ledger(*store_)), "ACCESS");
}

// Whether process `pid` waits for an flock on the file with inode `inode`.
bool waits_for_lock(pid_t pid, ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  // The delimiters keep one number from matching inside another: " 12 " is not found in " 512 ".
  // The inode is the last part of major:minor:inode, so it follows a colon and ends at a space.
  const std::string who = " " + std::to_string(pid) + " ";
  const std::string what = ":" + std::to_string(inode) + " ";
  while (std::getline(locks, line)) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(who) != std::string::npos &&
        line.find(what) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(LedgerLockTest, SecondProcessWaitsUntilTheFirstReleases) {
  // Kept outside the block so that the test can choose when to release the lock. The block ends
  // the life of the moved-from result, leaving held as the owner.
  std::optional<LedgerLock> held;
  {
    auto taken = lock_ledger(*store_);
    ASSERT_EQ(failure_of(taken), "");
    held.emplace(std::move(*taken));
  }
  struct stat st{};
  ASSERT_EQ(stat(lock().c_str(), &st), 0);
  Child other({helper_path(), "lock", store_->root().string()});
  ASSERT_TRUE(other.started());
  ASSERT_EQ(other.read_line().value_or("<none>"), "opening");
  // The kernel lists a blocked flock request as "-> FLOCK ..." in /proc/locks.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // "opening" does not show that the helper has reached the lock, so the test polls until the
  // kernel lists it as waiting. The deadline turns a helper that never blocks into a failure
  // instead of an endless loop.
  bool waiting = false;
  while (!waiting && std::chrono::steady_clock::now() < deadline) {
    waiting = waits_for_lock(other.pid(), st.st_ino);
    if (!waiting) sched_yield();
  }
  ASSERT_TRUE(waiting) << "the second process never waited at the lock";
  // Released only once the other process is known to be waiting, so the "locked" that follows
  // shows that the release let it through.
  held.reset();
  EXPECT_EQ(other.read_line().value_or("<none>"), "locked");
  EXPECT_EQ(other.wait(), 0);
  // Released again when the holder went away.
  EXPECT_EQ(failure_of(lock_ledger(*store_)), "");
}

}  // namespace
