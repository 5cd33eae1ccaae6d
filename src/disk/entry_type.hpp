#pragma once
// What a path really is, decided without following a symbolic link.

#include <filesystem>

#include "distribution/error.hpp"

namespace disk {

// check_entry_type succeeds when `path` itself is a directory (want_directory) or a regular file
// with exactly one hard link (otherwise). A symbolic link or a wrong kind fails with
// "Chemin inattendu", a file with another link count with "Lien physique interdit"; a path that
// cannot be examined (a missing one included) fails with the operating-system error.
[[nodiscard]] distribution::Result<> check_entry_type(const std::filesystem::path& path, bool want_directory);

}  // namespace disk
