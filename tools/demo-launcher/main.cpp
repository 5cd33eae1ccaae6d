// quilvane-demo-launcher: a stand-in for the game launcher. Installed as "quilvane_launcher" beside
// a "demo-release" file of "key=value" lines:
//   version=1.1.0          printed on every start
//   check-window=fail      makes the window check fail (exit status 3, no receipt)
// With "--check-window" it writes {"view":true,...} to "webview-check.json" in the profile directory
// (found as the bootstrap finds it) and exits 0; otherwise it says which version runs and where.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/error.hpp"

namespace {

using distribution::fail;
using distribution::Result;

// Reads a release description from the directory the executable sits in, then either carries out
// the window check or prints one line saying what runs where. main parses the arguments first and
// then chains own_directory into read_release, so both modes stop with EXIT_FAILURE when the
// description cannot be read. Only the check path writes to disk: write_receipt gets its directory
// from profile_dir and its version from the release. The helpers print nothing and return a
// Result; main turns an error into text on standard error and an exit status.
constexpr int kExitCheckFailed = 3;
constexpr int kExitUsage = 2;

// The defaults stand in for absent keys: an empty file gives version "unknown" and a check that
// passes.
struct Release {
  std::string version = "unknown";
  bool check_fails = false;
};

[[nodiscard]] Result<std::string> own_directory() {
  std::vector<char> buffer(4096);
  // The link names the running binary itself, so neither the working directory nor argv[0]
  // matters.
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(distribution::wrap("/proc/self/exe", distribution::os_error_value(errno)));
  // readlink writes no terminating null; the length has to come from n.
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  // "/opt/q/quilvane_launcher" gives "/opt/q". A binary directly under "/" gives an empty text,
  // which still works once "/demo-release" is appended.
  return path.substr(0, path.rfind('/'));
}

[[nodiscard]] Result<std::string> read_small(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(distribution::wrap(path, distribution::os_error_value(errno)));
  std::string text(4096, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  // close may overwrite errno, so the value left by read is kept first.
  int saved = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(distribution::wrap(path, distribution::os_error_value(saved)));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

[[nodiscard]] Result<Release> read_release(const std::string& dir) {
  std::string text = TRY(read_small(dir + "/demo-release"));
  Release release;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    // The extra 1 drops the newline. A last line without one, such as "a=b", has 3 characters left
    // but asks for 4; min holds the count to what remains.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (line.empty()) continue;
    std::size_t eq = line.find('=');
    std::string_view key = line.substr(0, eq);
    // Without "=" the whole line is the key and the value is empty, so a bare "version" sets an
    // empty version. Later "=" signs stay in the value.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    if (key == "version") {
      release.version = value;
    } else if (key == "check-window") {
      // Any value other than "fail" means the check passes, and a later line for the same key
      // wins.
      release.check_fails = value == "fail";
    } else {
      return fail(dir + "/demo-release: unknown line " + std::string(line));
    }
  }
  return release;
}

// profile_dir follows the bootstrap's rule, so the receipt lands where the bootstrap looks for it.
[[nodiscard]] Result<std::string> profile_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  // An unset, empty or relative XDG_DATA_HOME falls through to HOME.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return fail("HOME is not set");
    base = std::string(home) + (std::string_view(home).ends_with('/') ? "" : "/") + ".local/share";
  }
  std::string dir = base + (base.ends_with('/') ? "" : "/") + "quilvane/launcher";
  // Catches a relative HOME: "work" would give "work/.local/share/quilvane/launcher".
  if (!dir.starts_with('/')) return fail("profile directory " + dir + " is not absolute");
  return dir;
}

// write_receipt replaces the receipt in one rename: the bootstrap never reads half of it.
[[nodiscard]] Result<std::string> write_receipt(const Release& release) {
  std::string dir = TRY(profile_dir());
  std::string path = dir + "/webview-check.json";
  std::string temporary = path + ".part";
  std::string body = "{\"version\":\"" + release.version + "\",\"view\":true}\n";
  // O_TRUNC clears a ".part" file left by an interrupted run. The directory must exist already, as
  // nothing here creates it.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(distribution::wrap(temporary, distribution::os_error_value(errno)));
  // A short write counts as failure. fsync comes before the rename so that a crash cannot leave
  // the final name on contents that never reached the disk.
  bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // If the write went well, it was rename that failed, and the value saved before close is not
    // its error.
    if (written) saved = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(distribution::wrap(path, distribution::os_error_value(saved)));
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  bool check_window = false;
  int stay_open = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--check-window") {
      check_window = true;
    } else if (arg == "--stay-open") {
      ++stay_open;
    } else {
      std::fprintf(stderr, "quilvane demo launcher: unknown argument %s\n", argv[i]);
      return kExitUsage;
    }
  }
  auto dir = own_directory();
  // An error from own_directory is passed on as the release's error, so the single test below
  // covers both steps.
  auto release = dir ? read_release(*dir) : std::unexpected(dir.error());
  if (!release) {
    std::fprintf(stderr, "quilvane demo launcher: %s\n", distribution::failure_text(release.error()).c_str());
    return EXIT_FAILURE;
  }
  if (check_window) {
    // Tested before write_receipt, so a failing release writes nothing; a receipt from an earlier
    // run stays as it was.
    if (release->check_fails) {
      std::fprintf(stderr, "quilvane demo launcher %s: window check fails (this release is built to fail it)\n",
                   release->version.c_str());
      return kExitCheckFailed;
    }
    auto receipt = write_receipt(*release);
    if (!receipt) {
      std::fprintf(stderr, "quilvane demo launcher %s: %s\n", release->version.c_str(),
                   distribution::failure_text(receipt.error()).c_str());
      return EXIT_FAILURE;
    }
    std::printf("quilvane demo launcher %s: window check passed, receipt %s\n", release->version.c_str(),
                receipt->c_str());
    return EXIT_SUCCESS;
  }
  auto profile = profile_dir();
  // A missing profile directory is no error in this mode: the line shows "?" in its place.
  std::printf("quilvane demo launcher %s running from %s (profile %s%s)\n", release->version.c_str(), dir->c_str(),
              profile ? profile->c_str() : "?", stay_open > 0 ? ", asked to stay open" : "");
  return EXIT_SUCCESS;
}
