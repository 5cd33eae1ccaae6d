/*
 * Runs Traffic Server for a test and lets the test cut its logs into stretches. start() tries
 * ports through start_on(), which has the configuration written, launches the printed command and
 * follows diags.log until the server is ready, is refused its port or ends. Once it is up, a test
 * calls mark() before and after an action and passes both paths to between(), which gives the log
 * lines of that action alone. mark() relies on port_, which is set only when start_on() succeeds.
 */
#include "e2e/edge_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace e2e {
namespace fs = std::filesystem;

namespace {

testing_support::ChildOptions logged_to(const fs::path& log) {
  return {.output = testing_support::ChildStream::file(log), .error = testing_support::ChildStream::to_output()};
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// run_command splits the tool's "run: ..." line into the words that start the server.
std::vector<std::string> run_command(const std::string& output) {
  std::vector<std::string> words;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("run: ")) continue;
    // The words are cut at whitespace alone; quotes get no special meaning.
    std::istringstream in(line.substr(5));
    for (std::string word; in >> word;) words.push_back(word);
  }
  return words;
}

}  // namespace

std::vector<std::string> log_lines(const fs::path& log) {
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> between(const std::vector<std::string>& lines, const std::string& from,
                                 const std::string& to) {
  auto start = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return contains(l, from); });
  if (start == lines.end()) {
    ADD_FAILURE() << "no line holds " << from;
    return {};
  }
  // The search for the second mark begins after the line of the first: with lines a, m1, b, m2 and
  // marks m1 and m2, the result is b. If the second is not found, the test fails and the result
  // runs to the last line.
  ++start;
  auto end = to.empty() ? lines.end()
                        : std::find_if(start, lines.end(), [&](const std::string& l) { return contains(l, to); });
  if (!to.empty() && end == lines.end()) ADD_FAILURE() << "no line after " << from << " holds " << to;
  return {start, end};
}

EdgeServer::EdgeServer(fs::path repo, std::string origin_url, fs::path origin_ca, LoopbackTls tls, fs::path run_dir)
    : repo_(std::move(repo)),
      origin_url_(std::move(origin_url)),
      origin_ca_(std::move(origin_ca)),
      tls_(std::move(tls)),
      run_dir_(std::move(run_dir)) {}

EdgeServer::~EdgeServer() { stop(); }

bool EdgeServer::start() {
  // Another process can take the port between free_port() and the server's bind, so only that case
  // is tried again, with a new port; other failures end the loop at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    bool port_taken = false;
    if (start_on(free_port(), port_taken)) return true;
    if (!port_taken) return false;
  }
  ADD_FAILURE() << "no free port for Traffic Server after 5 attempts";
  return false;
}

bool EdgeServer::start_on(int port, bool& port_taken) {
  fs::create_directories(run_dir_);
  fs::path tool_log = run_dir_ / "edge-config.log";
  int made = run_program({std::string(QUILVANE_BIN_DIR) + "/quilvane-publish", "edge-config", repo_, "--origin",
                          origin_url_, "--listen", "127.0.0.1:" + std::to_string(port), "--cert", tls_.cert, "--key",
                          tls_.key, "--origin-cacert", origin_ca_, "--run-dir", run_dir_},
                         tool_log);
  const std::string output = testing_support::read_file(tool_log);
  const std::vector<std::string> command = run_command(output);
  if (made != 0 || command.empty()) {
    ADD_FAILURE() << "edge-config failed: " << output;
    return false;
  }
  const fs::path diagnostics = run_dir_ / "log" / "diags.log";
  // A diags.log left by an earlier attempt in the same run_dir_ could still hold the port or ready
  // message and would decide this attempt.
  fs::remove(diagnostics);
  server_.emplace(command, logged_to(run_dir_ / "traffic.out"));
  if (!server_->started()) {
    server_.reset();
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // An early exit ends the wait here, not after the full 60 seconds.
    if (server_->try_wait()) {
      server_.reset();
      ADD_FAILURE() << "Traffic Server ended at start: " << testing_support::read_file(run_dir_ / "traffic.out")
                    << testing_support::read_file(diagnostics);
      return false;
    }
    const std::string said = fs::exists(diagnostics) ? testing_support::read_file(diagnostics) : "";
    // It binds its port before it says it is initialized, and stays up without the port.
    if (contains(said, "unable to listen on port")) {
      port_taken = true;
      stop();
      return false;
    }
    if (contains(said, "Traffic Server is fully initialized")) {
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "Traffic Server did not initialize within 60 s";
  stop();
  return false;
}

// Does nothing without a server, so the destructor can follow an explicit stop(). The wait lets
// the process finish before its handle is dropped.
void EdgeServer::stop() {
  if (!server_) return;
  server_->signal(SIGTERM);
  (void)server_->wait();
  server_.reset();
}

std::string EdgeServer::mark() {
  // Four digits: no mark's path is a part of another's.
  char number[16];
  // The first mark is mark-0001. stop() does not reset marks_, so an edge started again through
  // this object gets new paths too.
  std::snprintf(number, sizeof number, "%04d", ++marks_);
  const std::string path = "/api/v2/roots/mark-" + std::string(number);
  const fs::path curl_log = run_dir_ / "mark.log";
  // curl runs without --fail, so an HTTP error status such as 404 still exits 0; a failure here
  // means the transfer itself did not work.
  if (run_program({"/usr/bin/curl", "-s", "-o", "/dev/null", "--cacert", tls_.ca,
                   "https://127.0.0.1:" + std::to_string(port_) + path},
                  curl_log) != 0) {
    ADD_FAILURE() << "the mark request failed: " << testing_support::read_file(curl_log);
    return "";
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : log_lines(access_log())) {
      if (contains(line, path)) return path;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "Traffic Server did not log " << path << " within 30 s";
  return "";
}

}  // namespace e2e
