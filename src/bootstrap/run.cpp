#include "bootstrap/run.hpp"

#include "bootstrap/store.hpp"
#include "distribution/update.hpp"

namespace bootstrap {

using distribution::Error;
using distribution::Result;
using distribution::wrap;

namespace {

// Stages still to come. Each one ends the run by name instead of pretending to succeed; each
// is replaced by the real stage where it lands.

// activate_launcher with the plan: reuse of the active generation, or download, extraction,
// verification, readiness check and the new boot record.
[[nodiscard]] Result<ActivatedLauncher> activate_stage(Run&, const distribution::Plan&) {
  return std::unexpected(missing_stage("activation du lanceur"));
}

// Check-window mode: run_window_check on the executable and P.
[[nodiscard]] Result<> window_check_stage(Run&, const ActivatedLauncher&) {
  return std::unexpected(missing_stage("vérification de la fenêtre"));
}

// Normal mode: start_launcher, its failure wrapped in "Lancement impossible".
[[nodiscard]] Result<> start_stage(Run&, const ActivatedLauncher&) {
  return std::unexpected(missing_stage("démarrage du lanceur"));
}

// The update for launcher/linux-x64/stable, then activation with its plan. The fallback
// (first_usable_slot over the boot record, "boot-recovery.json", "Aucun lanceur vérifié
// disponible") comes with activation; until then an update error ends the run as it is.
[[nodiscard]] Result<ActivatedLauncher> choose_launcher(Run& run) {
  auto plan = TRY(distribution::update(*run.store, "launcher", "linux-x64", "stable"));
  return activate_stage(run, plan);
}

// The readiness check in check-window mode (unless activation has just run it), otherwise the
// launcher's start.
[[nodiscard]] Result<> hand_over(Run& run, const ActivatedLauncher& launcher) {
  if (run.check_window) {
    if (launcher.fresh) return {};  // activation has just proved this launcher ready
    return window_check_stage(run, launcher);
  }
  return start_stage(run, launcher);
}

// Everything after the lock. The store lives here, so it is closed before the lock is released.
[[nodiscard]] Result<> run_locked(Run& run) {
  const distribution::Store store = TRY(open_bootstrap_store(run.profile));
  run.store = &store;
  run.runtime = TRY(ensure_runtime_dir(run.profile));
  run.slots = TRY(load_boot_record(run.profile / kBootRecordName));
  auto launcher = TRY(choose_launcher(run));
  return hand_over(run, launcher);
}

}  // namespace

Error missing_stage(std::string stage) {
  return wrap("Étape absente de cette version", Error{std::move(stage), nullptr, 0});
}

Result<> run_bootstrap(const Invocation& invocation, bool check_window) {
  Run run{.invocation = invocation, .check_window = check_window};
  run.profile = TRY(resolve_profile_dir(invocation));
  auto lock = TRY(acquire_instance_lock(run.profile));
  auto result = run_locked(run);
  run.store = nullptr;
  return result;
}

}  // namespace bootstrap
