#pragma once
// Test signing helper: Ed25519 keys from fixed seeds (key ids never change between runs)
// and builders for valid root and channel-decision envelopes that a test changes and
// signs again. These keys are for tests only; they sign nothing outside them.
//
//   const KeySet& keys = test_keys();          // root x3, launcher, system, content, recovery x3
//   RootDraft root = keys.root_draft();        // valid root v1, signed by root[0] and root[1]
//   root.version = 0;                          // change any field ...
//   std::string bytes = root.sign();           // ... and get canonical envelope bytes
//   VerifiedRoot trusted = accept_root(keys.root_draft());   // fails the test otherwise
//
//   DecisionDraft d = keys.decision_draft();   // valid publish of 1.0.0 for launcher/linux-x64/stable
//   d.make_rollback();                         // or make_refresh(), set_retirements(bytes)
//   EXPECT_EQ(failure_of(verify_decision(trusted, d.sign(), d.target(), kTestNow)), "");
//
// Every default document is valid at kTestNow.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/protocol.hpp"
#include "support/failure.hpp"

namespace testing_support {

// 2026-06-01T12:00:00Z: inside the default root's and decisions' validity windows.
inline constexpr std::int64_t kTestNow = 1780315200;
inline constexpr std::string_view kRootIssuedAt = "2026-01-01T00:00:00Z";
inline constexpr std::string_view kRootExpiresAt = "2027-01-01T00:00:00Z";  // 365 days later
inline constexpr std::string_view kDecisionIssuedAt = "2026-06-01T00:00:00Z";
inline constexpr std::string_view kDecisionExpiresAt = "2026-06-08T00:00:00Z";  // 7 days later
inline constexpr std::string_view kRollbackExpiresAt = "2026-06-02T00:00:00Z";  // 1 day later

struct TestKey {
  std::string name;  // for messages, e.g. "g0/root-1"
  distribution::PublicKey public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  std::string base64() const;  // the public key as a root lists it
  std::string id() const;      // key identifier: sha256_hex of the raw public key
  distribution::SignatureBytes sign(std::string_view message) const;
  // endorse gives {"keyId", "sig"} of a valid signature over `message`.
  distribution::Endorsement endorse(std::string_view message) const;
  // bad_endorsement: this key's id with a well-formed signature that does not verify.
  distribution::Endorsement bad_endorsement(std::string_view message) const;
};

// key_from_label derives a key from a fixed seed (SHA-256 of the label).
TestKey key_from_label(std::string_view label);

struct RootDraft;
struct DecisionDraft;

// KeySet: one key for each place of the five roles of a root.
struct KeySet {
  std::array<TestKey, 3> root;
  TestKey launcher;
  TestKey system;
  TestKey content;
  std::array<TestKey, 3> recovery;

  // component gives the launcher, system or content key; any other name aborts the test.
  const TestKey& component(std::string_view name) const;
  // The five roles of a root made of these keys, as distribution::Role values.
  std::map<std::string, distribution::Role> roles() const;
  RootDraft root_draft() const;
  DecisionDraft decision_draft(distribution::ChannelTarget target = {"launcher", "linux-x64", "stable"}) const;
};

// test_keys(0) is the default key set; other generations are entirely different keys,
// for rotations. spare_key(n) belongs to no set.
const KeySet& test_keys(int generation = 0);
const TestKey& spare_key(int n);

// envelope_bytes writes {"signatures":[...],"signed":value} canonically; it fails the
// test and gives "" when the value cannot be written canonically.
std::string envelope_bytes(const distribution::JsonValue& signed_value,
                           const std::vector<distribution::Endorsement>& endorsements);
// signed_bytes_of is the canonical form of a value: what signatures cover.
std::string signed_bytes_of(const distribution::JsonValue& value);

// RootDraft: a root document and who signs it. Defaults: version 1 of keys' roots,
// valid kRootIssuedAt to kRootExpiresAt, signed by root[0] and root[1].
struct RootDraft : distribution::Root {
  RootDraft();
  std::vector<const TestKey*> signers;           // each gives one valid endorsement, in order
  std::vector<distribution::Endorsement> extra;  // appended as they are, after the signers'
  // edit changes the signed value after it is built (unknown members, wrong kinds...).
  std::function<void(distribution::JsonValue&)> edit;

  distribution::JsonValue signed_value() const;
  std::string signed_bytes() const;  // what the signers sign
  std::string sign() const;          // the envelope bytes
};

// rotation_draft: the successor of `previous` (version + 1, issued one day later,
// same lifetime) with the roles of `next`, signed by next.root[0..1] and by
// previous.signers' first two root keys, each key once.
RootDraft rotation_draft(const RootDraft& previous, const KeySet& next);

// accept_root verifies the draft's envelope; the test fails when it does not verify.
distribution::VerifiedRoot accept_root(const RootDraft& draft, const distribution::VerifiedRoot* previous = nullptr,
                                       std::int64_t now = kTestNow);

// DecisionDraft: a channel decision and who signs it. Defaults: a publish of 1.0.0
// (highest 1.0.0), sequence 1, under root version 1, for the manifest kTestManifest,
// valid kDecisionIssuedAt to kDecisionExpiresAt, signed by the component's key.
inline constexpr std::string_view kTestManifest = "{\"test\":\"manifest\"}";
struct DecisionDraft : distribution::Decision {
  DecisionDraft();
  std::vector<const TestKey*> signers;
  std::vector<distribution::Endorsement> extra;
  std::function<void(distribution::JsonValue&)> edit;
  const KeySet* keys = &test_keys();  // where make_rollback finds the recovery keys

  // target is what a client following this decision's stream asks for.
  distribution::ChannelTarget target() const { return {component, platform, channel}; }
  // set_manifest points the decision at these manifest bytes.
  void set_manifest(std::string_view manifest);
  // make_refresh re-issues the same release.
  void make_refresh();
  // make_rollback withdraws the current release (its sequence, version and manifest go
  // into "rollbackOf") and offers `to_version` with the manifest `to_manifest`: the
  // sequence rises by one, highestVersion stays, the window shrinks to one day, and
  // recovery[0] and recovery[1] co-sign.
  void make_rollback(std::string to_version = "0.9.0", std::string_view to_manifest = "{\"older\":1}",
                     std::string reason = "crashes at start");
  // set_retirements names a retirement list of these bytes (one block, no format).
  void set_retirements(std::string_view list);

  distribution::JsonValue signed_value() const;
  std::string signed_bytes() const;
  std::string sign() const;
};

// object_for describes `bytes` as one object of 4194304-byte blocks.
distribution::Object object_for(std::string_view bytes, std::optional<std::string> format = std::nullopt);
// JSON form of an object descriptor, as a decision or manifest holds it.
distribution::JsonValue object_json(const distribution::Object& object);

}  // namespace testing_support
