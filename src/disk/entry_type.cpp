#include "disk/entry_type.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace disk {

using distribution::fail;
using distribution::os_error;
using distribution::Result;

Result<> check_entry_type(const std::filesystem::path& path, bool want_directory) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return os_error(errno);
  if (S_ISLNK(status.st_mode)) return fail("Chemin inattendu");
  if (want_directory) {
    if (!S_ISDIR(status.st_mode)) return fail("Chemin inattendu");
    return {};
  }
  if (!S_ISREG(status.st_mode)) return fail("Chemin inattendu");
  // A second name could let someone change the file from outside the profile.
  if (status.st_nlink != 1) return fail("Lien physique interdit");
  return {};
}

}  // namespace disk
