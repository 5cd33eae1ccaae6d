/*
 * Builds what the nginx tests run against: short-lived certificates, a repository made by the
 * publishing tool, and an nginx configured by that tool's nginx-config. Programs that run to their
 * end go through run_program, which leaves their output in a log; nginx itself stays in nginx_
 * until stop, or until it is found to have ended. start picks a port and hands it to start_on,
 * trying again only when another process took that port. A failed setup step is recorded with
 * ADD_FAILURE and the helper still returns, so a caller that cannot go on must check the result.
 */
#include "e2e/nginx_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "distribution/protocol.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace e2e {
namespace fs = std::filesystem;

namespace {

// Standard error is sent to wherever standard output goes, so one file holds both.
testing_support::ChildOptions logged_to(const fs::path& log) {
  return {.output = testing_support::ChildStream::file(log), .error = testing_support::ChildStream::to_output()};
}

// nginx writes its pid file only once every listening socket is bound, so the file holding this
// child's pid proves the port is this nginx's. A connect alone does not: another process (another
// test's nginx among them) may hold the port, and our nginx is then about to fail its bind.
bool wrote_its_pid(const fs::path& pid_file, pid_t pid) {
  // The comparison includes the newline, so a file still empty or half written does not match: for
  // pid 4321 only "4321\n" counts.
  return testing_support::read_file(pid_file) == std::to_string(pid) + "\n";
}

}  // namespace

// Binds to port 0, which lets the kernel choose, and reads the choice back with getsockname. Gives
// 0 when a call fails; nginx-config refuses that port, so start then reports a failure instead of
// trying again.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Waits for the program to end, so the log can be read as soon as this returns. -1 means that it
// could not be started.
int run_program(const std::vector<std::string>& argv, const fs::path& log) {
  testing_support::ChildProcess child(argv, logged_to(log));
  return child.started() ? child.wait() : -1;
}

namespace {

// issue_server_certificate makes tls.key and tls.cert, issued by tls.ca with `ca_key`; the serial
// file stays in `dir`, never beside an authority other tests share.
bool issue_server_certificate(LoopbackTls& tls, const fs::path& ca_key, const fs::path& dir) {
  fs::path request = dir / "server.csr";
  fs::path extensions = dir / "server.ext";
  // Clients match an IP address against subjectAltName, not against the CN. The extensions go
  // through a file because `openssl x509 -req` does not copy them from the request by default.
  testing_support::write_file(extensions, "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  fs::path log = dir / "openssl.log";
  // The first step makes the key and the request, the second signs that request, so the order
  // matters. -nodes leaves the key unencrypted, and nginx can load it without asking for a
  // passphrase.
  std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", tls.key,
       "-out", request, "-subj", "/CN=127.0.0.1"},
      {"/usr/bin/openssl", "x509", "-req", "-in", request, "-CA", tls.ca, "-CAkey", ca_key, "-CAserial", dir / "ca.srl",
       "-CAcreateserial", "-out", tls.cert, "-days", "2", "-extfile", extensions},
  };
  for (const auto& step : steps) {
    if (run_program(step, log) != 0) {
      ADD_FAILURE() << "openssl " << step[1] << " failed: " << testing_support::read_file(log);
      return false;
    }
  }
  // Filled only after both steps succeeded; an empty ca_pem marks a certificate that was not made.
  tls.ca_pem = testing_support::read_file(tls.ca);
  return true;
}

}  // namespace

// Calling it again with the same `dir` replaces the authority and the server certificate together,
// so a client has to read ca.pem after the last call.
LoopbackTls make_loopback_tls(const fs::path& dir) {
  LoopbackTls tls{dir / "ca.pem", dir / "server.pem", dir / "server.key", ""};
  fs::path ca_key = dir / "ca.key";
  fs::path log = dir / "openssl.log";
  // -x509 makes the certificate self-signed. CA:TRUE and keyCertSign are what allow it to issue
  // others; clients would reject the server certificate's chain without them.
  const std::vector<std::string> make_ca = {"/usr/bin/openssl",
                                            "req",
                                            "-x509",
                                            "-newkey",
                                            "ec",
                                            "-pkeyopt",
                                            "ec_paramgen_curve:P-256",
                                            "-nodes",
                                            "-keyout",
                                            ca_key,
                                            "-out",
                                            tls.ca,
                                            "-days",
                                            "2",
                                            "-subj",
                                            "/CN=Quilvane test CA",
                                            "-addext",
                                            "basicConstraints=critical,CA:TRUE",
                                            "-addext",
                                            "keyUsage=critical,keyCertSign"};
  if (run_program(make_ca, log) != 0) {
    ADD_FAILURE() << "openssl req failed: " << testing_support::read_file(log);
    return tls;
  }
  issue_server_certificate(tls, ca_key, dir);
  return tls;
}

// Only reads the given authority. The new key, certificate and serial file go to `dir`, so tests
// can share one authority.
LoopbackTls tls_signed_by(const fs::path& dir, const fs::path& ca, const fs::path& ca_key) {
  LoopbackTls tls{ca, dir / "server.pem", dir / "server.key", ""};
  issue_server_certificate(tls, ca_key, dir);
  return tls;
}

int PublishedRepository::publish(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {std::string(QUILVANE_BIN_DIR) + "/quilvane-publish"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, log);
}

// The launcher is a two-line shell script that prints its version. Releasing the same version on a
// second channel writes the same bytes again, as the nginx-config tests do with 1.0.0 on beta.
bool PublishedRepository::release(const std::string& version, const std::string& channel) const {
  const fs::path dir = releases / version;
  fs::create_directories(dir);
  testing_support::write_file(dir / "quilvane_launcher", "#!/bin/sh\necho launcher " + version + "\n");
  // `add` sets the execute bit and leaves the other permissions as they were.
  fs::permissions(dir / "quilvane_launcher", fs::perms::owner_exec, fs::perm_options::add);
  const int status = publish({"release", "launcher", dir, "--platform", "linux-x64", "--channel", channel, "--version",
                              version, "--repo", repo, "--keys", keys, "--provides", "launcherApi=1", "--source",
                              "quilvane-launcher=0123456789abcdef0123456789abcdef01234567"});
  if (status != 0) ADD_FAILURE() << "release " << version << " failed: " << testing_support::read_file(log);
  return status == 0;
}

PublishedRepository make_published_repository(const fs::path& dir) {
  fs::create_directories(dir);
  // Initialised in the order the fields are declared, where the log comes before the releases
  // directory.
  PublishedRepository made{dir / "keys", dir / "repo", dir / "publish.log", dir / "releases"};
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The root is issued a minute in the past and expires 365 days after that: at 1000000 seconds,
  // issued is 999940 and expires is 32535940.
  const std::string issued = distribution::format_timestamp(now - 60).value_or("");
  const std::string expires = distribution::format_timestamp(now - 60 + 365 * 86400).value_or("");
  // Each step needs the one before it: the root is made from the keys, and the repository is
  // started from root.json.
  const std::vector<std::vector<std::string>> steps = {
      {"keys", "new", made.keys},
      {"root", "init", "--keys", made.keys, "--issued", issued, "--expires", expires, "--out", dir / "root.json"},
      {"repo", "init", made.repo, "--root", dir / "root.json"},
  };
  for (const auto& step : steps) {
    if (made.publish(step) != 0) {
      ADD_FAILURE() << step[0] << " " << step[1] << " failed: " << testing_support::read_file(made.log);
      return made;
    }
  }
  made.release("1.0.0");
  return made;
}

// Names the same configuration file the server was started with, because `nginx -s reload` finds
// the master to signal through the pid file named there.
std::string NginxServer::reload_nginx() const {
  return std::string(kNginx) + " -e " + (run_dir_ / "error.log").string() + " -c " +
         (run_dir_ / "nginx.conf").string() + " -s reload";
}

NginxServer::NginxServer(fs::path repo, LoopbackTls tls, fs::path run_dir)
    : repo_(std::move(repo)), tls_(std::move(tls)), run_dir_(std::move(run_dir)) {}

// Harmless after a failed start, since stop does nothing when nginx_ is empty.
NginxServer::~NginxServer() { stop(); }

bool NginxServer::start() {
  if (::access(kNginx, X_OK) != 0) {
    ADD_FAILURE() << kNginx << " is missing: scripts/setup installs nginx-light";
    return false;
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    bool port_taken = false;
    // Another port is tried only when this one was taken; other failures would repeat on any port,
    // so they end the loop at once.
    if (start_on(free_port(), port_taken)) return true;
    if (!port_taken) return false;
  }
  ADD_FAILURE() << "no free port for nginx after 5 attempts";
  return false;
}

// `port_taken` is only written when nginx ends while being polled, so the caller must set it to
// false beforehand.
bool NginxServer::start_on(int port, bool& port_taken) {
  fs::create_directories(run_dir_);
  fs::path config = run_dir_ / "nginx.conf";
  fs::path tool_log = run_dir_ / "nginx-config.log";
  std::vector<std::string> argv = {std::string(QUILVANE_BIN_DIR) + "/quilvane-publish",
                                   "nginx-config",
                                   repo_,
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port),
                                   "--cert",
                                   tls_.cert,
                                   "--key",
                                   tls_.key,
                                   "--run-dir",
                                   run_dir_};
  argv.insert(argv.end(), options_.begin(), options_.end());
  // The tool prints the configuration on standard output, so the log of a successful run is the
  // configuration itself and is renamed to nginx.conf. After a failed run it holds the error
  // message instead.
  int made = run_program(argv, tool_log);
  if (made != 0) {
    ADD_FAILURE() << "nginx-config failed: " << testing_support::read_file(tool_log);
    return false;
  }
  fs::rename(tool_log, config);
  if (edit_) edit_(config);
  fs::path error_log = run_dir_ / "error.log";
  fs::path pid_file = run_dir_ / "nginx.pid";
  // Leftovers of an earlier attempt would mislead the polling below: an old "Address already in
  // use" in the error log would be read as this attempt's.
  fs::remove(error_log);
  fs::remove(pid_file);
  // "daemon off;" keeps the master in the foreground, so the child's pid is the one nginx writes
  // to its pid file and the one stop signals.
  nginx_.emplace(std::vector<std::string>{kNginx, "-e", error_log, "-c", config, "-g", "daemon off;"},
                 logged_to(run_dir_ / "nginx.out"));
  if (!nginx_->started()) {
    nginx_.reset();
    return false;
  }
  // Poll until nginx has bound its port, or learn why it ended.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (nginx_->try_wait()) {
      nginx_.reset();
      // Both places are read, as nginx can complain on standard error before its error log is
      // open.
      std::string why = testing_support::read_file(run_dir_ / "nginx.out");
      if (fs::exists(error_log)) why += testing_support::read_file(error_log);
      // A taken port is reported through the flag and not as a test failure, because start may
      // still succeed on another one.
      port_taken = why.find("Address already in use") != std::string::npos;
      if (!port_taken) ADD_FAILURE() << "nginx ended at start: " << why;
      return false;
    }
    // port_ changes only here, once nginx is known to hold the port, so url and restart refer to
    // the last start that worked.
    if (wrote_its_pid(pid_file, nginx_->pid())) {
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "nginx did not accept connections within 20 s";
  stop();
  return false;
}

// Keeps the port so that URLs already handed out stay valid, and therefore does not look for
// another one when it is taken. Needs an earlier successful start: port_ is 0 before that.
bool NginxServer::restart() {
  stop();
  bool port_taken = false;
  if (start_on(port_, port_taken)) return true;
  if (port_taken) ADD_FAILURE() << "another process took port " << port_ << " while nginx restarted";
  return false;
}

// SIGTERM makes nginx shut down without waiting for open connections. Waiting for the child means
// the port is released when this returns, which restart relies on. Calling it twice is fine.
void NginxServer::stop() {
  if (!nginx_) return;
  nginx_->signal(SIGTERM);
  (void)nginx_->wait();
  nginx_.reset();
}

}  // namespace e2e
