// journey-floor: what a warm start cannot go below, measured the same way the journeys time a run:
// the small requests of a warm start over one TLS connection, and the SHA-256 of every file of an
// installed tree hashed once, in 131072-byte reads, on every processor this process may use. It
// prints one line
//   elapsed_ms=E requests_ms=Q hash_ms=H files=F bytes=B threads=T start_ms=-1.0 status=0
// with E = Q + H (the floor when nothing overlaps).
//
//   journey-floor --cacert FILE --tree DIR URL...

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "journey-floor: %s\n", message.c_str());
  std::exit(2);
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Each URL in turn on one easy handle, so every request after the first reuses its connection.
void fetch_all(const std::vector<std::string>& urls, const std::string& cacert) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) die("curl_easy_init failed");
  curl_easy_setopt(curl, CURLOPT_CAINFO, cacert.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  for (const std::string& url : urls) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    const CURLcode code = curl_easy_perform(curl);
    // The warm start asks for the next root, which does not exist yet: a 404 is its answer too.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK && status != 404) die(url + ": " + curl_easy_strerror(code));
  }
  curl_easy_cleanup(curl);
}

unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1U, std::thread::hardware_concurrency());
  return static_cast<unsigned>(CPU_COUNT(&set));
}

std::uint64_t hash_file(const fs::path& path, std::vector<unsigned char>& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) die("cannot read " + path.string());
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  ::close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cacert;
  fs::path tree;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--cacert" && i + 1 < argc) {
      cacert = argv[++i];
    } else if (arg == "--tree" && i + 1 < argc) {
      tree = argv[++i];
    } else if (!arg.starts_with("--")) {
      urls.emplace_back(arg);
    } else {
      die("usage: journey-floor --cacert FILE --tree DIR URL...");
    }
  }
  if (cacert.empty() || tree.empty() || urls.empty()) die("usage: journey-floor --cacert FILE --tree DIR URL...");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const Clock::time_point requests_start = Clock::now();
  fetch_all(urls, cacert);
  const double requests_ms = ms_since(requests_start);

  const Clock::time_point hash_start = Clock::now();
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  const unsigned threads = std::max(1U, std::min<unsigned>(processors(), static_cast<unsigned>(files.size())));
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytes{0};
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        std::vector<unsigned char> buffer(131072);
        for (std::size_t i = next++; i < files.size(); i = next++) bytes += hash_file(files[i], buffer);
      });
    }
  }
  const double hash_ms = ms_since(hash_start);
  std::printf("elapsed_ms=%.1f requests_ms=%.1f hash_ms=%.1f files=%zu bytes=%llu threads=%u start_ms=-1.0 status=0\n",
              requests_ms + hash_ms, requests_ms, hash_ms, files.size(), static_cast<unsigned long long>(bytes.load()),
              threads);
  curl_global_cleanup();
  return 0;
}
