// Download of a 256 MiB object from the loopback service: into an empty store, into
// a store holding every other block, and by the curl command-line tool from the same
// service in the same run; also the ranges alone, read and dropped, for the cost of
// the transport. Peak RSS is measured around each download of ours.
//
//   bench_download --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//                  --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_tiny.hpp"
#include "distribution/download.hpp"
#include "support/loopback_https.hpp"
#include "support/test_keys.hpp"

extern char** environ;

namespace {

using namespace distribution;
namespace fs = std::filesystem;

const std::uint64_t kSize = bench::scaled<std::uint64_t>(256ull << 20, 16ull << 20);

// The content is computed from the offset, so neither side holds the object in memory.
void generate(std::uint64_t offset, char* out, std::size_t length) {
  std::uint64_t word = offset / 8;
  std::size_t skip = offset % 8;
  std::size_t done = 0;
  while (done < length) {
    std::uint64_t z = (word++ + 1) * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    char bytes[8];
    std::memcpy(bytes, &z, 8);
    std::size_t n = std::min<std::size_t>(8 - skip, length - done);
    std::memcpy(out + done, bytes + skip, n);
    done += n;
    skip = 0;
  }
}

std::string hex(const unsigned char* digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

struct World {
  testing_support::LoopbackHttps server;
  Object object;
  fs::path dir;
  fs::path ca_file;

  World() {
    dir = fs::temp_directory_path() / ("quilvane-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ca_file = dir / "ca.pem";
    std::ofstream(ca_file) << server.ca_pem();
    object.size = kSize;
    EVP_MD_CTX* whole = EVP_MD_CTX_new();
    EVP_DigestInit_ex(whole, EVP_sha256(), nullptr);
    std::string block(kBlockSize, '\0');
    unsigned char digest[32];
    for (std::uint64_t at = 0; at < kSize; at += kBlockSize) {
      generate(at, block.data(), block.size());
      EVP_DigestUpdate(whole, block.data(), block.size());
      EVP_Digest(block.data(), block.size(), digest, nullptr, EVP_sha256(), nullptr);
      object.blocks.push_back(hex(digest));
    }
    EVP_DigestFinal_ex(whole, digest, nullptr);
    EVP_MD_CTX_free(whole);
    object.sha256 = hex(digest);
    server.put("objects/" + object.sha256, testing_support::Route::generated_object(kSize, object.sha256, generate));
  }
  ~World() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  Store fresh_store() {
    std::error_code ignored;
    fs::remove_all(dir / "store", ignored);
    auto store = open_store(dir / "store", testing_support::test_keys().root_draft().sign());
    if (!store) std::abort();
    return std::move(store).value();
  }
  // Each store comes with a service of its own, as in a run: a new client, a new connection.
  Service fresh_service() {
    auto service = open_service(ServiceSettings{server.url(), server.ca_pem()});
    if (!service) std::abort();
    return std::move(service).value();
  }
};

World& world() {
  static World w;
  return w;
}

// Peak resident set since the last reset, in MiB.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double status_mib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}
double peak_rss_mib() { return status_mib("VmHWM:"); }
double current_rss_mib() { return status_mib("VmRSS:"); }

void run_download(benchmark::State& state, bool half_present) {
  World& w = world();
  CancelFlag cancel{false};
  double peak = 0;
  double baseline = 0;
  std::size_t requests = 0;
  double requested = 0;
  std::vector<double> blocks_ms;
  std::vector<double> assembly_ms;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Store> store(w.fresh_store());
    std::optional<Service> service(w.fresh_service());
    if (half_present) {
      std::string block(kBlockSize, '\0');
      for (std::uint64_t i = 0; i < w.object.blocks.size(); i += 2) {
        generate(i * kBlockSize, block.data(), block.size());
        if (!write_atomic(store->block_path(w.object.blocks[i]), block)) std::abort();
      }
    }
    w.server.clear_requests();
    // What the set-up above freed goes back first, so the peak is the download's own.
    ::malloc_trim(0);
    baseline = std::max(baseline, current_rss_mib());
    reset_peak_rss();
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    auto blocks_done = started;
    // The last report comes when every block is stored, just before assembly.
    auto path = fetch_object(*store, *service, nullptr, w.object, cancel, [&](std::uint64_t done, std::uint64_t total) {
      if (done == total) blocks_done = std::chrono::steady_clock::now();
    });
    const auto finished = std::chrono::steady_clock::now();
    state.PauseTiming();
    blocks_ms.push_back(std::chrono::duration<double, std::milli>(blocks_done - started).count());
    assembly_ms.push_back(std::chrono::duration<double, std::milli>(finished - blocks_done).count());
    if (!path) state.SkipWithError(failure_text(path.error()).c_str());
    peak = std::max(peak, peak_rss_mib());
    requests = 0;
    requested = 0;
    for (const auto& r : w.server.requests()) {
      ++requests;
      // "bytes=FIRST-LAST"
      std::string range = r.header("Range").value_or("bytes=0--1");
      auto dash = range.find('-', 6);
      requested += std::stod(range.substr(dash + 1)) - std::stod(range.substr(6, dash - 6)) + 1;
    }
    service.reset();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = peak;
  state.counters["rss_before_MiB"] = baseline;
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["ranges_MiB"] = requested / (1 << 20);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["blocks_ms"] = median(blocks_ms);
  state.counters["assembly_ms"] = median(assembly_ms);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}

void BM_FetchObjectEmptyStore(benchmark::State& state) { run_download(state, false); }
void BM_FetchObjectHalfStored(benchmark::State& state) { run_download(state, true); }

// The transport alone: the same ranges as a download, bytes read and dropped.
void BM_RangesReadOnly(benchmark::State& state) {
  World& w = world();
  std::optional<Service> service(w.fresh_service());
  std::vector<char> buffer(kReadChunk);
  const std::uint64_t run = kMaxBlocksPerRequest * kBlockSize;
  for (auto _ : state) {
    for (std::uint64_t first = 0; first < kSize; first += run) {
      auto response = fetch_range(*service, w.object, first, std::min(first + run, kSize) - 1);
      if (!response) {
        state.SkipWithError(failure_text(failure_error(response.error())).c_str());
        break;
      }
      for (;;) {
        auto n = response->body.read(buffer);
        if (!n || *n == 0) break;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}

void BM_CurlCommandLine(benchmark::State& state) {
  World& w = world();
  std::string out = (w.dir / "curl.out").string();
  std::string url = w.server.url() + "/objects/" + w.object.sha256;
  std::string ca = w.ca_file.string();
  std::vector<std::string> args = {"curl", "-sS", "--fail", "--http1.1", "--cacert", ca, "-o", out, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t child = 0;
    if (posix_spawnp(&child, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start curl");
      break;
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
    state.PauseTiming();
    if (fs::file_size(out) != kSize) state.SkipWithError("curl wrote a different size");
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}

// The durable-write floor: the bytes a download from an empty store must make durable,
// with nothing else: 64 block files each written and fsynced, then the whole object
// written and fsynced, from one buffer of already made bytes.
void BM_DurableWriteFloor(benchmark::State& state) {
  World& w = world();
  std::string block(kBlockSize, '\0');
  generate(0, block.data(), block.size());
  const fs::path floor = w.dir / "floor";
  const auto write_file = [&](const fs::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (std::uint64_t at = 0; at < size && ok; at += kBlockSize) {
      ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
  };
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    fs::remove_all(floor, ignored);
    fs::create_directories(floor);
    state.ResumeTiming();
    bool ok = true;
    for (std::uint64_t i = 0; i < kSize / kBlockSize && ok; ++i) {
      ok = write_file(floor / ("block-" + std::to_string(i)), kBlockSize);
    }
    ok = ok && write_file(floor / "object", kSize);
    if (!ok) state.SkipWithError("cannot write the floor's files");
  }
  std::error_code ignored;
  fs::remove_all(floor, ignored);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}

// One download per repetition; interleave the repetitions to keep the three side by side.
BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FetchObjectEmptyStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FetchObjectHalfStored)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RangesReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DurableWriteFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
