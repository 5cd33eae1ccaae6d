/*
 * Checks an installed tree against a list of files, flushes its directories and removes its files.
 * The walk compares names and entry types by striking found paths off two sets, while size and
 * digest are checked separately, file by file. The combined check runs both at once, sharing a
 * flag that lets a failed walk cut the hashing short, and still reports the walk's error first.
 * Paths are compared by component, so functions that build sets of paths first normalise the root.
 */
#include "disk/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "disk/entry_type.hpp"
#include "disk/in_order.hpp"
#include "disk/install_path.hpp"
#include "distribution/base.hpp"

namespace disk {

using distribution::fail;
using distribution::FileEntry;
using distribution::os_error;
using distribution::Result;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMebibyte = 1048576;

// Paths compare by their components, so hash them the same way.
struct PathHash {
  std::size_t operator()(const fs::path& p) const { return fs::hash_value(p); }
};
using PathSet = std::unordered_set<fs::path, PathHash>;

struct DirCloser {
  void operator()(DIR* dir) const { (void)::closedir(dir); }
};

// list_directory gives the names in `dir`, without "." and "..". The directory is opened
// without following a link, so what is listed is what was checked.
[[nodiscard]] Result<std::vector<std::string>> list_directory(const fs::path& dir) {
  distribution::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd.get()));
  if (!stream) return os_error(errno);
  (void)fd.release();  // the stream owns it now
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno before each call is what
    // tells the two apart.
    errno = 0;
    dirent* dir_entry = ::readdir(stream.get());
    if (dir_entry == nullptr) {
      if (errno != 0) return os_error(errno);
      break;
    }
    std::string_view name = dir_entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// Paths compare by components, and "dir/" has one more (empty) than "dir".
fs::path base_of(const fs::path& root) {
  // "/opt/app/" ends in an empty component, so its parent "/opt/app" is the same directory. "/"
  // has no relative part and is kept, as it has no parent to fall back on.
  return !root.has_filename() && root.has_relative_path() ? root.parent_path() : root;
}

[[nodiscard]] Result<struct stat> lstat_of(const fs::path& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return os_error(errno);
  return status;
}

}  // namespace

// Both sets start with everything the list needs, and the walk erases what it meets: a name in
// neither set is foreign, and whatever is left at the end is missing.
Result<> verify_tree(const fs::path& given_root, const std::vector<FileEntry>& files) {
  const fs::path root = base_of(given_root);
  PathSet expected_files;
  PathSet expected_dirs;
  for (const FileEntry& file : files) {
    fs::path joined = root / file.path;
    // For "a/b/c.txt" this adds root/a/b, then root/a, and stops at root. The other two conditions
    // end the climb at the top of a path that does not pass through root.
    for (fs::path dir = joined.parent_path(); dir != root && dir.has_relative_path() && dir != dir.parent_path();
         dir = dir.parent_path()) {
      if (!expected_dirs.insert(dir).second) break;  // its ancestors are in already
    }
    expected_files.insert(std::move(joined));
  }

  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    struct stat status = TRY(lstat_of(dir));
    if (!S_ISDIR(status.st_mode)) return fail("Chemin inattendu");
    std::vector<std::string> names = TRY(list_directory(dir));
    for (const std::string& name : names) {
      fs::path child_path = dir / name;
      // erase both looks the name up and marks it found. Were a path listed as a file and also
      // needed as a directory, only the directory entry is struck off and the file counts as
      // missing.
      if (expected_dirs.erase(child_path) != 0) {
        struct stat child = TRY(lstat_of(child_path));
        if (!S_ISDIR(child.st_mode)) return fail("Chemin inattendu");
        stack.push_back(std::move(child_path));
      } else if (expected_files.erase(child_path) != 0) {
        TRY(check_entry_type(child_path, false));
      } else {
        return fail("Fichier étranger à la version installée");
      }
    }
  }
  if (!expected_files.empty() || !expected_dirs.empty()) {
    return fail("Un ou plusieurs fichiers sont manquants.");
  }
  return {};
}

Result<> verify_installed_file(const fs::path& root, const FileEntry& file) {
  fs::path path = TRY(resolve_install_path(root, file.path, false));
  auto verified = verify_file(path, file.size, file.sha256);
  if (!verified) {
    return std::unexpected(distribution::wrap("Fichier à réparer — " + file.path, std::move(verified).error()));
  }
  return {};
}

Result<> verify_installed_files(const fs::path& root, const std::vector<FileEntry>& files, unsigned workers) {
  return run_in_order(files.size(), worker_count(workers, files.size()),
                      [&](std::size_t i, unsigned) { return verify_installed_file(root, files[i]); });
}

Result<> verify_generation(const fs::path& root, const std::vector<FileEntry>& files, unsigned workers,
                           const std::atomic<bool>* stop) {
  std::atomic<bool> tree_failed{false};
  std::optional<Result<>> tree;
  const auto walk = [&] {
    tree = verify_tree(root, files);
    if (!*tree) tree_failed.store(true, std::memory_order_release);
  };
  // Declared after tree and tree_failed, which the thread writes: if an exception leaves this
  // function, the jthread destructor joins before those two are destroyed.
  std::optional<std::jthread> walker;
  try {
    walker.emplace(walk);
  } catch (const std::system_error&) {
    walk();  // no thread to be had: the tree first, as in order
    TRY(std::move(*tree));
  }
  // A failed walk decides the verdict whatever the files hold, so their hashing may stop.
  Result<> contents =
      run_in_order(files.size(), worker_count(workers, files.size()), [&](std::size_t i, unsigned) -> Result<> {
        // This text stays internal: the flag is raised after tree holds an error, and that error
        // is returned below before contents is looked at.
        if (tree_failed.load(std::memory_order_acquire)) return fail("verify_tree failed");
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return fail("CANCELLED");
        return verify_installed_file(root, files[i]);
      });
  // tree is written by the walker without a lock, so it may be read only after the join. stop does
  // not shorten this wait, since verify_tree does not look at it.
  if (walker) walker->join();
  TRY(std::move(*tree));
  return contents;
}

Result<> check_free_space(const fs::path& path, std::uint64_t required) {
  std::uint64_t available = 0;
  // The target may not exist yet, so a failed statvfs moves on to the parent. If none answers,
  // available stays 0 and a non-zero requirement is refused.
  for (fs::path at = path;; at = at.parent_path()) {
    struct statvfs stats{};
    if (::statvfs(at.c_str(), &stats) == 0) {
      // f_bavail counts what an unprivileged process may use, in units of f_frsize, not f_bsize.
      std::uint64_t blocks = stats.f_bavail;
      std::uint64_t block_size = stats.f_frsize;
      // More space than 64 bits can count is enough for anything.
      available = block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size
                      ? std::numeric_limits<std::uint64_t>::max()
                      : blocks * block_size;
      break;
    }
    if (at.empty() || at == at.parent_path()) break;
  }
  return check_space(available, required);
}

Result<> check_space(std::uint64_t available, std::uint64_t required) {
  if (required <= available) return {};
  std::uint64_t shortfall = required - available;
  // Rounds up without an addition that could overflow: 2097153 bytes short gives 2 whole units and
  // a remainder of 1, hence 3 Mio.
  std::uint64_t missing = shortfall / kMebibyte + (shortfall % kMebibyte != 0 ? 1 : 0);
  return fail("Espace insuffisant. Il manque " + std::to_string(missing) + " Mio.");
}

Result<> flush_generation(const fs::path& given_root, const std::vector<FileEntry>& files) {
  const fs::path root = base_of(given_root);
  PathSet dirs;
  for (const FileEntry& file : files) {
    for (fs::path dir = fs::path(file.path).parent_path(); !dir.empty(); dir = dir.parent_path()) {
      dirs.insert(root / dir);
    }
  }
  std::vector<fs::path> ordered(dirs.begin(), dirs.end());
  auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
  // Components are counted, so dir/a/b comes before dir/a; the path itself breaks ties and makes
  // the order repeatable, as a hash set has none.
  std::sort(ordered.begin(), ordered.end(), [&](const fs::path& a, const fs::path& b) {
    auto da = depth(a), db = depth(b);
    return da != db ? da > db : a < b;
  });
  ordered.push_back(root);
  ordered.push_back(root.parent_path());
  for (const fs::path& dir : ordered) {
    distribution::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    if (::fsync(fd.get()) != 0) return os_error(errno);
  }
  return {};
}

// Runs in two passes: every listed file still present is resolved and type-checked before the
// first unlink, so a refused path leaves the tree untouched.
Result<> remove_generation(const fs::path& given_root, const std::vector<FileEntry>& files) {
  const fs::path root = base_of(given_root);
  std::vector<fs::path> removals;
  PathSet dirs;
  for (const FileEntry& file : files) {
    fs::path joined = root / file.path;
    struct stat status{};
    if (::stat(joined.c_str(), &status) != 0) {
      // Already gone: an earlier removal got this far. A dangling link is left alone too.
      if (errno == ENOENT) continue;
      return os_error(errno);
    }
    fs::path resolved = TRY(resolve_install_path(root, file.path, false));
    TRY(check_entry_type(resolved, false));
    for (fs::path dir = resolved.parent_path(); dir != root && dir.has_relative_path() && dir != dir.parent_path();
         dir = dir.parent_path()) {
      dirs.insert(dir);
    }
    removals.push_back(std::move(resolved));
  }
  for (const fs::path& path : removals) {
    if (::unlink(path.c_str()) != 0) return os_error(errno);
  }
  std::vector<fs::path> ordered(dirs.begin(), dirs.end());
  auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
  // A directory can be removed once its subdirectories are gone, hence the deepest first.
  std::sort(ordered.begin(), ordered.end(), [&](const fs::path& a, const fs::path& b) {
    auto da = depth(a), db = depth(b);
    return da != db ? da > db : a < b;
  });
  // A directory that still holds files the manifest does not name stays.
  for (const fs::path& dir : ordered) (void)::rmdir(dir.c_str());
  // POSIX lets rmdir report a non-empty directory as either ENOTEMPTY or EEXIST; both mean root
  // keeps other content and count as success.
  if (::rmdir(root.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) return os_error(errno);
  return {};
}

}  // namespace disk
