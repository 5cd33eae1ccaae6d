#pragma once
// The bootstrap run: one per process, in a fixed order, from the profile to the started launcher.

#include <filesystem>

#include "bootstrap/boot_record.hpp"
#include "bootstrap/profile.hpp"
#include "distribution/error.hpp"
#include "distribution/storage.hpp"

namespace bootstrap {

inline constexpr std::string_view kRecoveryRecordName = "boot-recovery.json";

// The launcher the run settled on: its executable inside an installed generation, and whether
// this run installed it (its readiness check has then already run).
struct ActivatedLauncher {
  std::filesystem::path executable;
  bool fresh = false;
};

// What the steps of one run hand each other. The instance lock lives in run_bootstrap itself so
// that it is released before anything is reported.
struct Run {
  const Invocation& invocation;
  bool check_window = false;
  std::filesystem::path profile{};
  std::filesystem::path runtime{};
  Slots slots{};
  // The content store, opened right after the lock; run_bootstrap owns it and closes it before
  // the lock is released.
  const distribution::Store* store = nullptr;
};

// run_bootstrap performs the whole run; the first failing step ends it with its error. The lock
// (and the store) are released when it returns.
[[nodiscard]] distribution::Result<> run_bootstrap(const Invocation& invocation, bool check_window);

// missing_stage is the failure of a stage this build does not contain yet:
// "Étape absente de cette version" over the stage's name.
distribution::Error missing_stage(std::string stage);

}  // namespace bootstrap
