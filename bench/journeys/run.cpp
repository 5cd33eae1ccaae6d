// journey-run: runs one command the way the journeys time it and prints one line
//   elapsed_ms=E start_ms=S max_rss_kib=R status=X
// E is exec to exit; S is exec to the launcher's stamp (QUILVANE_JOURNEY_STAMP, -1 without one);
// R is the peak resident size of the command and every process it waited for. The launcher outlives
// the bootstrap that started it; as the subreaper this waits for it too before reading the stamp.
//
//   journey-run [--stamp FILE] [--kill-at DIR BYTES] -- COMMAND ARGS...
// --kill-at kills the command (SIGKILL) once the regular files under DIR hold BYTES or more;
// files under hidden (temporary) names do not count.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::uintmax_t bytes_under(const fs::path& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // A file under a hidden, temporary name is still being written: not yet part of the store.
    if (it->path().filename().string().starts_with(".")) continue;
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      std::uintmax_t size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  return total;
}

int usage() {
  std::fprintf(stderr, "usage: journey-run [--stamp FILE] [--kill-at DIR BYTES] -- COMMAND ARGS...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string stamp;
  std::string kill_dir;
  std::uintmax_t kill_bytes = 0;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--stamp" && i + 1 < argc) {
      stamp = argv[++i];
    } else if (arg == "--kill-at" && i + 2 < argc) {
      kill_dir = argv[++i];
      kill_bytes = std::strtoull(argv[++i], nullptr, 10);
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();
  if (!stamp.empty()) {
    std::error_code ec;
    fs::remove(stamp, ec);
    ::setenv("QUILVANE_JOURNEY_STAMP", stamp.c_str(), 1);
  }
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const long long start = monotonic_ns();
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::execvp(argv[i], argv + i);
    std::_Exit(127);
  }
  int status = 0;
  rusage usage_of{};
  for (;;) {
    int options = kill_dir.empty() ? 0 : WNOHANG;
    pid_t done = ::wait4(pid, &status, options, &usage_of);
    if (done == pid) break;
    if (done < 0) return 1;
    // Polled: the download's progress is only visible as the size of what it wrote so far.
    if (bytes_under(kill_dir) >= kill_bytes) {
      ::kill(pid, SIGKILL);
      kill_dir.clear();
    } else {
      ::usleep(2000);
    }
  }
  const long long end = monotonic_ns();
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  long long started = -1;
  if (!stamp.empty()) {
    std::ifstream in(stamp);
    long long at = 0;
    if (in >> at) started = at - start;
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("elapsed_ms=%.1f start_ms=%.1f max_rss_kib=%ld status=%d\n", static_cast<double>(end - start) / 1e6,
              started < 0 ? -1.0 : static_cast<double>(started) / 1e6, usage_of.ru_maxrss, code);
  return 0;
}
