/*
 * Builds a small installed tree in a temporary directory, damages it in one chosen way and
 * compares the exact error text of the disk checks, where an empty string means success.
 * Generation writes the files and keeps the manifest entries made from the same contents, so a
 * later change on disk is measured against the original state. The verification tests first pin
 * the one-thread, list-order verdict and then expect the same verdict from several worker counts.
 * The space tests feed plain numbers to the calculation before asking a real file system. The
 * removal tests look at what is left on disk as well as at the result.
 */
#include "disk/tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using disk_test::failure_of;
using disk_test::Files;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The entries stand in byte order of their paths, and tests index the resulting list: 0 is
// BUILD.json, 2 is lib/core/tables.bin, 3 is lib/plugins/one.so. Adding or renaming a file here
// shifts those positions.
Files generation_files() {
  return Files{{"BUILD.json", "{\"build\":7}"},
               {"lib/core/libcore.so", std::string(200000, 'c')},
               {"lib/core/tables.bin", "tables"},
               {"lib/plugins/one.so", "one"},
               {"quilvane_launcher", "#!/bin/sh\n"}};
}

// Generation: an installed tree under `root` holding exactly `files`.
class Generation : public ::testing::Test {
 protected:
  // Runs before each test body, so a test starts from an intact tree. A derived fixture that
  // overrides it without calling it starts without these files.
  void SetUp() override { install(generation_files()); }
  void install(const Files& files) {
    // The expected entries come from the contents in memory, not from the disk, so a test can
    // alter a file afterwards and still have the original to check against.
    files_ = disk_test::manifest_of(files).files;
    for (const auto& [path, content] : files) {
      // No separate step creates the root: the parent of a top-level file is the root itself, so
      // the first such file brings it into being.
      fs::create_directories((root() / path).parent_path());
      write_file(root() / path, content);
    }
  }
  // The tree is a subdirectory of the temporary directory, which leaves room beside it for link
  // targets and files that must survive.
  fs::path root() const { return dir_ / "build-0123456789abcdef"; }
  std::string verify_tree() { return failure_of(disk::verify_tree(root(), files_)); }
  // Gives the reference verdict: the tree check runs first, then the files one by one in list
  // order, and the first failure ends it. An empty string means that both stages passed.
  std::string verify_all() {
    auto tree = disk::verify_tree(root(), files_);
    if (!tree) return failure_of(tree);
    for (const distribution::FileEntry& file : files_) {
      auto installed = disk::verify_installed_file(root(), file);
      if (!installed) return failure_of(installed);
    }
    return "";
  }
  // verify_parallel: the same checks with the files hashed on `workers` threads.
  std::string verify_parallel(unsigned workers) {
    auto tree = disk::verify_tree(root(), files_);
    if (!tree) return failure_of(tree);
    return failure_of(disk::verify_installed_files(root(), files_, workers));
  }
  // Holds the tree and whatever a test puts next to it. Staying within one temporary directory
  // lets fs::rename and hard links work, since neither can cross file systems.
  TempDir dir_;
  std::vector<distribution::FileEntry> files_;
};

// ---- verify_tree and verify_installed_file ---------------------------------------------------

struct TreeCase {
  const char* name;
  // Applied to the intact tree before the checks; `outside` is an empty directory beside the root.
  // It may be null, which leaves the tree as installed.
  std::function<void(const fs::path& root, const fs::path& outside)> change;
  // The exact text expected, with the cause after a colon where there is one, or an empty string
  // for success.
  const char* failure;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failing case would be shown as raw bytes.
void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.name; }

// Generation already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class VerifyGeneration : public Generation, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(VerifyGeneration, Cases) {
  fs::create_directory(dir_ / "outside");
  // Calling an empty std::function throws, so the null change of the Intact case has to be
  // skipped.
  if (GetParam().change) GetParam().change(root(), dir_ / "outside");
  EXPECT_EQ(verify_all(), GetParam().failure);
  // The same damage must give the same text whatever the worker count, 0 included; the count is
  // streamed so that a failure names it.
  for (unsigned workers : {1U, 3U, 0U}) EXPECT_EQ(verify_parallel(workers), GetParam().failure) << workers;
}

// Moves the real item away and leaves a link to it in its place. The right bytes can still be
// reached through the old path, so a check that merely followed links would find nothing wrong.
void replace_by_link(const fs::path& path, const fs::path& target) {
  fs::rename(path, target);
  fs::create_symlink(target, path);
}

// Cases differ in what they leave intact. ChangedSameLength swaps six bytes for six others, so the
// size still fits and the content has to be compared, while Truncated cuts 200000 bytes to 199999
// and is reported by size. The empty first argument means no prefix, and the lambda at the end
// names each test after its case, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    , VerifyGeneration,
    ::testing::Values(
        TreeCase{"Intact", nullptr, ""},
        TreeCase{"RootIsALink",
                 [](const fs::path& r, const fs::path& o) {
                   // Clears the name, so that the moved tree itself becomes `outside`.
                   fs::remove(o);
                   replace_by_link(r, o);
                 },
                 "Chemin inattendu"},
        TreeCase{"RootMissing", [](const fs::path& r, const fs::path&) { fs::remove_all(r); },
                 "No such file or directory (os error 2)"},
        TreeCase{"ExtraEmptyDirectory",
                 [](const fs::path& r, const fs::path&) { fs::create_directory(r / "lib/core/cache"); },
                 "Fichier étranger à la version installée"},
        TreeCase{"ExtraFile", [](const fs::path& r, const fs::path&) { write_file(r / "lib/notes.txt", "n"); },
                 "Fichier étranger à la version installée"},
        TreeCase{"ExtraLink", [](const fs::path& r, const fs::path&) { fs::create_symlink("/etc", r / "etc"); },
                 "Fichier étranger à la version installée"},
        TreeCase{"FileInOtherLetterCase",
                 [](const fs::path& r, const fs::path&) { fs::rename(r / "BUILD.json", r / "build.json"); },
                 "Fichier étranger à la version installée"},
        TreeCase{"DeletedFile", [](const fs::path& r, const fs::path&) { fs::remove(r / "lib/plugins/one.so"); },
                 "Un ou plusieurs fichiers sont manquants."},
        TreeCase{"DeletedDirectoryWithAllItsFiles",
                 [](const fs::path& r, const fs::path&) { fs::remove_all(r / "lib/plugins"); },
                 "Un ou plusieurs fichiers sont manquants."},
        TreeCase{"FileIsALink",
                 [](const fs::path& r, const fs::path& o) { replace_by_link(r / "lib/core/tables.bin", o / "t"); },
                 "Chemin inattendu"},
        TreeCase{"DirectoryIsALink",
                 [](const fs::path& r, const fs::path& o) { replace_by_link(r / "lib/core", o / "core"); },
                 "Chemin inattendu"},
        TreeCase{"DirectoryIsAFile",
                 [](const fs::path& r, const fs::path&) {
                   // With a plain file at lib/plugins, one.so is gone too, yet the expected
                   // failure is the wrong kind of path and not the missing file.
                   fs::remove_all(r / "lib/plugins");
                   write_file(r / "lib/plugins", "f");
                 },
                 "Chemin inattendu"},
        TreeCase{"FileIsADirectory",
                 [](const fs::path& r, const fs::path&) {
                   fs::remove(r / "BUILD.json");
                   fs::create_directory(r / "BUILD.json");
                 },
                 "Chemin inattendu"},
        TreeCase{"FileIsAFifo",
                 [](const fs::path& r, const fs::path&) {
                   fs::remove(r / "BUILD.json");
                   // Opening a FIFO for reading normally blocks until a writer appears, so a check
                   // that opened the path before looking at its type could hang here. A failed
                   // ASSERT_EQ leaves just this lambda, not the test.
                   ASSERT_EQ(::mkfifo((r / "BUILD.json").c_str(), 0600), 0);
                 },
                 "Chemin inattendu"},
        TreeCase{"HardLinkedFile",
                 [](const fs::path& r, const fs::path& o) { fs::create_hard_link(r / "quilvane_launcher", o / "l"); },
                 "Lien physique interdit"},
        TreeCase{"ChangedSameLength",
                 [](const fs::path& r, const fs::path&) { write_file(r / "lib/core/tables.bin", "TABLES"); },
                 "Fichier à réparer — lib/core/tables.bin: Contenu altéré"},
        TreeCase{"Truncated",
                 [](const fs::path& r, const fs::path&) { fs::resize_file(r / "lib/core/libcore.so", 199999); },
                 "Fichier à réparer — lib/core/libcore.so: Taille incorrecte"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Generation, InstalledFileErrorsKeepTheirShape) {
  // The new text is as long as the old one, 11 bytes, so the size check passes and the cause is
  // the content.
  write_file(root() / "BUILD.json", "{\"build\":8}");
  auto changed = disk::verify_installed_file(root(), files_[0]);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "Fichier à réparer — BUILD.json");
  ASSERT_NE(changed.error().cause, nullptr);
  EXPECT_EQ(changed.error().cause->message, "Contenu altéré");

  // Path failures are not wrapped: nothing there can be repaired by rewriting the file.
  fs::remove_all(root() / "lib/plugins");
  // Entry 3 is lib/plugins/one.so, whose directory is gone as well. When the directory remains and
  // just the file is missing, as in the AllRemoved case further down, the same system error
  // arrives wrapped in the repair message.
  auto missing = disk::verify_installed_file(root(), files_[3]);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().cause, nullptr);
}

TEST_F(Generation, RootWithTrailingSeparator) {
  // A path ending in a separator has an empty filename(), and its parent_path() is the root
  // itself, so code that splits the root into parent and name has to cope with this form.
  EXPECT_EQ(failure_of(disk::verify_tree(root().string() + "/", files_)), "");
  // A file outside the manifest keeps the root from being removed, so the lines below can tell
  // what went from what stayed.
  write_file(root() / "notes", "mine");
  ASSERT_EQ(failure_of(disk::remove_generation(root().string() + "/", files_)), "");
  EXPECT_EQ(read_file(root() / "notes"), "mine");
  EXPECT_FALSE(fs::exists(root() / "lib"));
}

// ---- verify_installed_files: the sequential verdict from several threads ----------------------

// Many files, so that every worker gets some; file i holds i+1 kibibytes of its own byte, and
// file 0 is the largest by far, so it finishes last.
Files many_files() {
  Files files;
  files["a/000"] = std::string(8 * 1048576, 'z');
  // The letter cycles through four directories while the number rises, so creation order differs
  // from path order. For i = 47 the name is d/047, holding 47 * 1024 = 48128 bytes of 'V'.
  for (int i = 1; i < 48; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%c/%03d", 'a' + i % 4, i);
    files[name] = std::string(static_cast<std::size_t>(i) * 1024, static_cast<char>('A' + i % 26));
  }
  return files;
}

struct DamageCase {
  const char* name;
  // These numbers are positions in the manifest list, not the numbers in the file names: position
  // 9 is a/036.
  std::vector<int> changed;    // files overwritten with other bytes of the same length
  std::vector<int> truncated;  // files one byte short
  std::vector<int> removed;    // files deleted (the tree check is not run here)
  const char* failure;         // what the files checked in list order report
};
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

// Replaces the small tree with many_files() and keeps a path for each manifest entry, so the
// positions in a DamageCase pick the file to damage and the verdict can be computed both
// sequentially and in parallel.
class ParallelVerdict : public Generation, public ::testing::WithParamInterface<DamageCase> {
 protected:
  void SetUp() override {
    install(many_files());
    // Same order and length as files_, so one index serves both.
    for (const distribution::FileEntry& file : files_) paths_.push_back(root() / file.path);
  }
  // sequential is the rule: each file in list order, the first failure ends the check.
  std::string sequential() {
    for (const distribution::FileEntry& file : files_) {
      auto installed = disk::verify_installed_file(root(), file);
      if (!installed) return failure_of(installed);
    }
    return "";
  }
  std::vector<fs::path> paths_;
};

TEST_P(ParallelVerdict, MatchesTheSequentialOrder) {
  for (int i : GetParam().changed) {
    std::string bytes = read_file(paths_[static_cast<std::size_t>(i)]);
    // Flipping the lowest bit changes the byte whatever its value and keeps the length, so this
    // failure is found by content and not by size.
    bytes.back() ^= 1;  // the last byte, so a large file is read to its end before it fails
    write_file(paths_[static_cast<std::size_t>(i)], bytes);
  }
  for (int i : GetParam().truncated) {
    fs::resize_file(paths_[static_cast<std::size_t>(i)], fs::file_size(paths_[static_cast<std::size_t>(i)]) - 1);
  }
  // Removal comes last, because the steps above need their files to be present.
  for (int i : GetParam().removed) fs::remove(paths_[static_cast<std::size_t>(i)]);
  // The sequential result is first held against the literal text. Otherwise a fault common to both
  // ways of checking could make them agree on a wrong answer.
  ASSERT_EQ(sequential(), GetParam().failure);
  for (unsigned workers : {1U, 2U, 5U, 8U, 0U}) {
    EXPECT_EQ(failure_of(disk::verify_installed_files(root(), files_, workers)), GetParam().failure)
        << workers << " workers";
  }
}

// Path order puts the twelve a/ files first, then b/, c/ and d/, so position 1 is a/004, 9 is
// a/036 and 47 is d/047. SeveralInTheMiddle damages positions 20, 9, 33 and 12, and the expected
// failure is the lowest, 9. Cases that damage position 0 pair the 8 MiB file with small ones that
// can fail long before it, and the large file must still be the one reported.
INSTANTIATE_TEST_SUITE_P(
    , ParallelVerdict,
    ::testing::Values(
        DamageCase{"Intact", {}, {}, {}, ""},
        DamageCase{"FirstFileLargeAndChangedAtItsEnd", {0, 30}, {41}, {}, "Fichier à réparer — a/000: Contenu altéré"},
        DamageCase{"LastFileOnly", {47}, {}, {}, "Fichier à réparer — d/047: Contenu altéré"},
        DamageCase{"LaterFastFailuresBeforeASlowOne", {}, {0}, {5, 6}, "Fichier à réparer — a/000: Taille incorrecte"},
        DamageCase{"SeveralInTheMiddle", {20, 9}, {33}, {12}, "Fichier à réparer — a/036: Contenu altéré"},
        DamageCase{
            "EveryOtherFile", {1, 3, 5, 7, 9, 11, 13, 15, 17, 19}, {}, {}, "Fichier à réparer — a/004: Contenu altéré"},
        DamageCase{"AllRemoved",
                   {},
                   {},
                   {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                    24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47},
                   "Fichier à réparer — a/000: No such file or directory (os error 2)"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Generation, ParallelFailureKeepsItsShape) {
  write_file(root() / "lib/core/tables.bin", "TABLES");
  // A second failure later in the list: 11 bytes where 10 were installed. The entry for tables.bin
  // comes earlier, so its error is the one to return, with message and cause still separate.
  write_file(root() / "quilvane_launcher", "#!/bin/bash");
  auto verified = disk::verify_installed_files(root(), files_, 4);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message, "Fichier à réparer — lib/core/tables.bin");
  ASSERT_NE(verified.error().cause, nullptr);
  EXPECT_EQ(verified.error().cause->message, "Contenu altéré");
}

// The tree's failure comes first however fast a file fails; a stop ends the check unless a
// failure came before it.
TEST_F(Generation, VerifyGenerationGivesTheTreeFirstAndStops) {
  write_file(root() / "lib/notes.txt", "n");
  write_file(root() / "BUILD.json", "{\"build\":8}");
  for (unsigned workers : {1U, 4U}) {
    EXPECT_EQ(failure_of(disk::verify_generation(root(), files_, workers)), "Fichier étranger à la version installée");
  }
  fs::remove(root() / "lib/notes.txt");
  // Already set when the check starts. BUILD.json is still altered at this point, yet the result
  // is the cancellation, because no file failure came before the stop.
  const std::atomic<bool> stop{true};
  EXPECT_EQ(failure_of(disk::verify_generation(root(), files_, 2, &stop)), "CANCELLED");
  // With the foreign file back, the tree fails again, and that failure outranks even a stop that
  // was set beforehand.
  write_file(root() / "lib/notes.txt", "n");
  EXPECT_EQ(failure_of(disk::verify_generation(root(), files_, 2, &stop)), "Fichier étranger à la version installée");
}

// An empty list combined with a worker count of 0 must neither fail nor wait for work that does
// not exist.
TEST(VerifyInstalledFiles, NoFilesIsSuccess) {
  TempDir dir;
  EXPECT_EQ(failure_of(disk::verify_installed_files(dir.path(), {}, 0)), "");
}

// ---- check_free_space ------------------------------------------------------------------------

struct SpaceCase {
  const char* name;
  std::uint64_t available;
  std::uint64_t required;
  // Empty when the space suffices; otherwise it names the shortfall in whole mebibytes, rounded
  // up.
  const char* failure;
};
void PrintTo(const SpaceCase& c, std::ostream* out) { *out << c.name; }

class FreeSpaceMessage : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(FreeSpaceMessage, Cases) {
  EXPECT_EQ(failure_of(disk::check_space(GetParam().available, GetParam().required)), GetParam().failure);
}

constexpr std::uint64_t kMiB = 1048576;

// Equality is enough space. The shortfall is rounded up: 7 MiB + 1 byte against 5 MiB lacks 2 MiB
// + 1 byte, reported as 3. Largest lacks 2^64 - 1 bytes, which rounds up to 2^44 = 17592186044416;
// adding 1048575 before dividing would overflow 64 bits and give 0.
INSTANTIATE_TEST_SUITE_P(
    , FreeSpaceMessage,
    ::testing::Values(SpaceCase{"Exactly", 5 * kMiB, 5 * kMiB, ""},
                      SpaceCase{"OneByteMore", 5 * kMiB, 5 * kMiB + 1, "Espace insuffisant. Il manque 1 Mio."},
                      SpaceCase{"OneMebibyteMore", 5 * kMiB, 6 * kMiB, "Espace insuffisant. Il manque 1 Mio."},
                      SpaceCase{"RoundsUp", 5 * kMiB, 7 * kMiB + 1, "Espace insuffisant. Il manque 3 Mio."},
                      SpaceCase{"NothingAvailable", 0, 1, "Espace insuffisant. Il manque 1 Mio."},
                      SpaceCase{"NothingRequired", 0, 0, ""},
                      SpaceCase{"Largest", 0, UINT64_MAX, "Espace insuffisant. Il manque 17592186044416 Mio."}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CheckFreeSpace, AsksTheFileSystem) {
  TempDir dir;
  EXPECT_EQ(failure_of(disk::check_free_space(dir.path(), 1)), "");
  // The amount missing depends on the machine, so the comparison stops before the number.
  EXPECT_TRUE(failure_of(disk::check_free_space(dir.path(), UINT64_MAX)).starts_with("Espace insuffisant. Il manque "));
}

TEST(CheckFreeSpace, MissingDirectoryIsCheckedOnItsNearestAncestor) {
  // Were the missing path taken as 0 bytes free, one byte would already be too much.
  TempDir dir;
  EXPECT_EQ(failure_of(disk::check_free_space(dir / "runtime/not/yet", 1)), "");
}

// ---- remove_generation -----------------------------------------------------------------------

TEST_F(Generation, RemovalDeletesEverythingListed) {
  ASSERT_EQ(failure_of(disk::remove_generation(root(), files_)), "");
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(Generation, RemovalLeavesWhatTheManifestDoesNotName) {
  // One foreign file deep in the tree and one at its top: the first keeps lib/plugins and lib in
  // place, and either keeps the root.
  write_file(root() / "lib/plugins/user.cfg", "mine");
  write_file(root() / "notes", "mine too");
  ASSERT_EQ(failure_of(disk::remove_generation(root(), files_)), "");
  EXPECT_EQ(read_file(root() / "lib/plugins/user.cfg"), "mine");
  EXPECT_EQ(read_file(root() / "notes"), "mine too");
  EXPECT_FALSE(fs::exists(root() / "lib/plugins/one.so"));
  EXPECT_FALSE(fs::exists(root() / "lib/core"));  // emptied, so removed
  EXPECT_FALSE(fs::exists(root() / "BUILD.json"));
  EXPECT_FALSE(fs::exists(root() / "quilvane_launcher"));
}

TEST_F(Generation, RemovalContinuesAnInterruptedOne) {
  // Stands for a removal that stopped halfway: a listed file and a whole listed directory are
  // already gone. Verification reports such gaps, whereas removal passes over them and finishes.
  fs::remove(root() / "BUILD.json");
  fs::remove_all(root() / "lib/core");
  ASSERT_EQ(failure_of(disk::remove_generation(root(), files_)), "");
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(Generation, RemovalStopsAtALinkBeforeDeletingAnything) {
  write_file(dir_ / "precious", "outside");
  // The launcher is the last entry in the list. If entries were checked and deleted one at a time,
  // BUILD.json would be gone before the link was noticed.
  fs::remove(root() / "quilvane_launcher");
  fs::create_symlink(dir_ / "precious", root() / "quilvane_launcher");
  EXPECT_EQ(failure_of(disk::remove_generation(root(), files_)), "Chemin inattendu");
  EXPECT_EQ(read_file(dir_ / "precious"), "outside");
  EXPECT_TRUE(fs::exists(root() / "BUILD.json"));  // checks come before any deletion
}

TEST_F(Generation, RemovalRefusesALinkedDirectory) {
  fs::create_directories(dir_ / "elsewhere/plugins");
  write_file(dir_ / "elsewhere/plugins/one.so", "not ours");
  fs::remove_all(root() / "lib/plugins");
  // The listed path lib/plugins/one.so still resolves, but through the link to a file outside the
  // tree, which a plain delete by path would remove.
  fs::create_directory_symlink(dir_ / "elsewhere/plugins", root() / "lib/plugins");
  EXPECT_EQ(failure_of(disk::remove_generation(root(), files_)), "Chemin inattendu");
  EXPECT_EQ(read_file(dir_ / "elsewhere/plugins/one.so"), "not ours");
}

TEST_F(Generation, RemovalLeavesADanglingLinkAlone) {
  fs::remove(root() / "BUILD.json");
  // The target does not exist, so unlike the link in the test above this one does not stop the
  // removal: the listed files go and the link stays.
  fs::create_symlink(dir_ / "nowhere", root() / "BUILD.json");
  ASSERT_EQ(failure_of(disk::remove_generation(root(), files_)), "");
  // fs::exists follows links and would give false for a dangling one; is_symlink looks at the link
  // itself.
  EXPECT_TRUE(fs::is_symlink(root() / "BUILD.json"));
  EXPECT_FALSE(fs::exists(root() / "quilvane_launcher"));
}

TEST_F(Generation, RemovalRefusesAHardLinkedFile) {
  // The second name lies outside the tree, so the sign of it inside is the file's link count.
  fs::create_hard_link(root() / "BUILD.json", dir_ / "second");
  EXPECT_EQ(failure_of(disk::remove_generation(root(), files_)), "Lien physique interdit");
  EXPECT_TRUE(fs::exists(root() / "BUILD.json"));
}

TEST(RemoveGeneration, MissingRootIsAnError) {
  TempDir dir;
  // Builds a manifest without writing any files. Missing entries are tolerated when the root
  // exists, but a missing root is an error.
  auto files = disk_test::manifest_of(generation_files()).files;
  EXPECT_EQ(failure_of(disk::remove_generation(dir / "gone", files)), "No such file or directory (os error 2)");
}

}  // namespace
