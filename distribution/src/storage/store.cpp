// Opening the store, its path joins and the ledger lock.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

#include "distribution/protocol.hpp"
#include "distribution/storage.hpp"

namespace distribution {

namespace {

// Prepares the directory tree under a root, builds paths into it and takes an exclusive lock on
// its ledger. open_store verifies the anchor document before touching the disk, then makes the
// root absolute and ensures each directory listed here, so lock_ledger finds trust in place.
// lock_ledger opens or creates the lock file, checks the opened descriptor and then waits for the
// lock. The path joins do not examine a digest, so callers check it first, as verified_manifest
// does.
constexpr const char* kDirectories[] = {"objects", "blocks", "staging", "trust", "manifests"};

[[nodiscard]] Result<std::filesystem::path> absolute_root(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(root, ec);
  if (ec) return os_error(ec.value());
  return absolute;
}

[[nodiscard]] Result<> check_lock_file(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return os_error(errno);
  // Looks at the opened descriptor, not the path, so it judges the very file that will be locked.
  // A second hard link, or a file unlinked since it was opened, fails the count.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail("ACCESS");
  return {};
}

// open_lock_file opens trust/lock for reading and writing, creating it when missing.
[[nodiscard]] Result<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  TRY(check_path(path.parent_path()));
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return os_error(errno);
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666));
    if (!fd) return os_error(errno);
    return fd;
  }
  if (!S_ISREG(st.st_mode)) return fail("ACCESS");
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    // O_NOFOLLOW reports ELOOP when a symbolic link took the path after the lstat; it gets the
    // same error as a link lstat saw.
    if (errno == ELOOP) return fail("ACCESS");
    return os_error(errno);
  }
  return fd;
}

}  // namespace

std::filesystem::path Store::object_path(std::string_view digest) const { return root_ / "objects" / digest; }
std::filesystem::path Store::block_path(std::string_view digest) const { return root_ / "blocks" / digest; }
std::filesystem::path Store::manifest_path(std::string_view digest) const { return root_ / "manifests" / digest; }
std::filesystem::path Store::staging_path() const { return root_ / "staging"; }
std::filesystem::path Store::staging_path(std::string_view digest) const { return root_ / "staging" / digest; }
std::filesystem::path Store::ledger_path() const { return root_ / "trust" / "ledger-v2.json"; }
std::filesystem::path Store::lock_path() const { return root_ / "trust" / "lock"; }

Result<Store> open_store(const std::filesystem::path& root, std::string_view anchor_document) {
  // Only the order and span of the anchor's time stamps count, not today's date.
  TRY_AS("UNTRUSTED", verify_root(anchor_document, nullptr, std::numeric_limits<std::int64_t>::max()));
  std::filesystem::path absolute = TRY(absolute_root(root));
  for (const char* name : kDirectories) TRY(ensure_directory(absolute / name));
  return Store(std::move(absolute), std::string(anchor_document));
}

Result<LedgerLock> lock_ledger(const Store& store) {
  UniqueFd fd = TRY(open_lock_file(store.lock_path()));
  TRY(check_lock_file(fd.get()));
  // Blocks until the current holder lets go; a signal only restarts the wait. The lock belongs to
  // the open descriptor, so the returned LedgerLock takes it over.
  while (flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return LedgerLock(std::move(fd));
}

}  // namespace distribution
