// Streaming SHA-256 on OpenSSL, failing closed, and the read-and-hash loop over a file.

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "distribution/base.hpp"

namespace distribution {

namespace {

constexpr std::size_t kHashChunk = 131072;

}  // namespace

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  failed_ = ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    failed_ = std::exchange(other.failed_, true);
  }
  return *this;
}

void Sha256Stream::update(std::string_view bytes) {
  if (failed_) return;
  failed_ = EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1;
}

Result<std::string> Sha256Stream::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A digest of part of the data must never pass for the digest of all of it.
  if (failed_ || EVP_DigestFinal_ex(ctx_, digest, &length) != 1 || length != 32) {
    failed_ = true;
    return fail("SHA-256");
  }
  failed_ = true;  // finalised: a second hex() would read an ended context
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(2 * length, '0');
  for (unsigned int i = 0; i < length; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return text;
}

Result<std::optional<FileDigest>> file_sha256(int fd, std::uint64_t limit,
                                              const std::function<Result<>()>& keep_going) {
  std::vector<char> buffer(kHashChunk);
  Sha256Stream sha;
  std::uint64_t total = 0;
  for (;;) {
    if (keep_going) TRY(keep_going());
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > limit - total) return std::optional<FileDigest>();
    total += static_cast<std::uint64_t>(n);
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return std::optional<FileDigest>(FileDigest{total, TRY(sha.hex())});
}

}  // namespace distribution
