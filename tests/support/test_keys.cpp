/*
 * Makes repeatable Ed25519 keys and turns editable root and decision drafts into signed envelopes.
 * A label is hashed to a seed and the seed gives a key pair; sets of nine keys are cached by
 * generation. To sign, a draft is converted to a JSON value, its edit hook is applied, each signer
 * signs the canonical text of the result, and value and signatures are wrapped together. Drafts
 * hold pointers to keys, not copies, so a key set must outlive the drafts made from it.
 */
#include "support/test_keys.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "support/verified_for_tests.hpp"

namespace testing_support {
namespace {

using distribution::JsonValue;

// The function-local static runs sodium_init once, even with several threads. It returns 1 when
// the library is already initialised, so only a negative result is a failure.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

JsonValue text(std::string_view value) { return JsonValue::string(std::string(value)); }

// The signers' endorsements come first, in order, then `extra` untouched. Nothing is sorted or
// deduplicated, so a test can produce repeated or invalid entries.
std::vector<distribution::Endorsement> endorsements(std::string_view message,
                                                    const std::vector<const TestKey*>& signers,
                                                    const std::vector<distribution::Endorsement>& extra) {
  std::vector<distribution::Endorsement> all;
  for (const TestKey* key : signers) all.push_back(key->endorse(message));
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

KeySet make_key_set(int generation) {
  // Labels look like "g0/root-1", with numbers starting at 1 while the arrays start at 0. Changing
  // a label's spelling changes the key and its id.
  const std::string prefix = "g" + std::to_string(generation) + "/";
  KeySet set;
  for (std::size_t i = 0; i < 3; ++i) {
    set.root[i] = key_from_label(prefix + "root-" + std::to_string(i + 1));
    set.recovery[i] = key_from_label(prefix + "recovery-" + std::to_string(i + 1));
  }
  set.launcher = key_from_label(prefix + "launcher");
  set.system = key_from_label(prefix + "system");
  set.content = key_from_label(prefix + "content");
  return set;
}

// Keys are made once and kept for the whole test run; references stay valid.
template <class T, class Make>
const T& cached(std::map<int, const T*>& cache, int index, Make make) {
  // The mutex and the storage exist once per instantiation, while the map belongs to the caller,
  // so a map must be used with one instantiation only. `make` runs with the lock held and must not
  // come back here for the same types.
  static std::mutex mutex;
  static std::deque<T> storage;
  std::lock_guard lock(mutex);
  auto found = cache.find(index);
  if (found != cache.end()) return *found->second;
  // A deque keeps references to its elements valid when it grows at the end; a vector would move
  // them and leave the cached pointers dangling.
  storage.push_back(make(index));
  cache[index] = &storage.back();
  return storage.back();
}

}  // namespace

// ---- Keys ---------------------------------------------------------------------

TestKey key_from_label(std::string_view label) {
  ensure_sodium();
  TestKey key;
  key.name = std::string(label);
  // The hash covers the label with this fixed prefix, not the label alone. The 32-byte digest is
  // exactly the seed length that Ed25519 key generation takes.
  const std::string material = "quilvane test key " + key.name;
  unsigned char seed[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(seed, reinterpret_cast<const unsigned char*>(material.data()), material.size());
  crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(), seed);
  return key;
}

std::string TestKey::base64() const { return distribution::encode_base64(public_key); }

std::string TestKey::id() const { return distribution::key_id(public_key); }

distribution::SignatureBytes TestKey::sign(std::string_view message) const {
  distribution::SignatureBytes signature{};
  // The length output can be null because a detached Ed25519 signature is always 64 bytes. Signing
  // is deterministic, so the same key and message give the same bytes on every run.
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_key.data());
  return signature;
}

distribution::Endorsement TestKey::endorse(std::string_view message) const {
  return {id(), distribution::encode_base64(sign(message))};
}

distribution::Endorsement TestKey::bad_endorsement(std::string_view message) const {
  distribution::SignatureBytes signature = sign(message);
  signature[5] ^= 0x01;  // inside R: still 64 bytes, S still reduced
  return {id(), distribution::encode_base64(signature)};
}

const TestKey& KeySet::component(std::string_view name) const {
  if (name == "launcher") return launcher;
  if (name == "system") return system;
  if (name == "content") return content;
  ADD_FAILURE() << "no component key named " << name;
  // The function returns a reference and has no key to refer to, so it cannot just record the
  // failure and go on.
  std::abort();
}

std::map<std::string, distribution::Role> KeySet::roles() const {
  // Root and recovery need two of their three keys and each component needs its single one. This
  // is why the default root draft has two signers and a rollback adds two recovery keys.
  auto three = [](const std::array<TestKey, 3>& keys) {
    return distribution::Role{2, {keys[0].base64(), keys[1].base64(), keys[2].base64()}};
  };
  return {
      {"root", three(root)},
      {"launcher", distribution::Role{1, {launcher.base64()}}},
      {"system", distribution::Role{1, {system.base64()}}},
      {"content", distribution::Role{1, {content.base64()}}},
      {"recovery", three(recovery)},
  };
}

RootDraft KeySet::root_draft() const {
  RootDraft draft;
  draft.roles = roles();
  draft.signers = {&root[0], &root[1]};
  return draft;
}

DecisionDraft KeySet::decision_draft(distribution::ChannelTarget target) const {
  DecisionDraft draft;
  draft.component = target.component;
  draft.platform = target.platform;
  draft.channel = target.channel;
  // Replaces the default key set, so that a later make_rollback takes its recovery keys from the
  // set that signs this draft.
  draft.keys = this;
  draft.signers = {&component(target.component)};
  return draft;
}

const KeySet& test_keys(int generation) {
  static std::map<int, const KeySet*> cache;
  return cached<KeySet>(cache, generation, make_key_set);
}

const TestKey& spare_key(int n) {
  static std::map<int, const TestKey*> cache;
  return cached<TestKey>(cache, n, [](int i) { return key_from_label("spare-" + std::to_string(i)); });
}

// ---- Envelopes -----------------------------------------------------------------

std::string signed_bytes_of(const JsonValue& value) {
  std::string out;
  auto written = distribution::write_canonical_json(value, 0, out);
  if (!written) {
    // ADD_FAILURE marks the test as failed without stopping it, so callers carry on with the empty
    // string.
    ADD_FAILURE() << "test document is not canonical: " << distribution::failure_text(written.error());
    return "";
  }
  return out;
}

std::string envelope_bytes(const JsonValue& signed_value, const std::vector<distribution::Endorsement>& endorsements) {
  JsonValue::Array list;
  for (const distribution::Endorsement& e : endorsements) {
    JsonValue item = JsonValue::object();
    item.set("keyId", text(e.key_id));
    item.set("sig", text(e.sig));
    list.push_back(std::move(item));
  }
  JsonValue envelope = JsonValue::object();
  envelope.set("signatures", JsonValue::array(std::move(list)));
  envelope.set("signed", signed_value);
  return signed_bytes_of(envelope);
}

// ---- Roots -----------------------------------------------------------------------

RootDraft::RootDraft()
    : distribution::Root{.schema = 2,
                         .app_id = "Quilvane",
                         .type = "root",
                         .version = 1,
                         .issued_at = std::string(kRootIssuedAt),
                         .expires_at = std::string(kRootExpiresAt),
                         .roles = {}} {}

JsonValue RootDraft::signed_value() const {
  // Only the base Root part goes into the value; signers and extra stay out of what is signed. The
  // edit works on the JSON and leaves the draft's own fields alone.
  JsonValue value = distribution::root_value(*this);
  if (edit) edit(value);
  return value;
}

std::string RootDraft::signed_bytes() const { return signed_bytes_of(signed_value()); }

std::string RootDraft::sign() const {
  // The value is built once, then both signed and embedded. Calling signed_value twice would run
  // the edit hook twice, and a hook with state could leave the signatures covering different
  // bytes.
  const JsonValue value = signed_value();
  return envelope_bytes(value, endorsements(signed_bytes_of(value), signers, extra));
}

RootDraft rotation_draft(const RootDraft& previous, const KeySet& next) {
  RootDraft draft = previous;
  draft.version = previous.version + 1;
  auto issued = distribution::parse_timestamp(previous.issued_at);
  auto expires = distribution::parse_timestamp(previous.expires_at);
  if (!issued || !expires) {
    ADD_FAILURE() << "previous root has unreadable time stamps";
  } else {
    // Both ends move by 86400 seconds, one day, so the lifetime is kept: 2026-01-01 to 2027-01-01
    // becomes 2026-01-02 to 2027-01-02.
    draft.issued_at = distribution::format_timestamp(*issued + 86400).value_or("");
    draft.expires_at = distribution::format_timestamp(*expires + 86400).value_or("");
  }
  draft.roles = next.roles();
  // The copy also brought the previous draft's extra endorsements and edit hook; without this
  // reset they would carry over into the new root.
  draft.extra.clear();
  draft.edit = nullptr;
  // The new keys go first, so that rotating again from this draft finds them among its first two
  // signers. From generation 0 to 1 the list is g1 root-1 and root-2, then g0 root-1 and root-2.
  draft.signers = {&next.root[0], &next.root[1]};
  std::size_t old_keys = 0;
  for (const TestKey* key : previous.signers) {
    // Counts the previous signers looked at, not those added. When both sets are the same, the two
    // old keys are already listed and the draft ends with two signers instead of four.
    if (old_keys == 2) break;
    ++old_keys;
    bool listed = false;
    for (const TestKey* have : draft.signers) listed = listed || have->public_key == key->public_key;
    if (!listed) draft.signers.push_back(key);
  }
  return draft;
}

distribution::VerifiedRoot accept_root(const RootDraft& draft, const distribution::VerifiedRoot* previous,
                                       std::int64_t now) {
  auto root = distribution::verify_root(draft.sign(), previous, now);
  if (!root) {
    ADD_FAILURE() << "test root does not verify: " << distribution::failure_text(root.error());
    // The test has already failed at this point; the empty root only gives the function something
    // to return.
    return distribution::RootForTests::make({});
  }
  return *root;
}

// ---- Decisions -------------------------------------------------------------------

DecisionDraft::DecisionDraft()
    : distribution::Decision{.schema = 2,
                             .app_id = "Quilvane",
                             .type = "channel",
                             .component = "launcher",
                             .platform = "linux-x64",
                             .channel = "stable",
                             .version = "1.0.0",
                             .highest_version = "1.0.0",
                             .sequence = 1,
                             .root_version = 1,
                             .manifest_sha256 = distribution::sha256_hex(kTestManifest),
                             .manifest_size = kTestManifest.size(),
                             .mode = "publish",
                             .issued_at = std::string(kDecisionIssuedAt),
                             .expires_at = std::string(kDecisionExpiresAt),
                             .rollback_of = std::nullopt,
                             .retirements = std::nullopt} {}

// Hash and size are set together so that they describe the same bytes.
void DecisionDraft::set_manifest(std::string_view manifest) {
  manifest_sha256 = distribution::sha256_hex(manifest);
  manifest_size = manifest.size();
}

void DecisionDraft::make_refresh() { mode = "refresh"; }

void DecisionDraft::make_rollback(std::string to_version, std::string_view to_manifest, std::string reason) {
  // Has to come first, since the following lines overwrite the sequence, version and manifest hash
  // it records. From the defaults it stores sequence 1 and version 1.0.0, after which the draft
  // holds sequence 2 and version 0.9.0.
  rollback_of = distribution::Rollback{sequence, version, manifest_sha256, std::move(reason)};
  sequence += 1;
  version = std::move(to_version);
  set_manifest(to_manifest);
  mode = "rollback";
  expires_at = std::string(kRollbackExpiresAt);
  // Replaces any signers chosen earlier, so a test that wants others must set them after this
  // call.
  signers = {&keys->component(component), &keys->recovery[0], &keys->recovery[1]};
}

void DecisionDraft::set_retirements(std::string_view list) { retirements = object_for(list); }

JsonValue DecisionDraft::signed_value() const {
  JsonValue value = distribution::decision_value(*this);
  if (edit) edit(value);
  return value;
}

std::string DecisionDraft::signed_bytes() const { return signed_bytes_of(signed_value()); }

std::string DecisionDraft::sign() const {
  const JsonValue value = signed_value();
  return envelope_bytes(value, endorsements(signed_bytes_of(value), signers, extra));
}

// ---- Objects ---------------------------------------------------------------------

distribution::Object object_for(std::string_view bytes, std::optional<std::string> format) {
  distribution::Object object;
  object.size = bytes.size();
  object.sha256 = distribution::sha256_hex(bytes);
  // substr stops at the end of the data, so the last block may be short: one byte more than a
  // block gives two hashes, the second over a single byte. Empty input gives size 0 and no blocks.
  for (std::size_t at = 0; at < bytes.size(); at += distribution::kBlockSize) {
    object.blocks.push_back(distribution::sha256_hex(bytes.substr(at, distribution::kBlockSize)));
  }
  object.format = std::move(format);
  return object;
}

JsonValue object_json(const distribution::Object& object) { return distribution::object_value(object); }

}  // namespace testing_support
