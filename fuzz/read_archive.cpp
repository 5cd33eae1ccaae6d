// The ZIP reader and archive verification on hostile archives. The input is the archive file;
// each run also signs whatever entries the reader could read, so the fuzzer gets past the
// archive digest and the signed-list rules into extraction, tree checks and removal.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "disk/archive.hpp"
#include "disk/tree.hpp"
#include "disk/zip_reader.hpp"
#include "distribution/base.hpp"
#include "distribution/manifest.hpp"
#include "distribution/protocol.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEntries = 64;
constexpr std::uint64_t kMaxEntryBytes = 1 << 20;

// Scratch is one directory per process on a memory file system when there is one: the
// archive and the extracted tree never touch a disk, so fsync costs nothing. TMPDIR, when set,
// is used instead. The directory lives in a static object, so it goes after every earlier
// static and before the process ends.
class WorkDir {
 public:
  WorkDir() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::error_code ignored;
    fs::path base = tmpdir != nullptr && *tmpdir != '\0'    ? fs::path(tmpdir)
                    : fs::is_directory("/dev/shm", ignored) ? fs::path("/dev/shm")
                                                            : fs::temp_directory_path();
    std::string pattern = (base / "quilvane-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    archive_ = path_ / "release.zip";
    out_ = path_ / "out";
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& archive() const { return archive_; }
  const fs::path& out() const { return out_; }

 private:
  fs::path path_;
  fs::path archive_;
  fs::path out_;
};

const WorkDir& work_dir() {
  static const WorkDir dir;
  return dir;
}

bool write_input(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size);
  return ::close(fd) == 0 && ok;
}

// read_entry gives the entry's size and digest, or nothing when the reader refuses it or it
// runs past the fuzzing bound.
std::optional<distribution::FileEntry> read_entry(disk::ZipArchive& archive, std::size_t index) {
  auto reader = archive.open_entry(index);
  if (!reader) return std::nullopt;
  static std::vector<unsigned char> chunk(65536);
  distribution::Sha256Stream hash;
  std::uint64_t total = 0;
  for (;;) {
    auto n = reader->read(chunk);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    total += *n;
    if (total > kMaxEntryBytes) return std::nullopt;
    hash.update(std::span<const unsigned char>(chunk.data(), *n));
  }
  const disk::ZipEntry& entry = archive.entries()[index];
  // What the reader promises: an entry read to its end has at most its recorded size.
  if (total > entry.uncompressed_size) __builtin_trap();
  auto digest = hash.hex();
  if (!digest) return std::nullopt;
  return distribution::FileEntry{entry.name, total, std::move(*digest), {}, std::nullopt};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& archive_path = work_dir().archive();
  const fs::path& out = work_dir().out();
  if (!write_input(archive_path, data, size)) std::abort();

  auto archive = disk::ZipArchive::open(distribution::UniqueFd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC)));
  if (!archive) return 0;
  (void)disk::check_zip_entry_ranges(*archive);
  if (archive->entries().size() > kMaxEntries) return 0;
  std::map<std::string, distribution::FileEntry> signed_files;
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    auto file = read_entry(*archive, i);
    if (!file) return 0;
    signed_files.insert_or_assign(file->path, *file);
  }

  distribution::Manifest manifest;
  manifest.component = "launcher";
  for (auto& [path, file] : signed_files) manifest.files.push_back(file);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  manifest.archive = distribution::Object{size, distribution::sha256_hex(bytes), {}, "zip"};

  std::error_code ignored;
  fs::remove_all(out, ignored);
  if (!fs::create_directory(out, ignored)) std::abort();
  if (!disk::verify_and_extract_archive(archive_path, manifest, out)) return 0;
  // What extraction promises: the tree is exactly the signed files, and removal takes it all.
  if (!disk::verify_tree(out, manifest.files)) __builtin_trap();
  for (const distribution::FileEntry& file : manifest.files) {
    if (!disk::verify_installed_file(out, file)) __builtin_trap();
  }
  if (!disk::remove_generation(out, manifest.files) || fs::exists(out, ignored)) __builtin_trap();
  return 0;
}
