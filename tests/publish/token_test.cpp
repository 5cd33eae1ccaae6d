// Keys that never leave a PKCS#11 token: a SoftHSM2 token made by the test, its Ed25519 keys
// generated inside it, signing an anchor, releases and a co-signed rollback beside key files.
// What they sign is judged by the client's own code, down to an update over loopback HTTPS.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "disk/archive.hpp"
#include "distribution/manifest.hpp"
#include "distribution/protocol.hpp"
#include "distribution/update.hpp"
#include "served_tree.hpp"
#include "soft_token.hpp"
#include "support/failure.hpp"
#include "support/loopback_https.hpp"
#include "support/temp_dir.hpp"
#include "tool_run.hpp"

namespace {

namespace fs = std::filesystem;
using publish_testing::kSoftHsmModule;
using publish_testing::kTokenPin;
using publish_testing::run_publish;
using publish_testing::SoftToken;
using publish_testing::ToolRun;
using testing_support::failure_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

const std::string& kModule = kSoftHsmModule;
const std::string& kPin = kTokenPin;
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
const distribution::ChannelTarget kStable{"launcher", "linux-x64", "stable"};

using publish_testing::clock_now;
using publish_testing::snapshot;
using publish_testing::stamp;

// The token holds root-1, launcher and recovery-1; the key set lists them in place of the keys
// `keys new` made, whose files are gone. root-3 and recovery-3 are kept on other machines, so
// every threshold needs the token.
class TokenKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    token_.emplace(dir_ / "hsm");
    generate("root-1", "01");
    generate("launcher", "02");
    // Asks for the PIN again at each signature, as OpenPGP cards do for their signing key.
    generate("recovery-1", "03", {"--always-auth"});
    generate("stranger", "04");
    generate("p256", "05", {"--key-type", "EC:prime256v1"});  // the later --key-type counts

    keys_ = path("keys");
    ok({"keys", "new", keys_});
    for (const char* name : {"root-1", "launcher", "recovery-1"}) place(name);
    fs::remove(fs::path(keys_) / "root-3.key");
    fs::remove(fs::path(keys_) / "recovery-3.key");

    const std::int64_t issued = clock_now() - 86400;
    ok({"root", "init", "--keys", keys_, "--key", uri("root-1"), "--issued", stamp(issued), "--expires",
        stamp(issued + 365 * 86400), "--out", path("anchor.json")});
    repo_ = path("repo");
    ok({"repo", "init", repo_, "--root", path("anchor.json")});
  }

  void TearDown() override { token_.reset(); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path api() const { return fs::path(repo_) / "api/v2"; }

  static std::string uri(const std::string& object, const std::string& query = "pin-value=" + kTokenPin) {
    return SoftToken::uri(object, query);
  }
  void generate(const std::string& label, const std::string& id, const std::vector<std::string>& more = {}) const {
    token_->generate(label, id, more);
  }

  ToolRun run(const std::vector<std::string>& args) const { return run_publish(dir_.path(), args); }
  ToolRun ok(const std::vector<std::string>& args) const {
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r;
  }

  std::pair<std::string, std::string> shown(const std::string& key) const {
    return publish_testing::shown_key(dir_.path(), key);
  }

  void place(const std::string& name, const std::string& set = "", const std::string& label = "") {
    const std::string token_key = label.empty() ? name : label;
    token_ids_[token_key] =
        publish_testing::place_token_key(dir_.path(), set.empty() ? keys_ : set, name, uri(token_key));
  }

  std::vector<std::string> release_args(const std::string& version) const {
    return {"release",
            "launcher",
            path("dir-" + version),
            "--platform",
            "linux-x64",
            "--channel",
            "stable",
            "--version",
            version,
            "--repo",
            repo_,
            "--keys",
            keys_,
            "--key",
            uri("launcher"),
            "--source",
            "quilvane-launcher=" + kRevision,
            "--provides",
            "launcherApi=1"};
  }

  void make_launcher_dir(const std::string& version) const {
    fs::path dir = path("dir-" + version);
    fs::create_directories(dir);
    write_file(dir / "quilvane_launcher", "#!/bin/sh\necho launcher " + version + "\n");
    fs::permissions(dir / "quilvane_launcher", fs::perms(0755));
  }

  distribution::VerifiedRoot anchor() const {
    auto root = distribution::verify_root(read_file(api() / "roots/1"), nullptr, clock_now());
    EXPECT_EQ(failure_of(root), "");
    return *root;
  }

  TempDir dir_;
  std::optional<SoftToken> token_;
  std::string keys_;
  std::string repo_;
  std::map<std::string, std::string> token_ids_;
};

TEST_F(TokenKeys, AnchorSignedByATokenKeyAndAKeyFile) {
  std::string bytes = read_file(path("anchor.json"));
  distribution::Root root = anchor();
  EXPECT_EQ(read_file(api() / "roots/1"), bytes);
  EXPECT_NE(bytes.find("{\"keyId\":\"" + token_ids_["root-1"] + "\""), std::string::npos);
  EXPECT_EQ(root.roles.at("launcher").keys.front(), shown(uri("launcher")).second);
  EXPECT_EQ(ok({"root", "verify", "--anchor", path("anchor.json")}).out, "1\n");
  // Without the token the key set has one root key file: below the threshold.
  const std::int64_t issued = clock_now();
  ToolRun r = run({"root", "init", "--keys", keys_, "--issued", stamp(issued), "--expires", stamp(issued + 365 * 86400),
                   "--out", path("other.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "missing private keys of role root in " + keys_ + "\n");
  EXPECT_FALSE(fs::exists(path("other.json")));
}

TEST_F(TokenKeys, KeysShowPrintsWhatARootLists) {
  // A key file: identifier, public key, role, as keys new listed it.
  ToolRun made = ok({"keys", "new", path("files")});
  std::string first = made.out.substr(0, made.out.find('\n'));  // "root-1.key ID KEY"
  EXPECT_EQ(ok({"keys", "show", path("files/root-1.key")}).out, first.substr(first.find(' ') + 1) + " root\n");
  // A token key, found by the module named, by the p11-kit proxy, with the PIN in a file.
  auto [id, key] = shown(uri("launcher"));
  EXPECT_EQ(id, distribution::key_id(*distribution::decode_public_key(key)));
  write_file(dir_ / "pin", kPin + "\n");
  EXPECT_EQ(ok({"keys", "show", uri("launcher", "pin-source=file:" + path("pin"))}).out, id + " " + key + "\n");
  EXPECT_EQ(ok({"keys", "show", "pkcs11:token=release;object=launcher?pin-value=" + kPin}).out, id + " " + key + "\n");
  EXPECT_EQ(ok({"keys", "show", "pkcs11:token=release;id=%02?module-path=" + kModule + "&pin-value=" + kPin}).out,
            id + " " + key + "\n");
}

// read_terminal reads what the program wrote to its terminal until `until` shows, or the
// program closes it, or 30 s pass (a guard, not a pace).
std::string read_terminal(int master, const std::string& until) {
  std::string seen;
  char buffer[256];
  while (until.empty() || seen.find(until) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) break;
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return seen;
}

// Without a PIN in the URI, on a terminal, the tool asks, and what is typed is not shown.
TEST_F(TokenKeys, PinAskedOnTheTerminalIsNotShown) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  const std::string asked = "pkcs11:token=release;object=launcher?module-path=" + kModule;
  testing_support::ChildProcess child({publish_testing::publish_path(), "keys", "show", asked},
                                      {.input = testing_support::ChildStream::descriptor(terminal),
                                       .output = testing_support::ChildStream::file(dir_ / "out"),
                                       .error = testing_support::ChildStream::descriptor(terminal)});
  ::close(terminal);
  EXPECT_EQ(read_terminal(master, "PIN for token \"release\": "), "PIN for token \"release\": ");
  ASSERT_EQ(::write(master, "5678\n", 5), 5);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(read_terminal(master, ""), "\r\n");  // the line end the tool writes; no PIN echoed
  ::close(master);
  auto [id, key] = shown(uri("launcher"));
  EXPECT_EQ(read_file(dir_ / "out"), id + " " + key + "\n");
}

TEST_F(TokenKeys, RefusedTokenKeysWriteNothing) {
  make_launcher_dir("1.0.0");
  auto before = snapshot(repo_);
  const std::string hidden = "?module-path=" + kModule + "&pin-value=...";
  struct Case {
    const char* name;
    std::string key;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"token absent", "pkcs11:token=absent;object=launcher?module-path=" + kModule + "&pin-value=" + kPin,
       "pkcs11:token=absent;object=launcher" + hidden + ": no token present matches the URI (present: \"release\")"},
      {"wrong PIN", uri("launcher", "pin-value=0000"),
       "pkcs11:token=release;object=launcher" + hidden + ": wrong PIN for token \"release\""},
      {"URI naming no key", uri("launch"),
       "pkcs11:token=release;object=launch" + hidden + ": no private key on token \"release\" matches the URI"},
      {"URI naming several keys", "pkcs11:token=release?module-path=" + kModule + "&pin-value=" + kPin,
       "pkcs11:token=release" + hidden +
           ": several Ed25519 private keys on token \"release\" match the URI: name one with object= or id="},
      {"PIN file missing", uri("launcher", "pin-source=file:" + path("absent-pin")),
       "pkcs11:token=release;object=launcher?module-path=" + kModule + "&pin-source=file:" + path("absent-pin") +
           ": pin-source " + path("absent-pin") + ": No such file or directory (os error 2)"},
      {"misspelt attribute", "pkcs11:token=release;objet=launcher?module-path=" + kModule + "&pin-value=" + kPin,
       "pkcs11:token=release;objet=launcher" + hidden + ": the URI has an attribute this tool does not know"},
      {"misspelt query attribute", uri("launcher", "pin-sorce=file:/run/pin"),
       "pkcs11:token=release;object=launcher?module-path=" + kModule +
           "&pin-sorce=file:/run/pin: the URI has a query attribute this tool does not know: pin-sorce"},
      {"key of another algorithm", uri("p256"),
       "pkcs11:token=release;object=p256" + hidden +
           ": the private key the URI names on token \"release\" is not an Ed25519 key"},
      {"key outside the key set", uri("stranger"),
       "pkcs11:token=release;object=stranger" + hidden + ": key " + shown(uri("stranger")).first +
           " is not in the key set " + keys_},
      {"not a module", "pkcs11:token=release;object=launcher?module-path=" + path("anchor.json"),
       "pkcs11:token=release;object=launcher?module-path=" + path("anchor.json") + ": cannot load the PKCS#11 module " +
           path("anchor.json") + ": " + path("anchor.json") + ": invalid ELF header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = release_args("1.0.0");
    *(std::find(args.begin(), args.end(), uri("launcher"))) = c.key;
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "--key " + c.failure + "\n");
  }
  std::vector<std::string> twice = release_args("1.0.0");
  twice.insert(twice.end(), {"--key", uri("launcher")});
  EXPECT_EQ(run(twice).err, "--key pkcs11:token=release;object=launcher" + hidden + ": key " + token_ids_["launcher"] +
                                " given twice\n");
  // Without a PIN and without a terminal to ask on, the tool says how to give one.
  testing_support::ChildProcess child(
      {publish_testing::publish_path(), "keys", "show", "pkcs11:token=release;object=launcher?module-path=" + kModule},
      {.input = testing_support::ChildStream::null(),
       .output = testing_support::ChildStream::null(),
       .error = testing_support::ChildStream::file(dir_ / "err")});
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(read_file(dir_ / "err"),
            "pkcs11:token=release;object=launcher?module-path=" + kModule +
                ": token \"release\" needs a PIN: add pin-source=file:PATH to the URI, or run on a terminal to be "
                "asked\n");
  // The token key is needed: the key set has no launcher file.
  std::vector<std::string> without = release_args("1.0.0");
  without.erase(std::find(without.begin(), without.end(), "--key"),
                std::find(without.begin(), without.end(), "--source"));
  EXPECT_EQ(run(without).err, "missing private keys of role launcher in " + keys_ + "\n");
  EXPECT_EQ(snapshot(repo_), before);
}

// ---- Installed by the client's update over loopback HTTPS --------------------------------

class TokenKeysServed : public TokenKeys {
 protected:
  // install runs the client's update and installs the plan's archive.
  distribution::Result<distribution::Plan> install(const std::string& into) {
    return served_.install(api(), path("store"), path(into));
  }

  // channel_document: the channel document the tree serves.
  std::string channel_document() const { return read_file(api() / "channels/launcher/linux-x64/stable"); }

  publish_testing::ServedTree served_;
};

TEST_F(TokenKeysServed, ReleasesAndACoSignedRollbackInstall) {
  make_launcher_dir("1.0.0");
  make_launcher_dir("1.1.0");
  ok(release_args("1.0.0"));
  EXPECT_NE(channel_document().find(token_ids_["launcher"]), std::string::npos);
  auto plan = install("i1");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().version, "1.0.0");
  EXPECT_EQ(read_file(path("i1/quilvane_launcher")), "#!/bin/sh\necho launcher 1.0.0\n");

  ok(release_args("1.1.0"));
  plan = install("i2");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().version, "1.1.0");

  // Two recovery keys held apart: recovery-1 in the token, recovery-2 a file.
  ok({"rollback", "launcher", "--platform", "linux-x64", "--channel", "stable", "--repo", repo_, "--keys", keys_,
      "--key", uri("launcher"), "--key", uri("recovery-1"), "--to", "1.0.0", "--reason", "crashes at start"});
  std::string document = channel_document();
  EXPECT_NE(document.find(token_ids_["recovery-1"]), std::string::npos);
  EXPECT_NE(document.find(shown(keys_ + "/recovery-2.key").first), std::string::npos);
  auto verified = distribution::verify_decision(anchor(), document, kStable, clock_now());
  ASSERT_EQ(failure_of(verified), "");
  plan = install("i3");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().mode, "rollback");
  EXPECT_EQ(plan->decision().version, "1.0.0");
  EXPECT_EQ(plan->decision().highest_version, "1.1.0");

  // Re-issued the next day with the same two recovery keys.
  ok({"refresh", "launcher", "--platform", "linux-x64", "--channel", "stable", "--repo", repo_, "--keys", keys_,
      "--key", uri("launcher"), "--key", uri("recovery-1")});
  plan = install("i4");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().mode, "rollback");
  EXPECT_EQ(plan->decision().sequence, 4u);
}

// The same rollback as a draft that travels: drafted with no key, signed by the token's launcher
// and recovery keys on the machine that holds the token, then by a recovery key file on another.
TEST_F(TokenKeysServed, DraftedRollbackSignedInTheTokenAndElsewhere) {
  make_launcher_dir("1.0.0");
  make_launcher_dir("1.1.0");
  ok(release_args("1.0.0"));
  ok(release_args("1.1.0"));
  const std::string draft = path("rollback.draft");
  ok({"rollback", "launcher", "--platform", "linux-x64", "--channel", "stable", "--repo", repo_, "--to", "1.0.0",
      "--reason", "crashes at start", "--draft", draft});
  ToolRun in_token = ok({"sign", draft, "--key", uri("recovery-1"), "--yes"});
  EXPECT_NE(in_token.out.find("(0 of 1 launcher, 1 of 2 recovery)"), std::string::npos) << in_token.out;
  ok({"sign", draft, "--key", uri("launcher"), "--yes"});
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(fs::path(keys_) / "recovery-2.key", elsewhere / "recovery-2.key");
  fs::copy_file(draft, elsewhere / "rollback.draft");
  ok({"sign", (elsewhere / "rollback.draft").string(), "--key", (elsewhere / "recovery-2.key").string(), "--yes"});
  ok({"promote", (elsewhere / "rollback.draft").string(), "--repo", repo_});
  const std::string document = channel_document();
  EXPECT_NE(document.find(token_ids_["recovery-1"]), std::string::npos);
  EXPECT_EQ(failure_of(distribution::verify_decision(anchor(), document, kStable, clock_now())), "");
  auto plan = install("rolled");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().mode, "rollback");
  EXPECT_EQ(plan->decision().version, "1.0.0");
}

// A rotation to a key set whose root-1 is a second token key: both sets sign partly in the
// token, and a client that trusts the anchor advances to the new root.
TEST_F(TokenKeysServed, RootRotationSignedPartlyInTheToken) {
  make_launcher_dir("1.0.0");
  ok(release_args("1.0.0"));
  ASSERT_EQ(failure_of(install("i1")), "");
  generate("next-root-1", "06");
  ok({"keys", "new", path("next")});
  place("root-1", path("next"), "next-root-1");
  fs::remove(path("next/root-3.key"));
  ok({"root", "rotate", "--repo", repo_, "--keys", keys_, "--key", uri("root-1"), "--new-keys", path("next"),
      "--new-key", uri("next-root-1")});
  std::string rotation = read_file(api() / "roots/2");
  EXPECT_NE(rotation.find(token_ids_["root-1"]), std::string::npos);
  EXPECT_NE(rotation.find(token_ids_["next-root-1"]), std::string::npos);
  distribution::VerifiedRoot first = anchor();
  auto second = distribution::verify_root(rotation, &first, clock_now());
  ASSERT_EQ(failure_of(second), "");
  EXPECT_EQ((*second)->version, 2u);
  // The old set's token key is no key of the new set.
  ToolRun r = run({"refresh", "launcher", "--platform", "linux-x64", "--channel", "stable", "--repo", repo_, "--keys",
                   path("next"), "--key", uri("root-1")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "--key pkcs11:token=release;object=root-1?module-path=" + kModule + "&pin-value=...: key " +
                       token_ids_["root-1"] + " is not in the key set " + path("next") + "\n");
  ok({"refresh", "launcher", "--platform", "linux-x64", "--channel", "stable", "--repo", repo_, "--keys",
      path("next")});
  auto plan = install("i2");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().root_version, 2u);
}

}  // namespace
