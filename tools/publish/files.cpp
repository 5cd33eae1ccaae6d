// File and clock helpers of the verbs: bounded reads, atomic writes, times.

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <string>
#include <utility>

#include "commands.hpp"
#include "distribution/protocol.hpp"
#include "key_set.hpp"

namespace publish {

using distribution::fail;
using distribution::os_error;
using distribution::Result;
using distribution::wrap;

namespace {

// Fd closes its descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  [[nodiscard]] Result<> close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
    return {};
  }

 private:
  int fd_;
};

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

[[nodiscard]] Result<> write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

[[nodiscard]] Result<> sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  Fd guard(fd);
  if (::fsync(fd) != 0) return os_error(errno);
  return {};
}

struct TempFile {
  std::string path;
  int fd = -1;
};

// create_temp makes ".tmp" plus six random letters or digits beside the target.
[[nodiscard]] Result<TempFile> create_temp(const std::string& dir) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::array<unsigned char, 6> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      return os_error(errno);
    }
    std::string name = ".tmp";
    for (unsigned char r : random) name += kAlphabet[r % kAlphabet.size()];
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile{path, fd};
    if (errno != EEXIST) return os_error(errno);
  }
  return fail("no free temporary name in " + dir);
}

// fill_temp writes, sets the mode and syncs; the temporary file is removed on failure.
[[nodiscard]] Result<std::string> fill_temp(const std::string& dir, std::string_view bytes, mode_t mode) {
  TempFile temp = TRY(create_temp(dir));
  Fd fd(temp.fd);
  auto filled = [&]() -> Result<> {
    TRY(write_fully(fd.get(), bytes));
    if (::fchmod(fd.get(), mode) != 0) return os_error(errno);
    if (::fsync(fd.get()) != 0) return os_error(errno);
    return fd.close();
  }();
  if (!filled) {
    ::unlink(temp.path.c_str());
    return std::unexpected(std::move(filled).error());
  }
  return temp.path;
}

mode_t public_mode() {
  mode_t mask = ::umask(022);
  ::umask(mask);
  return 0644 & ~mask;
}

// refuse_key_target keeps a document from ever landing on a private key.
[[nodiscard]] Result<> refuse_key_target(const std::string& path) {
  if (path.ends_with(kPrivateKeySuffix)) return fail("refusing to write over a private key file");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};  // absent, or not ours to judge: the rename decides
  Fd guard(fd);
  std::array<char, 64> head{};
  ssize_t n = ::read(fd, head.data(), head.size());
  if (n > 0 && looks_like_private_key(std::string_view(head.data(), static_cast<std::size_t>(n)))) {
    return fail("refusing to write over a private key file");
  }
  return {};
}

// place_file puts `bytes` at `path` through a synced temporary and a rename. A public
// document may replace what is there, never a private key; a private file (0600) never replaces
// anything: a key file that exists stays as it is. Errors name the path.
[[nodiscard]] Result<> place_file(const std::string& path, std::string_view bytes, bool public_document,
                                  bool replace) {
  auto written = [&]() -> Result<> {
    if (public_document) TRY(refuse_key_target(path));
    std::string dir = directory_of(path);
    std::string temp = TRY(fill_temp(dir, bytes, public_document ? public_mode() : 0600));
    unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), flags) != 0) {
      int number = errno;
      ::unlink(temp.c_str());
      return distribution::os_error(number);
    }
    return sync_directory(dir);
  }();
  if (!written) return std::unexpected(wrap(path, std::move(written).error()));
  return {};
}

}  // namespace

Result<std::string> read_document(const std::string& path, std::size_t limit) {
  // O_NONBLOCK: a FIFO given as input is refused below instead of blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(wrap(path, distribution::os_error_value(errno)));
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(wrap(path, distribution::os_error_value(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(wrap(path, distribution::os_error_value(EISDIR)));
  if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  std::string bytes;
  std::size_t wanted = limit + 1;
  while (bytes.size() < wanted) {
    std::size_t chunk = std::min<std::size_t>(wanted - bytes.size(), 1 << 20);
    std::size_t old = bytes.size();
    bytes.resize(old + chunk);
    ssize_t n = ::read(fd, bytes.data() + old, chunk);
    if (n < 0 && errno == EINTR) {
      bytes.resize(old);
      continue;
    }
    if (n < 0) return std::unexpected(wrap(path, distribution::os_error_value(errno)));
    bytes.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return bytes;
}

Result<> write_output(const std::string& path, std::string_view bytes) {
  return place_file(path, bytes, true, true);
}

Result<> write_new_public_file(const std::string& path, std::string_view bytes) {
  return place_file(path, bytes, true, false);
}

Result<> write_new_private_file(const std::string& path, std::string_view bytes) {
  return place_file(path, bytes, false, false);
}

Result<OutputFile> OutputFile::create(const std::string& dir) {
  auto temp = create_temp(dir);
  if (!temp) return std::unexpected(wrap(dir, std::move(temp).error()));
  return OutputFile(temp->path, temp->fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::exchange(other.path_, std::string())), fd_(std::exchange(other.fd_, -1)) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<> OutputFile::write(std::string_view bytes) { return write_fully(fd_, bytes); }

Result<> OutputFile::persist(const std::string& target) {
  auto done = [&]() -> Result<> {
    if (::fchmod(fd_, public_mode()) != 0) return os_error(errno);
    if (::fsync(fd_) != 0) return os_error(errno);
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
    if (::rename(path_.c_str(), target.c_str()) != 0) return os_error(errno);
    path_.clear();
    return sync_directory(directory_of(target));
  }();
  if (!done) return std::unexpected(wrap(target, std::move(done).error()));
  return {};
}

std::int64_t now_seconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

Result<std::string> resolve_time(std::string_view text) {
  if (text == "now") return distribution::format_timestamp(now_seconds());
  TRY(distribution::parse_timestamp(text));
  return std::string(text);
}

Result<std::string> time_option(const ParsedArgs& args, std::string_view option) {
  return in_context("--" + std::string(option), resolve_time(*args.value(option)));
}

Result<std::int64_t> option_time(const ParsedArgs& args, std::string_view name) {
  auto text = args.value(name);
  if (!text || *text == "now") return now_seconds();
  auto seconds = distribution::parse_timestamp(*text);
  if (!seconds) return std::unexpected(wrap("--" + std::string(name), std::move(seconds).error()));
  return *seconds;
}

}  // namespace publish
