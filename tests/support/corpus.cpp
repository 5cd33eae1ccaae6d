/*
 * Checks whether a corpus path exists and, when it does not, words one line as a skip or a
 * requirement, then both prints and returns it.
 */
#include "support/corpus.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testing_support {

std::string corpus_absence(const std::filesystem::path& path) {
  std::error_code ignored;
  // The error_code overload does not throw: a lookup that fails counts as absent.
  if (std::filesystem::exists(path, ignored)) return "";
  std::string text = "test corpus absent: " + path.string() +
                     (corpora_required() ? " (required: QUILVANE_REQUIRE_CORPORA=1)" : "; skipping");
  std::fprintf(stderr, "%s\n", text.c_str());
  return text;
}

bool corpora_required() {
  const char* value = std::getenv("QUILVANE_REQUIRE_CORPORA");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace testing_support
