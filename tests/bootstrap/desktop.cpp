/*
 * Runs an X server for the lifetime of one object and drives it with short-lived xdotool
 * processes. The constructor learns the display number through a pipe, and the later calls pass it
 * on as DISPLAY. Both the server's number and the window id arrive through read_line, which turns
 * a timeout into an empty string. An empty display_ marks a desktop that did not start.
 */
#include "desktop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace bootstrap_testing {

namespace {

using testing_support::ChildProcess;
using testing_support::ChildStream;

// spawn_tool starts `words` from /usr/bin with `environment`; its standard output goes to
// `output`, its other streams to /dev/null except `keep`, given as fd 3.
ChildProcess spawn_tool(std::vector<std::string> words, std::vector<std::string> environment, ChildStream output,
                        int keep = -1) {
  testing_support::ChildOptions options{.environment = std::move(environment),
                                        .input = ChildStream::null(),
                                        .output = output,
                                        .error = ChildStream::null()};
  if (keep >= 0) options.descriptors.emplace_back(keep, 3);
  ChildProcess child(std::move(words), std::move(options));
  // This failure does not stop the test, so the caller gets the child back and must check
  // started() itself.
  if (!child.started()) ADD_FAILURE() << "(scripts/setup installs it)";
  return child;
}

// read_line reads from `fd` up to a newline or its end, waiting at most until `deadline`.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline, int also_watched = -1) {
  // A timeout, a poll error or the end of the watched process drops a partial line and gives "".
  // End of stream or a read error gives whatever has arrived.
  std::string line;
  while (!line.ends_with('\n')) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew each round, so interruptions and partial reads cannot
    // stretch the deadline. This check also keeps a negative timeout, which means wait forever,
    // away from poll.
    if (left.count() <= 0) return "";
    // A pidfd turns readable when its process ends. If both are ready at once, the output wins.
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
  // -displayfd: the server takes a free display number and writes it once it accepts clients.
  server_.emplace(spawn_tool({"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, {},
                             ChildStream::null(), fds[1]));
  ::close(fds[1]);
  if (!server_->started()) {
    ::close(fds[0]);
    // Without a child here the destructor has nothing to signal or wait for.
    server_.reset();
    return;
  }
  // Our copy of the write end is closed by now, so a server that dies early ends the stream
  // instead of costing the full 30 seconds.
  const std::string number = read_line(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ::close(fds[0]);
  if (number.empty()) {
    ADD_FAILURE() << "Xvfb gave no display number";
    return;
  }
  display_ = ":" + number;
}

VirtualDesktop::~VirtualDesktop() {
  if (!server_) return;
  server_->signal(SIGTERM);
  if (!server_->wait_for(std::chrono::seconds(30))) ADD_FAILURE() << "Xvfb did not stop";
}

std::optional<std::string> VirtualDesktop::wait_for_window(const std::string& title, pid_t watched,
                                                           std::chrono::milliseconds limit) const {
  if (display_.empty()) return std::nullopt;
  ChildProcess search =
      spawn_tool({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"},
                 {"DISPLAY=" + display_}, ChildStream::pipe());
  if (!search.started()) return std::nullopt;
  const int watched_fd = static_cast<int>(::syscall(SYS_pidfd_open, watched, 0));
  const std::string window = read_line(search.pipe_fd(), std::chrono::steady_clock::now() + limit, watched_fd);
  if (watched_fd >= 0) ::close(watched_fd);
  // With --sync, xdotool keeps searching until a window matches, so after a timeout it is still
  // running and has to be killed before the wait.
  search.kill_now();
  (void)search.wait_for(std::chrono::seconds(30));
  if (window.empty()) return std::nullopt;
  return window;
}

bool VirtualDesktop::press_return(const std::string& window) const {
  // One xdotool run does both steps in order: --sync holds the key back until the window has the
  // focus. Success means that xdotool exited with 0, not that the window reacted.
  ChildProcess press = spawn_tool({"/usr/bin/xdotool", "windowfocus", "--sync", window, "key", "Return"},
                                  {"DISPLAY=" + display_}, ChildStream::null());
  if (!press.started()) return false;
  const auto code = press.wait_for(std::chrono::seconds(30));
  return code && press.exited() && *code == 0;
}

}  // namespace bootstrap_testing
