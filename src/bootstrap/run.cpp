#include "bootstrap/run.hpp"

#include "bootstrap/durable_json.hpp"

namespace bootstrap {

using distribution::Error;
using distribution::Result;
using distribution::wrap;

namespace {

// Stages still to come. Each one ends the run by name instead of pretending to succeed; each
// is replaced by the real stage where it lands.

// The content store on P/"bootstrap"/"cache" (open_bootstrap_store). It belongs right after the
// lock; until it exists it is reached after the boot record, so that every step that does exist
// runs first.
[[nodiscard]] Result<> open_store_stage(Run&) {
  return std::unexpected(missing_stage("magasin de contenu"));
}

// The update for launcher/linux-x64/stable, then activate_launcher with its plan.
[[nodiscard]] Result<ActivatedLauncher> update_and_activate_stage(Run&) {
  return std::unexpected(missing_stage("mise à jour"));
}

// The fallback: first_usable_slot over (active, previous), the update error recorded in
// "boot-recovery.json"; none usable gives "Aucun lanceur vérifié disponible" over that error.
[[nodiscard]] Result<ActivatedLauncher> fallback_stage(Run&, Error update_error) {
  return std::unexpected(wrap("Étape absente de cette version",
                              wrap("repli sur une version installée", std::move(update_error))));
}

// Check-window mode: run_window_check on the executable and P.
[[nodiscard]] Result<> window_check_stage(Run&, const ActivatedLauncher&) {
  return std::unexpected(missing_stage("vérification de la fenêtre"));
}

// Normal mode: start_launcher, its failure wrapped in "Lancement impossible".
[[nodiscard]] Result<> start_stage(Run&, const ActivatedLauncher&) {
  return std::unexpected(missing_stage("démarrage du lanceur"));
}

// A fresh or reused generation, or else the first installed one that still verifies.
[[nodiscard]] Result<ActivatedLauncher> choose_launcher(Run& run) {
  auto activated = update_and_activate_stage(run);
  if (activated) return activated;
  return fallback_stage(run, std::move(activated).error());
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

}  // namespace

Error missing_stage(std::string stage) {
  return wrap("Étape absente de cette version", Error{std::move(stage), nullptr, 0});
}

Result<> run_bootstrap(const Invocation& invocation, bool check_window) {
  Run run{.invocation = invocation, .check_window = check_window};
  run.profile = TRY(resolve_profile_dir(invocation));
  auto lock = TRY(acquire_instance_lock(run.profile));
  run.runtime = TRY(ensure_runtime_dir(run.profile));
  run.slots = TRY(load_boot_record(run.profile / kBootRecordName));
  TRY(open_store_stage(run));
  auto launcher = TRY(choose_launcher(run));
  return hand_over(run, launcher);
}

}  // namespace bootstrap
