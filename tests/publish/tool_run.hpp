#pragma once
// Running the real quilvane-publish executable from a test, as a release engineer runs it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "distribution/protocol.hpp"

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

// clock_now reads the wall clock in seconds, as the tool does.
inline std::int64_t clock_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// stamp writes `seconds` as a time stamp ("" for one out of range).
inline std::string stamp(std::int64_t seconds) { return distribution::format_timestamp(seconds).value_or(""); }

// snapshot: every file under `dir` with its bytes, to tell that nothing was written.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), dir).string()] = testing_support::read_file(entry.path());
    }
  }
  return files;
}

}  // namespace publish_testing
