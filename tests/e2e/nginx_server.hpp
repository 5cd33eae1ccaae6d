#pragma once
// Debian's nginx serving a repository on loopback, configured by quilvane-publish nginx-config.
// start() picks a free port (bind to port 0, release it, start nginx; another process taking the
// port in between makes nginx fail to bind, and start tries again on a new one). The destructor
// stops nginx and waits for it. Certificates for 127.0.0.1 are made with the openssl program.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace e2e {

inline constexpr const char* kNginx = "/usr/sbin/nginx";

// free_port: a loopback port the kernel named free a moment ago (another process may take it).
int free_port();

// run_program runs argv[0] with its output and errors in `log`; gives the exit status (128 + signal).
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& log);

// LoopbackTls: a fresh certification authority and a server certificate for IP 127.0.0.1.
struct LoopbackTls {
  std::filesystem::path ca;    // PEM certificate clients trust
  std::filesystem::path cert;  // server certificate
  std::filesystem::path key;   // server key
  std::string ca_pem;
};
LoopbackTls make_loopback_tls(const std::filesystem::path& dir);
// tls_signed_by: a server certificate for IP 127.0.0.1 issued by an existing authority (such as
// the one the program's test build trusts).
LoopbackTls tls_signed_by(const std::filesystem::path& dir, const std::filesystem::path& ca,
                          const std::filesystem::path& ca_key);

// PublishedRepository: a key set, an anchor root and a repository made by quilvane-publish, with
// launcher 1.0.0 published on launcher/linux-x64/stable.
struct PublishedRepository {
  std::filesystem::path keys;
  std::filesystem::path repo;
  // publish runs quilvane-publish with `args`; gives its exit status, output and errors in `log`.
  int publish(const std::vector<std::string>& args) const;
  // release publishes launcher `version` on `channel`; false (with a test failure) when refused.
  bool release(const std::string& version, const std::string& channel = "stable") const;
  std::filesystem::path log;
  std::filesystem::path releases;
};
PublishedRepository make_published_repository(const std::filesystem::path& dir);

class NginxServer {
 public:
  NginxServer(std::filesystem::path repo, LoopbackTls tls, std::filesystem::path run_dir);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // reload_with has the repository's writing verbs run `command` after each publication;
  // reload_nginx() is the command that reloads this server. Call before start().
  void reload_with(std::string command) { options_.insert(options_.end(), {"--reload", std::move(command)}); }
  // config_options: more options for nginx-config. Call before start().
  void config_options(const std::vector<std::string>& options) {
    options_.insert(options_.end(), options.begin(), options.end());
  }
  std::string reload_nginx() const;
  // before_start runs once the configuration is made and before nginx reads it, with the path of
  // nginx.conf: a test may rewrite it, or the pins file, to serve what a faulty proxy would.
  void before_start(std::function<void(const std::filesystem::path&)> edit) { edit_ = std::move(edit); }

  // start makes the configuration and starts nginx; false (with a test failure) when it cannot.
  bool start();
  // start_on is one attempt on `port`; `port_taken` tells a port held by another process.
  bool start_on(int port, bool& port_taken);
  void stop();
  // restart makes the configuration again (after a publication) and starts nginx on its port.
  bool restart();
  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api/v2"; }
  std::filesystem::path access_log() const { return run_dir_ / "access.log"; }

 private:
  std::filesystem::path repo_;
  LoopbackTls tls_;
  std::filesystem::path run_dir_;
  std::vector<std::string> options_;
  std::function<void(const std::filesystem::path&)> edit_;
  int port_ = 0;
  std::optional<testing_support::ChildProcess> nginx_;
};

}  // namespace e2e
