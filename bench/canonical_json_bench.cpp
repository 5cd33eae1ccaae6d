// The canonical reader on a manifest-sized document, beside the bare simdjson parse
// of the same bytes: the canonical check should cost at most a few bare parses.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "distribution/protocol.hpp"

namespace {

constexpr int kFiles = 50000;
constexpr std::size_t kTarget = distribution::kMaxManifestBytes - 4096;

std::string digest_of(int file, int part) {
  return distribution::sha256_hex(std::to_string(file) + "/" + std::to_string(part));
}

// manifest_document writes a canonical manifest-shaped document: 50000 content files
// with path, size, sha256, two block digests and a kind, sorted by path, padded by
// path length to just under the manifest limit.
std::string manifest_document(std::size_t path_padding) {
  std::string doc = R"({"appId":"Quilvane","component":"content","files":[)";
  for (int i = 0; i < kFiles; ++i) {
    char index[16];
    std::snprintf(index, sizeof index, "%06d", i);
    if (i > 0) doc += ',';
    doc += R"({"blocks":[")" + digest_of(i, 1) + R"(",")" + digest_of(i, 2) + R"("],"kind":"map",)";
    doc += R"("path":"maps/region-)" + std::string(index, 3) + "/" + std::string(path_padding, 'p') + "-" + index +
           R"(.bin",)";
    doc += R"("sha256":")" + digest_of(i, 0) + R"(","size":)" + std::to_string(4194304 + 7919 * i) + "}";
  }
  doc += R"(],"platform":"linux-x64","provides":{},"requires":{"contentApi":[3]},"schema":2,)"
         R"("sources":{"assets":"0123456789abcdef0123456789abcdef01234567"},"type":"manifest","version":"1.2.3"})";
  return doc;
}

const std::string& document() {
  static const std::string doc = [] {
    const std::size_t base = manifest_document(0).size();
    std::string full = manifest_document((kTarget - base) / kFiles);
    if (!distribution::parse_canonical_json(full, distribution::kMaxManifestBytes)) {
      std::fprintf(stderr, "benchmark document is not canonical\n");
      std::abort();
    }
    return full;
  }();
  return doc;
}

void BM_BareSimdjsonParse(benchmark::State& state) {
  const std::string& doc = document();
  simdjson::dom::parser parser;
  if (parser.allocate(doc.size(), 128)) state.SkipWithError("allocate");
  for (auto _ : state) {
    auto element = parser.parse(doc.data(), doc.size());
    benchmark::DoNotOptimize(element.error());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_BareSimdjsonParse)->Unit(benchmark::kMillisecond);

// The tree is freed outside the timed region: this is what the reader costs its caller
// up to the returned value.
void BM_ParseCanonicalJson(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto value = distribution::parse_canonical_json(doc, distribution::kMaxManifestBytes);
    if (!value) state.SkipWithError("refused");
    state.PauseTiming();
    value = distribution::JsonValue();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
  state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseCanonicalJson)->Unit(benchmark::kMillisecond);

// The same with freeing the tree (about 300000 heap blocks) inside the timed region.
void BM_ParseCanonicalJsonAndFree(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto value = distribution::parse_canonical_json(doc, distribution::kMaxManifestBytes);
    if (!value) state.SkipWithError("refused");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_ParseCanonicalJsonAndFree)->Unit(benchmark::kMillisecond);

void BM_WriteCanonicalJson(benchmark::State& state) {
  const std::string& doc = document();
  const auto value = distribution::parse_canonical_json(doc, distribution::kMaxManifestBytes);
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!distribution::write_canonical_json(*value, 0, out)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_WriteCanonicalJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
