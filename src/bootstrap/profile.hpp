#pragma once
// Where the bootstrap keeps its files, the lock that keeps one bootstrap per profile, and the
// runtime directory holding installed launcher generations.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "distribution/base.hpp"
#include "distribution/error.hpp"

namespace bootstrap {

// Everything the program reads from its surroundings: the command line (program name first)
// and the two environment variables that locate the profile.
struct Invocation {
  std::vector<std::string> arguments;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
};

// current_invocation captures this process's arguments and environment.
Invocation current_invocation(int argc, const char* const* argv);

// resolve_profile_dir gives the profile directory; it creates nothing on disk, but resolves the
// part of the base directory (XDG_DATA_HOME, or HOME's ".local/share") that exists to its real
// path, so a link above the profile is not mistaken for one inside it. Fails with
// "Canal local désactivé" for an argument beginning with "--local-port", "Profil utilisateur
// absent" when neither variable locates one, "Emplacement de profil invalide" when the result is
// not absolute.
[[nodiscard]] distribution::Result<std::filesystem::path> resolve_profile_dir(const Invocation& invocation);

// acquire_instance_lock creates P/"bootstrap" (parents included, each flushed into its parent) and holds an exclusive flock on
// P/"bootstrap"/"instance.lock" for as long as the returned descriptor stays open. Another holder
// gives "Une autre instance utilise cette installation" over the lock error; a P/"bootstrap" that
// is a symbolic link to a directory gives "Chemin inattendu", any other non-directory in the way
// the operating-system error of creating it.
[[nodiscard]] distribution::Result<distribution::UniqueFd> acquire_instance_lock(const std::filesystem::path& profile);

// ensure_runtime_dir gives P/"runtime", created if missing (and flushed into P); "Chemin inattendu" when it is not a
// real directory.
[[nodiscard]] distribution::Result<std::filesystem::path> ensure_runtime_dir(const std::filesystem::path& profile);

// join appends `right` with one "/" unless `left` already ends with one (an empty `left`
// included: join("", "b") is "/b"); nothing else is changed.
std::string join(std::string_view left, std::string_view right);

}  // namespace bootstrap
