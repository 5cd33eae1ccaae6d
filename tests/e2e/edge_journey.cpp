/*
 * Builds the repository and the two servers an edge test needs, and reads back what players and
 * nginx left on disk. start() lays down the signed roots and the certificate, then brings up the
 * origin and an edge pointed at its URL; it has to succeed before publish(), origin() or edge() is
 * used, since they dereference optionals it fills. publish() adds to the same repository and
 * restarts only the origin, so the edge keeps running across a publication.
 */
#include "e2e/edge_journey.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

#include "distribution/protocol.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace e2e {
namespace fs = std::filesystem;

namespace {

// Fills the string from a 32-bit xorshift generator seeded with the size, so equal sizes give
// equal bytes on every run, while the different sizes used by the tests start from different
// states.
std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u ^ static_cast<std::uint32_t>(size);
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  testing_support::write_file(path, bytes);
}

}  // namespace

activation_testing::ArchivedRelease noisy_release(const std::string& version, std::uint64_t sequence,
                                                  std::size_t payload) {
  auto files = activation_testing::launcher_files(version, activation_testing::launcher_script(version));
  files.emplace_back("lib/payload.bin", noise(payload));
  return activation_testing::archived_release(version, sequence, files, testing_support::test_keys(1), 2);
}

std::vector<std::string> Player::environment(int port) const {
  // XDG_DATA_HOME has to stay home/data, since profile() looks for the program's files below that
  // directory.
  return {"PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + (home / "data").string(), "HOME=" + (home / "home").string(),
          "QUILVANE_TEST_SERVICE_PORT=" + std::to_string(port)};
}

bootstrap_testing::Outcome Player::run(int port) const {
  fs::create_directories(home / "home");
  return bootstrap_testing::run_program({"--check-window"}, environment(port), false, "quilvane-bootstrap-test");
}

testing_support::ChildProcess Player::start(int port) const {
  fs::create_directories(home / "home");
  return bootstrap_testing::start_program({"--check-window"}, environment(port), "quilvane-bootstrap-test");
}

std::string Player::active_manifest() const {
  const fs::path record = profile() / "boot-active.json";
  if (!fs::exists(record)) return "";
  const std::string text = testing_support::read_file(record);
  const std::string key = "\"manifest\":\"";
  const std::size_t at = text.find(key);
  // 64 characters is the length of a SHA-256 digest in hex. The key is matched as exact text,
  // without spaces around the colon.
  return at == std::string::npos ? "" : text.substr(at + key.size(), 64);
}

std::vector<std::string> block_digests(const std::string& archive) {
  std::vector<std::string> digests;
  // substr clips the last piece: an archive of two blocks and 10 bytes gives three digests, the
  // third over 10 bytes. An empty archive gives none.
  for (std::size_t at = 0; at < archive.size(); at += distribution::kBlockSize) {
    digests.push_back(testing_support::sha256_hex_of(archive.substr(at, distribution::kBlockSize)));
  }
  return digests;
}

std::uintmax_t Player::stored_bytes(const std::vector<std::string>& digests) const {
  std::uintmax_t total = 0;
  for (const std::string& digest : digests) {
    std::error_code error;
    // A block not stored yet sets error and adds nothing, so this can be polled while a run is
    // still writing.
    const auto size = fs::file_size(blocks() / digest, error);
    if (!error) total += size;
  }
  return total;
}

EdgeJourney::EdgeJourney(fs::path dir) : dir_(std::move(dir)) {}

bool EdgeJourney::start() {
  fs::create_directories(dir_ / "tls");
  const fs::path test_service(QUILVANE_TEST_SERVICE_DIR);
  // The test build's anchor is the first root; it is old, and a current rotation to other keys
  // brings it up to date.
  put(repo() / "api" / "v2" / "roots" / "1", testing_support::read_file(test_service / "anchor.json"));
  put(repo() / "api" / "v2" / "roots" / "2",
      update_testing::current_rotation(testing_support::test_keys().root_draft(), testing_support::test_keys(1))
          .sign());
  tls_ = tls_signed_by(dir_ / "tls", test_service / "ca.pem", test_service / "ca-key.pem");
  if (tls_.ca_pem.empty()) return false;
  origin_.emplace(repo(), tls_, dir_ / "origin");
  if (!origin_->start()) return false;
  edge_.emplace(repo(), origin_->url(), tls_.ca, tls_, dir_ / "edge");
  return edge_->start();
}

bool EdgeJourney::publish(const activation_testing::ArchivedRelease& release) {
  const fs::path api = repo() / "api" / "v2";
  put(api / "objects" / testing_support::sha256_hex_of(release.archive), release.archive);
  put(api / update_testing::manifest_path(release.release), release.release.manifest);
  // The channel document sits at one fixed path and replaces the previous one, so it is written
  // after the object and manifest it leads to.
  put(api / update_testing::kChannelPath, release.release.decision.sign());
  return origin_->restart();
}

std::vector<OriginRequest> origin_requests(const std::vector<std::string>& lines) {
  std::vector<OriginRequest> requests;
  for (const std::string& line : lines) {
    // ADDRESS - - [TIME] "METHOD PATH PROTOCOL" STATUS BYTES "REFERER" "AGENT"
    const std::size_t quote = line.find('"');
    if (quote == std::string::npos) continue;
    // For "GET /a HTTP/1.1" 206 10 the words are GET, /a and HTTP/1.1 with its closing quote, then
    // the numbers 206 and 10.
    std::istringstream request(line.substr(quote + 1));
    std::string method, path, protocol_and_quote;
    request >> method >> path >> protocol_and_quote;
    OriginRequest r{path, 0, 0};
    request >> r.status >> r.body_bytes;
    requests.push_back(std::move(r));
  }
  return requests;
}

}  // namespace e2e
