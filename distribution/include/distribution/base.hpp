#pragma once
// The bottom layer under the store, the disk checks, the program and the release tool:
// descriptors, the file-access rules, temporary files and durable replacement, streaming
// SHA-256, ASCII text and the processors at hand. It depends on nothing but the system and OpenSSL.
//
// File-access rules: no symbolic link anywhere on a store path, no hard-linked
// file, no special file, every read bounded, every write a durable replacement.
// Breaking a rule fails with exactly "ACCESS"; a bounded read that meets a larger
// file fails with exactly "size limit"; system failures carry the OS error text
// unchanged ("No such file or directory (os error 2)").

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "distribution/error.hpp"

namespace distribution {

// ---- Descriptors ------------------------------------------------------------

// UniqueFd owns one open file descriptor and closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // release hands the descriptor to the caller, for a close whose result matters.
  int release() { return std::exchange(fd_, -1); }
  // reset closes the descriptor; the result of close is not actionable here, the
  // descriptor is gone either way.
  void reset();
  // close closes the descriptor and reports the failure a delayed write error shows as.
  [[nodiscard]] Result<> close();

 private:
  int fd_ = -1;
};

// write_all writes every byte of `bytes` to `fd`, retrying short and interrupted writes.
// Errors: the OS error.
[[nodiscard]] Result<> write_all(int fd, std::string_view bytes);

// pwrite_all writes every byte of `bytes` at `offset` of `fd` (the file offset is left
// alone), retrying short and interrupted writes. Errors: the OS error.
[[nodiscard]] Result<> pwrite_all(int fd, std::string_view bytes, std::uint64_t offset);

// pread_full reads into `out` from `offset` of `fd` (the file offset is left alone) until
// `out` is full or the file ends, retrying short and interrupted reads; it gives how many
// bytes it read. Errors: the OS error.
[[nodiscard]] Result<std::size_t> pread_full(int fd, std::span<char> out, std::uint64_t offset);
[[nodiscard]] inline Result<std::size_t> pread_full(int fd, std::span<unsigned char> out, std::uint64_t offset) {
  return pread_full(fd, std::span<char>(reinterpret_cast<char*>(out.data()), out.size()), offset);
}

// usable_processors: the processors this process may run on (its affinity, not the
// machine's count), at least 1.
unsigned usable_processors();

// sync_directory opens `path` read-only and fsyncs it (makes a rename in it durable).
[[nodiscard]] Result<> sync_directory(const std::filesystem::path& path);

// ---- Temporary files --------------------------------------------------------

// random_suffix draws 6 letters or digits, each equally likely. Names need only be unlikely
// to collide (creation is exclusive), not secret: without the kernel's generator it falls
// back to a seeded one and never fails.
std::string random_suffix();

// TempFile is a new file ".tmp" + a drawn suffix in a directory, created exclusively
// (read and write, mode 0600, close-on-exec) with at most 65536 name draws. It is deleted
// when the handle is destroyed unless it was persisted under another name.
class TempFile {
 public:
  using NameDraw = std::function<std::string()>;

  // create checks `directory` with check_path, then creates_in it with random_suffix.
  [[nodiscard]] static Result<TempFile> create(const std::filesystem::path& directory);
  // create_in creates the file in `directory` as it stands. A taken name is drawn again;
  // 65536 taken names fail with the OS error EEXIST (Error::os_errno == EEXIST).
  [[nodiscard]] static Result<TempFile> create_in(const std::filesystem::path& directory,
                                                  const NameDraw& draw = random_suffix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // write_all appends every byte at the current offset, retrying short writes.
  [[nodiscard]] Result<> write_all(std::string_view bytes);
  // sync flushes the file's data and size to stable storage (fsync).
  [[nodiscard]] Result<> sync();
  // close closes the descriptor (the file stays, under its temporary name, until persisted).
  [[nodiscard]] Result<> close();
  // persist_replace renames the file over `target` (same directory), replacing it.
  [[nodiscard]] Result<> persist_replace(const std::filesystem::path& target);
  // persist_noreplace renames the file to `target` only when `target` does not exist
  // (renameat2 RENAME_NOREPLACE). An existing target fails with the OS error EEXIST
  // (Error::os_errno == EEXIST) and the temporary file stays owned by this handle.
  [[nodiscard]] Result<> persist_noreplace(const std::filesystem::path& target);

 private:
  TempFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;  // empty once persisted or moved from
};

// replace_with ends a durable replacement: `temp`, written, is fsynced and renamed over
// `target`, and the directory holding both is fsynced. Only that last step fails after
// `target` was replaced. Errors: the OS error.
[[nodiscard]] Result<> replace_with(TempFile& temp, const std::filesystem::path& target);

// ---- File-access rules ------------------------------------------------------

// check_path accepts `path` when it and each of its ancestors, where they exist,
// are real directories (read without following links; missing entries pass).
// Errors: "ACCESS" for a symbolic link, file or other non-directory; the OS error
// for any other status failure. Apply it to the parent of a file before opening it.
[[nodiscard]] Result<> check_path(const std::filesystem::path& path);

// ensure_directory checks `path`, creates it and its missing ancestors (mode 0777
// before the umask), each made durable in its parent (fsynced) before the next is made, and checks
// it again. Errors: those of check_path, mkdir's, the parent's fsync.
[[nodiscard]] Result<> ensure_directory(const std::filesystem::path& path);

// open_existing opens `path` read-only (close-on-exec) after check_path of its
// parent. Gives nullopt when the file does not exist; "ACCESS" when it is not a
// regular file or has more than one link (checked again on the open descriptor).
[[nodiscard]] Result<std::optional<UniqueFd>> open_existing(const std::filesystem::path& path);

// Spare capacity read_limited leaves behind what it read, so that a JSON parser can
// read a document where it lies instead of copying it.
inline constexpr std::size_t kReadPadding = 64;

// read_limited reads the whole file through open_existing; nullopt when absent.
// A file of more than `limit` bytes, found by its size or while reading, fails
// with "size limit"; a file of exactly `limit` bytes is read.
[[nodiscard]] Result<std::optional<std::string>> read_limited(const std::filesystem::path& path, std::size_t limit);

// write_atomic replaces `path` durably: readers see the old bytes or the new, never
// a mix. A temporary ".tmp" + 6 random letters or digits is created exclusively
// (0600) beside `path`, written, fsynced, renamed over `path`, and the directory
// fsynced. Any failure before the rename removes the temporary file and leaves
// `path` as it was. Errors: check_path's on the parent, the OS error.
[[nodiscard]] Result<> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// ---- Hashing ----------------------------------------------------------------

// Sha256Stream hashes data that arrives in pieces, so no file is ever held whole in memory.
// It fails closed: once any OpenSSL call has failed, hex() gives the error "SHA-256", which
// no digest compares equal to.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  Sha256Stream(Sha256Stream&& other) noexcept
      : ctx_(std::exchange(other.ctx_, nullptr)), failed_(std::exchange(other.failed_, true)) {}
  Sha256Stream& operator=(Sha256Stream&& other) noexcept;

  void update(std::string_view bytes);
  void update(std::span<const unsigned char> bytes) {
    update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // hex ends the stream: the digest as 64 lower-case hexadecimal characters.
  [[nodiscard]] Result<std::string> hex();

 private:
  EVP_MD_CTX* ctx_;
  bool failed_ = false;
};

// file_sha256 reads `fd` from its current offset to its end through a Sha256Stream and
// gives the byte count and the digest, or nullopt as soon as more than `limit` bytes came
// (a file that grew is not the one asked for). `keep_going`, when given, is asked before every
// read; an error from it stops the loop with that error. Errors: the OS error, "SHA-256".
struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;
};
[[nodiscard]] Result<std::optional<FileDigest>> file_sha256(int fd, std::uint64_t limit,
                                                            const std::function<Result<>()>& keep_going = nullptr);

// ---- ASCII text -------------------------------------------------------------

// Branch-free with byte-wide values, so that loops over every byte of a path vectorise.
inline char ascii_lower(char c) {
  const auto u = static_cast<unsigned char>(c);
  const auto upper = static_cast<unsigned char>(static_cast<unsigned char>(u - 'A') < 26);
  return static_cast<char>(u | static_cast<unsigned char>(upper << 5));
}

// to_ascii_lower gives a copy of `text` with ASCII letters lowered.
inline std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// ascii_iequal compares ignoring ASCII case only; other bytes must match exactly.
inline bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// trim_blanks drops the spaces and tabs around `text`.
inline std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace distribution
