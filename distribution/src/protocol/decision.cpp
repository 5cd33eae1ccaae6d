// Channel decisions, rollback records and object descriptors: reading, rules and stored forms.

#include <algorithm>

#include "distribution/protocol.hpp"
#include "record_tables.hpp"

namespace distribution {
namespace {

using record_tables::AbsentAs;
using record_tables::read_record;
using record_tables::record_value;

// Turns the bytes of a signed channel decision into a VerifiedDecision, failing at the first
// broken rule. verify_decision reads the envelope, then checks the root's dates, the identity, the
// versions and the validity window, and picks the roles that must sign; the signatures come last.
// The helpers in the unnamed namespace each hold one group of rules and keep no state. The
// remaining functions convert objects, rollbacks and decisions to and from JSON values and stored
// text through the record_tables templates.
inline constexpr std::int64_t kDecisionDays = 7;
inline constexpr std::int64_t kRollbackDays = 1;
// Counted in scalar values, not bytes: 160 characters of three bytes each still fit.
inline constexpr std::size_t kMaxReasonLength = 160;

// ---- Reason text ----------------------------------------------------------------

// Decodes UTF-8 one scalar value at a time. The text comes from the JSON reader and is
// valid; a stray byte would count as one value of its own.
char32_t next_scalar(std::string_view text, std::size_t& at) {
  // The caller must keep at below text.size(); this read has no check of its own.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  if (lead < 0xc0 && lead >= 0x80) length = 1;
  // A sequence cut off by the end of the text falls back to one byte, so the loop below stays in
  // range.
  if (at + length > text.size()) length = 1;
  // The mask drops the length bits of the lead byte. For E2 82 AC the length is 3 and the mask
  // 0x0f, leaving 2; the two continuation bytes then give 0x82 and 0x20ac.
  auto value = static_cast<char32_t>(length == 1 ? lead : lead & (0x7f >> length));
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
  }
  at += length;
  return value;
}

bool is_white_space(char32_t c) {  // the Unicode White_Space property
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// A reason is shown to people: something besides white space, short, and printable.
bool is_acceptable_reason(std::string_view reason) {
  std::size_t count = 0;
  // Stays true for an empty reason, which is therefore refused.
  bool blank = true;
  for (std::size_t at = 0; at < reason.size();) {
    const char32_t c = next_scalar(reason, at);
    ++count;
    // Tab and line feed are white space too, but as controls they refuse the whole reason, even
    // between words.
    if (is_control(c)) return false;
    if (!is_white_space(c)) blank = false;
  }
  return !blank && count <= kMaxReasonLength;
}

// ---- Rules ------------------------------------------------------------------------

// No decision verifies under a root that is not current, whatever the decision says.
[[nodiscard]] Result<> check_root_current(const Root& root, std::int64_t now) {
  const std::int64_t issued = TRY(parse_timestamp(root.issued_at));
  const std::int64_t expires = TRY(parse_timestamp(root.expires_at));
  // The issue instant is inside the window and the expiry instant outside it. A lifetime of
  // exactly kRootMaxLifetime passes.
  if (now < issued || expires <= issued || now >= expires || expires - issued > kRootMaxLifetime) {
    return fail("clock or expiry");
  }
  return {};
}

[[nodiscard]] Result<> check_identity(const Decision& d, const Root& root, const ChannelTarget& target) {
  // Ties the decision to this root version and to the requested component, platform and channel,
  // so one signed for another target fails here even if its signatures are good.
  const bool ok = d.app_id == kAppId && d.schema == kSchema && d.type == "channel" && d.root_version == root.version &&
                  d.component == target.component && d.platform == target.platform && d.channel == target.channel &&
                  d.sequence != 0 && d.manifest_size >= 1 && d.manifest_size <= kMaxManifestBytes &&
                  is_hex_digest(d.manifest_sha256);
  if (!ok) return fail("decision identity");
  return {};
}

// Callers only ask for the three component roles; anything else is refused, never
// mapped onto the root or recovery role.
[[nodiscard]] Result<const Role*> component_role(const Root& root, std::string_view component) {
  if (std::find(kStreamComponents.begin(), kStreamComponents.end(), component) == kStreamComponents.end()) {
    return fail("decision identity");
  }
  // A known component may still have no role in this root.
  auto found = root.roles.find(std::string(component));
  if (found == root.roles.end()) return fail("decision identity");
  // Points into root.roles, so the root must outlive the result and keep that entry.
  return &found->second;
}

[[nodiscard]] Result<> check_ordinary(const Decision& d, const VersionTriple& version, const VersionTriple& highest) {
  if (d.mode != "publish" && d.mode != "refresh") return fail("invalid decision mode");
  // Outside a rollback the target has to be the highest version itself.
  if (version != highest) return fail("ordinary target");
  return {};
}

[[nodiscard]] Result<> check_rollback(const Decision& d, const VersionTriple& version, const VersionTriple& highest) {
  // The caller must have seen that rollback_of is set; verify_decision calls this only in that
  // branch.
  const Rollback& r = *d.rollback_of;
  if (d.mode != "rollback") return fail("invalid decision mode");
  if (!(version < highest)) return fail("rollback target");
  const VersionTriple withdrawn = TRY(parse_version(r.version));
  // With a highest version of 1.4.0 and a target of 1.3.0, a withdrawn 1.4.0 passes and a
  // withdrawn 1.5.0 is refused.
  if (withdrawn > highest) return fail("rollback target");
  // The withdrawn release must differ from the target in version and manifest, and come from an
  // earlier, non-zero sequence.
  const bool ok = r.version != d.version && r.sequence != 0 && r.sequence < d.sequence &&
                  is_hex_digest(r.manifest_sha256) && r.manifest_sha256 != d.manifest_sha256 &&
                  is_acceptable_reason(r.reason);
  if (!ok) return fail("rollback target");
  return {};
}

}  // namespace

JsonValue object_value(const Object& object) { return record_value(object); }
JsonValue decision_value(const Decision& decision) { return record_value(decision); }

Result<Object> read_object(const JsonValue& value) { return read_record<Object>(value, "object"); }

// Makes none of the checks of verify_decision, so the result is a plain Decision, not a
// VerifiedDecision.
Result<Decision> read_decision_record(const JsonValue& value) { return read_record<Decision>(value, "signed"); }

Result<> check_object(const Object& object, std::uint64_t bound, std::optional<std::string_view> format) {
  const bool size_ok = object.size >= 1 && object.size <= bound;
  // Without a format argument the object must carry none; with one, it must be present and equal.
  const bool format_ok = format ? object.format.has_value() && *object.format == *format : !object.format;
  // One digest per block, with the count rounded up: a size of two blocks plus one byte needs 2 +
  // 1 = 3 digests.
  const bool blocks_ok =
      size_ok && object.blocks.size() == object.size / kBlockSize + (object.size % kBlockSize != 0 ? 1 : 0) &&
      std::all_of(object.blocks.begin(), object.blocks.end(), [](const std::string& b) { return is_hex_digest(b); });
  // A single block covers the whole object, so its digest must be the object's own.
  const bool single_ok = object.blocks.size() != 1 || object.blocks.front() == object.sha256;
  if (!size_ok || !format_ok || !is_hex_digest(object.sha256) || !blocks_ok || !single_ok) {
    return fail("object descriptor");
  }
  return {};
}

Result<VerifiedDecision> verify_decision(const VerifiedRoot& verified_root, std::string_view bytes,
                                         const ChannelTarget& target, std::int64_t now) {
  const Root& root = *verified_root;
  auto envelope = TRY(read_envelope(bytes, kMaxDecisionBytes));
  auto decision = TRY(read_record<Decision>(envelope.signed_value, "signed"));
  TRY(check_root_current(root, now));
  TRY(check_identity(decision, root, target));
  // Time stamps of one fixed layout order as texts.
  if (decision.issued_at < root.issued_at) return fail("clock reversed");
  const VersionTriple version = TRY(parse_version(decision.version));
  const VersionTriple highest = TRY(parse_version(decision.highest_version));
  if (decision.retirements) TRY(check_object(*decision.retirements, kMaxRetirementBytes, std::nullopt));
  const Role* role = TRY(component_role(root, target.component));

  // verify_threshold counts each listed role on its own and refuses a signature by a key in none
  // of them.
  std::vector<const Role*> signing_roles = {role};
  if (!decision.rollback_of) {
    TRY(check_ordinary(decision, version, highest));
    TRY(check_validity_window(decision.issued_at, decision.expires_at, kDecisionDays, now));
  } else {
    TRY(check_rollback(decision, version, highest));
    TRY(check_validity_window(decision.issued_at, decision.expires_at, kRollbackDays, now));
    auto recovery = root.roles.find("recovery");
    if (recovery == root.roles.end()) return fail("role recovery");
    // A rollback needs both thresholds met, the component's and recovery's. A key held by both
    // roles counts once in each.
    signing_roles.push_back(&recovery->second);
  }
  // Until this passes, the fields checked above are only claims. The signatures cover the
  // canonical bytes that read_envelope wrote from the same signed value.
  TRY(verify_threshold(envelope.signed_bytes, envelope.signatures, signing_roles));
  return VerifiedDecision(std::move(decision));
}

// Adds to the end of out. All three stored forms pass AbsentAs::left_out, so they treat absent
// fields alike.
void append_stored_object(std::string& out, const Object& object) {
  record_tables::append_record(out, object, AbsentAs::left_out);
}

void append_stored_rollback(std::string& out, const Rollback& rollback) {
  record_tables::append_record(out, rollback, AbsentAs::left_out);
}

void append_stored_decision(std::string& out, const Decision& d) {
  record_tables::append_record(out, d, AbsentAs::left_out);
}

}  // namespace distribution
