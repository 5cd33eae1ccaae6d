/*
 * Replaces a file as a whole: the bytes go to a randomly named temporary in the target's
 * directory, are flushed, and are renamed over the target, after which the directory is flushed
 * too. replace_file ends at the rename and replace_file_durably adds the directory flush, so a
 * caller can tell on which side of the rename a failure fell. json_string does the quoting and
 * escaping for texts that become JSON.
 */
#include "bootstrap/durable_json.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>

namespace bootstrap {

using distribution::fail;
using distribution::os_error;
using distribution::Result;

namespace {

constexpr int kMaxTemporaryNameDraws = 65536;
constexpr std::string_view kAlphanumerics =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

[[nodiscard]] Result<> write_all(int fd, std::string_view bytes) {
  // write may take only part of the bytes, so the loop goes on with the rest; an interrupted call
  // wrote nothing and is simply repeated.
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// The rename is the last step that can fail, so an error from here means the target was not
// touched and the temporary still has its own name.
[[nodiscard]] Result<> fill_and_rename(TemporaryFile& temporary, const std::filesystem::path& path,
                                       std::string_view json) {
  TRY(write_all(temporary.fd.get(), json));
  // The content must reach the disk before the rename, or a crash could leave the target's name on
  // an incomplete file.
  if (::fsync(temporary.fd.get()) != 0) return os_error(errno);
  if (::rename(temporary.path.c_str(), path.c_str()) != 0) return os_error(errno);
  return {};
}

// A rename changes the directory, not the file, so the directory needs its own fsync; a read-only
// descriptor is enough for that.
[[nodiscard]] Result<> flush_directory(const std::filesystem::path& directory) {
  disk::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  if (::fsync(fd.get()) != 0) return os_error(errno);
  return {};
}

// The two-character escape of `c`, or empty when it has none.
std::string_view short_escape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      return {};
  }
}

}  // namespace

std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test below
    // 0x20 as a control character.
    auto byte = static_cast<unsigned char>(c);
    if (std::string_view escape = short_escape(c); !escape.empty()) {
      out += escape;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string random_suffix() {
  std::string suffix;
  // A batch can be short or lose bytes to the 248 limit, so drawing repeats until six characters
  // are there. Byte 247 gives index 61, '9'; 248 to 255 would favour 'A' to 'H'.
  while (suffix.size() < 6) {
    std::array<std::uint8_t, 16> bytes{};
    ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Names need only be unlikely to collide (creation is exclusive), not secret.
      static std::mt19937_64 fallback(
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          static_cast<std::uint64_t>(::getpid()));
      for (auto& b : bytes) b = static_cast<std::uint8_t>(fallback());
      got = static_cast<ssize_t>(bytes.size());
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(got) && suffix.size() < 6; ++i) {
      // 248 = 4 × 62: drop the bytes above it so every character is equally likely.
      if (bytes[i] < 248) suffix += kAlphanumerics[bytes[i] % kAlphanumerics.size()];
    }
  }
  return suffix;
}

Result<TemporaryFile> create_temporary_file(const std::filesystem::path& directory,
                                            const std::function<std::string()>& draw) {
  for (int attempt = 0; attempt < kMaxTemporaryNameDraws; ++attempt) {
    std::filesystem::path candidate = directory / (".tmp" + draw());
    // O_EXCL makes a taken name fail with EEXIST instead of opening that file. The rename carries
    // mode 0600 over to the target, whatever mode the old file had.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TemporaryFile{std::move(candidate), disk::UniqueFd(fd)};
    // Only a taken name is worth another draw; other errors, such as a missing directory, are
    // returned at once.
    if (errno != EEXIST) return os_error(errno);
  }
  return fail("too many temporary files exist");
}

Result<> replace_file(const std::filesystem::path& path, std::string_view json) {
  std::filesystem::path directory = path.parent_path();
  // "/" is its own parent_path, yet has none to hold a temporary beside it.
  if (directory.empty() || !path.has_relative_path()) return fail("Dossier d'état absent");
  auto temporary = TRY(create_temporary_file(directory, random_suffix));
  if (auto filled = fill_and_rename(temporary, path, json); !filled) {
    // The target still holds its old bytes; the half-written copy must not linger.
    (void)::unlink(temporary.path.c_str());
    return filled;
  }
  return {};
}

Result<> flush_parent_directory(const std::filesystem::path& path) {
  // A bare file name has an empty parent, which open refuses, so the caller gets that error.
  return flush_directory(path.parent_path());
}

Result<> replace_file_durably(const std::filesystem::path& path, std::string_view json) {
  TRY(replace_file(path, json));
  return flush_parent_directory(path);
}

Result<> write_json_durably(const std::filesystem::path& path, std::string_view text) {
  return replace_file_durably(path, json_string(text));
}

}  // namespace bootstrap
