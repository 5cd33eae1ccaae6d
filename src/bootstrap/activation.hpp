#pragma once
// Launcher activation: a verified release becomes an installed generation that has passed every
// check and is recorded as active, or the intact active generation of that release is used as
// it is. Slot verification decides whether an installed generation may still be started.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bootstrap/boot_record.hpp"
#include "bootstrap/generation_check.hpp"
#include "bootstrap/launcher.hpp"
#include "bootstrap/profile.hpp"
#include "distribution/error.hpp"
#include "distribution/manifest.hpp"
#include "distribution/storage.hpp"
#include "distribution/update.hpp"

namespace bootstrap {

// The launcher's manifest path, and its name inside a generation directory.
inline constexpr std::string_view kLauncherFile = "quilvane_launcher";
inline constexpr std::uint64_t kLowestLauncherApi = 2;
inline constexpr std::string_view kLauncherComponent = "launcher";
inline constexpr std::string_view kLauncherPlatform = "linux-x64";
inline constexpr std::string_view kLauncherChannel = "stable";
inline constexpr int kMaxBuildNameDraws = 65536;

// The launcher the run settled on: its executable inside an installed generation, and whether
// this run installed it (its readiness check has then already run).
struct ActivatedLauncher {
  std::filesystem::path executable;
  bool fresh = false;
};

// A slot that verified, with the executable of its generation.
struct UsableSlot {
  Entry entry;
  std::filesystem::path executable;
};

// locate_launcher gives `directory`/"quilvane_launcher" once the manifest allows interface 2 or
// higher ("Version de l'interface non prise en charge"), lists the launcher ("Lanceur absent";
// nothing is examined then) and the directory holds exactly its files, each intact (verify_tree's
// and verify_installed_file's errors).
[[nodiscard]] distribution::Result<std::filesystem::path> locate_launcher(const std::filesystem::path& directory,
                                                                          const distribution::Manifest& manifest);

// verify_slot gives the launcher of an installed generation while its manifest is still trusted
// and stored (verified_manifest's errors), its name and directory pass generation_dir, and
// locate_launcher accepts it.
// With `ahead`, its verdict stands for locate_launcher's file checks when it is of this slot.
[[nodiscard]] distribution::Result<std::filesystem::path> verify_slot(const distribution::Store& store,
                                                                      const std::filesystem::path& runtime,
                                                                      const Entry& entry,
                                                                      GenerationCheck* ahead = nullptr);

// first_usable_slot: the first present slot, in the given order, that verify_slot accepts, or
// nullopt. The errors of the slots tried are not kept.
std::optional<UsableSlot> first_usable_slot(std::span<const std::optional<Entry>> slots,
                                            const distribution::Store& store, const std::filesystem::path& runtime,
                                            GenerationCheck* ahead = nullptr);

// check_ahead begins checking the files of the `active` slot while its manifest is trusted and
// stored and its name passes generation_dir; otherwise nothing is begun (null).
std::unique_ptr<GenerationCheck> check_ahead(const distribution::Store& store, const std::filesystem::path& runtime,
                                             const std::optional<Entry>& active);

// space_requirement: twice the archive's size plus the size of every file, in bytes (an
// amount past 64 bits counts as the largest one).
std::uint64_t space_requirement(const distribution::Manifest& manifest);

// create_build_directory makes `runtime`/"build-" + draw() exclusively (0777 before the umask),
// drawing again while the name is taken; after 65536 taken names it fails with "too many
// temporary files exist". random_build_suffix gives the 16 letters or digits of the real draw.
[[nodiscard]] distribution::Result<std::filesystem::path> create_build_directory(
    const std::filesystem::path& runtime, const std::function<std::string()>& draw);
std::string random_build_suffix();

// activate_launcher installs the plan's release, or reuses the active generation when it already
// holds that release and still verifies (nothing changes on disk then; `fresh` is false). A new
// installation checks free space, downloads the archive, extracts and verifies it in a fresh
// build directory in `runtime`, confirms the plan, runs the readiness check (with the
// invocation's "--stay-open" arguments), confirms the plan again, writes P/"boot-active.json"
// with the new generation as active and the first old slot that still verifies as previous, and
// removes the old generations no longer named. On success `slots` holds the new record and
// `fresh` is true. Errors: "Archive du lanceur manquante", then those of the steps unchanged
// (the free-space message, the download's, the archive's, locate_launcher's, "STALE_PLAN", the
// readiness check's, the boot record write's). After a failure the build directory is gone and
// the boot record names what it named before, with one exception: when only the flush of the
// profile directory fails, the record has already been replaced, so the new generation stays
// (named by it) and so do the old ones; `slots` is left as it was. `ahead` serves the reuse of
// the active generation only and is stopped when a new installation begins.
[[nodiscard]] distribution::Result<ActivatedLauncher> activate_launcher(
    Slots& slots, const distribution::Store& store, const distribution::Service& service,
    const std::filesystem::path& runtime, const std::filesystem::path& profile, const distribution::Plan& plan,
    const Invocation& invocation, const ReadinessClock& clock = {}, GenerationCheck* ahead = nullptr);

}  // namespace bootstrap
