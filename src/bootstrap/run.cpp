#include "bootstrap/run.hpp"

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "bootstrap/durable_json.hpp"
#include "bootstrap/launcher.hpp"
#include "bootstrap/store.hpp"
#include "distribution/update.hpp"

namespace bootstrap {

using distribution::Error;
using distribution::Result;
using distribution::wrap;

namespace {

// The update for launcher/linux-x64/stable, then activation with its plan.
[[nodiscard]] Result<ActivatedLauncher> update_and_activate(Run& run) {
  auto plan =
      TRY(distribution::update(*run.store, *run.service, kLauncherComponent, kLauncherPlatform, kLauncherChannel));
  return activate_launcher(run.slots, *run.store, *run.service, run.runtime, run.profile, plan, run.invocation, {},
                           run.ahead);
}

// The launcher to use: the freshly updated one, or after any failure there the first installed
// slot that still verifies. The failure is never shown by itself: it is recorded beside a
// fallback, or becomes the cause of the run's failure.
[[nodiscard]] Result<ActivatedLauncher> choose_launcher(Run& run) {
  auto activated = update_and_activate(run);
  if (activated) return activated;
  const Error& failure = activated.error();
  const std::array<std::optional<Entry>, 2> slots{run.slots.active, run.slots.previous};
  auto usable = first_usable_slot(slots, *run.store, run.runtime, run.ahead);
  if (!usable) return std::unexpected(wrap("Aucun lanceur vérifié disponible", failure));
  // The fallback starts anyway; a record that cannot be written changes nothing for the player.
  (void)write_json_durably(run.profile / kRecoveryRecordName, distribution::failure_text(failure));
  return ActivatedLauncher{std::move(usable->executable), false};
}

// The readiness check in check-window mode (unless activation has just run it), otherwise the
// launcher's start.
[[nodiscard]] Result<> hand_over(Run& run, const ActivatedLauncher& launcher) {
  if (run.check_window) {
    if (launcher.fresh) return {};  // activation has just proved this launcher ready
    return run_window_check(run.invocation, launcher.executable, run.profile);
  }
  if (auto started = start_launcher(run.invocation, launcher.executable); !started) {
    return std::unexpected(wrap("Lancement impossible", std::move(started).error()));
  }
  return {};
}

// Everything after the lock. The store and the service live here, so they are closed before the
// lock is released.
[[nodiscard]] Result<> run_locked(Run& run) {
  const distribution::Store store = TRY(open_bootstrap_store(run.profile));
  run.store = &store;
  const distribution::Service service = TRY(open_bootstrap_service());
  run.service = &service;
  run.runtime = TRY(ensure_runtime_dir(run.profile));
  run.slots = TRY(load_boot_record(run.profile / kBootRecordName));
  const std::unique_ptr<GenerationCheck> ahead = check_ahead(store, run.runtime, run.slots.active);
  run.ahead = ahead.get();
  auto launcher = choose_launcher(run);
  // Ended before any launcher process is forked.
  if (ahead) ahead->stop();
  run.ahead = nullptr;
  return hand_over(run, TRY(std::move(launcher)));
}

}  // namespace

Result<> run_bootstrap(const Invocation& invocation, bool check_window) {
  Run run{.invocation = invocation, .check_window = check_window};
  run.profile = TRY(resolve_profile_dir(invocation));
  auto lock = TRY(acquire_instance_lock(run.profile));
  auto result = run_locked(run);
  run.store = nullptr;
  run.service = nullptr;
  return result;
}

}  // namespace bootstrap
