#pragma once
// Object and block download: every byte that reaches "blocks" or "objects" has
// been checked against a signed digest. Blocks of 4194304 bytes are fetched by
// range (at most 4 per request), each verified before it is stored by its own
// digest, and assembled into the object, whose whole digest is checked again before
// it takes its final name. The network, the digests and the disk overlap on threads
// of the download's own, with the result of handling the blocks one after the other
// in block order. An interrupted download resumes from the block files; transient
// failures are retried with a fixed back-off.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "distribution/base.hpp"
#include "distribution/error.hpp"
#include "distribution/manifest.hpp"
#include "distribution/protocol.hpp"
#include "distribution/service.hpp"
#include "distribution/storage.hpp"

namespace distribution {

inline constexpr std::size_t kReadChunk = 131072;
inline constexpr std::uint64_t kMaxBlocksPerRequest = 4;

// PlanCheck confirms that the plan being installed is still current: ok, or the
// error to end the download with (typically "STALE_PLAN"). The update module
// gives it; an empty one means the download installs no plan.
using PlanCheck = std::function<Result<>()>;

// The cancel flag belongs to the caller and may be raised from any thread.
using CancelFlag = std::atomic<bool>;
// progress(done_bytes, total_bytes); may do nothing.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// DownloadTiming: the clocks and the sleep a download's back-off uses. The real
// one reads the system clocks; tests put in their own to check waits without
// waiting.
struct DownloadTiming {
  // Whole milliseconds of the current wall-clock second (0 before 1970): the jitter.
  std::function<std::uint32_t()> jitter_ms;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Sleeps for `d` (never more than 100 ms at a time).
  std::function<void(std::chrono::nanoseconds d)> sleep;

  static const DownloadTiming& system();
};

// ObjectFile is an object at its name in the store, held open at its start on the very
// file whose size and digest matched `object()` when the download made it; only the
// download makes one. Reading it reads the bytes that were checked, whatever later
// happens to the name.
class ObjectFile {
 public:
  const std::filesystem::path& path() const { return path_; }
  const Object& object() const { return object_; }
  // take_file hands the open file over; the ObjectFile holds nothing after it.
  UniqueFd take_file() && { return std::move(file_); }

 private:
  ObjectFile(std::filesystem::path path, Object object, UniqueFd file)
      : path_(std::move(path)), object_(std::move(object)), file_(std::move(file)) {}
  friend Result<ObjectFile> fetch_object_file(const Store& store, const Service& service, const PlanCheck& confirm_plan,
                                              const Object& object, const CancelFlag& cancel, const Progress& progress,
                                              const DownloadTiming& timing);
  friend struct ObjectFileForTests;  // defined by the tests alone
  std::filesystem::path path_;
  Object object_;
  UniqueFd file_;
};

// fetch_object_file is fetch_object giving the object open (ObjectFile); the same errors.
[[nodiscard]] Result<ObjectFile> fetch_object_file(const Store& store, const Service& service,
                                                   const PlanCheck& confirm_plan, const Object& object,
                                                   const CancelFlag& cancel, const Progress& progress,
                                                   const DownloadTiming& timing = DownloadTiming::system());

// fetch_object gives objects/<O.sha256>, downloading what is missing. Errors:
// "CANCELLED"; "object descriptor" (check_object, with no size bound, refuses O;
// nothing is asked); "BAD_OBJECT" (a block failing its digest three times, extra bytes,
// a moved object without a stale plan, a refused range twice, a stored block that
// no longer matches); `confirm_plan`'s error, when it is given and the object
// moved; "NETWORK" after five retries, or "NETWORK Retry-After N" when
// a wait would exceed 300 s; storage errors unchanged.
[[nodiscard]] Result<std::filesystem::path> fetch_object(const Store& store, const Service& service,
                                                         const PlanCheck& confirm_plan, const Object& object,
                                                         const CancelFlag& cancel, const Progress& progress);
[[nodiscard]] Result<std::filesystem::path> fetch_object(const Store& store, const Service& service,
                                                         const PlanCheck& confirm_plan, const Object& object,
                                                         const CancelFlag& cancel, const Progress& progress,
                                                         const DownloadTiming& timing);

// back_off_wait: the wait before retry number `attempts` (0 to 4) after a Network
// failure asking for `delay`: the larger of the delay and the back-off table's
// entry plus `jitter_ms`.
Delay back_off_wait(int attempts, Delay delay, std::uint32_t jitter_ms);
// wait_cancellable sleeps until `wait` has passed on timing.now, in slices of at
// most 100 ms, checking `cancel` before each ("CANCELLED").
[[nodiscard]] Result<> wait_cancellable(Delay wait, const CancelFlag& cancel, const DownloadTiming& timing);

// file_matches: true when `path` is a regular single-link file of exactly `size`
// bytes whose SHA-256 is `digest`; false when absent or different. Errors:
// open_existing's ("ACCESS"), read errors, "CANCELLED".
[[nodiscard]] Result<bool> file_matches(const std::filesystem::path& path, std::uint64_t size, std::string_view digest,
                                        const CancelFlag& cancel);

// promote moves a complete temporary file to `target` once its content matches
// the object: fsync, verify ("BAD_OBJECT"; "CANCELLED"), rename without replacing;
// an existing target is kept when it matches, else replaced; then the "objects"
// directory is fsynced.
[[nodiscard]] Result<> promote(TempFile& file, const Object& object, const std::filesystem::path& target,
                               const CancelFlag& cancel);

}  // namespace distribution
