#pragma once
// Verification and extraction of a release archive against the manifest's signed file list.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "disk/zip_reader.hpp"
#include "distribution/download.hpp"
#include "distribution/error.hpp"
#include "distribution/manifest.hpp"

namespace disk {

// verify_and_extract_archive proves that the archive at `archive_path` is the manifest's signed
// archive and that its entries are exactly the signed files, then writes every file into the
// empty directory `destination`, hashing it as it is written. The first failing rule is the whole
// error ("Archive manquante", "Inventaire ZIP divergent", "Blocs d'archive superposés", "Entrée
// absente de la liste signée", "Collision de noms", "Type interdit dans l’archive", "Méthode ZIP
// interdite", "Taille ZIP invalide", "Archive incomplète", the file and path rules' messages, the
// reader's and I/O errors). The archive-wide checks come first, on the calling thread; then the
// entries are extracted on up to one thread per processor, each entry by one thread (its reader
// opened, the file written by extract_zip_entry, flushed and closed), with at most one file open
// per thread. The result equals extracting the entries one after the other, each flushed before
// the next, and stopping at the first failure: success, or the error of the lowest failing entry,
// its flush included (a signed list with a file where another needs a directory, which a
// validated manifest never has, is extracted on one thread to keep that true). Every file is
// flushed before success is given. On failure `destination` may hold written and partly
// written files, later entries' among them; the caller removes it.
[[nodiscard]] distribution::Result<> verify_and_extract_archive(const std::filesystem::path& archive_path,
                                                                const distribution::Manifest& manifest,
                                                                const std::filesystem::path& destination);

// verify_and_extract_archive of an archive the download has just proved: when `archive` is the
// manifest's archive (its descriptor equal in every field), its open file is parsed as it is,
// without hashing it again; otherwise the archive at its path is proved as above. The same
// errors, in the same order.
[[nodiscard]] distribution::Result<> verify_and_extract_archive(distribution::ObjectFile archive,
                                                                const distribution::Manifest& manifest,
                                                                const std::filesystem::path& destination);

// check_zip_entry_ranges is true when the compressed data of two entries overlap or touch.
// A local header without its signature fails with "Invalid local file header".
[[nodiscard]] distribution::Result<bool> check_zip_entry_ranges(const ZipArchive& archive);

// extract_zip_entry creates the file of `file` below `destination` (never over an existing name),
// making its missing directories, writes the data `reader` yields into it, stopping before the
// first byte past the signed size, checks its size and digest, gives executables exactly 0755,
// then flushes and closes it. It holds one kCopyChunk buffer and one descriptor while it runs;
// calls for different files may run at once on different threads.
[[nodiscard]] distribution::Result<> extract_zip_entry(const std::filesystem::path& destination,
                                                       const distribution::FileEntry& file, ZipEntryReader& reader);

// derived_mode: the Unix mode an entry claims through its external attributes, if any.
std::optional<std::uint32_t> derived_mode(const ZipEntry& zip_entry);

// is_executable_path: the manifest paths that are installed with permissions exactly 0755.
bool is_executable_path(std::string_view path);

}  // namespace disk
