#pragma once
// Directory flushes that fail on demand. Nothing else can make fsync fail, least of all for a
// test running as root, so this test program defines fsync itself in front of the C library's:
// the code under test calls it unchanged, and it passes every call through unless told not to.

#include <filesystem>

namespace fault_testing {

// While a FailingDirectoryFlush lives, every fsync of a descriptor open on `directory` (the
// same file, by device and inode) fails with EIO; all other calls reach the C library.
class FailingDirectoryFlush {
 public:
  explicit FailingDirectoryFlush(const std::filesystem::path& directory);
  ~FailingDirectoryFlush();
  FailingDirectoryFlush(const FailingDirectoryFlush&) = delete;
  FailingDirectoryFlush& operator=(const FailingDirectoryFlush&) = delete;
};

}  // namespace fault_testing
