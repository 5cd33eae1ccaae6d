// A download whose progress record cannot be made durable ends with the flush's error.
// Nothing else can make a flush fail, least of all for a test running as root, so this test
// program defines fsync and fdatasync itself in front of the C library's: the code under test
// calls them unchanged, and they pass every call through unless a test arms them. Armed, they
// fail only the flushes that make the record durable, however it is written: the record's own
// file, or the staging directory that holds it. The object's file beside the record is never
// failed: its flush is a different failure, tested with the download.

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "distribution/download.hpp"
#include "service/store_fixture.hpp"

namespace {

// Which flush fails while armed.
enum class Flush { record_file, staging_directory };

struct Target {
  Flush flush = Flush::record_file;
  dev_t device = 0;  // the staging directory of the object
  ino_t inode = 0;
};

std::atomic<bool> armed{false};
std::atomic<int> spared{0};  // flushes of the chosen kind still let through
std::atomic<int> failed_flushes{0};
Target target;  // written only while disarmed

bool is_staging_directory(const struct stat& status) {
  return S_ISDIR(status.st_mode) && status.st_dev == target.device && status.st_ino == target.inode;
}

// The record is small JSON; the object file in the same directory is large and binary.
bool is_record_file(int fd, const struct stat& status) {
  constexpr off_t kLargestRecord = 64 * 1024;
  if (!S_ISREG(status.st_mode) || status.st_size <= 0 || status.st_size > kLargestRecord) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // Read through a descriptor of its own: the writer's may be write-only.
  const int reader = ::open(link, O_RDONLY | O_CLOEXEC);
  if (reader < 0) return false;
  char first = 0;
  const bool json = ::pread(reader, &first, 1, 0) == 1 && first == '{';
  ::close(reader);
  if (!json) return false;
  char path[PATH_MAX + 1];
  const ssize_t length = ::readlink(link, path, PATH_MAX);
  if (length <= 0) return false;
  path[length] = '\0';
  char* slash = ::strrchr(path, '/');
  if (slash == nullptr) return false;
  *slash = '\0';
  struct stat parent{};
  return ::stat(path, &parent) == 0 && is_staging_directory(parent);
}

bool should_fail(int fd) {
  if (!armed.load()) return false;
  struct stat status{};
  if (::fstat(fd, &status) != 0) return false;
  const bool hit = target.flush == Flush::record_file ? is_record_file(fd, status) : is_staging_directory(status);
  if (!hit || spared.fetch_sub(1) > 0) return false;
  failed_flushes.fetch_add(1);
  return true;
}

using Flusher = int (*)(int);

// flush_or_fail fails the chosen flush with EIO and hands every other call to the C library's.
int flush_or_fail(Flusher next, int fd) {
  if (should_fail(fd)) {
    errno = EIO;
    return -1;
  }
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd);
}

// While a FailingRecordFlush lives, the chosen flush of the record fails with EIO, once
// `spare` of them have gone through.
class FailingRecordFlush {
 public:
  FailingRecordFlush(Flush flush, const std::filesystem::path& staging, int spare) {
    struct stat status{};
    if (::stat(staging.c_str(), &status) == 0) target = Target{flush, status.st_dev, status.st_ino};
    failed_flushes.store(0);
    spared.store(spare);
    armed.store(true);
  }
  ~FailingRecordFlush() { armed.store(false); }
  FailingRecordFlush(const FailingRecordFlush&) = delete;
  FailingRecordFlush& operator=(const FailingRecordFlush&) = delete;
};

}  // namespace

extern "C" int fsync(int fd) {
  static const auto next = reinterpret_cast<Flusher>(::dlsym(RTLD_NEXT, "fsync"));
  return flush_or_fail(next, fd);
}

extern "C" int fdatasync(int fd) {
  static const auto next = reinterpret_cast<Flusher>(::dlsym(RTLD_NEXT, "fdatasync"));
  return flush_or_fail(next, fd);
}

namespace {

using namespace distribution;
using namespace testing_support;
namespace fs = std::filesystem;

constexpr std::uint64_t B = kBlockSize;
constexpr std::uint64_t kNine = 8 * B + 5;  // nine blocks: three requests of at most four

// Content whose blocks all differ.
std::string nine_blocks() {
  std::string bytes(kNine, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (std::uint64_t i = 0; i < kNine; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

struct RecordFlushCase {
  const char* name;
  Flush flush;
};
void PrintTo(const RecordFlushCase& c, std::ostream* os) { *os << c.name; }

class RecordFlushFailure : public StoreFixture, public ::testing::WithParamInterface<RecordFlushCase> {};

// The flush of a block's record fails while the first request's answer is still arriving:
// the download ends with the flush's error, asks nothing more, and stores no object. The
// switch is set before the download starts (on the staging directory made beforehand, as a
// resumed download finds it), sparing the record the download writes before its first
// request: each block's record is written ahead while the block arrives, so a switch set at
// a later report could find the records of the first answer flushed already.
TEST_P(RecordFlushFailure, EndsTheDownloadWithTheFlushError) {
  const std::string bytes = nine_blocks();
  server.put_object(bytes);
  const Object o = object_for(bytes);
  CancelFlag cancel{false};
  fs::create_directories(store().staging_path(o.sha256));
  std::optional<FailingRecordFlush> failing;
  failing.emplace(GetParam().flush, store().staging_path(o.sha256), 1);
  auto r = fetch_object(store(), service(), nullptr, o, cancel, [](std::uint64_t, std::uint64_t) {});
  const int failed = failed_flushes.load();
  failing.reset();

  ASSERT_FALSE(r);
  EXPECT_EQ(failure_text(r.error()), "Input/output error (os error 5)");
  EXPECT_GE(failed, 1) << "no flush of the record was failed";
  std::vector<std::string> ranges;
  for (const auto& request : server.requests_for("objects/" + o.sha256)) {
    ranges.push_back(request.header("Range").value_or("-"));
  }
  EXPECT_EQ(ranges, std::vector<std::string>{"bytes=0-" + std::to_string(4 * B - 1)});
  EXPECT_FALSE(fs::exists(store().object_path(o.sha256)));
}

INSTANTIATE_TEST_SUITE_P(, RecordFlushFailure,
                         ::testing::Values(RecordFlushCase{"RecordFile", Flush::record_file},
                                           RecordFlushCase{"StagingDirectory", Flush::staging_directory}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
