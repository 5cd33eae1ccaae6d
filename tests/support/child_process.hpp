#pragma once
// ChildProcess: the one way tests start another program. It takes the words to run, the
// environment, and where each standard stream goes; a child still running when the object goes
// is killed and reaped, so no test leaves a process behind.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// ChildStream says where one standard stream of the child goes.
struct ChildStream {
  enum class Kind {
    inherit,      // this process's own
    null,         // /dev/null
    pipe,         // a pipe this process reads (at most one stream per child)
    broken_pipe,  // a pipe whose reading end is already closed
    file,         // a file, created or truncated
    append,       // a file, created or appended to
    descriptor,   // a descriptor open in this process
    to_output,    // standard error only: wherever standard output goes
  };
  Kind kind = Kind::inherit;
  std::filesystem::path path = {};
  int fd = -1;

  static ChildStream inherited() { return {}; }
  static ChildStream null() { return {Kind::null, {}, -1}; }
  static ChildStream pipe() { return {Kind::pipe, {}, -1}; }
  static ChildStream broken_pipe() { return {Kind::broken_pipe, {}, -1}; }
  static ChildStream file(std::filesystem::path path) { return {Kind::file, std::move(path), -1}; }
  static ChildStream append(std::filesystem::path path) { return {Kind::append, std::move(path), -1}; }
  static ChildStream descriptor(int fd) { return {Kind::descriptor, {}, fd}; }
  static ChildStream to_output() { return {Kind::to_output, {}, -1}; }
};

struct ChildOptions {
  // Exactly these "NAME=value" entries; without them, this process's environment with `added`
  // entries joining it or replacing those of the same name.
  std::optional<std::vector<std::string>> environment = std::nullopt;
  std::vector<std::string> added = {};
  ChildStream input = {};
  ChildStream output = {};
  ChildStream error = {};
  // {descriptor here, number in the child}: more descriptors the child is given.
  std::vector<std::pair<int, int>> descriptors = {};
  // Close every other descriptor in the child, not only those marked close-on-exec.
  bool close_other_descriptors = false;
};

class ChildProcess {
 public:
  // Starts `words` (the program's path first). A failure to start is reported to the test and
  // leaves started() false.
  explicit ChildProcess(std::vector<std::string> words, ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The reading end of the stream given ChildStream::pipe(), or -1.
  int pipe_fd() const { return pipe_; }

  // read_line gives the next line from the pipe without its newline, or nullopt at its end or
  // when `timeout` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // read_all reads the pipe to its end.
  std::string read_all();

  void signal(int number) const;
  void kill_now() const;
  // wait reaps the child: its exit code, or 128 + the signal that ended it.
  int wait();
  // try_wait is wait when the child has ended, nullopt while it runs.
  std::optional<int> try_wait();
  // wait_for is wait within `limit`; past it the child is killed, reaped and nullopt given.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // exited tells, once reaped, whether the child ended by itself rather than by a signal.
  bool exited() const { return reaped_ && exited_; }

 private:
  int finish(int status);
  void release();

  pid_t pid_ = -1;
  int pipe_ = -1;
  bool reaped_ = false;
  bool exited_ = false;
  int code_ = -1;
  std::string buffer_;
};

}  // namespace testing_support
