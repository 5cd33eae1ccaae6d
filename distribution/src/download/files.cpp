// Checking a file against a digest, and moving a verified file to its final name.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "distribution/download.hpp"
#include "promote.hpp"

namespace distribution {

Result<bool> file_matches(const std::filesystem::path& path, std::uint64_t size, std::string_view digest,
                          const CancelFlag& cancel) {
  auto opened = TRY(open_existing(path));
  if (!opened) return false;
  const int fd = opened->get();
  struct stat st{};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (static_cast<std::uint64_t>(st.st_size) != size) return false;
  const auto read = TRY(file_sha256(fd, size, [&cancel]() -> Result<> {
    if (cancel.load()) return fail("CANCELLED");
    return {};
  }));
  // A file that grew after the size check is not the object.
  return read && read->size == size && read->sha256 == digest;
}

Result<> promote(TempFile& file, const Object& object, const std::filesystem::path& target, const CancelFlag& cancel) {
  TRY(file.sync());
  return promote_checked(file, object, target, cancel, file_matches(file.path(), object.size, object.sha256, cancel));
}

Result<> promote_checked(TempFile& file, const Object& object, const std::filesystem::path& target,
                         const CancelFlag& cancel, Result<bool> matches) {
  if (!TRY(std::move(matches))) return fail("BAD_OBJECT");
  if (cancel.load()) return fail("CANCELLED");
  if (!file.persist_noreplace(target)) {
    // Someone finished first, or a wrong file holds the name: keep a good one, replace a bad one.
    if (TRY(file_matches(target, object.size, object.sha256, cancel))) {
      TempFile discarded(std::move(file));  // deleted here, not when the caller lets go
    } else {
      TRY(file.persist_replace(target));
    }
  }
  TRY(sync_directory(target.parent_path()));
  return {};
}

}  // namespace distribution
