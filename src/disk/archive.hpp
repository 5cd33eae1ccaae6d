#pragma once
// Verification and extraction of a release archive against the manifest's signed file list.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "disk/file_flusher.hpp"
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
// reader's and I/O errors). On failure `destination` may hold written and partly written files;
// the caller removes it.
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
[[nodiscard]] distribution::Result<bool> check_zip_entry_ranges(ZipArchive& archive);

// extract_zip_entry creates the file of `file` below `destination` (never over an existing name),
// writes the data `reader` yields into it, stopping before the first byte past the signed size,
// and hands the checked file to `flusher` to be flushed and closed (its failure, if an earlier
// flush failed).
[[nodiscard]] distribution::Result<> extract_zip_entry(const std::filesystem::path& destination,
                                                       const distribution::FileEntry& file, ZipEntryReader& reader,
                                                       FileFlusher& flusher);

// derived_mode: the Unix mode an entry claims through its external attributes, if any.
std::optional<std::uint32_t> derived_mode(const ZipEntry& zip_entry);

// is_executable_path: the manifest paths that are installed with permissions exactly 0755.
bool is_executable_path(std::string_view path);

}  // namespace disk
