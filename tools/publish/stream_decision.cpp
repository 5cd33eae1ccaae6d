// Signing a stream's next decision under the repository's root chain.

#include "stream_decision.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "distribution/manifest.hpp"
#include "release_rules.hpp"

namespace publish {

using distribution::fail;
using distribution::JsonValue;
using distribution::Result;

Result<Stream> open_stream(const ParsedArgs& args) {
  Stream stream;
  stream.now = now_seconds();
  stream.target = {args.positionals.front(), std::string(*args.value("platform")), std::string(*args.value("channel"))};
  TRY(check_stream(stream.target));
  stream.repo = TRY(in_context("--repo", Repository::open(std::string(*args.value("repo")), stream.now)));
  stream.keys = TRY(load_keys(args, "keys"));
  stream.current = TRY(read_channel(stream.repo, stream.target));
  return stream;
}

Outcome days_option(const ParsedArgs& args, std::int64_t longest, std::int64_t& days) {
  days = longest;
  if (auto text = args.value("expires-in")) {
    auto n = parse_count(*text);
    if (!n || *n < 1 || *n > static_cast<std::uint64_t>(longest)) {
      return usage_error("--expires-in must be 1 to " + std::to_string(longest) + " days");
    }
    days = static_cast<std::int64_t>(*n);
  }
  return {};
}

namespace {

[[nodiscard]] Result<> check_role(const KeySet& keys, const distribution::Root& root, const std::string& role) {
  auto found = root.roles.find(role);
  if (found == root.roles.end() || found->second.keys != keys.role(role).keys) {
    return fail("--keys: the key set's " + role + " role is not that of the repository's root " +
                std::to_string(root.version));
  }
  return {};
}

std::string retirement_list(const std::set<std::string>& retired) {
  JsonValue list = JsonValue::array();
  for (const std::string& digest : retired) list.as_array()->push_back(JsonValue::string(digest));
  std::string out;
  (void)distribution::write_canonical_json(list, 0, out);
  return out;
}

distribution::Decision next_decision(const Stream& stream, const NextDecision& next, const std::string& issued,
                                     const std::string& expires, const std::optional<std::string>& retirements) {
  return {.schema = 2,
          .app_id = "Quilvane",
          .type = "channel",
          .component = stream.target.component,
          .platform = stream.target.platform,
          .channel = stream.target.channel,
          .version = next.version,
          .highest_version = next.highest,
          .sequence = stream.current ? stream.current->decision.sequence + 1 : 1,
          .root_version = stream.repo.newest_root().version,
          .manifest_sha256 = distribution::sha256_hex(next.manifest),
          .manifest_size = next.manifest.size(),
          .mode = next.mode,
          .issued_at = issued,
          .expires_at = expires,
          .rollback_of = next.rollback_of,
          .retirements = retirements ? std::optional(object_of(*retirements)) : std::nullopt};
}

// check_history refuses what the stream's clients would refuse against what they hold.
[[nodiscard]] Result<> check_history(const Stream& stream, const NextDecision& next, const std::string& issued) {
  const std::string digest = distribution::sha256_hex(next.manifest);
  if (next.retired.contains(digest)) return fail("the manifest " + digest + " is retired on this channel");
  if (!stream.current) return {};
  const distribution::Decision& cur = stream.current->decision;
  if (issued < cur.issued_at) {
    return fail("the clock reads " + issued + ", before the current decision's issuedAt " + cur.issued_at);
  }
  std::set<std::string> before = TRY(retired_so_far(stream.repo, *stream.current));
  for (const std::string& kept : before) {
    if (!next.retired.contains(kept)) return fail("missing retirement " + kept);
  }
  return {};
}

// put_manifest writes the manifest unless it is there already: it is immutable and named by its
// digest, so a refresh, rollback or retirement writes only the channel document.
[[nodiscard]] Result<> put_manifest(const std::string& path, const std::string& bytes) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == bytes.size()) {
    auto there = read_document(path, distribution::kMaxManifestBytes);
    if (there && *there == bytes) return {};
  }
  return put_document(path, bytes);
}

// root_expiry: when the root the decision is signed under expires; no client takes a decision
// under a root past it, so one is never signed then.
[[nodiscard]] Result<std::int64_t> root_expiry(const distribution::Root& root, std::int64_t now) {
  const std::int64_t expires = TRY(distribution::parse_timestamp(root.expires_at));
  if (expires <= now) {
    return std::unexpected(distribution::wrap(
        "new decision",
        with_fix(distribution::Error{"clock or expiry", nullptr, 0},
                 "root " + std::to_string(root.version) + " of the repository expired at " + root.expires_at +
                     ": rotate it (root rotate --repo REPO), then publish or refresh again")));
  }
  return expires;
}

}  // namespace

Result<distribution::Decision> sign_next(const Stream& stream, const NextDecision& next,
                                         const std::function<Result<>()>& write_named) {
  const distribution::Root& root = stream.repo.newest_root();
  TRY(check_role(stream.keys, root, stream.target.component));
  if (next.rollback_of) TRY(check_role(stream.keys, root, "recovery"));
  std::string issued = TRY(distribution::format_timestamp(stream.now));
  const std::int64_t root_expires = TRY(root_expiry(root, stream.now));
  std::string expires = TRY(distribution::format_timestamp(std::min(stream.now + next.days * 86400, root_expires)));
  TRY(check_history(stream, next, issued));
  std::optional<std::string> retirements;
  if (!next.retired.empty()) retirements = retirement_list(next.retired);
  const distribution::Decision draft = next_decision(stream, next, issued, expires, retirements);

  // The manifest first: a decision whose manifest clients refuse burns its version for good.
  TRY(in_context("manifest", distribution::validate_manifest(next.manifest, draft)));

  std::vector<Signer> signers = TRY(stream.keys.signers(stream.target.component, 1));
  std::vector<Signer> recovery;
  if (next.rollback_of) recovery = TRY(stream.keys.signers("recovery", 2));
  std::string document = TRY(sign_envelope(distribution::decision_value(draft), signer_pointers(signers, recovery)));
  distribution::Decision decision =
      TRY(in_context("new decision", distribution::verify_decision(root, document, stream.target, stream.now)));
  TRY(in_context("manifest", distribution::validate_manifest(next.manifest, decision)));

  // What the channel document names goes first; the channel document last.
  TRY(write_named());
  if (retirements) (void)TRY(put_object(stream.repo, *retirements));
  TRY(put_manifest(stream.repo.manifest_path(decision.manifest_sha256), next.manifest));
  TRY(put_document(stream.repo.channel_path(stream.target), document));
  return decision;
}

std::string decision_summary(const distribution::ChannelTarget& target, const distribution::Decision& d) {
  std::string text = target.component + "/" + target.platform + "/" + target.channel + ": " + d.mode + " " + d.version +
                     " (highest " + d.highest_version + "), sequence " + std::to_string(d.sequence) + ", root " +
                     std::to_string(d.root_version) + "\n";
  text += "manifest " + d.manifest_sha256 + " (" + std::to_string(d.manifest_size) + " bytes)\n";
  if (d.rollback_of) text += "withdraws " + d.rollback_of->version + " (" + d.rollback_of->manifest_sha256 + ")\n";
  if (d.retirements) text += "retirement list " + d.retirements->sha256 + "\n";
  text += "valid until " + d.expires_at + "\n";
  return text;
}

std::string decision_summary(const Stream& stream, const distribution::Decision& d) {
  std::string text = decision_summary(stream.target, d);
  const distribution::Root& root = stream.repo.newest_root();
  if (d.expires_at == root.expires_at) {
    text += "(expiry capped at that of root " + std::to_string(root.version) +
            ": a decision never outlives its root; rotate the root to sign for longer)\n";
  }
  return text;
}

}  // namespace publish
