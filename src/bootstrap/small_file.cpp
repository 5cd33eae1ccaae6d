/*
 * Wraps stat, open and read so that a failed call comes back as an operating-system error in the
 * Result, with a missing path as an ordinary false in the existence test.
 */
#include "bootstrap/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "disk/entry_type.hpp"
#include "distribution/base.hpp"

namespace bootstrap {

using distribution::os_error;
using distribution::Result;

Result<bool> exists_following_links(const std::filesystem::path& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) == 0) return true;
  if (errno == ENOENT) return false;
  return os_error(errno);
}

Result<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  TRY(disk::check_entry_type(path, false));
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return os_error(errno);
  return static_cast<std::uint64_t>(status.st_size);
}

Result<std::string> read_at_most(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; O_NOFOLLOW refuses a link
  // as the last component.
  distribution::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return os_error(errno);
  std::string bytes(limit, '\0');
  std::size_t filled = 0;
  // One read may give less than asked: with a limit of 10, reads of 6 and 4 fill it.
  while (filled < limit) {
    ssize_t got = ::read(fd.get(), bytes.data() + filled, limit - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace bootstrap
