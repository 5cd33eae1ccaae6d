/*
 * Runs programs from the QUILVANE_BIN_DIR directory as child processes and reads back what a fake
 * zenity left on disk. Both launchers build the command line the same way; one drains standard
 * error and waits, the other hands the running child to the caller. The fake zenity is a shell
 * script whose output files are the only link between it and the readers, so they report whatever
 * its last run wrote.
 */
#include "support/program_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/temp_dir.hpp"

namespace bootstrap_testing {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> words_of(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {std::string(QUILVANE_BIN_DIR) + "/" + program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return words;
}

}  // namespace

Outcome run_program(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                    bool broken_stderr, const std::string& program) {
  using testing_support::ChildStream;
  testing_support::ChildProcess child(words_of(program, arguments),
                                      {.environment = environment,
                                       .input = ChildStream::null(),
                                       .output = ChildStream::null(),
                                       .error = broken_stderr ? ChildStream::broken_pipe() : ChildStream::pipe()});
  Outcome outcome;
  // A program that could not be started yields the default outcome: exit code -1 and no error
  // text.
  if (!child.started()) return outcome;
  // Read to the end before waiting: a child that fills the pipe would block on its write and never
  // exit if nobody drained it.
  outcome.standard_error = child.read_all();
  const int code = child.wait();
  if (child.exited()) outcome.exit_code = code;
  return outcome;
}

testing_support::ChildProcess start_program(const std::vector<std::string>& arguments,
                                            const std::vector<std::string>& environment, const std::string& program) {
  using testing_support::ChildStream;
  return testing_support::ChildProcess(words_of(program, arguments), {.environment = environment,
                                                                      .input = ChildStream::null(),
                                                                      .output = ChildStream::null(),
                                                                      .error = ChildStream::null()});
}

ZenityStandIn::ZenityStandIn(const fs::path& directory) : directory_(directory) {
  fs::create_directories(directory_);
  fs::path script = directory_ / "zenity";
  // The marker file is created last, so once it exists both records are complete. The paths stand
  // in single quotes, so the directory name must not contain one. Run without arguments, printf
  // still emits one NUL, which reads back as a single empty word.
  testing_support::write_file(script, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record().string() + "'\nenv > '" +
                                          environment_record().string() + "'\n: > '" + finished().string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
}

std::optional<std::vector<std::string>> ZenityStandIn::arguments() const {
  if (!fs::exists(record())) return std::nullopt;
  std::string bytes = testing_support::read_file(record());
  std::vector<std::string> words;
  std::size_t start = 0;
  // Each NUL ends a word, so "a\0\0b\0" gives "a", "" and "b"; bytes after the last NUL are
  // dropped.
  for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
    words.push_back(bytes.substr(start, end - start));
  }
  return words;
}

// Without an environment record the stream yields no lines, so the result is empty, just as when
// no such variable was set.
std::vector<std::string> ZenityStandIn::locale_variables() const {
  std::vector<std::string> found;
  std::ifstream in(environment_record());
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("LC_") || line.starts_with("LANG")) found.push_back(line);
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace bootstrap_testing
