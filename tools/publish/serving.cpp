// Pins of the channel documents for nginx, and the reload that makes nginx serve them.

#include "serving.hpp"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "distribution/protocol.hpp"

// Handed to posix_spawn in run_reload, so the reload command runs with this process's environment.
extern char** environ;

namespace publish {
namespace {

namespace fs = std::filesystem;

// Bounds both the reading of settings.json and its parsing.
constexpr std::size_t kMaxSettingsBytes = 16384;

// Accepts only ASCII letters, digits, dot, underscore and hyphen, because pins_text puts these
// names unquoted and unescaped into an nginx location. The names "." and ".." consist of allowed
// characters and need their own test. Other names with a leading dot pass, which is how
// verified_channels gets to see and skip ".tmp" entries.
bool is_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// sorted_names lists the names in `dir`, refusing any name a stream key cannot hold.
[[nodiscard]] Result<std::vector<std::string>> sorted_names(const fs::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  // An error while opening or advancing ends the loop and is reported after it, so a partly read
  // directory is never returned as a complete list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_name(name)) return fail("unexpected entry " + it->path().string() + " in the channel tree");
    names.push_back(std::move(name));
  }
  if (ec) return std::unexpected(distribution::wrap(dir.string(), distribution::os_error_value(ec.value())));
  // Directory order is unspecified; sorting makes the same tree give the same pins file each time.
  std::sort(names.begin(), names.end());
  return names;
}

// file_type_is checks what `path` is, without following a symbolic link.
[[nodiscard]] Result<> file_type_is(const fs::path& path, fs::file_type wanted) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(distribution::wrap(path.string(), distribution::os_error_value(ec.value())));
  if (status.type() != wanted) return fail("unexpected entry " + path.string() + " in the channel tree");
  return {};
}

// Inserts its values as they are, so they must be fit for the configuration beforehand: write_pins
// passes the copies path through config_safe, the key is built from names that is_name accepted,
// and the digest is hexadecimal.
std::string pins_text(const std::string& copies, const std::vector<PinnedChannel>& channels) {
  std::string t;
  t += "# Written by quilvane-publish with every publication; included by its nginx server block.\n";
  t += "# Each channel document is served from a copy named by its digest, with that digest as ETag.\n";
  for (const PinnedChannel& channel : channels) {
    // The "=" form matches this one URL exactly, so each channel gets a block of its own and no
    // prefix rule takes part.
    t += "location = /api/v2/channels/" + channel.key + " {\n";
    t += "    alias \"" + copies + "/" + channel.digest + "\";\n";
    t += "    default_type application/json;\n";
    // An ETag's value includes its double quotes, so they are escaped inside nginx's own quotes:
    // the file holds "\"DIGEST\"" and the client receives "DIGEST" with one pair of quotes.
    t += "    add_header ETag \"\\\"" + channel.digest + "\\\"\";\n";
    // With "always" nginx adds the header to error responses as well, so those are not stored by
    // caches either.
    t += "    add_header Cache-Control \"no-store\" always;\n";
    t += "}\n";
  }
  return t;
}

// pinned_digests: the copies a pins file names (those its workers may still serve).
std::set<std::string> pinned_digests(const std::string& text) {
  std::set<std::string> digests;
  // This is the tail of pinned_copy_dir plus a slash. The two must change together, or
  // after_publication would find no earlier digests and delete copies that old workers still
  // serve.
  const std::string marker = "/nginx/channels/";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    // A SHA-256 digest is 64 hexadecimal characters. Near the end of the text substr returns
    // fewer, and whatever is not a digest is dropped by the check below.
    std::string digest = text.substr(at + marker.size(), 64);
    if (distribution::is_hex_digest(digest)) digests.insert(digest);
  }
  return digests;
}

// children_of lists the live (not yet reaped or exited) children of `parent`.
std::set<pid_t> children_of(pid_t parent) {
  std::set<pid_t> children;
  DIR* proc = ::opendir("/proc");
  // Without a readable /proc the set is empty, the same answer as for a parent with no children.
  if (proc == nullptr) return children;
  while (dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    // In /proc the entries named by digits alone are the processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    auto stat = read_document("/proc/" + name + "/stat", 4096);
    // A process can end between the listing and this read; it is then simply no longer a child.
    if (!stat) continue;
    // "PID (COMM) STATE PPID ...": COMM may hold spaces and parentheses, so read after the last ')'.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    // In "1234 (nginx) S 1200", counted from the closing parenthesis, the state S is 2 characters
    // on and the parent's number starts 4 on. The length test above keeps both positions inside
    // the text.
    const char state = (*stat)[close + 2];
    const long ppid = std::strtol(stat->c_str() + close + 4, nullptr, 10);
    // Exited processes stay listed until their parent reaps them. Counting them would make
    // wait_for_new_workers wait for workers that no longer answer anyone.
    if (ppid == parent && state != 'Z' && state != 'X') children.insert(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(proc);
  return children;
}

// Gives no value when there is no pid file setting, no readable file or no process that can be
// signalled; after_publication then runs the reload without waiting for workers.
std::optional<pid_t> master_pid(const std::string& pid_file) {
  if (pid_file.empty()) return std::nullopt;
  auto text = read_document(pid_file, 64);
  if (!text) return std::nullopt;
  const long pid = std::strtol(text->c_str(), nullptr, 10);
  // Text that is not a number converts to 0, and kill takes 0 and negative numbers as process
  // groups, so anything up to 1 is refused first. Signal 0 delivers nothing and only tests that
  // the process exists and may be signalled.
  if (pid <= 1 || ::kill(static_cast<pid_t>(pid), 0) != 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// run_reload runs the command through /bin/sh; its output goes to standard error, so that a
// verb's own output (JSON among it) stays what the verb prints.
[[nodiscard]] Result<> run_reload(const std::string& command) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, so the result itself is what
  // gets reported below.
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(distribution::wrap("/bin/sh", distribution::os_error_value(spawned)));
  int status = 0;
  // A signal handled by this process can interrupt the wait; the command is still running then, so
  // the wait is resumed.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return os_error(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // A shell that cannot find the command exits with status 127, so a mistyped reload setting shows
  // up here and not as a failed spawn.
  const std::string how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                            : "ended by signal " + std::to_string(WTERMSIG(status));
  return fail("the reload command `" + command + "` " + how);
}

// wait_for_new_workers: nginx starts the new workers before it tells the old ones to stop
// accepting, so once no worker from before the reload is left, every new connection reaches a
// worker on the new pins. A worker still finishing a long download keeps answering the previous
// document with its own digest, which is consistent: that one is not waited for past the limit.
[[nodiscard]] Result<> wait_for_new_workers(pid_t master, const std::set<pid_t>& before) {
  using clock = std::chrono::steady_clock;
  // The steady clock keeps the limit at 10 s even if the system time is set meanwhile.
  const auto started = clock::now();
  bool renewed = false;
  while (clock::now() - started < std::chrono::seconds(10)) {
    // Checked on every round, because a master that is gone has no children and the loop would
    // otherwise run to its limit.
    if (::kill(master, 0) != 0) return fail("nginx (pid " + std::to_string(master) + ") ended during its reload");
    std::set<pid_t> now = children_of(master);
    // Once a new worker has been seen this stays true. Both conditions are needed: just after the
    // command returns the old workers may still be the only ones, and an empty list alone does not
    // prove that the new pins are in use. With 101 and 102 before, the list 101, 102, 201 means
    // waiting on, and 201, 202 ends the wait.
    renewed = renewed || std::any_of(now.begin(), now.end(), [&](pid_t p) { return !before.contains(p); });
    const bool old_left = std::any_of(now.begin(), now.end(), [&](pid_t p) { return before.contains(p); });
    if (renewed && !old_left) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // At the limit, only the absence of any new worker is an error; old workers that remain beside
  // new ones are accepted.
  if (!renewed) {
    return fail("nginx (pid " + std::to_string(master) +
                ") started no new worker within 10 s of the reload: see its error log");
  }
  return {};
}

}  // namespace

std::string settings_path(const std::string& repo_dir) { return repo_dir + "/nginx/settings.json"; }
std::string pinned_copy_dir(const std::string& absolute_repo) { return absolute_repo + "/nginx/channels"; }

Result<std::string> absolute_existing(std::string_view path) {
  std::string text(path);
  char resolved[PATH_MAX];
  // realpath fails when any part of the path does not exist, so the path must exist before this is
  // called. The result is absolute.
  if (::realpath(text.c_str(), resolved) == nullptr) {
    return std::unexpected(distribution::wrap(text, distribution::os_error_value(errno)));
  }
  return std::string(resolved);
}

// In double quotes nginx reads "$" as a variable and "\" as an escape; neither has a meaning in
// a path, so such a path is refused rather than escaped.
Result<> config_safe(const std::string& text) {
  for (const char ch : text) {
    // Where char is signed, the bytes of a non-ASCII letter are negative and would compare below
    // 0x20. The conversion lets paths with UTF-8 names pass.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '$') {
      return fail(text +
                  ": a path holding a quote, backslash, dollar sign or control character cannot go "
                  "into an nginx configuration");
    }
  }
  return {};
}

Result<std::optional<ServeSettings>> read_serve_settings(const std::string& repo_dir) {
  const std::string path = settings_path(repo_dir);
  struct stat st{};
  // Only a file that does not exist means "no settings". Any other failure goes on to
  // read_document, so settings that are present but unreadable become an error and do not silently
  // turn off pinning.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<ServeSettings>();
  std::string bytes = TRY(read_document(path, kMaxSettingsBytes));
  // The inner function collects every parsing error, so that the path is put before them in one
  // place below.
  auto settings = [&]() -> Result<ServeSettings> {
    JsonValue doc = TRY(distribution::parse_json(bytes, kMaxSettingsBytes));
    auto reader = TRY(distribution::JsonRecord::open(doc, "settings"));
    ServeSettings s;
    s.pins = TRY(reader.text("pins"));
    // An absent reload or pid reads as empty, which means none; write_serve_settings leaves empty
    // ones out, so the two agree.
    s.reload = TRY(reader.optional_text("reload")).value_or("");
    s.pid = TRY(reader.optional_text("pid")).value_or("");
    TRY(reader.finish());
    return s;
  }();
  if (!settings) return std::unexpected(distribution::wrap(path, std::move(settings).error()));
  return std::optional<ServeSettings>(std::move(*settings));
}

Result<> write_serve_settings(const std::string& repo_dir, const ServeSettings& settings) {
  JsonValue doc = JsonValue::object();
  doc.set("pins", JsonValue::string(settings.pins));
  if (!settings.pid.empty()) doc.set("pid", JsonValue::string(settings.pid));
  if (!settings.reload.empty()) doc.set("reload", JsonValue::string(settings.reload));
  std::string bytes;
  TRY(distribution::write_canonical_json(doc, 0, bytes));
  bytes += '\n';
  return put_document(settings_path(repo_dir), bytes);
}

Result<std::vector<PinnedChannel>> verified_channels(const Repository& repo) {
  std::vector<PinnedChannel> pinned;
  const fs::path channels = fs::path(repo.api()) / "channels";
  std::error_code ec;
  // A repository without a channels directory has published nothing yet: an empty list, not an
  // error.
  if (!fs::exists(fs::symlink_status(channels, ec))) return pinned;
  TRY(file_type_is(channels, fs::file_type::directory));
  for (const std::string& component : TRY(sorted_names(channels))) {
    TRY(file_type_is(channels / component, fs::file_type::directory));
    for (const std::string& platform : TRY(sorted_names(channels / component))) {
      const fs::path platform_dir = channels / component / platform;
      TRY(file_type_is(platform_dir, fs::file_type::directory));
      for (const std::string& channel : TRY(sorted_names(platform_dir))) {
        if (channel.starts_with(".tmp")) continue;  // an interrupted write, never served
        const fs::path file = platform_dir / channel;
        // Links are not followed, so a symbolic link is refused here even when it leads to a
        // regular file.
        TRY(file_type_is(file, fs::file_type::regular));
        std::string bytes = TRY(read_document(file.string(), distribution::kMaxDecisionBytes));
        if (bytes.size() > distribution::kMaxDecisionBytes) {
          return fail(file.string() + ": channel document over " + std::to_string(distribution::kMaxDecisionBytes) +
                      " bytes");
        }
        auto read = read_channel(repo, {component, platform, channel});
        if (!read) {
          return std::unexpected(
              distribution::wrap("refusing to pin a channel document that does not verify", std::move(read).error()));
        }
        // The digest is taken over the very bytes that become the pinned copy, because it serves
        // as both the copy's name and its ETag.
        pinned.push_back({component + "/" + platform + "/" + channel, distribution::sha256_hex(bytes), bytes});
      }
    }
  }
  return pinned;
}

Result<> write_pins(const std::string& absolute_repo, const ServeSettings& settings,
                    const std::vector<PinnedChannel>& channels) {
  const std::string copies = pinned_copy_dir(absolute_repo);
  // The path is about to stand between double quotes in the pins file, so it is refused before
  // anything is written.
  TRY(config_safe(copies));
  TRY(ensure_directories(copies));
  // The copies first: the pins file must never name a copy that is not there.
  for (const PinnedChannel& channel : channels) {
    const std::string path = copies + "/" + channel.digest;
    auto there = read_document(path, distribution::kMaxDecisionBytes);
    // A copy already holding the right bytes is left alone; one that is missing, unreadable or
    // different is written again. Channels with identical documents share one copy.
    if (!there || *there != channel.document) TRY(write_output(path, channel.document));
  }
  // An error before this point leaves the previous pins file in force, and its copies are still
  // there, since only after_publication removes any, and later.
  return put_document(settings.pins, pins_text(copies, channels));
}

Result<> after_publication(const Repository& repo) {
  auto settings = TRY(read_serve_settings(repo.dir()));
  if (!settings) return {};
  // The channel document is already live when this runs, so an error here undoes nothing. The
  // inner function gathers all failures so that the message below can say so.
  auto outcome = [&]() -> Result<> {
    const std::string absolute = TRY(absolute_existing(repo.dir()));
    std::vector<PinnedChannel> channels = TRY(verified_channels(repo));
    // Must be read before write_pins replaces the file, since old workers go on serving these
    // copies. If the old file names D1 and the new one D2, both are kept and an older D0 is
    // removed; D1 goes once a later publication finds only D2 pinned.
    std::set<std::string> keep = pinned_digests(read_document(settings->pins, 1 << 20).value_or(""));
    TRY(write_pins(absolute, *settings, channels));
    if (!settings->reload.empty()) {
      const std::optional<pid_t> master = master_pid(settings->pid);
      // The workers are listed before the reload; listed afterwards, new ones would count as old
      // and the wait would look for the wrong processes to leave.
      const std::set<pid_t> before = master ? children_of(*master) : std::set<pid_t>();
      TRY(run_reload(settings->reload));
      if (master) TRY(wait_for_new_workers(*master, before));
    }
    // Copies neither pinned now nor by the file the old workers read are no longer served.
    for (const PinnedChannel& channel : channels) keep.insert(channel.digest);
    const std::string copies = pinned_copy_dir(absolute);
    if (DIR* d = ::opendir(copies.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // Only names that are digests are touched. A failed removal is ignored, since a leftover
        // copy does no harm to what is served and the next publication tries again.
        if (distribution::is_hex_digest(name) && !keep.contains(name)) (void)::unlink((copies + "/" + name).c_str());
      }
      ::closedir(d);
    }
    return {};
  }();
  if (!outcome) {
    return std::unexpected(distribution::wrap(
        "the channel document is written, but nginx may still serve the previous one", std::move(outcome).error()));
  }
  return {};
}

}  // namespace publish
