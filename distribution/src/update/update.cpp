// The update run, and what activation asks of a plan: is it still current, and
// fetch its archive.

#include "distribution/update.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "distribution/ledger.hpp"
#include "distribution/service.hpp"

namespace distribution {

namespace {

// Whole seconds since the epoch; the cast drops any fraction. This is the clock the update()
// overload without one passes on.
std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// advance_root follows the service's rotations from `root`, storing each in the
// ledger as soon as it verifies, until the next version is absent.
[[nodiscard]] Result<VerifiedRoot> advance_root(const Service& service, Ledger& ledger, VerifiedRoot root,
                                                const UtcClock& now) {
  // Only a return leaves the loop. From version 3 it asks for roots/4, then roots/5; if roots/5 is
  // absent, it returns version 4.
  for (;;) {
    auto bytes = TRY(fetch_metadata(service, "roots/" + std::to_string(root->version + 1), kMaxRootBytes));
    if (!bytes) return root;
    // Each root is verified against the one before it, so a rotation cannot skip a version.
    VerifiedRoot next = TRY_AS("UNTRUSTED", verify_root(*bytes, &root, now()));
    TRY(add_root(ledger, *bytes, next));
    // Saved on every turn, so an error at a later version keeps the rotations already verified.
    TRY(save_ledger(ledger));
    root = std::move(next);
  }
}

// apply_pending brings a stream waiting for its retirements up to date. The ledger
// is saved before a retirement object is fetched, so a failed download leaves the
// stream pending and the next run resumes here.
[[nodiscard]] Result<> apply_pending(const Store& store, const Service& service, Ledger& ledger, std::string_view key,
                                     const Decision& d) {
  // With nothing to download, an empty set is applied and a single save is enough.
  if (!d.retirements) {
    TRY_AS("UNTRUSTED", apply_retirements(ledger, key, d, {}));
    return save_ledger(ledger);
  }
  TRY(save_ledger(ledger));
  // Nothing can raise this local constant, so the download cannot be cancelled through it.
  // PlanCheck stays empty because no plan exists yet, and check_plan would start another update().
  const CancelFlag never_raised{false};
  auto path = TRY(fetch_object(store, service, PlanCheck{}, *d.retirements, never_raised, Progress{}));
  auto bytes = TRY(read_limited(path, kMaxRetirementBytes));
  if (!bytes) return fail("BAD_OBJECT");
  auto retired = TRY_AS("UNTRUSTED", parse_retirements(*bytes, *d.retirements));
  TRY_AS("UNTRUSTED", apply_retirements(ledger, key, d, std::move(retired)));
  return save_ledger(ledger);
}

}  // namespace

// The key, component/platform/channel, names the stream in the ledger and ends the "channels/"
// path, so every part must match a known name before it is built.
Result<std::string> stream_key(std::string_view component, std::string_view platform, std::string_view channel) {
  const auto listed = [](const auto& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  const bool channel_ok = listed(kStreamChannels, channel);
  // Component and platform are judged as a pair: a listed platform does not help a component it
  // does not belong to.
  const bool content = component == kComponentContent && platform == kContentPlatform;
  const bool program =
      (component == kComponentLauncher || component == kComponentSystem) && listed(kProgramPlatforms, platform);
  if (!channel_ok || !(content || program)) return fail("UNTRUSTED stream");
  std::string key(component);
  key += '/';
  key += platform;
  key += '/';
  key += channel;
  return key;
}

Result<Plan> update(const Store& store, const Service& service, std::string_view component, std::string_view platform,
                    std::string_view channel) {
  return update(store, service, component, platform, channel, system_seconds);
}

// Every time rule reads the clock again: a slow download must not stretch a window.
Result<Plan> update(const Store& store, const Service& service, std::string_view component, std::string_view platform,
                    std::string_view channel, const UtcClock& now) {
  // An empty clock goes to the overload that supplies system_seconds, which comes back here once
  // with a usable clock.
  if (!now) return update(store, service, component, platform, channel);
  const std::string key = TRY(stream_key(component, platform, channel));
  Ledger ledger = TRY(open_ledger(store));
  VerifiedRoot root = TRY_AS("UNTRUSTED", trusted_root(ledger, store.anchor_document(), now()));
  root = TRY(advance_root(service, ledger, std::move(root), now));
  // Checked after the rotations, because this final root is the one that judges the decision
  // below.
  TRY_AS("UNTRUSTED", check_validity_window(root->issued_at, root->expires_at, kRootMaxDays, now()));

  auto doc = TRY(fetch_metadata(service, "channels/" + key, kMaxDecisionBytes));
  if (!doc) return fail("NOT_FOUND");
  const ChannelTarget target{std::string(component), std::string(platform), std::string(channel)};
  const VerifiedDecision verified = TRY_AS("UNTRUSTED", verify_decision(root, *doc, target, now()));
  // A reference into verified, which must therefore live until the plan is built.
  const Decision& d = *verified;
  // Taken over the bytes as fetched, not the parsed decision; the ledger and the plan both receive
  // it.
  std::string envelope_digest = sha256_hex(*doc);
  TRY_AS("UNTRUSTED", admit_decision(ledger, key, verified, envelope_digest));
  if (stream_pending(ledger, key)) TRY(apply_pending(store, service, ledger, key, d));

  auto body = TRY(fetch_metadata(service, "manifests/" + d.manifest_sha256, d.manifest_size));
  // An absent channel document is NOT_FOUND, but here an admitted decision names the manifest, so
  // its absence is an error in the object.
  if (!body) return fail("BAD_OBJECT");
  VerifiedManifest manifest = TRY_AS("UNTRUSTED", validate_manifest(*body, d));
  TRY_AS("UNTRUSTED", record_manifest(ledger, key, verified, manifest, *doc));
  // Written before the ledger is saved, so a saved receipt does not name a manifest that was never
  // stored.
  TRY(write_atomic(store.manifest_path(d.manifest_sha256), *body));
  TRY(save_ledger(ledger));
  // The decision must still hold once everything is stored: a long run may outlast it.
  TRY_AS("UNTRUSTED", verify_decision(root, *doc, target, now()));
  return Plan(std::move(manifest).take(), d, std::move(envelope_digest));
}

// Runs a complete update on the system clock, with its fetches and ledger saves, and compares the
// outcome. If that run fails, its own error is returned; STALE_PLAN means it succeeded with a
// different plan.
Result<> check_plan(const Store& store, const Service& service, const Plan& plan) {
  const Decision& d = plan.decision();
  Plan fresh = TRY(update(store, service, d.component, d.platform, d.channel));
  if (fresh != plan) return fail("STALE_PLAN");
  return {};
}

Result<ObjectFile> fetch_plan_archive_file(const Store& store, const Service& service, const Plan& plan,
                                           const Object& object, const CancelFlag& cancel, const Progress& progress) {
  // Called only for its refusal; the key itself is dropped.
  TRY(stream_key(plan.manifest().component, plan.manifest().platform, plan.decision().channel));
  // The caller's object must equal the archive the manifest names, and a manifest without an
  // archive refuses every object.
  if (!plan.manifest().archive || *plan.manifest().archive != object) return fail("UNTRUSTED");
  TRY(check_object(object, kMaxArchiveSize, "zip"));
  return fetch_object_file(store, service, [&] { return check_plan(store, service, plan); }, object, cancel, progress);
}

Result<std::filesystem::path> fetch_plan_archive(const Store& store, const Service& service, const Plan& plan,
                                                 const Object& object, const CancelFlag& cancel,
                                                 const Progress& progress) {
  // The ObjectFile ends with this call and only its path is returned; a caller that needs the
  // object itself uses fetch_plan_archive_file.
  ObjectFile archive = TRY(fetch_plan_archive_file(store, service, plan, object, cancel, progress));
  return archive.path();
}

}  // namespace distribution
