#pragma once
// The bootstrap run: one per process, in a fixed order, from the profile to the started launcher.

#include <filesystem>

#include "bootstrap/activation.hpp"
#include "bootstrap/boot_record.hpp"
#include "bootstrap/profile.hpp"
#include "distribution/error.hpp"
#include "distribution/storage.hpp"

namespace bootstrap {

inline constexpr std::string_view kRecoveryRecordName = "boot-recovery.json";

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
  // The update service, opened right after the store and closed with it.
  const distribution::Service* service = nullptr;
  // The active generation's files, checked while the update runs; null when nothing was begun.
  GenerationCheck* ahead = nullptr;
};

// run_bootstrap performs the whole run; the first failing step ends it with its error. An error
// of the update or of activation is made good by the first installed slot that still verifies
// (its text then goes to P/"boot-recovery.json"), or ends the run as "Aucun lanceur vérifié
// disponible" over it. Check-window mode ends with the readiness check, unless activation has
// just run it; otherwise the launcher is started ("Lancement impossible" over the failure) and
// not waited for. The lock (and the store) are released when it returns.
[[nodiscard]] distribution::Result<> run_bootstrap(const Invocation& invocation, bool check_window);

}  // namespace bootstrap
