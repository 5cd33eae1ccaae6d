// Checking a file against a digest, and moving a verified file to its final name.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "distribution/download.hpp"
#include "promote.hpp"

namespace distribution {

Result<std::optional<UniqueFd>> open_matching(const std::filesystem::path& path, std::uint64_t size,
                                              std::string_view digest, const CancelFlag& cancel) {
  auto opened = TRY(open_existing(path));
  if (!opened) return std::nullopt;
  const int fd = opened->get();
  struct stat st{};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (static_cast<std::uint64_t>(st.st_size) != size) return std::nullopt;
  const auto read = TRY(file_sha256(fd, size, [&cancel]() -> Result<> {
    if (cancel.load()) return fail("CANCELLED");
    return {};
  }));
  // A file that grew after the size check is not the object.
  if (!read || read->size != size || read->sha256 != digest) return std::nullopt;
  if (::lseek(fd, 0, SEEK_SET) != 0) return os_error(errno);
  return opened;
}

Result<bool> file_matches(const std::filesystem::path& path, std::uint64_t size, std::string_view digest,
                          const CancelFlag& cancel) {
  return TRY(open_matching(path, size, digest, cancel)).has_value();
}

Result<UniqueFd> promote_open(TempFile& file, const Object& object, const std::filesystem::path& target,
                              const CancelFlag& cancel) {
  TRY(file.sync());
  return promote_checked(file, object, target, cancel, open_matching(file.path(), object.size, object.sha256, cancel));
}

Result<> promote(TempFile& file, const Object& object, const std::filesystem::path& target, const CancelFlag& cancel) {
  TRY(promote_open(file, object, target, cancel));
  return {};
}

Result<UniqueFd> promote_checked(TempFile& file, const Object& object, const std::filesystem::path& target,
                                 const CancelFlag& cancel, Result<std::optional<UniqueFd>> matches) {
  std::optional<UniqueFd> proven = TRY(std::move(matches));
  if (!proven) return fail("BAD_OBJECT");
  if (cancel.load()) return fail("CANCELLED");
  if (!file.persist_noreplace(target)) {
    // Someone finished first, or a wrong file holds the name: keep a good one, replace a bad one.
    if (auto existing = TRY(open_matching(target, object.size, object.sha256, cancel))) {
      TempFile discarded(std::move(file));  // deleted here, not when the caller lets go
      proven = std::move(existing);
    } else {
      TRY(file.persist_replace(target));
    }
  }
  TRY(sync_directory(target.parent_path()));
  return std::move(*proven);
}

}  // namespace distribution
