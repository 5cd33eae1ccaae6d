#pragma once
// The public test corpora live outside the repository, beside it. A test that needs one says so
// with QUILVANE_NEED_CORPUS: when the corpus is absent, one line on standard error names it, and
// the test is skipped, or fails when QUILVANE_REQUIRE_CORPORA=1 (as in CI), so a checkout
// without the corpora never passes for one that ran them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace testing_support {

// corpus_absence gives "" when `path` exists; otherwise it prints the line and gives its text.
std::string corpus_absence(const std::filesystem::path& path);

// corpora_required: QUILVANE_REQUIRE_CORPORA is set to 1.
bool corpora_required();

}  // namespace testing_support

#define QUILVANE_NEED_CORPUS(path)                                                               \
  do {                                                                                           \
    if (const std::string absence_ = testing_support::corpus_absence(path); !absence_.empty()) { \
      if (testing_support::corpora_required()) FAIL() << absence_;                               \
      GTEST_SKIP() << absence_;                                                                  \
    }                                                                                            \
  } while (0)
