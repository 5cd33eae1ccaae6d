#pragma once
// Update run: which manifest is, right now and verifiably, the current release of a
// stream. The run advances the trusted root through signed rotations, verifies and
// admits the stream's channel decision, applies its retirements, validates the
// manifest it names, records the receipt and stores the manifest. Activation then
// downloads the plan's archive and confirms the plan before switching.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "distribution/download.hpp"
#include "distribution/error.hpp"
#include "distribution/manifest.hpp"
#include "distribution/service.hpp"
#include "distribution/storage.hpp"

namespace distribution {

inline constexpr std::uint64_t kMaxArchiveSize = 268435456;

// UtcClock gives the current UTC time in whole seconds since the epoch.
using UtcClock = std::function<std::int64_t()>;

// Plan: the result of an update run, a plain value handed to activation. Only an
// update run makes one, so holding a Plan means the run accepted it.
class Plan {
 public:
  const Manifest& manifest() const { return manifest_; }                   // the validated manifest
  const Decision& decision() const { return decision_; }                   // the admitted decision naming it
  const std::string& envelope_digest() const { return envelope_digest_; }  // of the channel document's bytes
  // Equal plans: every field of the manifest and of the decision, and the digest.
  bool operator==(const Plan&) const = default;

 private:
  Plan(Manifest manifest, Decision decision, std::string envelope_digest)
      : manifest_(std::move(manifest)), decision_(std::move(decision)), envelope_digest_(std::move(envelope_digest)) {}
  friend Result<Plan> update(const Store& store, const Service& service, std::string_view component,
                             std::string_view platform, std::string_view channel, const UtcClock& now);
  friend struct PlanForTests;  // defined by the tests alone, to build plans no service sent
  Manifest manifest_;
  Decision decision_;
  std::string envelope_digest_;
};

// stream_key: "component/platform/channel" of a permitted stream, else
// "UNTRUSTED stream".
[[nodiscard]] Result<std::string> stream_key(std::string_view component, std::string_view platform,
                                             std::string_view channel);

// update gives the plan of the stream's current release. It holds the store's
// ledger lock until it returns and saves the ledger after each change. Errors:
// "UNTRUSTED stream"; open_ledger's; "UNTRUSTED" over a root, decision, ledger or
// manifest rule ("clock reversed", "clock or expiry", "sequence equivocation", ...);
// fetch_metadata's ("NETWORK", "metadata size", "channel ETag", ...); "NOT_FOUND"
// without a channel document; "BAD_OBJECT" without the manifest or the retirement
// object; fetch_object's and the storage errors unchanged. A failure leaves the
// ledger file as it was at its last save.
[[nodiscard]] Result<Plan> update(const Store& store, const Service& service, std::string_view component,
                                  std::string_view platform, std::string_view channel);

// update with its own clock, read afresh by every time rule of the run; the overload
// above (and an empty `now`) reads the system clock.
[[nodiscard]] Result<Plan> update(const Store& store, const Service& service, std::string_view component,
                                  std::string_view platform, std::string_view channel, const UtcClock& now);

// check_plan: ok while the service's current answer (a fresh update run for the
// plan decision's stream) equals `plan`; "STALE_PLAN" otherwise, or that run's error.
[[nodiscard]] Result<> check_plan(const Store& store, const Service& service, const Plan& plan);

// fetch_plan_archive downloads the launcher archive of `plan`: the plan's stream
// must be permitted (stream_key's error), `object` must equal the manifest's
// archive in every field ("UNTRUSTED"), and pass check_object with 268435456 bytes
// and format "zip" ("object descriptor"); then fetch_object, which confirms the plan
// with check_plan when the object moved.
[[nodiscard]] Result<std::filesystem::path> fetch_plan_archive(const Store& store, const Service& service,
                                                               const Plan& plan, const Object& object,
                                                               const CancelFlag& cancel, const Progress& progress);
// fetch_plan_archive_file is fetch_plan_archive giving the archive open (fetch_object_file).
[[nodiscard]] Result<ObjectFile> fetch_plan_archive_file(const Store& store, const Service& service, const Plan& plan,
                                                         const Object& object, const CancelFlag& cancel,
                                                         const Progress& progress);

// verified_manifest gives the stored manifest `manifest_digest` of the stream only
// while the ledger holds a receipt for it that verifies again. Errors: "UNTRUSTED
// stream"; "UNTRUSTED" for a digest that is not 64 lowercase hex characters (before
// the ledger is opened); open_ledger's; "UNTRUSTED" over check_receipt's message
// ("retired", "pending retirements", ...); "missing manifest"; "UNTRUSTED" over the
// manifest rule.
[[nodiscard]] Result<VerifiedManifest> verified_manifest(const Store& store, std::string_view component,
                                                         std::string_view platform, std::string_view channel,
                                                         std::string_view manifest_digest);

}  // namespace distribution
