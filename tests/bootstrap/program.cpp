/*
 * Runs a built program with a chosen argument list and environment for the tests, and sets up a
 * fake zenity that records how it was called. One runner blocks, capturing standard error and the
 * exit code, while the other returns the pid at once and leaves the child for the caller to reap.
 * The fake is a shell script that writes its arguments, then its environment, then an empty marker
 * file, and the accessors read these back. The caller must put the script's directory on PATH for
 * the program to find it.
 */
#include "program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <utility>

#include "support/temp_dir.hpp"

namespace bootstrap_testing {

namespace fs = std::filesystem;

namespace {

// The result borrows the strings' own buffers, so `words` must outlive it and stay unmodified. Two
// words give three entries, the last being the null that ends an argv or envp array.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> result;
  for (auto& word : words) result.push_back(word.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

// Blocks until every holder of the child's standard error has closed it, then reaps the child.
// `environment` is the whole environment of the child; nothing is inherited from the test process.
Outcome run_program(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, bool broken_stderr,
                    const std::string& program) {
  std::vector<std::string> argv_words = {std::string(QUILVANE_BIN_DIR) + "/" + program};
  argv_words.insert(argv_words.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_words = environment;
  auto argv = pointers(argv_words);
  auto envp = pointers(env_words);

  int pipe_fds[2];
  // Close-on-exec keeps the child from inheriting either end under its original number; the dup2
  // action below yields a descriptor without that flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  // With no reader left, the child's writes to standard error fail. The -1 makes the read loop and
  // the later close skip this end.
  if (broken_stderr) ::close(std::exchange(pipe_fds[0], -1));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  pid_t child = 0;
  int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  Outcome outcome;
  if (spawned != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    ADD_FAILURE() << "cannot start " << argv[0];
    return outcome;
  }
  char buffer[4096];
  // End of file can arrive because the parent has already closed its own write end. Reading comes
  // before waitpid, since a child that filled the pipe would otherwise block and never exit.
  while (pipe_fds[0] >= 0) {
    ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    outcome.standard_error.append(buffer, static_cast<std::size_t>(got));
  }
  if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code, so the field keeps its default.
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

// Returns without waiting, or -1 when the spawn fails. Standard error is discarded, so nothing
// here can block on a full pipe.
int start_program(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                  const std::string& program) {
  std::vector<std::string> argv_words = {std::string(QUILVANE_BIN_DIR) + "/" + program};
  argv_words.insert(argv_words.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_words = environment;
  auto argv = pointers(argv_words);
  auto envp = pointers(env_words);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return -1;
  }
  return child;
}

ZenityStandIn::ZenityStandIn(const fs::path& directory) : directory_(directory) {
  fs::create_directories(directory_);
  fs::path script = directory_ / "zenity";
  testing_support::write_file(script, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record().string() +
                                          "'\nenv > '" + environment_record().string() + "'\n: > '" +
                                          finished().string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
}

std::optional<std::vector<std::string>> ZenityStandIn::arguments() const {
  if (!fs::exists(record())) return std::nullopt;
  std::string bytes = testing_support::read_file(record());
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
    words.push_back(bytes.substr(start, end - start));
  }
  return words;
}

std::vector<std::string> ZenityStandIn::locale_variables() const {
  std::vector<std::string> found;
  std::ifstream in(environment_record());
  for (std::string line; std::getline(in, line);) {
    // The "LANG" prefix also matches LANGUAGE. The result is sorted because the order of an
    // environment carries no meaning.
    if (line.starts_with("LC_") || line.starts_with("LANG")) found.push_back(line);
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace bootstrap_testing
