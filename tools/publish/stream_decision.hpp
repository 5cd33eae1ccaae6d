#pragma once
// The next channel decision of a stream: built from the stream's current channel, checked
// as every client will check it, signed, and written after what it names.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "commands.hpp"
#include "key_set.hpp"
#include "repository.hpp"

namespace publish {

// Stream is what a verb that signs a decision works on.
struct Stream {
  Repository repo;
  distribution::ChannelTarget target;
  std::optional<Channel> current;
  KeySet keys;
  std::int64_t now = 0;
};

// open_stream reads --repo, --keys, --platform, --channel and the component (the first
// positional) and the stream's current channel.
[[nodiscard]] distribution::Result<Stream> open_stream(const ParsedArgs& args);

struct NextDecision {
  std::string mode;  // "publish", "refresh" or "rollback"
  std::string version;
  std::string highest;
  std::string manifest;  // the manifest document's bytes
  std::optional<distribution::Rollback> rollback_of;
  std::set<std::string> retired;
  std::int64_t days = 7;
};

// sign_next signs `next` as the stream's next decision (sequence one above the current),
// expiring `next.days` from now or at the newest root's expiry if that comes first (refused
// once the root has expired),
// after the manifest passed validate_manifest against it, verifies the signed document
// under the repository's newest root, then runs `write_named` (objects first), writes the
// retirement list and the manifest, and the channel document last. Gives the decision.
[[nodiscard]] distribution::Result<distribution::Decision> sign_next(
    const Stream& stream, const NextDecision& next, const std::function<distribution::Result<>()>& write_named);

// days_option reads --expires-in (1 to `longest` days, `longest` when absent).
[[nodiscard]] Outcome days_option(const ParsedArgs& args, std::int64_t longest, std::int64_t& days);

// decision_summary: the lines a verb prints about the decision it wrote.
std::string decision_summary(const distribution::ChannelTarget& target, const distribution::Decision& d);
// ... and, when its expiry is the root's (sign_next caps it there), a line that says so.
std::string decision_summary(const Stream& stream, const distribution::Decision& d);

}  // namespace publish
