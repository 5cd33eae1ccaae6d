// Extraction of an archive the download has proved: its open file is what is read, and only
// when it was proved against the manifest's own archive descriptor.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "disk/archive.hpp"
#include "fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/verified_for_tests.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using disk_test::failure_of;
using disk_test::Files;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Bytes that do not compress past the expansion limit.
std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245U + 12345U;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

Files release_files() {
  return Files{
      {"BUILD.json", "{\"build\":7}"}, {"lib/libcore.so", noise(300000)}, {"quilvane_launcher", "#!/bin/sh\nexit 0\n"}};
}

struct ProvedCase {
  const char* name;
  // Changes the descriptor the file is said to be proved against (nothing: the manifest's own).
  std::function<void(distribution::Object&)> proved_against;
  // What lies at the archive's name once the file is open.
  bool name_replaced;
  const char* failure;
};
void PrintTo(const ProvedCase& c, std::ostream* out) { *out << c.name; }

class ProvedArchive : public ::testing::TestWithParam<ProvedCase> {};

TEST_P(ProvedArchive, IsReadFromItsOpenFileOnlyWhenProvedForThisManifest) {
  TempDir dir;
  const fs::path archive = dir / "objects" / "archive";
  const fs::path out = dir / "out";
  fs::create_directories(archive.parent_path());
  fs::create_directory(out);
  const Files files = release_files();
  disk_test::ZipLayout layout;
  for (const auto& [path, content] : files) layout.entries.push_back(disk_test::entry(path, content));
  const std::string bytes = disk_test::build_zip(layout);
  write_file(archive, bytes);
  distribution::Manifest manifest = disk_test::manifest_of(files);
  disk_test::describe_archive(manifest, bytes);

  distribution::Object proved = *manifest.archive;
  if (GetParam().proved_against) GetParam().proved_against(proved);
  distribution::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  if (GetParam().name_replaced) {
    write_file(dir / "other", std::string(bytes.size(), 'x'));
    fs::rename(dir / "other", archive);
  }
  auto extracted = disk::verify_and_extract_archive(
      distribution::ObjectFileForTests::make(archive, proved, std::move(fd)), manifest, out);
  EXPECT_EQ(failure_of(extracted), GetParam().failure);
  if (extracted) {
    for (const auto& [path, content] : files) EXPECT_EQ(read_file(out / path), content) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , ProvedArchive,
    ::testing::Values(ProvedCase{"ProvedAndUntouched", {}, false, ""},
                      // What was proved is what is read: the name no longer matters.
                      ProvedCase{"ProvedThenNameReplaced", {}, true, ""},
                      // Proved against another descriptor, the archive at its name is proved as without a proof.
                      ProvedCase{"ProvedForAnotherDigest",
                                 [](distribution::Object& o) { o.sha256 = std::string(64, 'a'); }, true,
                                 "Contenu altéré"},
                      ProvedCase{"ProvedForOtherBlocks",
                                 [](distribution::Object& o) { o.blocks.push_back(std::string(64, 'b')); }, false, ""},
                      ProvedCase{"ProvedForOtherBlocksThenNameReplaced",
                                 [](distribution::Object& o) { o.blocks.push_back(std::string(64, 'b')); }, true,
                                 "Contenu altéré"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ProvedArchiveOfNoManifest, FailsAsArchiveMissing) {
  TempDir dir;
  const distribution::Manifest manifest = disk_test::manifest_of(release_files());
  auto extracted = disk::verify_and_extract_archive(
      distribution::ObjectFileForTests::make(dir / "a", distribution::Object{}, distribution::UniqueFd()), manifest,
      dir.path());
  EXPECT_EQ(failure_of(extracted), "Archive manquante");
}

}  // namespace
