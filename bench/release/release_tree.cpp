// release-tree: writes the directory the release benchmark packs, the same bytes on every run.
//
//   release-tree DIR BYTES FILES
//
// FILES files holding BYTES bytes in all, in 32 directories: sizes spread from a few hundred
// bytes to a few MiB (log-uniform) plus eight large files of 1/40 of BYTES each, half of them
// text (words, about 3:1 under DEFLATE), a quarter records (numbers that repeat with small
// changes, more than 5:1), a quarter random bytes (stored); one file in eight is executable, and
// the first two are the entry points "quilvane_client" and "quilvane_server".

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

std::vector<std::string> vocabulary(Rng& rng) {
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    const std::size_t n = 2 + rng.next() % 9;
    for (std::size_t k = 0; k < n; ++k) w += static_cast<char>('a' + rng.next() % 26);
    words.push_back(w);
  }
  return words;
}

void text(std::string& out, std::size_t size, Rng& rng, const std::vector<std::string>& words) {
  while (out.size() < size) {
    // Zipf-like: the first words are by far the most frequent.
    const double u = rng.unit();
    out += words[static_cast<std::size_t>(std::pow(u, 3.0) * static_cast<double>(words.size() - 1))];
    out += rng.next() % 12 == 0 ? '\n' : ' ';
  }
  out.resize(size);
}

void records(std::string& out, std::size_t size, Rng& rng) {
  std::uint64_t id = rng.next() % 100000;
  while (out.size() < size) {
    id += 1 + rng.next() % 3;
    out += std::to_string(id) + ';' + std::to_string(rng.next() % 64) + ";1.0;" +
           (rng.next() % 4 == 0 ? "enabled" : "disabled") + '\n';
  }
  out.resize(size);
}

void noise(std::string& out, std::size_t size, Rng& rng) {
  out.resize(size);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = rng.next();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: release-tree DIR BYTES FILES\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::uint64_t total = std::strtoull(argv[2], nullptr, 10);
  const std::size_t count = std::strtoull(argv[3], nullptr, 10);
  const std::size_t large = std::min<std::size_t>(8, count / 2);
  if (count == 0 || total < count * 2) {
    std::fprintf(stderr, "release-tree: too few bytes for that many files\n");
    return 2;
  }
  Rng rng{20270103};
  const std::vector<std::string> words = vocabulary(rng);
  // Sizes: the large files first, the rest log-uniform weights scaled to what is left.
  std::vector<std::uint64_t> sizes(count);
  const std::uint64_t large_size = total / 40;
  std::uint64_t left = total - large * large_size;
  std::vector<double> weights(count - large);
  double sum = 0;
  for (double& w : weights) sum += (w = std::exp(rng.unit() * std::log(8192.0)));
  std::uint64_t given = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % (count / large + 1) == 0 && i / (count / large + 1) < large) {
      sizes[i] = large_size;
    }
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (sizes[i] != 0) continue;
    sizes[i] = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(weights[k++] / sum * static_cast<double>(left)));
    given += sizes[i];
  }
  // What rounding left over goes to the last small file.
  for (std::size_t i = count; i-- > 0;) {
    if (sizes[i] != large_size || large == 0) {
      sizes[i] += left - given;
      break;
    }
  }
  std::string body;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string sub = dir + "/d" + std::to_string(i % 32);
    std::error_code ec;
    std::filesystem::create_directories(sub, ec);
    body.clear();
    const std::uint64_t kind = i % 4;
    const char* ext = kind < 2 ? ".txt" : kind == 2 ? ".csv" : ".bin";
    if (kind < 2) {
      text(body, sizes[i], rng, words);
    } else if (kind == 2) {
      records(body, sizes[i], rng);
    } else {
      noise(body, sizes[i], rng);
    }
    // The first two are the entry points a system release must have.
    const std::string path = i == 0   ? dir + "/quilvane_client"
                             : i == 1 ? dir + "/quilvane_server"
                                      : sub + "/f" + std::to_string(i) + ext;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(body.data(), 1, body.size(), f) != body.size() || std::fclose(f) != 0) {
      std::perror(path.c_str());
      return 1;
    }
    if (i < 2 || i % 8 == 7) ::chmod(path.c_str(), 0755);
  }
  return 0;
}
