#pragma once
// Reading the bootstrap's small files: existence, kind and size, bounded reads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "distribution/error.hpp"

namespace bootstrap {

// exists_following_links: false only when nothing is there (ENOENT); other failures are the
// operating-system error.
[[nodiscard]] distribution::Result<bool> exists_following_links(const std::filesystem::path& path);

// regular_file_size checks that `path` is a regular file (disk::check_entry_type) and gives its size.
[[nodiscard]] distribution::Result<std::uint64_t> regular_file_size(const std::filesystem::path& path);

// read_at_most reads at most `limit` bytes; a file that grew past the limit since it was
// measured reads as `limit` bytes, which the caller treats as oversized.
[[nodiscard]] distribution::Result<std::string> read_at_most(const std::filesystem::path& path, std::size_t limit);

}  // namespace bootstrap
