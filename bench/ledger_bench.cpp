// The ledger of a long-lived installation: 5 root rotations and 10000 admitted
// decisions, each with its receipt and signed channel document. Measures load,
// trusted_root and save apart and together, and the peak memory of one
// load + trusted_root + save in a fresh process ("--peak DIR" runs that alone).

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_tiny.hpp"
#include "distribution/ledger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"
#include "support/verified_for_tests.hpp"

namespace {

using namespace distribution;
using namespace testing_support;
namespace fs = std::filesystem;

constexpr int kRotations = 5;
constexpr int kChannels = 10;
// Read from the environment at run time, so it cannot be constexpr. Ten channels of 1000 give
// 10000 decisions, or 10 × 10 = 100 in a tiny run.
const int kPerChannel = bench::scaled(1000, 10);

// Signed once per process, so every call that takes the anchor is given the same bytes.
const std::string& anchor() {
  static const std::string bytes = test_keys(0).root_draft().sign();
  return bytes;
}

[[noreturn]] void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), failure_text(e).c_str());
  std::exit(1);
}

// Unwraps a result by moving its value out. A failure ends the whole process with status 1 instead
// of skipping one benchmark, because later steps have nothing to work on.
template <class T>
T must(Result<T> r, const std::string& what) {
  if (!r) die(what, r.error());
  return std::move(*r);
}
void must(Result<> r, const std::string& what) {
  if (!r) die(what, r.error());
}

// build_trust runs real admissions: every decision is signed, verified, admitted,
// settled and recorded with its document, as update runs would leave them.
Trust build_trust() {
  Trust trust = new_trust(anchor());
  RootDraft draft = test_keys(0).root_draft();
  VerifiedRoot root = must(verify_root(anchor(), nullptr, kTestNow), "anchor");
  for (int g = 1; g <= kRotations; ++g) {
    // Each draft grows out of the one before, and its signed text is verified against the previous
    // root, so the rotations must run in order. After the loop, root is the last rotation's, which
    // is why the decisions below use test_keys(kRotations) and its version.
    draft = rotation_draft(draft, test_keys(g));
    std::string text = draft.sign();
    root = must(verify_root(text, &root, kTestNow), "rotation");
    must(add_root(trust, text, root), "add_root");
  }
  const std::int64_t base = must(parse_timestamp(kDecisionIssuedAt), "time");
  for (int c = 0; c < kChannels; ++c) {
    DecisionDraft d = test_keys(kRotations).decision_draft({"launcher", "linux-x64", "channel-" + std::to_string(c)});
    d.keys = &test_keys(kRotations);
    d.root_version = root->version;
    for (int s = 1; s <= kPerChannel; ++s) {
      d.sequence = static_cast<std::uint64_t>(s);
      // Sequence 7 of channel 3 becomes version 7.3.0, so versions rise with the sequence and
      // differ between channels.
      d.version = d.highest_version = std::to_string(s) + "." + std::to_string(c) + ".0";
      d.set_manifest("{\"channel\":" + std::to_string(c) + ",\"release\":" + std::to_string(s) + "}");
      // Decisions of a channel are issued 600 seconds apart and expire 86400 seconds after issue.
      // Each is verified at its own issue time, so the wall clock plays no part. Every channel
      // starts again at base + 600.
      const std::int64_t issued = base + s * 600;
      d.issued_at = must(format_timestamp(issued), "time");
      d.expires_at = must(format_timestamp(issued + 86400), "time");
      const std::string document = d.sign();
      VerifiedDecision decision = must(verify_decision(root, document, d.target(), issued), "verify_decision");
      const std::string key = "launcher/linux-x64/channel-" + std::to_string(c);
      // The digest admitted here is that of the same document that record_manifest stores below
      // under the same key.
      must(admit_decision(trust, key, decision, sha256_hex(document)), "admit");
      must(apply_retirements(trust, key, decision, {}), "retire");
      must(record_manifest(trust, key, decision, ManifestForTests::make({}), document), "record");
    }
  }
  return trust;
}

struct Fixture {
  // Declared before store_root, whose initializer reads it.
  TempDir dir;
  fs::path store_root = dir / "store";
  std::size_t bytes = 0;
  std::int64_t now = 0;

  Fixture() {
    Store store = must(open_store(store_root, anchor()), "open_store");
    Ledger ledger = must(open_ledger(store), "open_ledger");
    ledger.trust = build_trust();
    // The ledger's own last time, used later as the clock for trusted_root, so results do not
    // depend on when the benchmark runs.
    now = ledger.trust.last_time;
    must(save_ledger(ledger), "save");
    bytes = fs::file_size(ledger.path);
  }
};

Fixture& fixture() {
  // Built on first use and then shared. main reaches it through report_peak before any benchmark
  // runs, so the costly build stays out of the timings.
  static Fixture f;
  return f;
}

void BM_Load(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path path = f.store_root / "trust" / "ledger-v2.json";
  for (auto _ : state) {
    // The loaded value is destroyed at the end of each iteration, so freeing it is timed too.
    Trust t = must(load_ledger(path, anchor()), "load");
    benchmark::DoNotOptimize(t);
  }
  state.counters["ledger_MiB"] = static_cast<double>(f.bytes) / (1 << 20);
}

// The bare simdjson parse of the same bytes, for scale.
void BM_BareParse(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string bytes =
      must(read_limited(f.store_root / "trust" / "ledger-v2.json", kMaxLedgerBytes), "read").value();
  for (auto _ : state) {
    // A new parser each time makes every iteration pay for its buffers. The element refers to the
    // parser's memory and must not outlive it.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(bytes).get(root) != simdjson::SUCCESS) std::abort();
    benchmark::DoNotOptimize(root);
  }
}

void BM_TrustedRoot(benchmark::State& state) {
  Fixture& f = fixture();
  Trust t = must(load_ledger(f.store_root / "trust" / "ledger-v2.json", anchor()), "load");
  for (auto _ : state) {
    Root root = must(trusted_root(t, anchor(), f.now), "trusted_root");
    benchmark::DoNotOptimize(root);
  }
}

void BM_Save(benchmark::State& state) {
  Fixture& f = fixture();
  Store store = must(open_store(f.store_root, anchor()), "open_store");
  Ledger ledger = must(open_ledger(store), "open_ledger");
  for (auto _ : state) must(save_ledger(ledger), "save");
}

void BM_LoadTrustedRootSave(benchmark::State& state) {
  Fixture& f = fixture();
  Store store = must(open_store(f.store_root, anchor()), "open_store");
  for (auto _ : state) {
    Ledger ledger = must(open_ledger(store), "open_ledger");
    Root root = must(trusted_root(ledger, anchor(), f.now), "trusted_root");
    benchmark::DoNotOptimize(root);
    must(save_ledger(ledger), "save");
  }
}

BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrustedRoot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTrustedRootSave)->Unit(benchmark::kMillisecond);

// One load + trusted_root + save, alone in this process, for its peak memory.
int peak_only(const char* root) {
  // Opens the store the parent process already filled and never calls fixture(), whose build would
  // raise the peak before the measurement.
  Store store = must(open_store(root, anchor()), "open_store");
  long before = 0;
  {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    before = usage.ru_maxrss;
  }
  {
    Ledger ledger = must(open_ledger(store), "open_ledger");
    Root r = must(trusted_root(ledger, anchor(), ledger.trust.last_time), "trusted_root");
    benchmark::DoNotOptimize(r);
    must(save_ledger(ledger), "save");
  }
  // ru_maxrss is a high-water mark that never falls, in KiB on Linux, so it still counts the
  // ledger and root already freed above.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS before: %ld KiB, after load + trusted_root + save: %ld KiB\n", before, usage.ru_maxrss);
  return 0;
}

void report_peak() {
  Fixture& f = fixture();
  // Resolved here because inside the shell that std::system starts, /proc/self/exe would name
  // another program.
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string command = "'" + self + "' --peak '" + f.store_root.string() + "'";
  std::printf("ledger file: %zu bytes (%.1f MiB), %d rotations, %d decisions with proofs\n", f.bytes,
              static_cast<double>(f.bytes) / (1 << 20), kRotations, kChannels * kPerChannel);
  // The child writes to the same stdout, so buffered text must go out first to keep the lines in
  // order.
  std::fflush(stdout);
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "peak measurement failed\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments, so the child neither builds a fixture
  // nor starts a child of its own.
  if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) return peak_only(argv[2]);
  benchmark::Initialize(&argc, argv);
  report_peak();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
