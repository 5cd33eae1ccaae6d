#pragma once
// File primitives shared by archive extraction and installed-tree checks: where a manifest path
// lands inside an installation directory, and whether a file holds exactly the signed bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "distribution/base.hpp"
#include "distribution/error.hpp"

namespace disk {

inline constexpr std::size_t kCopyChunk = 131072;

// resolve_install_path joins `root` and the manifest path `path` after check_manifest_path
// (its error unchanged). Every directory on the way must be a real directory ("Chemin
// inattendu" for a symbolic link or a file); with `create`, missing ones are made (0777 before
// the umask). The last component is neither checked nor created. Threads may call it at once:
// a directory another thread made is taken as found, and within this process each missing
// directory is made by one mkdir only.
[[nodiscard]] distribution::Result<std::filesystem::path> resolve_install_path(const std::filesystem::path& root,
                                                                               std::string_view path, bool create);

// verify_file succeeds when `path` is a lone regular file of exactly `size` bytes whose SHA-256
// is `digest`. Errors: those of check_entry_type, "Taille incorrecte", "Taille supérieure à la
// taille signée", "Contenu altéré", "SHA-256" (the hash could not be computed), and I/O errors.
[[nodiscard]] distribution::Result<> verify_file(const std::filesystem::path& path, std::uint64_t size,
                                                 std::string_view digest);

// open_verified_file is verify_file that keeps the file open, so what was hashed is what the
// caller reads next.
[[nodiscard]] distribution::Result<distribution::UniqueFd> open_verified_file(const std::filesystem::path& path,
                                                                              std::uint64_t size,
                                                                              std::string_view digest);

}  // namespace disk
