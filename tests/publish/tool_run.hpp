#pragma once
// Running the real quilvane-publish executable from a test, as a release engineer runs it.

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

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
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  const std::filesystem::path out_path = scratch / ".stdout";
  const std::filesystem::path err_path = scratch / ".stderr";
  testing_support::ChildProcess child(words, {.output = testing_support::ChildStream::file(out_path),
                                              .error = testing_support::ChildStream::file(err_path)});
  ToolRun run;
  if (!child.started()) return run;
  run.status = child.wait();
  run.out = testing_support::read_file(out_path);
  run.err = testing_support::read_file(err_path);
  return run;
}

// run_publish runs the tool with `args`.
inline ToolRun run_publish(const std::filesystem::path& scratch, const std::vector<std::string>& args) {
  return run_program(scratch, publish_path(), args);
}

}  // namespace publish_testing
