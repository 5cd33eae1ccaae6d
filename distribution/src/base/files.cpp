// Descriptors, temporary files and the file-access rules: path checks, bounded reads,
// durable writes.

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "distribution/base.hpp"

namespace distribution {

namespace {

// Bound on the names create_in tries; once every draw has hit an existing file, it fails with
// EEXIST instead of looping on.
constexpr int kMaxNameDraws = 65536;
// Smallest step by which read_limited enlarges its buffer when a file turns out longer than fstat
// said.
constexpr std::size_t kReadChunk = 131072;

std::unexpected<Error> access_denied() { return fail("ACCESS"); }

// parent_of gives the directory a file of `path` lives in ("." for a bare name).
std::filesystem::path parent_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Prefixes of `path` from the shortest to the longest, skipping empty components.
std::vector<std::string> prefixes_of(const std::string& text) {
  std::vector<std::string> out;
  std::string prefix = text.starts_with('/') ? "/" : "";
  std::size_t at = 0;
  // Each pass appends one component, so "/a//b/" gives "/", "/a", "/a/b" and "a/b" gives "a",
  // "a/b". "." and ".." are kept as ordinary components.
  while (at < text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) {
      if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
      prefix.append(text, at, end - at);
      out.push_back(prefix);
    }
    at = end + 1;
  }
  if (text.starts_with('/')) out.insert(out.begin(), "/");
  return out;
}

// A regular file with exactly one link: anything else may be shared with, or
// controlled by, something outside the store.
[[nodiscard]] Result<> check_open_file(int fd) {
  struct stat st{};
  // Asks the descriptor, not the path, so the answer holds for the file really opened even if the
  // name has changed since.
  if (fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return access_denied();
  return {};
}

// open_checked opens an existing regular file with `flags`; nullopt when missing.
[[nodiscard]] Result<std::optional<UniqueFd>> open_checked(const std::filesystem::path& path, int flags) {
  // O_NOFOLLOW below guards the last component alone; links higher up are refused here.
  TRY(check_path(parent_of(path)));
  struct stat st{};
  // lstat does not follow a link, so a symbolic link fails the regular-file test and gives
  // "ACCESS", even when it points to a regular file.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<UniqueFd>();
    return os_error(errno);
  }
  if (!S_ISREG(st.st_mode)) return access_denied();
  // O_NONBLOCK: should a FIFO be swapped in after lstat, the open must not wait for a writer.
  UniqueFd fd(open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    // ELOOP here means a link took the name after lstat; it gets the same error as a link seen in
    // time.
    if (errno == ELOOP) return access_denied();
    return os_error(errno);
  }
  TRY(check_open_file(fd.get()));
  // O_NONBLOCK was wanted for the open alone; the other status flags are kept.
  const int status_flags = fcntl(fd.get(), F_GETFL);
  if (status_flags < 0 || fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) return os_error(errno);
  return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace

// Drops any close error, so a writer that must know about one calls close() instead. Setting -1
// makes a repeated reset do nothing.
void UniqueFd::reset() {
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = -1;
}

Result<> UniqueFd::close() {
  // EINTR counts as closed: Linux has freed the descriptor by then, and a retry could close one
  // that another thread has just been given.
  if (::close(release()) != 0 && errno != EINTR) return os_error(errno);
  return {};
}

// A write may take only part of the bytes, so the loop goes on with the rest. Empty input succeeds
// without a system call.
Result<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

// Leaves the descriptor's own file position alone, so block workers can write different ranges of
// one object file at once.
Result<> pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
    offset += static_cast<std::uint64_t>(put);
  }
  return {};
}

// Fewer bytes than asked for means the file ended, which is no error here: 8 bytes wanted at
// offset 6 of a 10-byte file give 4. Callers must compare the count.
Result<std::size_t> pread_full(int fd, std::span<char> out, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this thread may run on, which can be fewer than the machine has.
  // hardware_concurrency may answer 0, hence the floor of 1 below.
  const int count = ::sched_getaffinity(0, sizeof set, &set) == 0
                        ? CPU_COUNT(&set)
                        : static_cast<int>(std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(count, 1));
}

std::string random_suffix() {
  static constexpr std::string_view kAlphanumerics = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  // Rejected bytes or a short getrandom can leave fewer than six characters after one draw, so it
  // draws again until they are there.
  while (suffix.size() < 6) {
    std::uint8_t bytes[16];
    ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      static std::mt19937_64 fallback(
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          static_cast<std::uint64_t>(::getpid()));
      for (auto& b : bytes) b = static_cast<std::uint8_t>(fallback());
      got = static_cast<ssize_t>(sizeof bytes);
    }
    for (ssize_t i = 0; i < got && suffix.size() < 6; ++i) {
      // 248 = 4 × 62: drop the bytes above it so every character is equally likely.
      if (bytes[i] < 248) suffix += kAlphanumerics[bytes[i] % kAlphanumerics.size()];
    }
  }
  return suffix;
}

// Walking from the top, a file or link in the middle of the path is reported as
// "ACCESS" rather than as the "Not a directory" or loop error of a deeper lstat.
Result<> check_path(const std::filesystem::path& path) {
  for (const std::string& entry : prefixes_of(path.string())) {
    struct stat st{};
    if (lstat(entry.c_str(), &st) != 0) {
      // A missing entry passes, so success does not mean that the path exists, only that no
      // existing part of it is something other than a real directory.
      if (errno == ENOENT) continue;
      return os_error(errno);
    }
    if (!S_ISDIR(st.st_mode)) return access_denied();
  }
  return {};
}

Result<> ensure_directory(const std::filesystem::path& path) {
  // Checked before the first mkdir, so nothing is created below a path that is refused.
  TRY(check_path(path));
  for (const std::string& entry : prefixes_of(path.string())) {
    struct stat st{};
    if (lstat(entry.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return os_error(errno);
    // EEXIST means someone else made the entry after lstat; if it is not a directory, the final
    // check_path refuses it.
    if (mkdir(entry.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
    // Nothing inside may be relied on before the new entry is on disk. A creator that won a race
    // may not have flushed yet either.
    TRY(sync_directory(parent_of(entry)));
  }
  return check_path(path);
}

Result<std::optional<UniqueFd>> open_existing(const std::filesystem::path& path) {
  return open_checked(path, O_RDONLY);
}

Result<std::optional<std::string>> read_limited(const std::filesystem::path& path, std::size_t limit) {
  std::optional<UniqueFd> fd = TRY(open_existing(path));
  if (!fd) return std::optional<std::string>();
  struct stat st{};
  if (fstat(fd->get(), &st) != 0) return os_error(errno);
  // Refuses an oversized file before any memory is reserved for it.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail("size limit");
  // One byte past the limit proves a file that grew after the size check.
  const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  std::string bytes;
  bytes.reserve(std::min(cap, static_cast<std::size_t>(st.st_size) + 1) + kReadPadding);
  // The spare byte lets the end be seen without growing: with limit 100 and a 40-byte file, cap is
  // 101 and the buffer 41, so the first read can take 40 and the next, asking for 1, gets 0.
  bytes.resize(std::min(cap, static_cast<std::size_t>(st.st_size) + 1));
  std::size_t total = 0;
  while (total < cap) {
    // Reached only when the file outgrew its fstat size; the buffer at least doubles, but never
    // passes cap.
    if (total == bytes.size()) bytes.resize(std::min(cap, bytes.size() + std::max(bytes.size(), kReadChunk)));
    ssize_t got = ::read(fd->get(), bytes.data() + total, bytes.size() - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  if (total > limit) return fail("size limit");
  bytes.resize(total);
  return std::optional<std::string>(std::move(bytes));
}

// Makes new and renamed entries durable: fsync of a file alone does not promise that its directory
// entry is on disk.
Result<> sync_directory(const std::filesystem::path& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error(errno);
  if (fsync(fd.get()) != 0) return os_error(errno);
  return {};
}

Result<TempFile> TempFile::create(const std::filesystem::path& directory) {
  TRY(check_path(directory));
  return create_in(directory);
}

Result<TempFile> TempFile::create_in(const std::filesystem::path& directory, const NameDraw& draw) {
  for (int attempt = 0; attempt < kMaxNameDraws; ++attempt) {
    std::filesystem::path path = directory / (".tmp" + draw());
    // O_EXCL makes the name ours or fails, so a clash just costs another draw. Mode 0600 stays
    // with the file after its rename.
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (fd) return TempFile(std::move(fd), std::move(path));
    if (errno != EEXIST) return os_error(errno);
  }
  return os_error(EEXIST);
}

// A non-empty path_ means this object still has a file to unlink. A plain path move leaves the
// source unspecified, so exchange empties it.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, std::filesystem::path())) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file held so far was never persisted, so it is removed before the other one is taken
    // over.
    if (!path_.empty()) unlink(path_.c_str());
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, std::filesystem::path());
  }
  return *this;
}

TempFile::~TempFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

Result<> TempFile::write_all(std::string_view bytes) { return distribution::write_all(fd_.get(), bytes); }

Result<> TempFile::sync() {
  if (fsync(fd_.get()) != 0) return os_error(errno);
  return {};
}

Result<> TempFile::close() { return fd_.close(); }

Result<> TempFile::persist_replace(const std::filesystem::path& target) {
  // rename works only within one filesystem. On failure path_ stays set and the destructor removes
  // the file.
  if (rename(path_.c_str(), target.c_str()) != 0) return os_error(errno);
  path_.clear();
  return {};
}

Result<> TempFile::persist_noreplace(const std::filesystem::path& target) {
  // An existing target is left untouched and reported as EEXIST, in one step with the rename.
  if (renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return os_error(errno);
  }
  path_.clear();
  return {};
}

// Contents are synced before the rename, so a crash cannot leave the name on unwritten data; the
// directory sync then makes the rename last. If that last step fails, the target has already been
// replaced despite the error.
Result<> replace_with(TempFile& temp, const std::filesystem::path& target) {
  TRY(temp.sync());
  TRY(temp.persist_replace(target));
  return sync_directory(parent_of(target));
}

Result<> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path parent = parent_of(path);
  TRY(check_path(parent));
  // Created beside the target to stay on its filesystem. A failure before the rename leaves the
  // old file whole, and temp removes itself.
  TempFile temp = TRY(TempFile::create(parent));
  TRY(temp.write_all(bytes));
  return replace_with(temp, path);
}

}  // namespace distribution
