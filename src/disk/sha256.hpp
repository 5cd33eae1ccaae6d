#pragma once
// Sha256 hashes data that arrives in pieces, so no file is ever held whole in memory.

#include <openssl/evp.h>

#include <cstdlib>
#include <span>
#include <string>

namespace disk {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    // Only an allocation failure inside OpenSSL gets here; there is nothing to hash with.
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const unsigned char> bytes) {
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) std::abort();
  }

  // hex ends the stream: the digest as 64 lower-case hexadecimal characters.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &length) != 1) std::abort();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(2 * length, '0');
    for (unsigned int i = 0; i < length; ++i) {
      text[2 * i] = kHex[digest[i] >> 4];
      text[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return text;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace disk
