#pragma once
// A key set is one directory: a public summary "public-keys.json" (the five roles
// exactly as a root names them, plus the key identifiers) and one private key file
// per key, mode 0600, named "root-1.key" … "root-3.key", "launcher.key",
// "system.key", "content.key", "recovery-1.key" … "recovery-3.key".
// Private keys never leave their files except to sign; a key file that others
// may read is refused.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "distribution/protocol.hpp"

namespace publish {

inline constexpr std::string_view kPrivateKeySuffix = ".key";
inline constexpr std::string_view kPublicSummaryName = "public-keys.json";

struct RoleLayout {
  std::string_view name;
  std::uint64_t threshold;
  std::size_t keys;
};
// The five roles, in the order they are checked.
inline constexpr std::array<RoleLayout, 5> kRoleLayout = {{
    {"root", 2, 3},
    {"launcher", 1, 1},
    {"system", 1, 1},
    {"content", 1, 1},
    {"recovery", 2, 3},
}};

// looks_like_private_key: the first bytes of a file are those of a private key record.
bool looks_like_private_key(std::string_view head);

// key_file_name: "root-2.key" for a role of several keys, "launcher.key" for one (index from 0).
std::string key_file_name(const RoleLayout& role, std::size_t index);

// SecretKey holds an Ed25519 secret key; its bytes are wiped when it goes away.
class SecretKey {
 public:
  SecretKey() = default;
  ~SecretKey();
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;

  // from_seed derives the key pair of a 32-byte seed.
  static SecretKey from_seed(std::span<const std::uint8_t, 32> seed);
  distribution::PublicKey public_key() const;
  distribution::SignatureBytes sign(std::string_view message) const;

 private:
  std::array<std::uint8_t, 64> bytes_{};
};

// A signer is a key file's secret in memory, or a key that never leaves its device (a
// PKCS#11 token): then `external` signs and `secret` stays empty.
struct Signer {
  std::string role;  // empty for a token key until a key set or document places it
  std::string file;  // where the key is (a key file, or a token URI without its PIN), for messages
  distribution::PublicKey public_key{};
  SecretKey secret;
  std::function<distribution::Result<distribution::SignatureBytes>(std::string_view)> external;

  // sign signs `message` with whichever of the two holds the key.
  [[nodiscard]] distribution::Result<distribution::SignatureBytes> sign(std::string_view message) const;
};

// load_key_file reads one private key file, whatever its role (the record names it),
// under the same access rules as a key set's files.
[[nodiscard]] distribution::Result<Signer> load_key_file(const std::string& path);

class KeySet {
 public:
  // load reads and checks the public summary of `dir`; no private key is touched.
  [[nodiscard]] static distribution::Result<KeySet> load(const std::string& dir);

  const std::string& dir() const { return dir_; }
  const std::map<std::string, distribution::Role>& roles() const { return roles_; }
  const distribution::Role& role(std::string_view name) const { return roles_.at(std::string(name)); }

  // signers loads the first `count` private keys of `role` present in the directory,
  // in index order. Errors: a key file that others may access, that is not the
  // summary's key, or too few key files ("missing private keys of role NAME").
  // Keys given with `use` come first, then the directory's files.
  [[nodiscard]] distribution::Result<std::vector<Signer>> signers(std::string_view role, std::size_t count) const;

  // use adds a key held elsewhere (a token key, or a key file outside DIR) under the role
  // the summary lists its public key in. Errors: a key the summary does not list, a key
  // file whose record names another role.
  [[nodiscard]] distribution::Result<> use(Signer signer);

 private:
  std::string dir_;
  std::map<std::string, distribution::Role> roles_;
  std::vector<std::shared_ptr<const Signer>> given_;
};

// create_key_set writes a fresh key set into `dir` (created with mode 0700 when
// absent) and returns the public summary as text lines for the user. Existing key
// files are never replaced.
[[nodiscard]] distribution::Result<std::string> create_key_set(const std::string& dir);

// merge_public_keys reads the public summaries of several holders (each a key set's or a
// directory of single keys' "public-keys.json") and gives the roles of a root naming all their
// keys. Errors: a summary that does not read, a reused key, or a role with another number of
// keys than a root names ("the public keys given hold N ROLE key(s); a root names exactly M").
[[nodiscard]] distribution::Result<std::map<std::string, distribution::Role>> merge_public_keys(
    std::span<const std::string> files);

// create_single_key writes one fresh private key of `role` into `dir` (created with mode 0700
// when absent) as "ROLE-ID16.key", so each key can be made where it will live, and adds its
// public key to dir/public-keys.json (a summary of the roles of the keys there only). Gives the
// line to print: file, key identifier, public key.
[[nodiscard]] distribution::Result<std::string> create_single_key(const std::string& dir, std::string_view role);

// roles_json gives the "roles" member of a root for the key set's roles.
distribution::JsonValue roles_json(const std::map<std::string, distribution::Role>& roles);

// sign_envelope writes the canonical envelope of `signed_value` signed by `signers`
// (each key once, endorsements ordered by key identifier).
[[nodiscard]] distribution::Result<std::string> sign_envelope(const distribution::JsonValue& signed_value,
                                                              std::span<const Signer* const> signers);

// The help line of the verbs that take --keys DIR and --key KEY.
#define QUILVANE_KEY_OPTION_HELP                                                                   \
  "--key KEY (repeatable) signs with a key kept apart from DIR, in place of DIR's file of it: a\n" \
  "PKCS#11 URI (pkcs11:token=T;object=O?module-path=M&pin-source=file:F, signing in the token)\n"  \
  "or a key file; DIR's public-keys.json gives its role (quilvane-publish keys show KEY).\n"

// load_keys loads the key set named by the directory option `option` ("keys", "new-keys") and
// adds the keys of the repeated option named like it without the "s" ("--key KEY",
// "--new-key KEY": a key file or a PKCS#11 URI, opened at once so that a missing token or a
// wrong PIN stops the verb before it writes). Errors carry "--option DIR" or "--key KEY".
[[nodiscard]] distribution::Result<KeySet> load_keys(const ParsedArgs& args, std::string_view option);

// signer_pointers lists the signers of `a`, then those of `b`, for sign_envelope.
std::vector<const Signer*> signer_pointers(const std::vector<Signer>& a, const std::vector<Signer>& b = {});

// envelope_with writes the canonical envelope of `signed_value` carrying `signatures`.
[[nodiscard]] distribution::Result<std::string> envelope_with(const distribution::JsonValue& signed_value,
                                                              const distribution::SignatureMap& signatures);

}  // namespace publish
