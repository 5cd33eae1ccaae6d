// Root documents: the record, its identity, time and role rules, and rotation.

#include <set>

#include "distribution/protocol.hpp"
#include "record_tables.hpp"

namespace distribution {
namespace {

struct RoleRule {
  std::string_view name;
  std::uint64_t threshold;
  std::size_t keys;
};
// Same order as kRoleNames: the order in which roles are checked.
constexpr std::array<RoleRule, 5> kRoleRules = {{
    {"root", 2, 3},
    {"launcher", 1, 1},
    {"system", 1, 1},
    {"content", 1, 1},
    {"recovery", 2, 3},
}};

[[nodiscard]] Result<> check_identity(const Root& root) {
  if (root.app_id != kAppId || root.schema != kSchema || root.type != "root" || root.version == 0) {
    return fail("root identity");
  }
  return {};
}

// Unlike a decision's window, now is not compared with "expiresAt": an expired root
// still verifies, so the chain of stored roots can be rebuilt at any time.
[[nodiscard]] Result<> check_time(const Root& root, std::int64_t now) {
  const std::int64_t issued = TRY(parse_timestamp(root.issued_at));
  const std::int64_t expires = TRY(parse_timestamp(root.expires_at));
  if (now < issued || expires <= issued || expires - issued > kRootMaxLifetime) {
    return fail("clock or expiry");
  }
  return {};
}

[[nodiscard]] Result<> check_roles(const Root& root) {
  if (root.roles.size() != kRoleRules.size()) return fail("role count");
  std::set<PublicKey> seen;
  for (const RoleRule& rule : kRoleRules) {
    auto found = root.roles.find(std::string(rule.name));
    if (found == root.roles.end()) return fail("role " + std::string(rule.name));
    const Role& role = found->second;
    if (role.threshold != rule.threshold || role.keys.size() != rule.keys) return fail("role threshold");
    for (const std::string& text : role.keys) {
      const PublicKey key = TRY(decode_public_key(text));
      if (!seen.insert(key).second) return fail("reused key");
    }
  }
  return {};
}

// Trust moves forward one version at a time and never back in time.
[[nodiscard]] Result<> check_rotation(const Root& root, const Root& previous) {
  if (root.version != previous.version + 1 || root.issued_at < previous.issued_at) {
    return fail("root rotation");
  }
  return {};
}

}  // namespace

JsonValue root_value(const Root& root) { return record_tables::record_value(root); }
JsonValue role_value(const Role& role) { return record_tables::record_value(role); }

Result<VerifiedRoot> verify_root(std::string_view bytes, const VerifiedRoot* previous, std::int64_t now) {
  auto envelope = TRY(read_envelope(bytes, kMaxRootBytes));
  auto root = TRY(record_tables::read_record<Root>(envelope.signed_value, "signed"));
  TRY(check_identity(root));
  TRY(check_time(root, now));
  TRY(check_roles(root));
  std::vector<const Role*> signing_roles = {&root.roles.at("root")};
  if (previous != nullptr) {
    TRY(check_rotation(root, *previous));
    auto previous_root_role = (*previous)->roles.find("root");
    // A previous root always comes from verify_root, which guarantees the role.
    if (previous_root_role == (*previous)->roles.end()) return fail("role root");
    signing_roles.push_back(&previous_root_role->second);
  }
  TRY(verify_threshold(envelope.signed_bytes, envelope.signatures, signing_roles));
  return VerifiedRoot(std::move(root));
}

}  // namespace distribution
