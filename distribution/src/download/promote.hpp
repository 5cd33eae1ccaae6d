#pragma once
// promote in two halves, for a download that syncs and hashes its file at once.

#include <filesystem>

#include "distribution/download.hpp"

namespace distribution {

// promote_checked is promote after its fsync: `matches` is file_matches of the
// temporary file, taken once the file was complete.
[[nodiscard]] Result<> promote_checked(TempFile& file, const Object& object, const std::filesystem::path& target,
                                       const CancelFlag& cancel, Result<bool> matches);

}  // namespace distribution
