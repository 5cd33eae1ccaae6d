/*
 * Builds the dated roots and launcher releases that update tests serve, and puts them on the
 * loopback server. Dates are worked out from the system clock at the time of each call and go into
 * the drafts as text. A release holds its manifest bytes and a decision that is not yet signed;
 * signing waits for publish, so a test can alter the decision in between.
 */
#include "update/update_service.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "distribution/protocol.hpp"
#include "manifest/manifest_draft.hpp"

namespace update_testing {

std::int64_t wall_clock() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string stamp(std::int64_t t) {
  auto text = distribution::format_timestamp(t);
  if (!text) ADD_FAILURE() << "time " << t << " cannot be written";
  return text.value_or("");
}

void fresh_dates(RootDraft& root) {
  const std::int64_t issued = wall_clock() / 86400 * 86400 - 3 * 86400;
  root.issued_at = stamp(issued);
  root.expires_at = stamp(issued + 365 * 86400);
}

RootDraft current_anchor() {
  RootDraft root = testing_support::test_keys().root_draft();
  fresh_dates(root);
  return root;
}

RootDraft current_rotation(const RootDraft& previous, const KeySet& next) {
  RootDraft root = testing_support::rotation_draft(previous, next);
  auto issued = distribution::parse_timestamp(root.issued_at);
  // A rotation of a fresh anchor is issued two days before today's midnight, so adding three days
  // passes the present and its dates stay. Older or unreadable dates are replaced.
  if (!issued || *issued + 3 * 86400 < wall_clock()) fresh_dates(root);
  return root;
}

Release launcher_release(std::string version, std::uint64_t sequence, const KeySet& keys, std::uint64_t root_version) {
  manifest_fixtures::ManifestDraft manifest = manifest_fixtures::launcher_draft();
  manifest.version = version;
  Release release{manifest.bytes(), keys.decision_draft()};
  DecisionDraft& d = release.decision;
  d.version = version;
  d.highest_version = version;
  d.sequence = sequence;
  d.root_version = root_version;
  d.set_manifest(release.manifest);
  // Sequence 1 is issued 59 minutes ago and sequence 2 58 minutes ago; above 60 the issue time
  // would lie in the future.
  const std::int64_t issued = wall_clock() - 3600 + static_cast<std::int64_t>(sequence) * 60;
  d.issued_at = stamp(issued);
  d.expires_at = stamp(issued + 6 * 86400);
  return release;
}

std::string manifest_path(const Release& release) { return "manifests/" + release.decision.manifest_sha256; }

std::string publish(LoopbackHttps& server, const Release& release) {
  std::string document = release.decision.sign();
  server.put(kChannelPath, testing_support::Route::channel(document));
  server.put(manifest_path(release), testing_support::Route::metadata(release.manifest));
  return document;
}

}  // namespace update_testing
