#pragma once
// The whole path a player's update takes behind a CDN: a repository on disk served by Debian's
// nginx (the origin, configured by nginx-config), Traffic Server in front of it (configured by
// edge-config), and the program's test build as the player. Both servers use one certificate for
// 127.0.0.1 issued by the authority the test build trusts, so a player can be sent to either.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/edge_server.hpp"
#include "e2e/nginx_server.hpp"
#include "support/child_process.hpp"
#include "support/launcher_release.hpp"
#include "support/program_runner.hpp"

namespace e2e {

// noisy_release: signed under the repository's current root (version 2), the test launcher of `version` with `payload` bytes of noise in one more file,
// so its archive spans that many bytes of blocks that do not compress.
activation_testing::ArchivedRelease noisy_release(const std::string& version, std::uint64_t sequence,
                                                  std::size_t payload);

// block_digests: the digest of each block of `archive`, which names the block in a store.
std::vector<std::string> block_digests(const std::string& archive);

// A player's home: its own profile, run against the service on a port.
struct Player {
  std::filesystem::path home;
  std::filesystem::path profile() const { return home / "data" / "quilvane" / "launcher"; }
  std::filesystem::path blocks() const { return profile() / "bootstrap" / "cache" / "blocks"; }
  std::vector<std::string> environment(int port) const;
  // run waits for a normal run (--check-window), start leaves it running.
  bootstrap_testing::Outcome run(int port) const;
  testing_support::ChildProcess start(int port) const;
  // active_manifest: the manifest digest the boot record names, empty without one.
  std::string active_manifest() const;
  // stored_bytes: the bytes of the blocks named `digests` stored so far (temporary files do not
  // count).
  std::uintmax_t stored_bytes(const std::vector<std::string>& digests) const;
};

class EdgeJourney {
 public:
  explicit EdgeJourney(std::filesystem::path dir);
  // start starts the origin and the edge in front of it; false (with a test failure) when either
  // cannot start.
  bool start();
  // publish writes the release into the repository and restarts the origin with the
  // configuration made again, as after every publication.
  bool publish(const activation_testing::ArchivedRelease& release);
  Player player(const std::string& name) const { return {dir_ / "players" / name}; }
  NginxServer& origin() { return *origin_; }
  EdgeServer& edge() { return *edge_; }
  std::filesystem::path repo() const { return dir_ / "repo"; }
  // ca_pem: the authority both servers' certificate is issued by; ca_file holds it.
  const std::string& ca_pem() const { return tls_.ca_pem; }
  const std::filesystem::path& ca_file() const { return tls_.ca; }

 private:
  std::filesystem::path dir_;
  LoopbackTls tls_;
  std::optional<NginxServer> origin_;
  std::optional<EdgeServer> edge_;
};

// OriginRequest: one line of nginx's access log (the "combined" format).
struct OriginRequest {
  std::string path;
  int status = 0;
  std::uint64_t body_bytes = 0;
};
std::vector<OriginRequest> origin_requests(const std::vector<std::string>& lines);

}  // namespace e2e
