// Admission of verified channel decisions against the ledger's history, the
// retirement lists, and the receipts that activation checks again later.

#include <simdjson.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "distribution/ledger.hpp"

namespace distribution {
namespace {

// Keys read component/platform/version with no channel in them, so two channels of one component
// and platform share the binding from version to manifest.
std::string version_key(const Decision& d, std::string_view version) {
  std::string key = d.component;
  key += '/';
  key += d.platform;
  key += '/';
  key += version;
  return key;
}

// Versions are compared as parsed values, not as text; one that does not parse is an error and
// never counts as smaller.
[[nodiscard]] Result<bool> version_less(std::string_view a, std::string_view b) {
  auto va = TRY(parse_version(a));
  auto vb = TRY(parse_version(b));
  return va < vb;
}

[[nodiscard]] Result<bool> version_differs(std::string_view a, std::string_view b) {
  auto va = TRY(parse_version(a));
  auto vb = TRY(parse_version(b));
  return va != vb;
}

// Refresh re-issues the previous decision; it may change nothing it names.
[[nodiscard]] Result<> check_refresh(const Decision& d, const Stream& s, const std::string& prev_version,
                                     const std::string& prev_manifest) {
  if (d.mode != "refresh") return {};
  // In this order, each compared only when the ones before agree.
  if (TRY(version_differs(d.highest_version, s.highest)) || TRY(version_differs(d.version, prev_version)) ||
      d.manifest_sha256 != prev_manifest) {
    return fail("refresh substitution");
  }
  return {};
}

// A rollback keeps the highest version; one that withdraws an older decision must
// stay on the current manifest, and the withdrawn one must already be retired.
[[nodiscard]] Result<> check_rollback_history(const Decision& d, const Stream& s, const std::string& prev_manifest) {
  // Decisions without a rollback pass here untouched, since the history rules below only concern
  // withdrawals.
  if (!d.rollback_of) return {};
  const Rollback& r = *d.rollback_of;
  // With s.sequence at 7, decision 8 withdrawing 7 skips the second test. Withdrawing 5 must
  // repeat the manifest of decision 7 and find the manifest of 5 already in s.retired.
  bool highest = TRY(version_differs(d.highest_version, s.highest));
  bool older =
      r.sequence != s.sequence && (d.manifest_sha256 != prev_manifest || !s.retired.contains(r.manifest_sha256));
  if (highest || older) return fail("rollback history");
  return {};
}

// unchanged means the envelope last admitted came again, so admit_decision returns before writing
// to the stream; admit lets it go on to the bindings.
enum class History { admit, unchanged };

[[nodiscard]] Result<History> check_history(const Decision& d, const Stream& s, std::string_view envelope_digest) {
  // Sequence, highest version and issue time may each stay equal but never go back. These tests
  // come before the equal-sequence case, so a repeated envelope passes through them as well.
  if (d.sequence < s.sequence) return fail("replay");
  if (TRY(version_less(d.highest_version, s.highest))) return fail("replay");
  if (d.issued_at < s.issued_at) return fail("replay");
  // With s.sequence at 7, another 7 is accepted only if its envelope digest equals the stored one.
  // A different envelope under a number already used is an error, not an update.
  if (d.sequence == s.sequence) {
    if (envelope_digest == s.envelope) return History::unchanged;
    return fail("sequence equivocation");
  }
  // A publish must go strictly above the stream's highest version; publishing that same version
  // again under a new sequence fails.
  if (d.mode == "publish" && !TRY(version_less(s.highest, d.version))) return fail("version replay");
  // A gap is accepted: continuity is only checked against the immediate predecessor.
  if (d.sequence != s.sequence + 1) return History::admit;
  // admit_decision stores a record under each sequence it sets, so the predecessor must be found
  // here. Its absence means the ledger contradicts itself, and nothing can be compared.
  auto previous = s.decisions.find(s.sequence);
  if (previous == s.decisions.end()) return fail("incomplete trust ledger");
  const auto& [prev_version, prev_manifest] = previous->second;
  TRY(check_refresh(d, s, prev_version, prev_manifest));
  TRY(check_rollback_history(d, s, prev_manifest));
  return History::admit;
}

// Holds each version to one manifest digest. Bindings already in t.versions are compared first,
// and new ones are written after the checks that concern them.
[[nodiscard]] Result<> check_bindings(Trust& t, const Stream& s, const Decision& d) {
  auto bound = t.versions.find(version_key(d, d.version));
  if (bound != t.versions.end() && bound->second != d.manifest_sha256) return fail("version substitution");
  if (s.retired.contains(d.manifest_sha256)) return fail("retired target");
  if (d.rollback_of) {
    const Rollback& r = *d.rollback_of;
    auto recorded = s.decisions.find(r.sequence);
    // No record is acceptable, because gaps are: after a jump from 5 to 8, sequences 6 and 7 were
    // never stored. The rollback's claim is then held only against t.versions.
    if (recorded != s.decisions.end() &&
        (recorded->second.first != r.version || recorded->second.second != r.manifest_sha256)) {
      return fail("rollback mismatch");
    }
    auto withdrawn = t.versions.find(version_key(d, r.version));
    if (withdrawn != t.versions.end() && withdrawn->second != r.manifest_sha256) {
      return fail("rollback substitution");
    }
    // The withdrawn version is bound even if this ledger never admitted it, so a later decision
    // cannot name it with another manifest.
    t.versions[version_key(d, r.version)] = r.manifest_sha256;
  }
  t.versions[version_key(d, d.version)] = d.manifest_sha256;
  return {};
}

// root_at walks the stored chain at time t until it reaches the decision's root version.
[[nodiscard]] Result<VerifiedRoot> root_at(const Trust& t, std::string_view anchor_document, std::uint64_t version,
                                           std::int64_t when) {
  VerifiedRoot root = TRY(verify_root(anchor_document, nullptr, when));
  for (const auto& text : t.roots) {
    // The test comes before the next verification, so roots stored after the wanted version are
    // not checked at a time when they may not have been valid yet.
    if (root->version == version) break;
    root = TRY(verify_root(text, &root, when));
  }
  return root;
}

}  // namespace

Result<> admit_decision(Trust& trust, std::string_view stream_key, const VerifiedDecision& verified,
                        std::string_view envelope_digest) {
  const Decision& decision = *verified;
  auto [found, created] = trust.streams.try_emplace(std::string(stream_key));
  Stream& s = found->second;
  // try_emplace runs before the checks, so a failed admission can leave an empty stream behind.
  // Sequence 0 therefore counts as having no history, just like a stream created now.
  if (!created && s.sequence != 0) {
    if (TRY(check_history(decision, s, envelope_digest)) == History::unchanged) return {};
  }
  TRY(check_bindings(trust, s, decision));
  // This is the last step that can fail; the stream's fields below are then set together.
  std::int64_t issued = TRY(parse_timestamp(decision.issued_at));
  // last_time only moves forward, even when another stream's decision was issued earlier.
  // trusted_root refuses a clock behind it.
  trust.last_time = std::max(trust.last_time, issued);
  s.sequence = decision.sequence;
  s.highest = decision.highest_version;
  s.issued_at = decision.issued_at;
  s.envelope = std::string(envelope_digest);
  s.decisions[decision.sequence] = {decision.version, decision.manifest_sha256};
  // Until apply_retirements clears this, check_receipt refuses the whole stream, including
  // manifests recorded earlier.
  s.pending = true;
  return {};
}

bool stream_pending(const Trust& trust, std::string_view stream_key) {
  auto found = trust.streams.find(std::string(stream_key));
  return found != trust.streams.end() && found->second.pending;
}

Result<std::set<std::string>> parse_retirements(std::string_view bytes, const Object& descriptor) {
  // Size and digest are compared before parsing, so only the exact bytes the descriptor names
  // reach the JSON parser.
  if (bytes.size() != descriptor.size || sha256_hex(bytes) != descriptor.sha256) return fail("retirement object");
  JsonValue value = TRY(parse_canonical_json(bytes, kMaxRetirementBytes));
  const JsonValue::Array* list = value.as_array();
  if (list == nullptr) return fail("mistyped retirement list");
  std::set<std::string> out;
  const std::string* previous = nullptr;
  // This first pass proves that each item is a string, which lets the second pass dereference
  // without a null check. A mistyped item is also reported ahead of a malformed digest, wherever
  // it stands.
  for (const JsonValue& item : *list) {
    const std::string* digest = item.as_string();
    if (digest == nullptr) return fail("mistyped retirement list");
  }
  for (const JsonValue& item : *list) {
    const std::string* digest = item.as_string();
    // The order must be strictly ascending, which also rules out duplicates: a repeated digest is
    // not less than itself and fails.
    if (!is_hex_digest(*digest) || (previous != nullptr && !(*previous < *digest))) return fail("retirements");
    previous = digest;
    // Ascending input makes end() the right hint for each insertion.
    out.insert(out.end(), *digest);
  }
  if (out.empty()) return fail("retirements");
  return out;
}

Result<> apply_retirements(Trust& trust, std::string_view stream_key, const Decision& decision,
                           std::set<std::string> retired_set) {
  auto found = trust.streams.find(std::string(stream_key));
  if (found == trust.streams.end()) return fail("missing stream");
  Stream& s = found->second;
  // Retirement is permanent: with A and B retired, a new list of A and C fails, while A, B and C
  // passes.
  for (const auto& digest : s.retired) {
    if (!retired_set.contains(digest)) return fail("missing retirement");
  }
  // The withdrawn manifest is retired even if the list omits it. It is added after the test above,
  // so this list may lack it, but the next one must contain it.
  if (decision.rollback_of) retired_set.insert(decision.rollback_of->manifest_sha256);
  // Tested after the insertion, so a rollback that stays on the very manifest it withdraws is
  // caught too.
  if (retired_set.contains(decision.manifest_sha256)) return fail("retirement mismatch");
  s.retired = std::move(retired_set);
  s.pending = false;
  return {};
}

Result<> record_manifest(Trust& trust, std::string_view stream_key, const VerifiedDecision& verified,
                         const VerifiedManifest& manifest, std::string_view channel_document) {
  const Decision& decision = *verified;
  for (const auto& [key, digest] : TRY(bundle_fingerprints(manifest))) {
    // The first digest seen for a key stays: try_emplace leaves an existing entry alone, and a
    // different digest is then refused.
    auto [found, created] = trust.bundles.try_emplace(key, digest);
    if (!created && found->second != digest) return fail("bundle revision substitution");
  }
  auto found = trust.streams.find(std::string(stream_key));
  if (found == trust.streams.end()) return fail("missing stream");
  // The document is stored inside the ledger's JSON, and simdjson rejects invalid UTF-8 when the
  // ledger is read back.
  if (!simdjson::validate_utf8(channel_document)) return fail("channel document");
  // The decision and its channel document are stored under the same digest, because check_receipt
  // needs both to verify the receipt again.
  found->second.manifests.insert_or_assign(decision.manifest_sha256, decision);
  found->second.proofs.insert_or_assign(decision.manifest_sha256, std::string(channel_document));
  return {};
}

Result<Decision> check_receipt(const Trust& trust, std::string_view anchor_document, std::string_view stream_key,
                               std::string_view manifest_sha256) {
  auto found = trust.streams.find(std::string(stream_key));
  if (found == trust.streams.end()) return fail("unknown stream");
  const Stream& s = found->second;
  const std::string digest(manifest_sha256);
  if (s.retired.contains(digest)) return fail("retired");
  if (s.pending) return fail("pending retirements");
  auto manifest = s.manifests.find(digest);
  if (manifest == s.manifests.end()) return fail("unknown manifest");
  const Decision& dm = manifest->second;
  // The stored decision must match both keys it was found under, so an entry moved to another
  // stream or digest is refused.
  if (dm.manifest_sha256 != digest || dm.component + "/" + dm.platform + "/" + dm.channel != stream_key) {
    return fail("receipt identity");
  }
  auto proof = s.proofs.find(digest);
  if (proof == s.proofs.end()) return fail("missing channel proof");
  // Verify at the decision's own issue time, so a receipt outlives its decision's expiry.
  std::int64_t when = TRY(parse_timestamp(dm.issued_at));
  const VerifiedRoot root = TRY(root_at(trust, anchor_document, dm.root_version, when));
  const VerifiedDecision again =
      TRY(verify_decision(root, proof->second, ChannelTarget{dm.component, dm.platform, dm.channel}, when));
  // The whole decision is compared, so a stored copy that differs from its signed document in a
  // single field fails.
  if (*again != dm) return fail("altered channel receipt");
  return dm;
}

Result<VerifiedRoot> trusted_root(const Trust& trust, std::string_view anchor_document, std::int64_t now) {
  if (now < trust.last_time) return fail("clock reversed");
  VerifiedRoot root = TRY(verify_root(anchor_document, nullptr, now));
  for (const auto& text : trust.roots) {
    // Each root is verified against the one before it, so the order of trust.roots matters. Unlike
    // root_at, this walks the entire chain at the present time.
    root = TRY(verify_root(text, &root, now));
  }
  return root;
}

// Appends to the end of the chain, so root must be the verified form of this text and follow the
// last stored root; neither is checked here.
Result<> add_root(Trust& trust, std::string_view root_document_text, const VerifiedRoot& root) {
  std::int64_t issued = TRY(parse_timestamp(root->issued_at));
  if (!simdjson::validate_utf8(root_document_text)) return fail("root text");
  trust.last_time = std::max(trust.last_time, issued);
  trust.roots.emplace_back(root_document_text);
  return {};
}

}  // namespace distribution
