#pragma once
// Debian's Apache Traffic Server as an edge in front of a test's nginx origin, configured by
// quilvane-publish edge-config and started with the command it prints. start() picks a free port
// as NginxServer does; Traffic Server does not end when its port is taken, it says so in its
// diagnostics, which start() reads until the server is fully initialized. The destructor stops it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/nginx_server.hpp"
#include "support/child_process.hpp"

namespace e2e {

inline constexpr const char* kTrafficServer = "/usr/bin/traffic_server";

// log_lines reads a log file as lines; a missing file has none.
std::vector<std::string> log_lines(const std::filesystem::path& log);

class EdgeServer {
 public:
  // `origin_url` is the origin's service URL, `tls` the edge's certificate; the edge checks the
  // origin's certificate against `origin_ca`.
  EdgeServer(std::filesystem::path repo, std::string origin_url, std::filesystem::path origin_ca, LoopbackTls tls,
             std::filesystem::path run_dir);
  ~EdgeServer();
  EdgeServer(const EdgeServer&) = delete;
  EdgeServer& operator=(const EdgeServer&) = delete;

  // start makes the configuration and starts Traffic Server; false (with a test failure) when it
  // cannot.
  bool start();
  bool start_on(int port, bool& port_taken);
  void stop();
  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api/v2"; }
  std::filesystem::path access_log() const { return run_dir_ / "log" / "access.log"; }

  // mark asks the edge for a path of its own, which goes to the origin, and waits until the edge
  // has written it to its log (it writes in batches, about a second late). Gives the path asked,
  // which then stands in both logs after everything asked before it; empty (with a test failure)
  // when it never appears.
  std::string mark();

 private:
  std::filesystem::path repo_;
  std::string origin_url_;
  std::filesystem::path origin_ca_;
  LoopbackTls tls_;
  std::filesystem::path run_dir_;
  int port_ = 0;
  int marks_ = 0;
  std::optional<testing_support::ChildProcess> server_;
};

// between gives the lines of `lines` after the one holding `from` and before the one holding
// `to` (both marks); every line after `from` when `to` is empty.
std::vector<std::string> between(const std::vector<std::string>& lines, const std::string& from,
                                 const std::string& to = "");

}  // namespace e2e
