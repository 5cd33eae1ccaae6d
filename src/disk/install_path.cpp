#include "disk/install_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <span>

#include "disk/entry_type.hpp"
#include "distribution/manifest.hpp"

namespace disk {

using distribution::fail;
using distribution::os_error;
using distribution::Result;

namespace {

std::mutex directory_maker;

}  // namespace

Result<std::filesystem::path> resolve_install_path(const std::filesystem::path& root, std::string_view path,
                                                   bool create) {
  TRY(distribution::check_manifest_path(path));
  TRY(check_entry_type(root, true));
  std::filesystem::path joined = root;
  std::size_t begin = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', begin)) {
    joined /= std::string(path.substr(begin, slash - begin));
    begin = slash + 1;
    if (create) {
      struct stat status{};
      if (::lstat(joined.c_str(), &status) != 0) {
        if (errno != ENOENT) return os_error(errno);
        // Threads of this process make directories one at a time and look again first, so each
        // missing one gets exactly one mkdir: the same calls on every run, whoever comes first.
        std::lock_guard lock(directory_maker);
        if (::lstat(joined.c_str(), &status) != 0) {
          if (errno != ENOENT) return os_error(errno);
          // Another process winning the race is fine: the kind check below decides.
          if (::mkdir(joined.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
        }
      }
    }
    TRY(check_entry_type(joined, true));
  }
  joined /= std::string(path.substr(begin));
  return joined;
}

Result<distribution::UniqueFd> open_verified_file(const std::filesystem::path& path, std::uint64_t size,
                                                  std::string_view digest) {
  TRY(check_entry_type(path, false));
  // O_NOFOLLOW and O_NONBLOCK: a link or FIFO swapped in after the check neither redirects nor
  // blocks the open; fstat then judges what was really opened.
  distribution::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return os_error(errno);
  struct stat status{};
  if (::fstat(fd.get(), &status) != 0) return os_error(errno);
  if (!S_ISREG(status.st_mode)) return fail("Chemin inattendu");
  if (static_cast<std::uint64_t>(status.st_size) != size) return fail("Taille incorrecte");

  const std::optional<distribution::FileDigest> read = TRY(distribution::file_sha256(fd.get(), size));
  // A file that grows while it is read is caught as it passes its size, not after hashing all of it.
  if (!read) return fail("Taille supérieure à la taille signée");
  if (read->size != size || read->sha256 != digest) return fail("Contenu altéré");
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return os_error(errno);
  return fd;
}

Result<> verify_file(const std::filesystem::path& path, std::uint64_t size, std::string_view digest) {
  TRY(open_verified_file(path, size, digest));
  return {};
}

}  // namespace disk
