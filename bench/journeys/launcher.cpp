// journey-launcher: the launcher the journeys install. On a normal start it writes the monotonic
// clock (nanoseconds) to the file named by QUILVANE_JOURNEY_STAMP, so the harness sees when the
// bootstrap got this far; with "--check-window" it writes the receipt the bootstrap waits for.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace {

bool write_all(const std::string& path, const std::string& body, bool durable) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok =
      ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && (!durable || ::fsync(fd) == 0);
  return ::close(fd) == 0 && ok;
}

// The profile directory by the bootstrap's rule, where it looks for the receipt.
std::string profile_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/quilvane/launcher";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/share/quilvane/launcher";
}

}  // namespace

int main(int argc, char** argv) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  if (argc > 1 && std::string_view(argv[1]) == "--check-window") {
    std::string path = profile_dir() + "/webview-check.json";
    if (!write_all(path + ".part", "{\"version\":\"journey\",\"view\":true}\n", true)) return 1;
    return std::rename((path + ".part").c_str(), path.c_str()) == 0 ? 0 : 1;
  }
  const char* stamp = std::getenv("QUILVANE_JOURNEY_STAMP");
  if (stamp == nullptr) return 0;
  long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  return write_all(stamp, std::to_string(ns) + "\n", false) ? 0 : 1;
}
