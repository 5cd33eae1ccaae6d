#pragma once
// Root documents as the tool reads them: an anchor, a chain, or one root alone.

#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "commands.hpp"
#include "distribution/protocol.hpp"

namespace publish {

// The compiled-in anchor is a version 1 root with two endorsements: always this long.
inline constexpr std::size_t kAnchorRootBytes = 1106;
// ... and valid for exactly 365 days.
inline constexpr std::int64_t kAnchorLifetime = 365 * 86400;
// What the store passes for the anchor: only the order and span of its times count.
inline constexpr std::int64_t kAnchorCheckTime = std::numeric_limits<std::int64_t>::max();

// verify_chain verifies `paths[0]` as an anchor and every later file as the next
// rotation, as the client does. Errors name the file.
[[nodiscard]] distribution::Result<distribution::VerifiedRoot> verify_chain(std::span<const std::string> paths,
                                                                            std::int64_t now);

// verify_chain_texts is verify_chain over documents already read (order of times only);
// errors name the root's place, "roots/N".
[[nodiscard]] distribution::Result<distribution::VerifiedRoot> verify_chain_texts(
    std::span<const std::string> documents);

// read_root_alone verifies one root by its own root role only, whatever its place
// in a chain: a rotated root's endorsements by keys other than its own root keys
// (its predecessor's) are set aside, the rest must pass verify_root. A version 1
// root has no predecessor and is verified whole. Errors name the file.
[[nodiscard]] distribution::Result<distribution::VerifiedRoot> read_root_alone(const std::string& path);

// current_root gives the newest root of the chain named by the repeatable option `option`
// (the anchor first) or by --repo REPO, verified from the anchor: a root is never trusted
// by itself. With --repo, a root file given must be the repository's newest root.
[[nodiscard]] distribution::Result<distribution::VerifiedRoot> current_root(const ParsedArgs& args,
                                                                            std::string_view option);

// check_anchor accepts a root that can be compiled in: a version 1 root that verifies by
// itself, valid for exactly 365 days, of kAnchorRootBytes bytes, and valid at `now` (an
// anchor not valid yet or expired would make every decision fail later). Errors: the root
// rules', "the anchor must be root version 1, not N", "an anchor root is valid for exactly
// 365 days, not ...", "an anchor root holds 1106 bytes, not N", check_anchor_current's.
[[nodiscard]] distribution::Result<distribution::VerifiedRoot> check_anchor(std::string_view bytes, std::int64_t now);

// check_anchor_current refuses an anchor `now` is before or past: "the anchor root is not
// valid yet: ..." or "the anchor root expired at ...", each saying what to do.
[[nodiscard]] distribution::Result<> check_anchor_current(const distribution::Root& root, std::int64_t now);

}  // namespace publish
