// The real bootstrap (its test build) installs over Debian's nginx what keys held in a SoftHSM2
// token signed with quilvane-publish: a rotation from its compiled-in anchor to a key set whose
// root-1, launcher and recovery-1 keys live in the token, releases signed by the token's
// launcher key, and a rollback co-signed by the token's recovery key and a recovery key file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "distribution/protocol.hpp"
#include "e2e/nginx_server.hpp"
#include "soft_token.hpp"
#include "support/launcher_release.hpp"
#include "support/program_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"
#include "tool_run.hpp"

namespace {

namespace fs = std::filesystem;
using publish_testing::run_publish;
using publish_testing::SoftToken;
using publish_testing::ToolRun;
using testing_support::TempDir;
using testing_support::write_file;

const fs::path kTestService = QUILVANE_TEST_SERVICE_DIR;
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";

// Built piece by piece: g++ 12 at -O3 reports a false -Wrestrict on chained concatenations.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += item;
    out += '"';
  }
  out += ']';
  return out;
}

// write_key_set writes the fixed-seed test keys that signed the test build's anchor as a key
// set directory of the tool: one record per private key, and the public summary.
void write_key_set(const fs::path& dir, const testing_support::KeySet& keys) {
  struct Place {
    std::string role;
    std::vector<const testing_support::TestKey*> keys;
  };
  // Alphabetical, as canonical JSON orders members.
  const std::vector<Place> places = {
      {"content", {&keys.content}},
      {"launcher", {&keys.launcher}},
      {"recovery", {&keys.recovery[0], &keys.recovery[1], &keys.recovery[2]}},
      {"root", {&keys.root[0], &keys.root[1], &keys.root[2]}},
      {"system", {&keys.system}},
  };
  fs::create_directories(dir);
  std::string ids, roles;
  for (const Place& place : places) {
    std::vector<std::string> key_ids, public_keys;
    for (std::size_t i = 0; i < place.keys.size(); ++i) {
      const testing_support::TestKey& key = *place.keys[i];
      std::string name = place.role;
      if (place.keys.size() > 1) {
        name += '-';
        name += std::to_string(i + 1);
      }
      name += ".key";
      std::string seed = distribution::encode_base64(std::span(key.secret_key.data(), 32));
      write_file(dir / name, "{\"privateKey\":\"" + seed + "\",\"publicKey\":\"" + key.base64() + "\",\"role\":\"" +
                                 place.role + "\"}");
      ::chmod((dir / name).c_str(), 0600);
      key_ids.push_back(key.id());
      public_keys.push_back(key.base64());
    }
    const std::uint64_t threshold = keys.roles().at(place.role).threshold;
    if (!ids.empty()) ids += ',';
    ids += '"';
    ids += place.role;
    ids += "\":";
    ids += quoted_list(key_ids);
    if (!roles.empty()) roles += ',';
    roles += '"';
    roles += place.role;
    roles += "\":{\"keys\":";
    roles += quoted_list(public_keys);
    roles += ",\"threshold\":";
    roles += std::to_string(threshold);
    roles += '}';
  }
  write_file(dir / "public-keys.json", "{\"keyIds\":{" + ids + "},\"roles\":{" + roles + "}}");
}

class TokenBootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    token_.emplace(dir_ / "hsm");
    token_->generate("root-1", "01");
    token_->generate("launcher", "02");
    token_->generate("recovery-1", "03");
    write_key_set(dir_ / "anchor-keys", testing_support::test_keys());
    keys_ = path("keys");
    ok({"keys", "new", keys_});
    for (const char* name : {"root-1", "launcher", "recovery-1"}) {
      publish_testing::place_token_key(dir_.path(), keys_, name, SoftToken::uri(name));
    }
    // Kept elsewhere: each threshold needs the token.
    fs::remove(fs::path(keys_) / "root-3.key");
    fs::remove(fs::path(keys_) / "recovery-3.key");

    repo_ = path("repo");
    // The fixed test anchor's year is judged at a time inside it; the rotation below is current.
    ok({"repo", "init", repo_, "--root", (kTestService / "anchor.json").string(), "--now", "2026-12-01T00:00:00Z"});
    ok({"root", "rotate", "--repo", repo_, "--keys", path("anchor-keys"), "--new-keys", keys_, "--new-key",
        SoftToken::uri("root-1")});
    // A certificate for 127.0.0.1 from the CA the test build trusts.
    fs::create_directories(dir_ / "tls");
    tls_ = e2e::tls_signed_by(dir_ / "tls", kTestService / "ca.pem", kTestService / "ca-key.pem");
  }

  void TearDown() override {
    nginx_.reset();
    token_.reset();
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  ToolRun ok(const std::vector<std::string>& args) const {
    ToolRun r = run_publish(dir_.path(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  std::vector<std::string> stream(const std::string& verb) const {
    return {verb,     "launcher", "--platform", "linux-x64", "--channel", "stable",
            "--repo", repo_,      "--keys",     keys_,       "--key",     SoftToken::uri("launcher")};
  }

  void release(const std::string& version) const {
    const fs::path dir = dir_ / ("dir-" + version);
    for (const auto& [name, bytes] :
         activation_testing::launcher_files(version, activation_testing::launcher_script(version))) {
      fs::create_directories((dir / name).parent_path());
      write_file(dir / name, bytes);
    }
    fs::permissions(dir / "quilvane_launcher", fs::perms(0755));
    std::vector<std::string> args = stream("release");
    args.insert(args.begin() + 2, dir.string());
    args.insert(args.end(),
                {"--version", version, "--source", "quilvane-launcher=" + kRevision, "--provides", "launcherApi=2"});
    ok(args);
  }

  // serve (re)starts nginx: its configuration pins the channel documents of the moment.
  void serve() {
    nginx_.reset();
    nginx_.emplace(repo_, tls_, dir_ / "nginx");
    ASSERT_TRUE(nginx_->start());
  }

  // boot runs the test build of the bootstrap against nginx, as a player starts it.
  bootstrap_testing::Outcome boot() const {
    const std::string port = std::to_string(nginx_->port());
    return bootstrap_testing::run_program({"--check-window"},
                                          {"PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + path("data"),
                                           "HOME=" + path("home"), "QUILVANE_TEST_SERVICE_PORT=" + port},
                                          false, "quilvane-bootstrap-test");
  }

  std::string last_launcher_run() const {
    std::ifstream in(dir_ / "data" / "launcher-runs");
    std::string last;
    for (std::string line; std::getline(in, line);) last = line;
    return last;
  }

  TempDir dir_;
  std::optional<SoftToken> token_;
  std::string keys_;
  std::string repo_;
  e2e::LoopbackTls tls_;
  std::optional<e2e::NginxServer> nginx_;
};

TEST_F(TokenBootstrap, InstallsReleasesAndARollbackSignedInTheToken) {
  release("1.0.0");
  serve();
  auto outcome = boot();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_error;
  EXPECT_EQ(last_launcher_run(), "1.0.0 --check-window");

  release("1.1.0");
  serve();
  outcome = boot();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_error;
  EXPECT_EQ(last_launcher_run(), "1.1.0 --check-window");

  // Two recovery keys held apart: recovery-1 in the token, recovery-2 a file.
  std::vector<std::string> rollback = stream("rollback");
  rollback.insert(rollback.end(),
                  {"--key", SoftToken::uri("recovery-1"), "--to", "1.0.0", "--reason", "crashes at start"});
  ok(rollback);
  serve();
  outcome = boot();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_error;
  EXPECT_EQ(last_launcher_run(), "1.0.0 --check-window");
  EXPECT_FALSE(fs::exists(dir_ / "data/quilvane/launcher/boot-error.json"));
}

}  // namespace
