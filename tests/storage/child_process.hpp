#pragma once
// Child: storage_helper (or another program) as a second process, its standard output on a
// pipe read line by line with a bounded wait. Killed and reaped when destroyed.

#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"

namespace storage_test {

inline std::string helper_path() { return std::string(QUILVANE_BIN_DIR) + "/storage_helper"; }

class Child : public testing_support::ChildProcess {
 public:
  // `env` entries "NAME=value" are added to (or replace those of) this process's environment.
  explicit Child(std::vector<std::string> args, std::vector<std::string> env = {})
      : ChildProcess(std::move(args), {.added = std::move(env), .output = testing_support::ChildStream::pipe()}) {}
};

}  // namespace storage_test
