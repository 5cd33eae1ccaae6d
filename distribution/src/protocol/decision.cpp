// Channel decisions, rollback records and object descriptors: reading, rules and stored forms.

#include <algorithm>

#include "distribution/protocol.hpp"

namespace distribution {
namespace {

inline constexpr std::int64_t kDecisionDays = 7;
inline constexpr std::int64_t kRollbackDays = 1;
inline constexpr std::size_t kMaxReasonLength = 160;

// ---- Reading ------------------------------------------------------------------

[[nodiscard]] Result<Rollback> read_rollback(const JsonValue& value) {
  auto reader = TRY(RecordReader::open(value, "rollbackOf"));
  Rollback rollback;
  rollback.sequence = TRY(reader.unsigned_integer("sequence"));
  rollback.version = TRY(reader.text("version"));
  rollback.manifest_sha256 = TRY(reader.text("manifestSha256"));
  rollback.reason = TRY(reader.text("reason"));
  TRY(reader.finish());
  return rollback;
}

[[nodiscard]] Result<Object> read_object_named(const JsonValue& value, std::string_view name) {
  auto reader = TRY(RecordReader::open(value, name));
  Object object;
  object.size = TRY(reader.unsigned_integer("size"));
  object.sha256 = TRY(reader.text("sha256"));
  const JsonValue::Array* blocks = TRY(reader.array("blocks"));
  object.format = TRY(reader.optional_text("format"));
  TRY(reader.finish());
  object.blocks.reserve(blocks->size());
  for (const JsonValue& block : *blocks) {
    if (!block.is_string()) return fail("mistyped member blocks");
    object.blocks.push_back(*block.as_string());
  }
  return object;
}

[[nodiscard]] Result<Decision> read_decision(const JsonValue& value) {
  auto reader = TRY(RecordReader::open(value, "signed"));
  Decision d;
  d.schema = TRY(reader.unsigned_integer("schema"));
  d.app_id = TRY(reader.text("appId"));
  d.type = TRY(reader.text("type"));
  d.component = TRY(reader.text("component"));
  d.platform = TRY(reader.text("platform"));
  d.channel = TRY(reader.text("channel"));
  d.version = TRY(reader.text("version"));
  d.highest_version = TRY(reader.text("highestVersion"));
  d.sequence = TRY(reader.unsigned_integer("sequence"));
  d.root_version = TRY(reader.unsigned_integer("rootVersion"));
  d.manifest_sha256 = TRY(reader.text("manifestSha256"));
  d.manifest_size = TRY(reader.unsigned_integer("manifestSize"));
  d.mode = TRY(reader.text("mode"));
  d.issued_at = TRY(reader.text("issuedAt"));
  d.expires_at = TRY(reader.text("expiresAt"));
  const JsonValue* rollback = TRY(reader.optional_value("rollbackOf"));
  const JsonValue* retirements = TRY(reader.optional_value("retirements"));
  TRY(reader.finish());
  if (rollback != nullptr) d.rollback_of = TRY(read_rollback(*rollback));
  if (retirements != nullptr) d.retirements = TRY(read_object_named(*retirements, "retirements"));
  return d;
}

// ---- Reason text ----------------------------------------------------------------

// Decodes UTF-8 one scalar value at a time. The text comes from the JSON reader and is
// valid; a stray byte would count as one value of its own.
char32_t next_scalar(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  if (lead < 0xc0 && lead >= 0x80) length = 1;
  if (at + length > text.size()) length = 1;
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
  bool blank = true;
  for (std::size_t at = 0; at < reason.size();) {
    const char32_t c = next_scalar(reason, at);
    ++count;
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
  if (now < issued || expires <= issued || now >= expires || expires - issued > kRootMaxLifetime) {
    return fail("clock or expiry");
  }
  return {};
}

[[nodiscard]] Result<> check_identity(const Decision& d, const Root& root, const ChannelTarget& target) {
  const bool ok = d.app_id == "Quilvane" && d.schema == 2 && d.type == "channel" && d.root_version == root.version &&
                  d.component == target.component && d.platform == target.platform && d.channel == target.channel &&
                  d.sequence != 0 && d.manifest_size >= 1 && d.manifest_size <= kMaxManifestBytes &&
                  is_hex_digest(d.manifest_sha256);
  if (!ok) return fail("decision identity");
  return {};
}

// Callers only ask for the three component roles; anything else is refused, never
// mapped onto the root or recovery role.
[[nodiscard]] Result<const Role*> component_role(const Root& root, std::string_view component) {
  if (component != "launcher" && component != "system" && component != "content") {
    return fail("decision identity");
  }
  auto found = root.roles.find(std::string(component));
  if (found == root.roles.end()) return fail("decision identity");
  return &found->second;
}

[[nodiscard]] Result<> check_ordinary(const Decision& d, const VersionTriple& version, const VersionTriple& highest) {
  if (d.mode != "publish" && d.mode != "refresh") return fail("invalid decision mode");
  if (version != highest) return fail("ordinary target");
  return {};
}

[[nodiscard]] Result<> check_rollback(const Decision& d, const VersionTriple& version, const VersionTriple& highest) {
  const Rollback& r = *d.rollback_of;
  if (d.mode != "rollback") return fail("invalid decision mode");
  if (!(version < highest)) return fail("rollback target");
  const VersionTriple withdrawn = TRY(parse_version(r.version));
  if (withdrawn > highest) return fail("rollback target");
  const bool ok = r.version != d.version && r.sequence != 0 && r.sequence < d.sequence &&
                  is_hex_digest(r.manifest_sha256) && r.manifest_sha256 != d.manifest_sha256 &&
                  is_acceptable_reason(r.reason);
  if (!ok) return fail("rollback target");
  return {};
}

void append_key(std::string& out, std::string_view name, bool first) {
  if (!first) out += ',';
  append_json_string(out, name);
  out += ':';
}

void append_text(std::string& out, std::string_view name, std::string_view value, bool first = false) {
  append_key(out, name, first);
  append_json_string(out, value);
}

void append_number(std::string& out, std::string_view name, std::uint64_t value, bool first = false) {
  append_key(out, name, first);
  out += std::to_string(value);
}

}  // namespace

Result<Object> read_object(const JsonValue& value) { return read_object_named(value, "object"); }

Result<> check_object(const Object& object, std::uint64_t bound, std::optional<std::string_view> format) {
  const bool size_ok = object.size >= 1 && object.size <= bound;
  const bool format_ok = format ? object.format.has_value() && *object.format == *format : !object.format;
  const bool blocks_ok =
      size_ok && object.blocks.size() == object.size / kBlockSize + (object.size % kBlockSize != 0 ? 1 : 0) &&
      std::all_of(object.blocks.begin(), object.blocks.end(), [](const std::string& b) { return is_hex_digest(b); });
  const bool single_ok = object.blocks.size() != 1 || object.blocks.front() == object.sha256;
  if (!size_ok || !format_ok || !is_hex_digest(object.sha256) || !blocks_ok || !single_ok) {
    return fail("object descriptor");
  }
  return {};
}

Result<Decision> verify_decision(const Root& root, std::string_view bytes, const ChannelTarget& target,
                                 std::int64_t now) {
  auto envelope = TRY(read_envelope(bytes, kMaxDecisionBytes));
  auto decision = TRY(read_decision(envelope.signed_value));
  TRY(check_root_current(root, now));
  TRY(check_identity(decision, root, target));
  // Time stamps of one fixed layout order as texts.
  if (decision.issued_at < root.issued_at) return fail("clock reversed");
  const VersionTriple version = TRY(parse_version(decision.version));
  const VersionTriple highest = TRY(parse_version(decision.highest_version));
  if (decision.retirements) TRY(check_object(*decision.retirements, kMaxRetirementBytes, std::nullopt));
  const Role* role = TRY(component_role(root, target.component));

  std::vector<const Role*> signing_roles = {role};
  if (!decision.rollback_of) {
    TRY(check_ordinary(decision, version, highest));
    TRY(check_validity_window(decision.issued_at, decision.expires_at, kDecisionDays, now));
  } else {
    TRY(check_rollback(decision, version, highest));
    TRY(check_validity_window(decision.issued_at, decision.expires_at, kRollbackDays, now));
    auto recovery = root.roles.find("recovery");
    if (recovery == root.roles.end()) return fail("role recovery");
    signing_roles.push_back(&recovery->second);
  }
  TRY(verify_threshold(envelope.signed_bytes, envelope.signatures, signing_roles));
  return decision;
}

void append_stored_object(std::string& out, const Object& object) {
  out += '{';
  append_number(out, "size", object.size, true);
  append_text(out, "sha256", object.sha256);
  append_key(out, "blocks", false);
  out += '[';
  for (std::size_t i = 0; i < object.blocks.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, object.blocks[i]);
  }
  out += ']';
  if (object.format) append_text(out, "format", *object.format);
  out += '}';
}

void append_stored_rollback(std::string& out, const Rollback& rollback) {
  out += '{';
  append_number(out, "sequence", rollback.sequence, true);
  append_text(out, "version", rollback.version);
  append_text(out, "manifestSha256", rollback.manifest_sha256);
  append_text(out, "reason", rollback.reason);
  out += '}';
}

void append_stored_decision(std::string& out, const Decision& d) {
  out += '{';
  append_number(out, "schema", d.schema, true);
  append_text(out, "appId", d.app_id);
  append_text(out, "type", d.type);
  append_text(out, "component", d.component);
  append_text(out, "platform", d.platform);
  append_text(out, "channel", d.channel);
  append_text(out, "version", d.version);
  append_text(out, "highestVersion", d.highest_version);
  append_number(out, "sequence", d.sequence);
  append_number(out, "rootVersion", d.root_version);
  append_text(out, "manifestSha256", d.manifest_sha256);
  append_number(out, "manifestSize", d.manifest_size);
  append_text(out, "mode", d.mode);
  append_text(out, "issuedAt", d.issued_at);
  append_text(out, "expiresAt", d.expires_at);
  if (d.rollback_of) {
    append_key(out, "rollbackOf", false);
    append_stored_rollback(out, *d.rollback_of);
  }
  if (d.retirements) {
    append_key(out, "retirements", false);
    append_stored_object(out, *d.retirements);
  }
  out += '}';
}

}  // namespace distribution
