#pragma once
// failure_of: what a test compares a Result with.

#include <string>

#include "distribution/error.hpp"

namespace testing_support {

// failure_of gives "" for success, or the failure text of the error.
template <class T>
std::string failure_of(const distribution::Result<T>& result) {
  return result ? std::string() : distribution::failure_text(result.error());
}

}  // namespace testing_support
