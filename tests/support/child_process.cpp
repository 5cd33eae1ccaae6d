/*
 * Starts a program with posix_spawn and lets a test read its output, signal it and collect its
 * exit code. The constructor prepares the environment, the argument arrays and the file actions,
 * then drops the parent's copy of the pipe's write end so that reading can reach end of file.
 * read_line and read_all share one buffer, and the three waiting methods record the result through
 * finish, after which the pid is no longer used. Ownership moves with the object, and release
 * kills and reaps a child that has not been waited for.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

extern char** environ;

namespace testing_support {

namespace {

// A complete environment, if given, is used alone and the added entries are ignored. Otherwise
// inherited entries with the name of an added one are dropped first: with "A=2" added, an
// inherited "A=1" must go, or the child would receive both.
std::vector<std::string> environment_of(const ChildOptions& options) {
  if (options.environment) return *options.environment;
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::set<std::string> replaced;
  for (const std::string& entry : options.added) replaced.insert(name_of(entry));
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!replaced.contains(name_of(*entry))) environment.emplace_back(*entry);
  }
  environment.insert(environment.end(), options.added.begin(), options.added.end());
  return environment;
}

// The result points into the strings, so words must stay alive and unchanged until the spawn. The
// null at the end is the terminator that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> result;
  for (std::string& word : words) result.push_back(word.data());
  result.push_back(nullptr);
  return result;
}

// Actions: the spawn's file actions, with the paths and pipe ends they refer to kept alive.
class Actions {
 public:
  Actions() { posix_spawn_file_actions_init(&actions_); }
  ~Actions() {
    posix_spawn_file_actions_destroy(&actions_);
    if (pipe_write_ >= 0) ::close(pipe_write_);
  }
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;

  // add directs stream `number` of the child; false when a pipe cannot be made.
  bool add(const ChildStream& stream, int number, int& pipe_read) {
    switch (stream.kind) {
      case ChildStream::Kind::inherit:
        return true;
      case ChildStream::Kind::null:
        posix_spawn_file_actions_addopen(&actions_, number, "/dev/null", number == 0 ? O_RDONLY : O_WRONLY, 0);
        return true;
      case ChildStream::Kind::pipe:
      case ChildStream::Kind::broken_pipe: {
        int fds[2];
        // There is room for one pipe per child, so a second request fails. Close-on-exec keeps the
        // original ends out of the child; the copy made by dup2 below does not carry that flag.
        if (pipe_write_ >= 0 || ::pipe2(fds, O_CLOEXEC) != 0) return false;
        pipe_write_ = fds[1];
        // With the reading end closed at once, the child's writes meet a pipe without a reader:
        // SIGPIPE, or EPIPE if it ignores the signal.
        if (stream.kind == ChildStream::Kind::broken_pipe) {
          ::close(fds[0]);
        } else {
          pipe_read = fds[0];
        }
        posix_spawn_file_actions_adddup2(&actions_, pipe_write_, number);
        return true;
      }
      case ChildStream::Kind::file:
      case ChildStream::Kind::append:
        paths_.push_back(stream.path.string());
        posix_spawn_file_actions_addopen(
            &actions_, number, paths_.back().c_str(),
            O_WRONLY | O_CREAT | (stream.kind == ChildStream::Kind::file ? O_TRUNC : O_APPEND), 0600);
        return true;
      case ChildStream::Kind::descriptor:
        posix_spawn_file_actions_adddup2(&actions_, stream.fd, number);
        return true;
      case ChildStream::Kind::to_output:
        // This copies what the child's standard output is at that moment, so the action for output
        // has to be added before the one for error, as the constructor does.
        posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, number);
        return true;
    }
    return false;
  }
  void give(int here, int there) { posix_spawn_file_actions_adddup2(&actions_, here, there); }
  void close_from(int first) { posix_spawn_file_actions_addclosefrom_np(&actions_, first); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  std::vector<std::string> paths_;  // addopen keeps the pointer, not the text
  int pipe_write_ = -1;
};

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> words, ChildOptions options) {
  std::vector<std::string> environment = environment_of(options);
  auto argv = pointers(words);
  auto envp = pointers(environment);
  // Stays -1 if a stream could not be set up, so that case is reported in the same way as a
  // failing posix_spawn.
  int spawned = -1;
  {
    Actions actions;
    if (actions.add(options.input, STDIN_FILENO, pipe_) && actions.add(options.output, STDOUT_FILENO, pipe_) &&
        actions.add(options.error, STDERR_FILENO, pipe_)) {
      // Closing starts one above the highest number handed over: at 3 without extra descriptors,
      // at 6 if one is given as 5.
      int first_closed = STDERR_FILENO + 1;
      for (const auto& [here, there] : options.descriptors) {
        actions.give(here, there);
        first_closed = std::max(first_closed, there + 1);
      }
      if (options.close_other_descriptors) actions.close_from(first_closed);
      spawned = ::posix_spawn(&pid_, argv[0], actions.get(), nullptr, argv.data(), envp.data());
    }
  }  // the child's ends of a pipe close here, so reading it ends when the child does
  if (spawned != 0) {
    // A pid of -1 turns later signals, waits and the release into no-ops.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << words.front();
  }
}

ChildProcess::~ChildProcess() { release(); }

// The source is left with -1 for both pid and pipe, so its destructor neither kills the child nor
// closes the pipe.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pipe_(std::exchange(other.pipe_, -1)),
      reaped_(other.reaped_),
      exited_(other.exited_),
      code_(other.code_),
      buffer_(std::move(other.buffer_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pipe_ = std::exchange(other.pipe_, -1);
    reaped_ = other.reaped_;
    exited_ = other.exited_;
    code_ = other.code_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

// The kill comes before the wait, which would otherwise block for as long as the child runs.
void ChildProcess::release() {
  if (pid_ > 0 && !reaped_) {
    kill_now();
    (void)wait();
  }
  if (pipe_ >= 0) ::close(std::exchange(pipe_, -1));
}

// A line already buffered is returned even if the time is up. Nothing is returned on timeout, at
// end of file or without a pipe; text lacking its newline stays in the buffer, where read_all
// picks it up.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (pipe_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{pipe_, POLLIN, 0};
    // Timeouts and interruptions go round again, and the deadline check above ends the loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(pipe_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

// Has no time limit: it blocks until the last copy of the write end is closed, including copies
// held by the child's own children.
std::string ChildProcess::read_all() {
  std::string all = std::exchange(buffer_, {});
  char chunk[4096];
  while (pipe_ >= 0) {
    ssize_t got = ::read(pipe_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    all.append(chunk, static_cast<std::size_t>(got));
  }
  return all;
}

// Once the child is reaped the system may give its pid to another process, so nothing is sent
// after that.
void ChildProcess::signal(int number) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, number);
}

void ChildProcess::kill_now() const { signal(SIGKILL); }

int ChildProcess::finish(int status) {
  reaped_ = true;
  exited_ = WIFEXITED(status);
  // Death by signal is folded into the code as shells do it: SIGKILL, 9, gives 137. exited_ tells
  // this apart from a real exit with 137.
  code_ = exited_ ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return code_;
}

int ChildProcess::wait() {
  if (pid_ <= 0 || reaped_) return code_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return finish(0xff00);  // not ours to reap: report exit code 255
  }
  return finish(status);
}

std::optional<int> ChildProcess::try_wait() {
  if (pid_ <= 0 || reaped_) return code_;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  return finish(status);
}

// A pidfd becomes readable when the process ends, which lets poll wait with a limit.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || reaped_) return code_;
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  bool in_time = true;
  if (handle >= 0) {
    pollfd ended{handle, POLLIN, 0};
    int got;
    while ((got = ::poll(&ended, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    ::close(handle);
    if (got == 0) {
      in_time = false;
      // The kill lets the wait below return. The caller gets no value for a late child, but the
      // code is recorded and a later wait returns it.
      kill_now();
    }
  }
  const int code = wait();
  if (!in_time) return std::nullopt;
  return code;
}

}  // namespace testing_support
