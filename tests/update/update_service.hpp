#pragma once
// Repositories for update runs against LoopbackHttps: roots, channel decisions and
// launcher manifests valid at the real current time, since the update run reads the
// system clock.

#include <cstdint>
#include <string>

#include "support/loopback_https.hpp"
#include "support/test_keys.hpp"

namespace update_testing {

using testing_support::DecisionDraft;
using testing_support::KeySet;
using testing_support::LoopbackHttps;
using testing_support::RootDraft;

inline const std::string kStream = "launcher/linux-x64/stable";
inline const std::string kChannelPath = "channels/" + kStream;

std::int64_t wall_clock();          // seconds since the epoch, now
std::string stamp(std::int64_t t);  // the time-stamp form; fails the test when out of range

// fresh_dates: issued at midnight three days ago, valid 365 days; rotations made with
// rotation_draft then stay in the past.
void fresh_dates(RootDraft& root);
RootDraft current_anchor();  // test_keys() root v1 with fresh dates
// current_rotation: the successor of `previous` with `next`'s roles, issued a day after
// `previous` or, for an old one, with fresh dates.
RootDraft current_rotation(const RootDraft& previous, const KeySet& next);

// A launcher release of `version` and the decision naming it, issued an hour ago plus a
// minute per sequence number (so later sequences are issued later), valid six days.
struct Release {
  std::string manifest;
  DecisionDraft decision;
};
Release launcher_release(std::string version, std::uint64_t sequence, const KeySet& keys = testing_support::test_keys(),
                         std::uint64_t root_version = 1);

// publish serves the release's signed channel document and its manifest; gives the document.
std::string publish(LoopbackHttps& server, const Release& release);
std::string manifest_path(const Release& release);  // "manifests/<digest>"

}  // namespace update_testing
