// Fuzz entry point for root verification, as an anchor and as the successor of a fixed
// version 1 root: nothing may crash, and whatever is accepted must obey the root rules and
// be, written canonically from its value, exactly the bytes that were signed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include "distribution/protocol.hpp"
#include "fixed_root.hpp"

namespace {

using distribution::Root;

void check_accepted(const Root& root, std::string_view bytes, std::int64_t now) {
  if (bytes.size() > distribution::kMaxRootBytes) std::abort();
  if (root.schema != 2 || root.app_id != "Quilvane" || root.type != "root" || root.version == 0) std::abort();
  if (root.roles.size() != distribution::kRoleNames.size()) std::abort();
  std::set<std::string> keys;
  std::size_t count = 0;
  for (std::string_view name : distribution::kRoleNames) {
    auto found = root.roles.find(std::string(name));
    if (found == root.roles.end()) std::abort();
    for (const std::string& key : found->second.keys) {
      auto decoded = distribution::decode_public_key(key);
      if (!decoded) std::abort();
      // Keys are told apart by their decoded bytes: two spellings of one key count once.
      keys.insert(distribution::key_id(*decoded));
      ++count;
    }
  }
  if (keys.size() != count || count != 9) std::abort();
  auto issued = distribution::parse_timestamp(root.issued_at);
  auto expires = distribution::parse_timestamp(root.expires_at);
  if (!issued || !expires || *issued > now || *expires <= *issued) std::abort();
  if (*expires - *issued > distribution::kRootMaxLifetime) std::abort();
  // Every member, thresholds and key texts included, is what was signed.
  auto envelope = distribution::read_envelope(bytes, distribution::kMaxRootBytes);
  if (!envelope) std::abort();
  std::string written;
  if (!distribution::write_canonical_json(distribution::root_value(root), 0, written)) std::abort();
  if (written != envelope->signed_bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const distribution::VerifiedRoot previous = as_verified(fixed_version_one_root());
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::int64_t now : {std::numeric_limits<std::int64_t>::max(), std::int64_t{1780315200}}) {
    if (auto anchor = distribution::verify_root(bytes, nullptr, now)) check_accepted(*anchor, bytes, now);
    if (auto next = distribution::verify_root(bytes, &previous, now)) {
      const Root& root = **next;
      check_accepted(root, bytes, now);
      if (root.version != 2 || root.issued_at < previous->issued_at) std::abort();
    }
  }
  return 0;
}
