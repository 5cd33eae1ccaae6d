#pragma once
// Runs the real quilvane-bootstrap as a player would: a chosen environment and command line,
// standard error captured, and a recording stand-in for zenity first on PATH.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace bootstrap_testing {

struct Outcome {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string standard_error;
};

// run_program starts the binary with exactly `environment` ("NAME=value" entries) and
// `arguments` after the program name, and waits for it. With `broken_stderr` its standard
// error is a pipe nobody reads from. `program` names another build of it in the same directory.
Outcome run_program(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                    bool broken_stderr = false, const std::string& program = "quilvane-bootstrap");

// start_program starts the binary like run_program, its standard streams on /dev/null, without
// waiting for it.
testing_support::ChildProcess start_program(const std::vector<std::string>& arguments,
                                            const std::vector<std::string>& environment,
                                            const std::string& program = "quilvane-bootstrap");

// A directory holding an executable "zenity" that writes its arguments, each ended by a NUL
// byte, to `record()` and its environment to `environment_record()`; `finished()` appears when
// it exits.
class ZenityStandIn {
 public:
  explicit ZenityStandIn(const std::filesystem::path& directory);
  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path record() const { return directory_ / "zenity-arguments"; }
  std::filesystem::path finished() const { return directory_ / "zenity-finished"; }
  std::filesystem::path environment_record() const { return directory_ / "zenity-environment"; }
  // The LANG*, LC_* entries of the environment it ran with, sorted.
  std::vector<std::string> locale_variables() const;
  // The recorded arguments, or nullopt when zenity never ran.
  std::optional<std::vector<std::string>> arguments() const;

 private:
  std::filesystem::path directory_;
};

}  // namespace bootstrap_testing
