#pragma once
// Fixtures shared by the ledger tests: the test anchor, a store without a service,
// and channel decisions signed with the fixed-seed test keys.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "distribution/ledger.hpp"
#include "distribution/protocol.hpp"
#include "distribution/storage.hpp"
#include "support/test_keys.hpp"
#include "support/verified_for_tests.hpp"

namespace ledger_testing {

using namespace distribution;
using namespace testing_support;

inline const std::string& anchor_document() {
  static const std::string bytes = test_keys().root_draft().sign();
  return bytes;
}

inline std::int64_t seconds(std::string_view timestamp) {
  auto t = parse_timestamp(timestamp);
  EXPECT_TRUE(t) << failure_of(t);
  return t ? *t : 0;
}

inline std::string manifest_text(int n) { return "{\"m\":" + std::to_string(n) + "}"; }
inline std::string manifest_digest(int n) { return sha256_hex(manifest_text(n)); }

// at puts the decision `hour` hours after the default issue time, with the longest
// window its mode allows.
inline void at(DecisionDraft& d, std::int64_t hour) {
  std::int64_t issued = seconds(kDecisionIssuedAt) + hour * 3600;
  d.issued_at = *format_timestamp(issued);
  d.expires_at = *format_timestamp(issued + (d.rollback_of ? 86400 : 7 * 86400));
}

// release makes the draft a publish of `version` with manifest `manifest` at sequence `sequence`.
inline void release(DecisionDraft& d, std::uint64_t sequence, std::string version, int manifest) {
  d.sequence = sequence;
  d.version = version;
  d.highest_version = version;
  d.set_manifest(manifest_text(manifest));
  at(d, static_cast<std::int64_t>(sequence));
}

// withdraw turns the draft's release into the rollback that withdraws it.
inline void withdraw(DecisionDraft& d, std::string to_version, int to_manifest,
                     std::string reason = "crashes at start") {
  d.make_rollback(std::move(to_version), manifest_text(to_manifest), std::move(reason));
  at(d, static_cast<std::int64_t>(d.sequence));
}

inline std::string retirement_list(std::initializer_list<int> manifests) {
  std::set<std::string> digests;
  for (int m : manifests) digests.insert(manifest_digest(m));
  std::string out = "[";
  for (const auto& digest : digests) {
    if (out.size() > 1) out += ',';
    out += '"' + digest + '"';
  }
  return out + "]";
}

// SignedDecision is a decision that passed verify_decision, with its document.
struct SignedDecision {
  VerifiedDecision decision;
  std::string document;
  std::string digest;
  std::string stream_key;
  std::optional<std::string> retirements;  // the list bytes the draft names
};

inline SignedDecision sign_decision(const DecisionDraft& draft, std::optional<std::string> list,
                                    const VerifiedRoot& root = accept_root(test_keys().root_draft())) {
  std::string document = draft.sign();
  auto decision = verify_decision(root, document, draft.target(), seconds(draft.issued_at));
  EXPECT_TRUE(decision) << failure_of(decision);
  std::string digest = sha256_hex(document);
  // A decision that does not verify ends the test here: nothing else can stand in for it.
  return SignedDecision{std::move(decision).value(), std::move(document), std::move(digest),
                        draft.component + "/" + draft.platform + "/" + draft.channel, std::move(list)};
}

// settle applies the decision's retirements the way an update run does.
[[nodiscard]] inline Result<> settle(Trust& trust, const SignedDecision& d) {
  std::set<std::string> retired;
  if (d.retirements) retired = TRY(parse_retirements(*d.retirements, *d.decision->retirements));
  return apply_retirements(trust, d.stream_key, d.decision, std::move(retired));
}

}  // namespace ledger_testing
