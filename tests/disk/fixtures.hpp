#pragma once
// Shared by the disk tests: failure texts, manifests for a set of files, small file helpers.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "distribution/error.hpp"
#include "distribution/manifest.hpp"
#include "distribution/protocol.hpp"
#include "support/failure.hpp"

namespace disk_test {

using testing_support::failure_of;

// Files by manifest path; a std::map keeps them in the manifest's byte order.
using Files = std::map<std::string, std::string>;

inline distribution::FileEntry file_entry(const std::string& path, const std::string& content) {
  return distribution::FileEntry{path, content.size(), distribution::sha256_hex(content), {}, std::nullopt};
}

inline distribution::Manifest manifest_of(const Files& files) {
  distribution::Manifest manifest;
  manifest.schema = 2;
  manifest.app_id = "Quilvane";
  manifest.type = "manifest";
  manifest.component = "launcher";
  manifest.platform = "linux-x64";
  manifest.version = "1.0.0";
  for (const auto& [path, content] : files) manifest.files.push_back(file_entry(path, content));
  return manifest;
}

inline void describe_archive(distribution::Manifest& manifest, const std::string& archive_bytes) {
  manifest.archive = distribution::Object{archive_bytes.size(), distribution::sha256_hex(archive_bytes), {}, "zip"};
}

inline unsigned permissions_of(const std::filesystem::path& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return 0xffffffff;
  return status.st_mode & 07777;
}

// UmaskScope sets the process umask for one test and restores it.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t previous_;
};

}  // namespace disk_test
