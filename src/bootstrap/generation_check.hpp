#pragma once
// The active generation's files, verified ahead: begun before the update, so that hashing them
// on every processor overlaps the requests to the service instead of following them.

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "bootstrap/boot_record.hpp"
#include "distribution/error.hpp"
#include "distribution/manifest.hpp"

namespace bootstrap {

// GenerationCheck runs disk::verify_generation of one slot's directory and files on a thread of
// its own. Its verdict is what that check gave when it ran; whoever uses it still judges the
// slot's manifest (and so the file list, which the manifest digest fixes) at the time of use.
class GenerationCheck {
 public:
  GenerationCheck(Entry entry, std::filesystem::path directory, std::vector<distribution::FileEntry> files);
  ~GenerationCheck();  // stops the check and waits for it
  GenerationCheck(const GenerationCheck&) = delete;
  GenerationCheck& operator=(const GenerationCheck&) = delete;

  // verdict waits for the check and gives its result for `entry` in `directory`; nullopt when the
  // check is of another slot or was stopped (the caller checks the slot itself then).
  [[nodiscard]] std::optional<distribution::Result<>> verdict(const Entry& entry,
                                                              const std::filesystem::path& directory);
  // stop: the verdict is not wanted; the hashing ends after the files in progress.
  void stop();

 private:
  void finish();

  const Entry entry_;
  const std::filesystem::path directory_;
  const std::vector<distribution::FileEntry> files_;
  std::atomic<bool> stop_{false};
  bool stopped_ = false;
  std::optional<distribution::Result<>> verdict_;
  std::jthread thread_;
};

}  // namespace bootstrap
