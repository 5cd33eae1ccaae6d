// The program's test build against the loopback service on its compiled-in port: what a
// player's run does with no service, a hostile one and a good one, and where it keeps its store.

#include "program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bootstrap/durable_json.hpp"
#include "bootstrap/run.hpp"
#include "bootstrap/store.hpp"
#include "distribution/ledger.hpp"
#include "support/loopback_https.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"
#include "update/update_service.hpp"

namespace {

namespace fs = std::filesystem;
using bootstrap_testing::Outcome;
using bootstrap_testing::run_program;
using testing_support::failure_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::test_keys;
using namespace update_testing;

const std::string kActivationMissing = "Étape absente de cette version: activation du lanceur";

// The service the test build trusts: its CA, on its port.
LoopbackHttps::Options test_service() {
  LoopbackHttps::Options options;
  options.port = QUILVANE_TEST_SERVICE_PORT;
  options.ca_cert_pem = read_file(fs::path(QUILVANE_TEST_SERVICE_DIR) / "ca.pem");
  options.ca_key_pem = read_file(fs::path(QUILVANE_TEST_SERVICE_DIR) / "ca-key.pem");
  return options;
}

class TestBuild : public ::testing::Test {
 protected:
  fs::path profile() const { return dir / "data" / "quilvane" / "launcher"; }
  fs::path cache() const { return profile() / "bootstrap" / "cache"; }
  Outcome run() const {
    return run_program(
        {"--check-window"},
        {"PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + (dir / "data").string(), "HOME=" + (dir / "home").string()}, false,
        "quilvane-bootstrap-test");
  }
  // The compiled-in anchor is old: a current rotation to other keys brings it up to date.
  static Release serve_rotation(LoopbackHttps& server) {
    server.put("roots/2",
               testing_support::Route::metadata(current_rotation(test_keys().root_draft(), test_keys(1)).sign()));
    return launcher_release("1.0.0", 1, test_keys(1), 2);
  }
  void expect_failure(const Outcome& outcome, const std::string& text) const {
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.standard_error, text + "\n");
    EXPECT_EQ(read_file(profile() / "boot-error.json"), bootstrap::json_string(text));
  }

  TempDir dir;
};

TEST_F(TestBuild, WithoutServiceTheRunEndsWithNetwork) {
  Outcome outcome = run();
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(outcome.standard_error.starts_with("NETWORK: ")) << outcome.standard_error;
  EXPECT_TRUE(fs::is_directory(cache() / "blocks"));
}

TEST_F(TestBuild, WronglySignedChannelIsUntrusted) {
  LoopbackHttps server(test_service());
  Release release = serve_rotation(server);
  release.decision.signers = {&test_keys(0).launcher};  // the key the rotation replaced
  publish(server, release);
  expect_failure(run(), "UNTRUSTED: signature threshold");
  EXPECT_FALSE(fs::exists(cache() / "manifests" / release.decision.manifest_sha256));
}

TEST_F(TestBuild, ValidServiceUpdatesAndStopsAtActivation) {
  LoopbackHttps server(test_service());
  const Release release = serve_rotation(server);
  const std::string document = publish(server, release);
  expect_failure(run(), kActivationMissing);

  std::vector<std::string> asked;
  for (const auto& request : server.requests()) asked.push_back(request.resource);
  EXPECT_EQ(asked, (std::vector<std::string>{"roots/2", "roots/3", kChannelPath, manifest_path(release)}));
  EXPECT_EQ(read_file(cache() / "manifests" / release.decision.manifest_sha256), release.manifest);
  auto trust =
      distribution::load_ledger(cache() / "trust" / "ledger-v2.json", testing_support::test_keys().root_draft().sign());
  ASSERT_TRUE(trust) << failure_of(trust);
  EXPECT_EQ(trust->roots.size(), 1u);
  EXPECT_EQ(trust->streams.at(kStream).proofs.at(release.decision.manifest_sha256), document);
  EXPECT_TRUE(fs::is_directory(profile() / "runtime"));
  EXPECT_TRUE(fs::is_regular_file(profile() / "bootstrap" / "instance.lock"));
  EXPECT_FALSE(fs::exists(profile() / "boot-active.json"));

  // A second run trusts the stored rotation and admits the same decision again.
  server.clear_requests();
  expect_failure(run(), kActivationMissing);
  EXPECT_EQ(server.requests().front().resource, "roots/3");
}

struct LinkCase {
  const char* name;
  const char* link;       // under XDG_DATA_HOME, pointing at a real directory
  const char* untouched;  // what must not appear in that directory; nullptr: it stays empty
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class StoreLinks : public TestBuild, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(StoreLinks, FailTheRunWithAccess) {
  const fs::path link = dir / "data" / GetParam().link;
  fs::create_directories(link.parent_path());
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", link);
  expect_failure(run(), "ACCESS");
  if (GetParam().untouched == nullptr) {
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  } else {
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / GetParam().untouched));
  }
}

INSTANTIATE_TEST_SUITE_P(
    , StoreLinks,
    ::testing::Values(LinkCase{"Blocks", "quilvane/launcher/bootstrap/cache/blocks", nullptr},
                      LinkCase{"StoreRoot", "quilvane/launcher/bootstrap/cache", "objects"},
                      // The lock follows it (only P/"bootstrap" itself must be real); the store does not.
                      LinkCase{"AboveTheProfile", "quilvane", "launcher/bootstrap/cache"}),
    [](const auto& p) { return std::string(p.param.name); });

// In process, with the unit settings: the store is opened in the profile before the runtime
// directory, and the update's error ends the run unchanged.
TEST(RunBootstrap, OpensTheStoreInTheProfileThenUpdates) {
  TempDir dir;
  bootstrap::Invocation invocation{{"quilvane-bootstrap"}, dir.path().string(), std::nullopt};
  const fs::path profile = dir / "quilvane" / "launcher";
  fs::create_directories(profile);
  testing_support::write_file(profile / "runtime", "");  // fails the step after the store
  EXPECT_EQ(failure_of(bootstrap::run_bootstrap(invocation, true)), "Chemin inattendu");
  for (const char* name : {"objects", "blocks", "staging", "trust", "manifests"}) {
    EXPECT_TRUE(fs::is_directory(profile / "bootstrap" / "cache" / name)) << name;
  }

  fs::remove(profile / "runtime");
  auto result = bootstrap::run_bootstrap(invocation, true);
  EXPECT_TRUE(failure_of(result).starts_with("NETWORK: ")) << failure_of(result);
  EXPECT_TRUE(fs::is_directory(profile / "runtime"));
}

TEST(OpenBootstrapStore, UsesTheCompiledInAnchor) {
  TempDir dir;
  auto store = bootstrap::open_bootstrap_store(dir.path());
  ASSERT_TRUE(store) << failure_of(store);
  EXPECT_EQ(store->root(), dir / "bootstrap" / "cache");
  EXPECT_EQ(store->anchor_document(), bootstrap::compiled_anchor_document());
  EXPECT_EQ(store->base_url(), "https://127.0.0.1:1/api/v2");
}

}  // namespace
