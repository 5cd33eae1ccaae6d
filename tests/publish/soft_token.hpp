#pragma once
// A SoftHSM2 token made by a test: its own configuration and token directory (SOFTHSM2_CONF
// names them while the token lives), the token "release" initialised with softhsm2-util, and
// Ed25519 keys generated inside it with OpenSC's pkcs11-tool: no private key is ever outside.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "distribution/protocol.hpp"
#include "support/temp_dir.hpp"
#include "tool_run.hpp"

namespace publish_testing {

inline const std::string kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
inline const std::string kTokenPin = "5678";

class SoftToken {
 public:
  explicit SoftToken(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ / "tokens");
    testing_support::write_file(dir_ / "softhsm2.conf", "directories.tokendir = " + (dir_ / "tokens").string() +
                                                            "\nobjectstore.backend = file\nlog.level = ERROR\n");
    EXPECT_EQ(::setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1), 0);
    // Read by the sanitized builds of the tool that load the module (LeakSanitizer reads its
    // options at start, so this process is not concerned).
    EXPECT_EQ(::setenv("LSAN_OPTIONS",
                       "fast_unwind_on_malloc=0:print_suppressions=0:suppressions=" QUILVANE_SOURCE_DIR
                       "/tests/publish/softhsm.supp",
                       1),
              0);
    EXPECT_TRUE(std::filesystem::exists(kSoftHsmModule)) << kSoftHsmModule << " missing: run scripts/setup";
    tool("/usr/bin/softhsm2-util",
         {"--init-token", "--free", "--label", "release", "--so-pin", "1234", "--pin", kTokenPin});
  }
  ~SoftToken() {
    ::unsetenv("SOFTHSM2_CONF");
    ::unsetenv("LSAN_OPTIONS");
  }
  SoftToken(const SoftToken&) = delete;
  SoftToken& operator=(const SoftToken&) = delete;

  // generate makes an Ed25519 key pair inside the token, labelled `label`, CKA_ID `hex_id`.
  void generate(const std::string& label, const std::string& hex_id, const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args = {"--module", kSoftHsmModule, "--token-label", "release",    "--login",
                                     "--pin",    kTokenPin,      "--keypairgen",  "--key-type", "EC:edwards25519",
                                     "--label",  label,          "--id",          hex_id};
    args.insert(args.end(), more.begin(), more.end());
    tool("/usr/bin/pkcs11-tool", args);
  }

  // uri names the token's key `object`, through SoftHSM2's module, with the PIN in the URI.
  static std::string uri(const std::string& object, const std::string& query = "pin-value=" + kTokenPin) {
    return "pkcs11:token=release;object=" + object + "?module-path=" + kSoftHsmModule + "&" + query;
  }

 private:
  void tool(const std::string& program, const std::vector<std::string>& args) const {
    ToolRun r = run_program(dir_, program, args);
    EXPECT_EQ(r.status, 0) << program << ": " << r.out << r.err;
  }

  std::filesystem::path dir_;
};

// shown_key gives the key identifier and public key `keys show KEY` prints.
inline std::pair<std::string, std::string> shown_key(const std::filesystem::path& scratch, const std::string& key) {
  ToolRun r = run_publish(scratch, {"keys", "show", key});
  EXPECT_EQ(r.status, 0) << r.err;
  std::size_t space = r.out.find(' ');
  std::size_t end = r.out.find_first_of(" \n", space + 1);
  if (space == std::string::npos || end == std::string::npos) return {};
  return {r.out.substr(0, space), r.out.substr(space + 1, end - space - 1)};
}

// place_token_key lists the token key `uri` in the key set `set` in place of its key file
// `name` ("root-1", "launcher"), and removes that file: the token is then the key's only
// holder. Gives the token key's identifier.
inline std::string place_token_key(const std::filesystem::path& scratch, const std::filesystem::path& set,
                                   const std::string& name, const std::string& uri) {
  const std::filesystem::path file = set / (name + ".key");
  auto [file_id, file_key] = shown_key(scratch, file.string());
  auto [token_id, token_key] = shown_key(scratch, uri);
  std::string summary = testing_support::read_file(set / "public-keys.json");
  for (auto [from, to] : {std::pair{file_key, token_key}, std::pair{file_id, token_id}}) {
    std::size_t at = summary.find(from);
    EXPECT_TRUE(at != std::string::npos && summary.find(from, at + 1) == std::string::npos) << from;
    if (at != std::string::npos) summary.replace(at, from.size(), to);
  }
  testing_support::write_file(set / "public-keys.json", summary);
  std::filesystem::remove(file);
  return token_id;
}

}  // namespace publish_testing
