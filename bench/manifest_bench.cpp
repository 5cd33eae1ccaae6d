// validate_manifest on the largest "system" manifest, beside simdjson's bare parse of
// the same bytes, and the two protocol steps it is built on. Heap peaks come from a
// counting operator new: the bytes live at once during one call, beyond what was live before.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "bench_tiny.hpp"
#include "distribution/base.hpp"
#include "distribution/manifest.hpp"
#include "manifest/manifest_draft.hpp"
#include "protocol/canonical_dom.hpp"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted_alloc(std::size_t size) {
  // The size is kept in front of the block so delete can subtract it.
  void* block = std::malloc(size + 16);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  std::size_t now = live_bytes.fetch_add(size) + size;
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(block) + 16;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - 16;
  live_bytes.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}

// peak_during gives the largest number of heap bytes `run` held at once.
template <class F>
double peak_mib_during(F&& run) {
  std::size_t before = live_bytes.load();
  peak_bytes.store(before);
  run();
  return static_cast<double>(peak_bytes.load() - before) / (1024.0 * 1024.0);
}

struct Fixture {
  std::string bytes;     // as read_limited and fetch_metadata give them: room behind for the parser
  std::string unpadded;  // the same bytes without that room
  distribution::Decision decision;
};

const Fixture& system_manifest() {
  static const Fixture fixture = [] {
    auto draft = manifest_fixtures::large_system_draft(distribution::kMaxManifestFiles);
    Fixture f;
    const std::string bytes = draft.bytes();
    f.bytes.reserve(bytes.size() + distribution::kReadPadding);
    f.bytes = bytes;
    f.unpadded.assign(bytes.data(), bytes.size());
    f.decision = draft.decision_for(f.bytes);
    return f;
  }();
  return fixture;
}

void BM_ValidateManifest(benchmark::State& state) {
  const Fixture& f = system_manifest();
  for (auto _ : state) {
    auto manifest = distribution::validate_manifest(f.bytes, f.decision);
    if (!manifest) state.SkipWithError(distribution::failure_text(manifest.error()).c_str());
    benchmark::DoNotOptimize(manifest);
  }
  state.counters["peak_heap_MiB"] = peak_mib_during([&] {
    auto manifest = distribution::validate_manifest(f.bytes, f.decision);
    benchmark::DoNotOptimize(manifest);
  });
  state.counters["document_MiB"] = static_cast<double>(f.bytes.size()) / (1024.0 * 1024.0);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes.size()));
}
BENCHMARK(BM_ValidateManifest)->Unit(benchmark::kMillisecond)->MinTime(bench::min_time(2.0));

// The bare parse: a reused parser over an already padded copy of the bytes.
void BM_SimdjsonParse(benchmark::State& state) {
  const Fixture& f = system_manifest();
  simdjson::padded_string padded(f.bytes);
  simdjson::dom::parser parser;
  double parser_mib = peak_mib_during([&] {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("simdjson refused the manifest");
  });
  for (auto _ : state) {
    simdjson::dom::element root;
    auto error = parser.parse(padded).get(root);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(root);
  }
  state.counters["peak_heap_MiB"] = parser_mib;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes.size()));
}
BENCHMARK(BM_SimdjsonParse)->Unit(benchmark::kMillisecond)->MinTime(bench::min_time(2.0));

// Where the time of validate_manifest goes: the binding digest and the canonical reader.
void BM_Sha256(benchmark::State& state) {
  const Fixture& f = system_manifest();
  for (auto _ : state) benchmark::DoNotOptimize(distribution::sha256_hex(f.bytes));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->MinTime(bench::min_time(1.0));

void BM_ParseCanonicalJson(benchmark::State& state) {
  const Fixture& f = system_manifest();
  for (auto _ : state) {
    auto value = distribution::parse_canonical_json(f.bytes, distribution::kMaxManifestBytes);
    if (!value) state.SkipWithError(distribution::failure_text(value.error()).c_str());
    benchmark::DoNotOptimize(value);
  }
  state.counters["peak_heap_MiB"] = peak_mib_during([&] {
    auto value = distribution::parse_canonical_json(f.bytes, distribution::kMaxManifestBytes);
    benchmark::DoNotOptimize(value);
  });
}
BENCHMARK(BM_ParseCanonicalJson)->Unit(benchmark::kMillisecond)->MinTime(bench::min_time(1.0));

// The canonical check alone, as validate_manifest makes it: the strict parse and the
// byte-for-byte comparison, without a tree.
void BM_CanonicalCheck(benchmark::State& state) {
  const Fixture& f = system_manifest();
  if (f.bytes.capacity() - f.bytes.size() < distribution::kReadPadding) state.SkipWithError("bytes not padded");
  for (auto _ : state) {
    auto root = distribution::canonical_dom::canonical_root(f.bytes, distribution::kMaxManifestBytes);
    if (!root) state.SkipWithError("the canonical check refused the manifest");
    benchmark::DoNotOptimize(root);
  }
}
BENCHMARK(BM_CanonicalCheck)->Unit(benchmark::kMillisecond)->MinTime(bench::min_time(1.0));

// The same for bytes with no room behind them, which the parser copies first.
void BM_CanonicalCheckCopied(benchmark::State& state) {
  const Fixture& f = system_manifest();
  if (f.unpadded.capacity() - f.unpadded.size() >= distribution::kReadPadding) state.SkipWithError("bytes padded");
  for (auto _ : state) {
    auto root = distribution::canonical_dom::canonical_root(f.unpadded, distribution::kMaxManifestBytes);
    if (!root) state.SkipWithError("the canonical check refused the manifest");
    benchmark::DoNotOptimize(root);
  }
}
BENCHMARK(BM_CanonicalCheckCopied)->Unit(benchmark::kMillisecond)->MinTime(bench::min_time(1.0));

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

BENCHMARK_MAIN();
