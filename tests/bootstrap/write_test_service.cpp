// Writes what a test build of the bootstrap compiles in, and what its tests serve with:
// anchor.json, the root signed by the fixed-seed test keys, and a test certification
// authority, ca.pem with its key ca-key.pem. For tests only.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/loopback_https.hpp"
#include "support/test_keys.hpp"

namespace {

bool write(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto [cert, key] = testing_support::LoopbackHttps::make_test_ca();
  const std::string anchor = testing_support::test_keys().root_draft().sign();
  // The key is written last: its presence means the set is complete.
  if (ec || !write(dir / "anchor.json", anchor) || !write(dir / "ca.pem", cert) || !write(dir / "ca-key.pem", key) ||
      ::chmod((dir / "ca-key.pem").c_str(), 0600) != 0) {
    std::fprintf(stderr, "cannot write the test service files in %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
