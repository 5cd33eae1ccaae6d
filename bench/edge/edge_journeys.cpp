// What an edge saves the origin and costs a player: fresh profiles installing one release through
// Traffic Server (edge-config) in front of nginx, interleaved with fresh profiles installing it
// straight from nginx, on the set-up of the e2e edge test. Prints the origin's bytes for each
// group and the medians of the install times (the edge warm after its first player).
//
//   build/release/bin/bench_edge_journeys [--profiles N] [--blocks B]
//
// Defaults: 10 profiles each, an archive of 15 blocks and a bit (about 60 MiB).
// QUILVANE_BENCH_TINY=1 runs 2 profiles each on a one-block archive (the bench_edge_tiny test).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../bench_tiny.hpp"
#include "distribution/protocol.hpp"
#include "e2e/edge_journey.hpp"
#include "support/temp_dir.hpp"

namespace {

int g_profiles = 10;
std::uint64_t g_blocks = 15;

// body_bytes: what the origin sent for every request of a run (channel documents, roots,
// manifests and objects).
std::uint64_t body_bytes(const std::vector<std::string>& lines) {
  std::uint64_t total = 0;
  for (const e2e::OriginRequest& r : e2e::origin_requests(lines)) total += r.body_bytes;
  return total;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

TEST(EdgeJourneys, FreshProfilesBehindTheEdgeAndStraightFromTheOrigin) {
  if (::access(e2e::kTrafficServer, X_OK) != 0) GTEST_SKIP() << e2e::kTrafficServer << " is missing";
  testing_support::TempDir dir;
  e2e::EdgeJourney journey(dir.path());
  ASSERT_TRUE(journey.start());
  const auto release = e2e::noisy_release("1.0.0", 1, g_blocks * distribution::kBlockSize + 1000);
  ASSERT_TRUE(journey.publish(release));

  std::uint64_t edge_bytes = 0, direct_bytes = 0;
  std::vector<double> warm_ms, direct_ms;
  for (int i = 0; i < g_profiles; ++i) {
    for (const bool through_edge : {true, false}) {
      const e2e::Player player = journey.player((through_edge ? "edge-" : "direct-") + std::to_string(i));
      const int port = through_edge ? journey.edge().port() : journey.origin().port();
      const std::string from = journey.edge().mark();
      const auto start = std::chrono::steady_clock::now();
      const auto outcome = player.run(port);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
      ASSERT_EQ(player.active_manifest(), release.digest());
      const std::string to = journey.edge().mark();
      const std::uint64_t bytes = body_bytes(e2e::between(e2e::log_lines(journey.origin().access_log()), from, to));
      (through_edge ? edge_bytes : direct_bytes) += bytes;
      if (!through_edge) {
        direct_ms.push_back(ms);
      } else if (i > 0) {
        warm_ms.push_back(ms);
      }
      std::filesystem::remove_all(player.home);
    }
  }
  const double mib = 1024.0 * 1024.0;
  std::printf("archive %.1f MiB, %d fresh profiles each, interleaved; load average %s",
              static_cast<double>(release.archive.size()) / mib, g_profiles,
              testing_support::read_file("/proc/loadavg").c_str());
  std::printf("%-44s %12s %12s %8s\n", "", "edge", "origin", "ratio");
  std::printf("%-44s %12.2f %12.2f %8.4f\n", "origin's body bytes, all profiles (MiB)",
              static_cast<double>(edge_bytes) / mib, static_cast<double>(direct_bytes) / mib,
              static_cast<double>(edge_bytes) / static_cast<double>(direct_bytes));
  std::printf("%-44s %12.1f %12.1f %8.2f\n", "fresh install, median ms (edge warm)", median(warm_ms), median(direct_ms),
              median(warm_ms) / median(direct_ms));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (bench::tiny()) {
    g_profiles = 2;
    g_blocks = 1;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--profiles") g_profiles = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--blocks") g_blocks = std::strtoull(argv[i + 1], nullptr, 10);
  }
  return RUN_ALL_TESTS();
}
