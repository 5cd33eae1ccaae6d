#include "bootstrap/activation.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "bootstrap/durable_json.hpp"
#include "disk/archive.hpp"
#include "disk/tree.hpp"

namespace bootstrap {

using distribution::fail;
using distribution::Manifest;
using distribution::os_error;
using distribution::Plan;
using distribution::Result;
using distribution::Service;
using distribution::Store;
using distribution::VerifiedManifest;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBuildPrefix = "build-";
constexpr std::size_t kBuildSuffixLength = 16;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

[[nodiscard]] Result<VerifiedManifest> stored_manifest(const Store& store, std::string_view digest) {
  return distribution::verified_manifest(store, kLauncherComponent, kLauncherPlatform, kLauncherChannel, digest);
}

// A build directory is temporary until the boot record names it: leaving scope without keep()
// deletes it with everything extracted into it.
class BuildDirectory {
 public:
  explicit BuildDirectory(fs::path path) : path_(std::move(path)) {}
  BuildDirectory(const BuildDirectory&) = delete;
  BuildDirectory& operator=(const BuildDirectory&) = delete;
  ~BuildDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;  // nothing better to do with a directory that will not go away
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::string name() const { return path_.filename().string(); }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// install builds the generation in `build` and proves it: extracted from the verified archive,
// every file intact, the plan still current before and after the launcher showed it starts.
[[nodiscard]] Result<fs::path> install(const Store& store, const Service& service, const Plan& plan,
                                       distribution::ObjectFile archive, const BuildDirectory& build,
                                       const fs::path& profile, const Invocation& invocation,
                                       const ReadinessClock& clock) {
  TRY(disk::verify_and_extract_archive(std::move(archive), plan.manifest(), build.path()));
  fs::path launcher = TRY(locate_launcher(build.path(), plan.manifest()));
  TRY(distribution::check_plan(store, service, plan));
  TRY(run_window_check(invocation, launcher, profile, clock));
  TRY(distribution::check_plan(store, service, plan));
  return launcher;
}

// prune removes the old generations the new record no longer names. Failures leave a
// generation where it is: it is merely unnamed, and the new record is already in place.
void prune(const Slots& old, const std::optional<Entry>& kept, const Store& store, const fs::path& runtime) {
  for (const std::optional<Entry>& slot : {old.active, old.previous}) {
    if (!slot) continue;
    if (kept && kept->generation == slot->generation) continue;
    auto manifest = stored_manifest(store, slot->manifest);
    if (!manifest) continue;
    auto directory = generation_dir(runtime, slot->generation);
    if (!directory) continue;
    (void)disk::remove_generation(*directory, (*manifest)->files);
  }
}

// What locate_launcher asks of the manifest alone, before any file is examined.
[[nodiscard]] Result<> check_launcher_listed(const Manifest& manifest) {
  if (manifest.provides.launcher_api.value_or(0) < kLowestLauncherApi) {
    return fail("Version de l'interface non prise en charge");
  }
  bool listed = false;
  for (const distribution::FileEntry& file : manifest.files) listed = listed || file.path == kLauncherFile;
  if (!listed) return fail("Lanceur absent");
  return {};
}

}  // namespace

Result<fs::path> locate_launcher(const fs::path& directory, const Manifest& manifest) {
  TRY(check_launcher_listed(manifest));
  TRY(disk::verify_generation(directory, manifest.files));
  return directory / kLauncherFile;
}

Result<fs::path> verify_slot(const Store& store, const fs::path& runtime, const Entry& entry, GenerationCheck* ahead) {
  const VerifiedManifest manifest = TRY(stored_manifest(store, entry.manifest));
  fs::path directory = TRY(generation_dir(runtime, entry.generation));
  if (ahead != nullptr) {
    // The manifest digest fixes the file list the check ahead used, so only its verdict is taken.
    if (std::optional<Result<>> verdict = ahead->verdict(entry, directory)) {
      TRY(check_launcher_listed(manifest));
      TRY(std::move(*verdict));
      return directory / kLauncherFile;
    }
  }
  return locate_launcher(directory, manifest);
}

std::optional<UsableSlot> first_usable_slot(std::span<const std::optional<Entry>> slots, const Store& store,
                                            const fs::path& runtime, GenerationCheck* ahead) {
  for (const std::optional<Entry>& slot : slots) {
    if (!slot) continue;
    if (auto executable = verify_slot(store, runtime, *slot, ahead)) {
      return UsableSlot{*slot, std::move(*executable)};
    }
  }
  return std::nullopt;
}

std::unique_ptr<GenerationCheck> check_ahead(const Store& store, const fs::path& runtime,
                                             const std::optional<Entry>& active) {
  if (!active) return nullptr;
  auto manifest = stored_manifest(store, active->manifest);
  if (!manifest) return nullptr;
  auto directory = generation_dir(runtime, active->generation);
  if (!directory) return nullptr;
  return std::make_unique<GenerationCheck>(*active, std::move(*directory), (*manifest)->files);
}

std::uint64_t space_requirement(const Manifest& manifest) {
  std::uint64_t archive = manifest.archive ? manifest.archive->size : 0;
  std::uint64_t required = saturating_add(archive, archive);
  for (const distribution::FileEntry& file : manifest.files) required = saturating_add(required, file.size);
  return required;
}

std::string random_build_suffix() {
  std::string suffix;
  while (suffix.size() < kBuildSuffixLength) suffix += random_suffix();
  suffix.resize(kBuildSuffixLength);
  return suffix;
}

Result<fs::path> create_build_directory(const fs::path& runtime, const std::function<std::string()>& draw) {
  for (int attempt = 0; attempt < kMaxBuildNameDraws; ++attempt) {
    fs::path candidate = runtime / (std::string(kBuildPrefix) + draw());
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) return os_error(errno);
  }
  return fail("too many temporary files exist");
}

Result<ActivatedLauncher> activate_launcher(Slots& slots, const Store& store, const Service& service,
                                            const fs::path& runtime, const fs::path& profile, const Plan& plan,
                                            const Invocation& invocation, const ReadinessClock& clock,
                                            GenerationCheck* ahead) {
  const std::string& digest = plan.decision().manifest_sha256;
  // A damaged active generation of the same release is installed afresh, not repaired.
  if (slots.active && slots.active->manifest == digest) {
    if (auto executable = verify_slot(store, runtime, *slots.active, ahead)) {
      return ActivatedLauncher{*executable, false};
    }
  }
  // Every later use of a slot checks it again, when it is used.
  if (ahead != nullptr) ahead->stop();
  if (!plan.manifest().archive) return fail("Archive du lanceur manquante");
  TRY(disk::check_free_space(runtime, space_requirement(plan.manifest())));
  const distribution::CancelFlag never_cancelled{false};
  distribution::ObjectFile archive = TRY(distribution::fetch_plan_archive_file(
      store, service, plan, *plan.manifest().archive, never_cancelled, [](std::uint64_t, std::uint64_t) {}));
  BuildDirectory build(TRY(create_build_directory(runtime, random_build_suffix)));
  fs::path launcher = TRY(install(store, service, plan, std::move(archive), build, profile, invocation, clock));
  // The record may name the generation only once its directories' entries are on disk.
  TRY(disk::flush_generation(build.path(), plan.manifest().files));

  const std::array<std::optional<Entry>, 2> old_slots{slots.active, slots.previous};
  const Slots record{Entry{build.name(), digest}, [&]() -> std::optional<Entry> {
                       if (auto usable = first_usable_slot(old_slots, store, runtime)) return usable->entry;
                       return std::nullopt;
                     }()};
  // The boot record's durable write, in its two steps: once the rename is done the record names
  // D, so D must stay even if the flush after it fails, or that record would point at nothing.
  // The old generations stay too until the record is known to be on disk.
  const fs::path record_path = profile / kBootRecordName;
  TRY(replace_file(record_path, boot_record_json(record)));
  build.keep();
  TRY(flush_parent_directory(record_path));
  prune(slots, record.previous, store, runtime);
  slots = record;
  return ActivatedLauncher{std::move(launcher), true};
}

}  // namespace bootstrap
