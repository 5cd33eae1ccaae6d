// Checking a file against a digest, and moving a verified file to its final name.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "distribution/download.hpp"
#include "promote.hpp"
#include "sha256_stream.hpp"

namespace distribution {

Result<bool> file_matches(const std::filesystem::path& path, std::uint64_t size, std::string_view digest,
                          const CancelFlag& cancel) {
  auto opened = TRY(open_existing(path));
  if (!opened) return false;
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (static_cast<std::uint64_t>(st.st_size) != size) return false;
  std::vector<char> buffer(kReadChunk);
  Sha256Stream sha;
  std::uint64_t total = 0;
  for (;;) {
    if (cancel.load()) return fail("CANCELLED");
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // A file that grew after the size check is not the object.
    if (total > size) return false;
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return total == size && sha.hex() == digest;
}

Result<> promote(TempFile& file, const Object& object, const std::filesystem::path& target,
                 const CancelFlag& cancel) {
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
