#pragma once
// Running the real quilvane-publish executable from a test, as a release engineer runs it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace publish_testing {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string publish_path() { return std::string(QUILVANE_BIN_DIR) + "/quilvane-publish"; }

// run_program runs `program` with `args`, its output sent to files beside the work.
inline ToolRun run_program(const std::filesystem::path& scratch, std::string program,
                           const std::vector<std::string>& args) {
  std::vector<char*> argv = {program.data()};
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string out_path = (scratch / ".stdout").string();
  std::string err_path = (scratch / ".stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ToolRun run;
  int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return run;
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  run.out = testing_support::read_file(out_path);
  run.err = testing_support::read_file(err_path);
  return run;
}

// run_publish runs the tool with `args`.
inline ToolRun run_publish(const std::filesystem::path& scratch, const std::vector<std::string>& args) {
  return run_program(scratch, publish_path(), args);
}

}  // namespace publish_testing
