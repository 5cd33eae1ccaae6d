#pragma once
// Trust ledger: the persisted record of accepted roots, decisions, version and
// bundle bindings, retirements and receipts, and the rules that admit new ones.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "distribution/error.hpp"
#include "distribution/manifest.hpp"
#include "distribution/protocol.hpp"
#include "distribution/storage.hpp"

namespace distribution {

inline constexpr std::size_t kMaxLedgerBytes = 134217728;  // 128 MiB, read and write

// One release stream (component/platform/channel) as the ledger remembers it.
struct Stream {
  std::uint64_t sequence = 0;  // 0 only in a stream created by this admission
  std::string envelope;        // sha256_hex of the last admitted channel document
  std::string highest;
  std::string issued_at;
  std::map<std::uint64_t, std::pair<std::string, std::string>> decisions;  // sequence -> [version, manifest]
  std::set<std::string> retired;
  bool pending = false;
  std::map<std::string, Decision> manifests;  // manifestSha256 -> decision that introduced it
  std::map<std::string, std::string> proofs;  // manifestSha256 -> signed channel document text
};

struct Trust {
  std::string anchor;                           // sha256_hex of the compiled-in root document
  std::vector<std::string> roots;               // accepted rotations, oldest first, exact texts
  std::int64_t last_time = 0;                   // latest admitted issue time
  std::map<std::string, std::string> versions;  // component/platform/version -> manifestSha256
  std::map<std::string, std::string> bundles;   // id/revision -> content fingerprint
  std::map<std::string, Stream> streams;        // component/platform/channel -> stream
};

// Ledger is an open ledger: it holds the store's ledger lock for its whole life,
// so close it (destroy it) before anything on this thread opens the ledger again.
struct Ledger {
  std::filesystem::path path;  // trust/ledger-v2.json
  LedgerLock lock;
  Trust trust;
};

// open_ledger waits for the ledger lock, then loads. Errors: lock_ledger's unchanged;
// load_ledger's under "UNTRUSTED" (the lock is released).
[[nodiscard]] Result<Ledger> open_ledger(const Store& store);

// load_ledger reads the file (at most 128 MiB): absent gives a new ledger, which is
// not written yet. Errors: read_limited's ("ACCESS", "size limit", OS errors),
// read_trust's, "trust anchor changed".
[[nodiscard]] Result<Trust> load_ledger(const std::filesystem::path& path, std::string_view anchor_document);

// save_ledger replaces the file with write_trust's bytes. Errors: "trust ledger quota"
// above 128 MiB, write_atomic's; on failure the file keeps its previous content.
[[nodiscard]] Result<> save_ledger(const Ledger& ledger);

// new_trust is the ledger of a store that has none yet.
Trust new_trust(std::string_view anchor_document);

// write_trust gives the one byte-exact file form: compact, maps in ascending key
// order, "decisions" keys in numeric order, nested decisions in declaration order.
std::string write_trust(const Trust& trust);

// read_trust parses the file form strictly: an unknown, duplicated, missing or
// mistyped key is an error ("unknown member NAME", "duplicate member NAME",
// "missing member NAME", "mistyped member NAME"); malformed JSON gives the JSON
// reader's message. A missing "proofs" reads as empty.
[[nodiscard]] Result<Trust> read_trust(std::string_view bytes);

// trusted_root rebuilds the current root from the anchor and the stored rotations.
// Errors: "clock reversed" when now is before last_time, then verify_root's.
[[nodiscard]] Result<VerifiedRoot> trusted_root(const Trust& trust, std::string_view anchor_document, std::int64_t now);
[[nodiscard]] inline Result<VerifiedRoot> trusted_root(const Ledger& ledger, std::string_view anchor_document,
                                                       std::int64_t now) {
  return trusted_root(ledger.trust, anchor_document, now);
}

// add_root records an accepted rotation: last_time grows to its issue time and the
// text is appended; the caller saves. Errors: parse_timestamp's, "root text" for
// text that is not UTF-8.
[[nodiscard]] Result<> add_root(Trust& trust, std::string_view root_document_text, const VerifiedRoot& root);
[[nodiscard]] inline Result<> add_root(Ledger& ledger, std::string_view root_document_text, const VerifiedRoot& root) {
  return add_root(ledger.trust, root_document_text, root);
}

// ---- Admission --------------------------------------------------------------

// admit_decision checks a verified decision against the stream's history and the
// shared version bindings, then records it (pending retirements). On failure the
// record may be partly changed and must be discarded.
[[nodiscard]] Result<> admit_decision(Trust& trust, std::string_view stream_key, const VerifiedDecision& decision,
                                      std::string_view envelope_digest);

// stream_pending: the stream exists and still waits for its retirements.
bool stream_pending(const Trust& trust, std::string_view stream_key);

// parse_retirements binds the bytes to the descriptor ("retirement object") and
// reads an ascending list of distinct manifest digests ("retirements").
[[nodiscard]] Result<std::set<std::string>> parse_retirements(std::string_view bytes, const Object& descriptor);

// apply_retirements replaces the stream's retired set. Errors: "missing stream",
// "missing retirement", "retirement mismatch".
[[nodiscard]] Result<> apply_retirements(Trust& trust, std::string_view stream_key, const Decision& decision,
                                         std::set<std::string> retired_set);

// record_manifest binds the manifest's bundle fingerprints ("bundle revision
// substitution" for a key bound to other content), then keeps the decision and the
// signed document that carried it as the manifest's receipt. Errors: "missing
// stream", "channel document" for bytes that are not UTF-8.
[[nodiscard]] Result<> record_manifest(Trust& trust, std::string_view stream_key, const VerifiedDecision& decision,
                                       const VerifiedManifest& manifest, std::string_view channel_document);

// check_receipt gives the stored decision of a manifest after verifying its stored
// root chain and channel document again at the decision's own issue time.
[[nodiscard]] Result<Decision> check_receipt(const Trust& trust, std::string_view anchor_document,
                                             std::string_view stream_key, std::string_view manifest_sha256);

// The same operations on an open ledger.
[[nodiscard]] inline Result<> admit_decision(Ledger& ledger, std::string_view stream_key,
                                             const VerifiedDecision& decision, std::string_view envelope_digest) {
  return admit_decision(ledger.trust, stream_key, decision, envelope_digest);
}
inline bool stream_pending(const Ledger& ledger, std::string_view stream_key) {
  return stream_pending(ledger.trust, stream_key);
}
[[nodiscard]] inline Result<> apply_retirements(Ledger& ledger, std::string_view stream_key, const Decision& decision,
                                                std::set<std::string> retired_set) {
  return apply_retirements(ledger.trust, stream_key, decision, std::move(retired_set));
}
[[nodiscard]] inline Result<> record_manifest(Ledger& ledger, std::string_view stream_key,
                                              const VerifiedDecision& decision, const VerifiedManifest& manifest,
                                              std::string_view channel_document) {
  return record_manifest(ledger.trust, stream_key, decision, manifest, channel_document);
}
[[nodiscard]] inline Result<Decision> check_receipt(const Ledger& ledger, std::string_view anchor_document,
                                                    std::string_view stream_key, std::string_view manifest_sha256) {
  return check_receipt(ledger.trust, anchor_document, stream_key, manifest_sha256);
}

}  // namespace distribution
