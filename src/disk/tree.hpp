#pragma once
// Installed generations: exact-content checks, the free-space check before unpacking, and the
// removal of a generation's own files.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "distribution/error.hpp"
#include "distribution/manifest.hpp"

namespace disk {

// verify_tree succeeds when the tree under `root` holds exactly the listed files and the
// directories they need, each a real directory or lone regular file. Errors: "Chemin inattendu",
// "Lien physique interdit", "Fichier étranger à la version installée", "Un ou plusieurs fichiers
// sont manquants.", I/O errors. File contents are not read.
[[nodiscard]] distribution::Result<> verify_tree(const std::filesystem::path& root,
                                                 const std::vector<distribution::FileEntry>& files);

// verify_installed_file checks one installed file's size and digest. A content failure comes
// as "Fichier à réparer — PATH" over the cause; path errors come unchanged.
[[nodiscard]] distribution::Result<> verify_installed_file(const std::filesystem::path& root,
                                                           const distribution::FileEntry& file);

// verify_installed_files is verify_installed_file over every listed file, the files hashed on up
// to `workers` threads (0: one per processor, at most 32). The result is the one the files checked
// one after the other in list order give: success, or the first failing file's error.
[[nodiscard]] distribution::Result<> verify_installed_files(const std::filesystem::path& root,
                                                            const std::vector<distribution::FileEntry>& files,
                                                            unsigned workers = 0);

// verify_generation is verify_tree, then verify_installed_files, with the verdict of running
// them in that order: verify_tree's error first, else the first failing file's. The tree is
// walked on a thread of its own while the files are hashed, and its failure stops the hashing.
// A raised `stop` stops it too, ending with "CANCELLED" unless a check failed before.
[[nodiscard]] distribution::Result<> verify_generation(const std::filesystem::path& root,
                                                       const std::vector<distribution::FileEntry>& files,
                                                       unsigned workers = 0, const std::atomic<bool>* stop = nullptr);

// check_free_space succeeds when the file system holding `path` (or its nearest existing
// ancestor) has `required` bytes available; otherwise "Espace insuffisant. Il manque N Mio.".
[[nodiscard]] distribution::Result<> check_free_space(const std::filesystem::path& path, std::uint64_t required);

// check_space: the free-space verdict for `available` bytes.
[[nodiscard]] distribution::Result<> check_space(std::uint64_t available, std::uint64_t required);

// flush_generation makes the directories of an extracted generation durable: every directory the
// listed files need, deepest first, then `root`, then the directory holding `root`. Until then a
// crash could lose entries the files were written under. Failure: the operating-system error.
[[nodiscard]] distribution::Result<> flush_generation(const std::filesystem::path& root,
                                                      const std::vector<distribution::FileEntry>& files);

// remove_generation deletes the listed files that exist, then the directories that became
// empty, then `root` if empty. Nothing the manifest does not name is deleted; a symbolic link at
// a listed file's place stops the removal with "Chemin inattendu".
[[nodiscard]] distribution::Result<> remove_generation(const std::filesystem::path& root,
                                                       const std::vector<distribution::FileEntry>& files);

}  // namespace disk
