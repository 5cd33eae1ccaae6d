#include "disk/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "disk/in_order.hpp"
#include "disk/install_path.hpp"
#include "distribution/base.hpp"
#include "distribution/zip_format.hpp"

namespace disk {

using distribution::fail;
using distribution::FileEntry;
using distribution::Manifest;
using distribution::os_error;
using distribution::Result;

namespace {

// check_zip_entry_kind: only regular files may come out of the archive.
[[nodiscard]] Result<> check_zip_entry_kind(const ZipEntry& zip_entry) {
  if (zip_entry.name.ends_with('/') || zip_entry.name.ends_with('\\')) return fail("Type interdit dans l’archive");
  std::optional<std::uint32_t> mode = derived_mode(zip_entry);
  if (mode && (*mode & 0xf000) == 0xa000) return fail("Type interdit dans l’archive");
  if (zip_entry.encrypted) return fail("Type interdit dans l’archive");
  // Directory, FIFO, character and block devices, sockets: every type but a regular file.
  if (mode && (*mode & 0x7000) != 0) return fail("Type interdit dans l’archive");
  return {};
}

[[nodiscard]] Result<> check_zip_entry_size(const ZipEntry& zip_entry, const FileEntry& file) {
  if (zip_entry.uncompressed_size != file.size) return fail("Taille ZIP invalide");
  // A limit that overflows 64 bits cannot be exceeded.
  if (zip_entry.compressed_size <= std::numeric_limits<std::uint64_t>::max() / zip::kMaxExpansion &&
      zip_entry.uncompressed_size > zip_entry.compressed_size * zip::kMaxExpansion) {
    return fail("Taille ZIP invalide");
  }
  return {};
}

}  // namespace

std::optional<std::uint32_t> derived_mode(const ZipEntry& zip_entry) {
  if (zip_entry.external_attributes == 0) return std::nullopt;
  if (zip_entry.host_system == zip::kHostUnix) return zip_entry.external_attributes >> 16;
  if (zip_entry.host_system == zip::kHostMsDos) {
    std::uint32_t mode = (zip_entry.external_attributes & 0x10) != 0 ? 040775 : 0100664;
    if ((zip_entry.external_attributes & 0x01) != 0) mode &= 07777;
    return mode;
  }
  return std::nullopt;
}

bool is_executable_path(std::string_view path) {
  return path == "quilvane-bootstrap" || path == "quilvane-launcher" || path == "quilvane_launcher" ||
         path == "quilvane_client" || path == "quilvane_server";
}

Result<bool> check_zip_entry_ranges(const ZipArchive& archive) {
  // Earlier ranges never touch one another, so ordered by start only the last range starting
  // at or before the new range's end can reach it.
  std::map<std::uint64_t, std::uint64_t> ranges;  // start -> end, both inclusive
  const auto& entries = archive.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].compressed_size == 0) continue;
    std::uint64_t start = TRY(archive.data_start(i));
    std::uint64_t size = entries[i].compressed_size;
    std::uint64_t end = start > std::numeric_limits<std::uint64_t>::max() - size
                            ? std::numeric_limits<std::uint64_t>::max()
                            : start + size;
    auto after = ranges.upper_bound(end);
    if (after != ranges.begin() && std::prev(after)->second >= start) return true;
    ranges.emplace(start, end);
  }
  return false;
}

Result<> extract_zip_entry(const std::filesystem::path& destination, const FileEntry& file, ZipEntryReader& reader) {
  std::filesystem::path target = TRY(resolve_install_path(destination, file.path, true));
  // O_EXCL refuses any existing name, a symbolic link included.
  distribution::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return os_error(errno);

  auto chunk = std::make_unique<unsigned char[]>(kCopyChunk);
  distribution::Sha256Stream hash;
  std::uint64_t count = 0;
  for (;;) {
    std::size_t n = TRY(reader.read(std::span<unsigned char>(chunk.get(), kCopyChunk)));
    if (n == 0) break;
    if (count > std::numeric_limits<std::uint64_t>::max() - n) return fail("Taille hors limites");
    count += n;
    if (count > file.size) return fail("Taille supérieure à la taille signée");
    std::span<const unsigned char> bytes(chunk.get(), n);
    hash.update(bytes);
    TRY(distribution::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  }
  if (count != file.size || TRY(hash.hex()) != file.sha256) return fail("Contenu altéré");
  // The requested 0666 went through the umask; executables need exactly 0755 whatever it is.
  if (is_executable_path(file.path) && ::fchmod(fd.get(), 0755) != 0) return os_error(errno);
  if (::fsync(fd.get()) != 0) return os_error(errno);
  if (::close(fd.release()) != 0) return os_error(errno);
  return {};
}

namespace {

// check_zip_entries is the first pass: every entry is a signed file, named once, of a permitted
// kind, method and size. It gives the signed file of each entry, in directory order.
[[nodiscard]] Result<std::vector<const FileEntry*>> check_zip_entries(const ZipArchive& archive,
                                                                      const Manifest& manifest) {
  std::unordered_map<std::string_view, const FileEntry*> signed_files;
  signed_files.reserve(manifest.files.size());
  for (const FileEntry& file : manifest.files) signed_files.emplace(file.path, &file);

  const auto& entries = archive.entries();
  std::vector<const FileEntry*> planned(entries.size(), nullptr);
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& zip_entry = entries[i];
    // Opened for its facts only: encryption and the method are judged by the rules below.
    TRY(archive.inspect_entry(i));
    auto found = signed_files.find(zip_entry.name);
    // Removing the name means a second entry of the same name is not in the list any more.
    if (found == signed_files.end()) return fail("Entrée absente de la liste signée");
    const FileEntry* file = found->second;
    signed_files.erase(found);
    TRY(distribution::check_manifest_path(zip_entry.name));
    if (!seen.insert(distribution::to_ascii_lower(zip_entry.name)).second) return fail("Collision de noms");
    // A reader that trusts the raw bytes would see another name than the one checked here.
    if (zip_entry.raw_name != zip_entry.name) return fail("Collision de noms");
    TRY(check_zip_entry_kind(zip_entry));
    if (zip_entry.method != zip::kMethodStored && zip_entry.method != zip::kMethodDeflate) {
      return fail("Méthode ZIP interdite");
    }
    TRY(check_zip_entry_size(zip_entry, *file));
    planned[i] = file;
  }
  if (!signed_files.empty()) return fail("Archive incomplète");
  return planned;
}

// file_where_a_directory_goes: some planned file's path, in any letter case, is a directory of
// another's. A validated manifest has none; with one, whether the file or the directory is
// made first, and so which entry fails, would depend on which thread came first.
[[nodiscard]] bool file_where_a_directory_goes(const std::vector<const FileEntry*>& planned) {
  std::unordered_set<std::string> directories;
  for (const FileEntry* file : planned) {
    const std::string lower = distribution::to_ascii_lower(file->path);
    for (std::size_t slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1)) {
      directories.insert(lower.substr(0, slash));
    }
  }
  for (const FileEntry* file : planned) {
    if (directories.contains(distribution::to_ascii_lower(file->path))) return true;
  }
  return false;
}

// extract_proved_archive: verify_and_extract_archive once `fd` is proved to hold the manifest's archive.
[[nodiscard]] Result<> extract_proved_archive(distribution::UniqueFd fd, const Manifest& manifest,
                                              const std::filesystem::path& destination);

}  // namespace

Result<> verify_and_extract_archive(const std::filesystem::path& archive_path, const Manifest& manifest,
                                    const std::filesystem::path& destination) {
  if (!manifest.archive) return fail("Archive manquante");
  // The whole archive is hashed before a byte of it is parsed, and parsed from the same open file.
  distribution::UniqueFd fd = TRY(open_verified_file(archive_path, manifest.archive->size, manifest.archive->sha256));
  return extract_proved_archive(std::move(fd), manifest, destination);
}

Result<> verify_and_extract_archive(distribution::ObjectFile archive, const Manifest& manifest,
                                    const std::filesystem::path& destination) {
  if (!manifest.archive) return fail("Archive manquante");
  // The download hashed exactly this open file against this very descriptor.
  if (archive.object() != *manifest.archive) return verify_and_extract_archive(archive.path(), manifest, destination);
  return extract_proved_archive(std::move(archive).take_file(), manifest, destination);
}

namespace {

Result<> extract_proved_archive(distribution::UniqueFd fd, const Manifest& manifest,
                                const std::filesystem::path& destination) {
  ZipArchive archive = TRY(ZipArchive::open(std::move(fd)));
  if (archive.entries().size() != manifest.files.size()) return fail("Inventaire ZIP divergent");
  if (TRY(check_zip_entry_ranges(archive))) return fail("Blocs d'archive superposés");
  std::vector<const FileEntry*> planned = TRY(check_zip_entries(archive, manifest));
  // Entries are independent: each makes its own file, and a shared directory is made by
  // whichever thread needs it first. A failed flush is its entry's error, so it still comes
  // ahead of any later entry's. Only a file where another needs a directory ties two entries.
  const unsigned workers = file_where_a_directory_goes(planned) ? 1 : worker_count(0, planned.size());
  return run_in_order(planned.size(), workers, [&](std::size_t i, unsigned) -> Result<> {
    ZipEntryReader reader = TRY(archive.open_entry(i));
    return extract_zip_entry(destination, *planned[i], reader);
  });
}

}  // namespace

}  // namespace disk
