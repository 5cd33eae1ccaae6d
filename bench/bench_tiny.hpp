#pragma once
// A tiny run (QUILVANE_BENCH_TINY=1, with --benchmark_min_time=0.000001) makes each benchmark
// run once on small inputs: the test script's proof that a release build's benchmarks still
// run. Its figures mean nothing; measurements come from ordinary runs.

#include <cstdlib>
#include <cstring>

namespace bench {

inline bool tiny() {
  static const bool set = [] {
    const char* value = std::getenv("QUILVANE_BENCH_TINY");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return set;
}

// scaled: `full` normally, `small` in a tiny run.
template <class T>
T scaled(T full, T small) {
  return tiny() ? small : full;
}

// min_time: a benchmark's own minimum time, which overrides the command line, gone in a tiny run.
inline double min_time(double seconds) { return tiny() ? 0.000001 : seconds; }

}  // namespace bench
