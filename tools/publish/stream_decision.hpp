#pragma once
// The next channel decision of a stream: built from the stream's current channel, checked
// as every client will check it, signed, and written after what it names.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "commands.hpp"
#include "draft.hpp"
#include "key_set.hpp"
#include "repository.hpp"
#include "writer_lock.hpp"

namespace publish {

// Stream is what a verb that signs a decision works on.
struct Stream {
  std::optional<WriterLock> lock;  // held from before the repository is read
  Repository repo;
  distribution::ChannelTarget target;
  std::optional<Channel> current;
  std::optional<KeySet> keys;        // absent with --draft or --dry-run
  std::optional<std::string> draft;  // --draft FILE: write an unsigned draft there instead
  bool dry_run = false;              // --dry-run: say what would be signed, write nothing
  std::int64_t now = 0;
};

// open_stream takes the repository's writer lock (waiting for it unless --no-wait), then reads
// --repo, --keys, --platform, --channel and the component (the first positional) and the
// stream's current channel.
// --keys may be left out only with --draft or --dry-run (bad usage otherwise).
[[nodiscard]] std::expected<Stream, Failure> open_stream(const ParsedArgs& args);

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
// once the root has expired) (with --dry-run it
// stops before writing anything; with --draft it writes what the decision names and an unsigned draft of it),
// after the manifest passed validate_manifest against it, verifies the signed document
// under the repository's newest root, then runs `write_named` (objects first), writes the
// retirement list and the manifest, and the channel document last, once it has checked that
// the channel document and the root chain are still those it read (a writer that bypassed
// the lock would otherwise be overwritten). Gives the decision.
[[nodiscard]] distribution::Result<distribution::Decision> sign_next(
    const Stream& stream, const NextDecision& next, const std::function<distribution::Result<>()>& write_named);

// days_option reads --expires-in (1 to `longest` days, `longest` when absent).
[[nodiscard]] Outcome days_option(const ParsedArgs& args, std::int64_t longest, std::int64_t& days);

// next_draft_decision builds the draft entry of a decision signed later, as promote checks it.
[[nodiscard]] distribution::Result<DraftDecision> next_draft_decision(const Stream& stream, const NextDecision& next,
                                                                      const distribution::Decision& decision);

// reissue_draft: the stream's current decision issued again under root `root_version` (a
// refresh, or the same rollback for at most a day), as a draft entry: what a root rotation
// re-signs for every stream so the streams and the new root go live together.
[[nodiscard]] distribution::Result<DraftDecision> reissue_draft(const Stream& stream, std::uint64_t root_version);

// new_draft: an empty draft based on the repository's anchor and newest root.
Draft new_draft(const Repository& repo);

// publication_note: the line that says what --draft or --dry-run did instead of publishing.
std::string publication_note(const Stream& stream);

// decision_summary: the lines a verb prints about the decision it wrote.
std::string decision_summary(const distribution::ChannelTarget& target, const distribution::Decision& d);
// ... and, when its expiry is the root's (sign_next caps it there), a line that says so.
std::string decision_summary(const Stream& stream, const distribution::Decision& d);

}  // namespace publish
