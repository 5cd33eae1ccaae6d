#pragma once
// promote in two halves, for a download that syncs and hashes its file at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "distribution/download.hpp"

namespace distribution {

// open_matching is file_matches that keeps the file open, at its start, when it matches: what
// was hashed is what is read next.
[[nodiscard]] Result<std::optional<UniqueFd>> open_matching(const std::filesystem::path& path, std::uint64_t size,
                                                            std::string_view digest, const CancelFlag& cancel);

// promote_open is promote giving the promoted object open: the very file checked, at its start.
[[nodiscard]] Result<UniqueFd> promote_open(TempFile& file, const Object& object, const std::filesystem::path& target,
                                            const CancelFlag& cancel);

// promote_checked is promote_open after its fsync: `matches` is open_matching of the
// temporary file, taken once the file was complete.
[[nodiscard]] Result<UniqueFd> promote_checked(TempFile& file, const Object& object,
                                               const std::filesystem::path& target, const CancelFlag& cancel,
                                               Result<std::optional<UniqueFd>> matches);

}  // namespace distribution
