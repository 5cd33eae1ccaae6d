#include "bootstrap/profile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "distribution/base.hpp"

namespace bootstrap {

using distribution::fail;
using distribution::os_error;
using distribution::Result;
using distribution::wrap;

namespace {

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool asks_for_local_port(const std::string& argument) { return argument.starts_with("--local-port"); }

bool is_directory_following_links(const std::filesystem::path& path) {
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// make_directory_durable creates `directory` and flushes its parent, so that what is later made
// durable inside it is not lost with its entry. False with errno when mkdir fails.
[[nodiscard]] Result<bool> make_directory_durable(const std::filesystem::path& directory) {
  if (::mkdir(directory.c_str(), 0777) != 0) return false;
  TRY(distribution::sync_directory(directory.parent_path()));
  return true;
}

// make_directories creates `directory` and its missing parents, each durable in its parent
// before the next. Only an existing directory is taken as done: a file or a dangling link in the
// way is the creation's own error.
[[nodiscard]] Result<> make_directories(const std::filesystem::path& directory) {
  if (TRY(make_directory_durable(directory))) return {};
  int error = errno;
  std::filesystem::path parent = directory.parent_path();
  if (error == ENOENT && !parent.empty() && parent != directory) {
    TRY(make_directories(parent));
    if (TRY(make_directory_durable(directory))) return {};
    error = errno;
  }
  if (is_directory_following_links(directory)) return {};
  return os_error(error);
}

[[nodiscard]] Result<> require_real_directory(const std::filesystem::path& directory) {
  struct stat status{};
  if (::lstat(directory.c_str(), &status) != 0) return os_error(errno);
  if (!S_ISDIR(status.st_mode)) return fail("Chemin inattendu");
  return {};
}

// real_base gives an absolute base directory with its longest existing leading part resolved to
// its real path, the rest kept as written. Links above the profile are the desktop's own (a
// /home that leads to /var/home, a ~/.local/share kept elsewhere); the store's rules refuse links
// only from the profile's own "quilvane" down. A base that resolves to itself, or cannot be
// resolved, stays exactly as written and the steps that use it report what is wrong.
std::string real_base(const std::string& base) {
  std::string existing = base;
  for (;;) {
    if (char* real = ::realpath(existing.c_str(), nullptr)) {
      std::string resolved(real);
      std::free(real);
      if (resolved == existing) return base;
      return resolved + base.substr(existing.size());
    }
    if (errno != ENOENT) return base;
    const std::size_t last = existing.find_last_not_of('/');
    if (last == std::string::npos) return base;
    const std::size_t slash = existing.rfind('/', last);
    existing.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace

Invocation current_invocation(int argc, const char* const* argv) {
  Invocation invocation;
  for (int i = 0; i < argc; ++i) invocation.arguments.emplace_back(argv[i]);
  invocation.xdg_data_home = environment_value("XDG_DATA_HOME");
  invocation.home = environment_value("HOME");
  return invocation;
}

std::string join(std::string_view left, std::string_view right) {
  std::string joined(left);
  // Plain text joining: an empty left side gets the separator too, so an empty HOME puts the
  // profile under "/.local/share".
  if (!joined.ends_with('/')) joined += '/';
  joined += right;
  return joined;
}

Result<std::filesystem::path> resolve_profile_dir(const Invocation& invocation) {
  for (const auto& argument : invocation.arguments) {
    if (asks_for_local_port(argument)) return fail("Canal local désactivé");
  }
  std::string base;
  const auto& xdg = invocation.xdg_data_home;
  if (xdg && xdg->starts_with('/')) {
    base = *xdg;
  } else if (invocation.home) {
    base = join(*invocation.home, ".local/share");
  } else {
    return fail("Profil utilisateur absent");
  }
  if (base.starts_with('/')) base = real_base(base);
  std::string profile = join(base, "quilvane/launcher");
  if (!profile.starts_with('/')) return fail("Emplacement de profil invalide");
  return std::filesystem::path(profile);
}

Result<distribution::UniqueFd> acquire_instance_lock(const std::filesystem::path& profile) {
  std::filesystem::path directory = profile / "bootstrap";
  TRY(make_directories(directory));
  TRY(require_real_directory(directory));
  // O_NOFOLLOW: a planted link must not make us create or lock a file outside the profile.
  distribution::UniqueFd lock(
      ::open((directory / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!lock.valid()) return os_error(errno);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    auto error = distribution::os_error_value(errno);
    return std::unexpected(wrap("Une autre instance utilise cette installation", std::move(error)));
  }
  return lock;
}

Result<std::filesystem::path> ensure_runtime_dir(const std::filesystem::path& profile) {
  std::filesystem::path runtime = profile / "runtime";
  struct stat status{};
  if (::stat(runtime.c_str(), &status) != 0) {
    if (errno != ENOENT) return os_error(errno);
    if (!TRY(make_directory_durable(runtime))) return os_error(errno);
  }
  TRY(require_real_directory(runtime));
  return runtime;
}

}  // namespace bootstrap
