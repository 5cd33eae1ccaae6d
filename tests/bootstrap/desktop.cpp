#include "desktop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "disk/unique_fd.hpp"

extern char** environ;

namespace bootstrap_testing {

namespace {

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> result;
  for (auto& word : words) result.push_back(word.data());
  result.push_back(nullptr);
  return result;
}

// spawn_tool starts `words` from /usr/bin with `environment`; its standard output goes to
// `output` (or /dev/null when -1), its other streams to /dev/null except `keep`, given as fd 3.
pid_t spawn_tool(std::vector<std::string> words, std::vector<std::string> environment, int output,
                 int keep = -1) {
  auto argv = pointers(words);
  auto envp = pointers(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (keep >= 0) posix_spawn_file_actions_adddup2(&actions, keep, 3);
  pid_t child = -1;
  int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << " (scripts/setup installs it)";
    return -1;
  }
  return child;
}

// read_line reads from `fd` up to a newline or its end, waiting at most until `deadline`.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline, int also_watched = -1) {
  std::string line;
  while (!line.ends_with('\n')) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd ready[2] = {{fd, POLLIN, 0}, {also_watched, POLLIN, 0}};
    const int got = ::poll(ready, also_watched >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return "";
    if (ready[0].revents == 0) return "";  // the watched process ended first
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  if (line.ends_with('\n')) line.pop_back();
  return line;
}

}  // namespace

VirtualDesktop::VirtualDesktop() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return;
  }
  disk::UniqueFd reader(fds[0]), writer(fds[1]);
  // -displayfd: the server takes a free display number and writes it once it accepts clients.
  server_ = spawn_tool({"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, {},
                       -1, writer.get());
  writer = disk::UniqueFd();
  if (server_ < 0) return;
  const std::string number = read_line(reader.get(), std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (number.empty()) {
    ADD_FAILURE() << "Xvfb gave no display number";
    return;
  }
  display_ = ":" + number;
}

VirtualDesktop::~VirtualDesktop() {
  if (server_ < 0) return;
  ::kill(server_, SIGTERM);
  if (!wait_for_exit(server_, std::chrono::seconds(30))) ADD_FAILURE() << "Xvfb did not stop";
}

std::optional<std::string> VirtualDesktop::wait_for_window(const std::string& title, pid_t watched,
                                                           std::chrono::milliseconds limit) const {
  int fds[2];
  if (display_.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  disk::UniqueFd reader(fds[0]), writer(fds[1]);
  const pid_t search =
      spawn_tool({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"},
                 {"DISPLAY=" + display_}, writer.get());
  writer = disk::UniqueFd();
  if (search < 0) return std::nullopt;
  const disk::UniqueFd watched_fd(static_cast<int>(::syscall(SYS_pidfd_open, watched, 0)));
  const std::string window =
      read_line(reader.get(), std::chrono::steady_clock::now() + limit, watched_fd.valid() ? watched_fd.get() : -1);
  ::kill(search, SIGKILL);
  (void)wait_for_exit(search, std::chrono::seconds(30));
  if (window.empty()) return std::nullopt;
  return window;
}

bool VirtualDesktop::press_return(const std::string& window) const {
  const pid_t press = spawn_tool({"/usr/bin/xdotool", "windowfocus", "--sync", window, "key", "Return"},
                                 {"DISPLAY=" + display_}, -1);
  if (press < 0) return false;
  const auto status = wait_for_exit(press, std::chrono::seconds(30));
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  bool in_time = true;
  const disk::UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (handle.valid()) {
    pollfd ended{handle.get(), POLLIN, 0};
    int got;
    while ((got = ::poll(&ended, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    if (got == 0) {
      in_time = false;
      ::kill(pid, SIGKILL);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!in_time) return std::nullopt;
  return status;
}

}  // namespace bootstrap_testing
