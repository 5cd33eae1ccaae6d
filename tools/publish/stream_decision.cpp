// Signing a stream's next decision under the repository's root chain.

#include "stream_decision.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "distribution/manifest.hpp"
#include "release_rules.hpp"
#include "serving.hpp"

namespace publish {

using distribution::fail;
using distribution::JsonValue;
using distribution::Result;

std::expected<Stream, Failure> open_stream(const ParsedArgs& args) {
  Stream stream;
  // The clock is read once and kept in the stream, so the repository check, the issue time, the
  // expiry and the final verification all use the same moment.
  stream.now = now_seconds();
  // The values are taken without a test, so the caller's option parsing must already have ensured
  // the positional argument, --platform, --channel and --repo.
  stream.target = {args.positionals.front(), std::string(*args.value("platform")), std::string(*args.value("channel"))};
  if (auto draft = args.value("draft")) stream.draft = std::string(*draft);
  stream.dry_run = args.has("dry-run");
  if (stream.draft && stream.dry_run) return usage_error("give --draft FILE or --dry-run, not both");
  // Keys are needed only when this run signs. sign_next relies on this rule when it uses
  // stream.keys without a test after its dry-run and draft returns.
  if (!args.has("keys") && !stream.draft && !stream.dry_run) {
    return usage_error("missing option --keys (or --draft FILE, to sign elsewhere)");
  }
  TRY(check_stream(stream.target));
  const std::string dir(*args.value("repo"));
  // The lock comes before the repository is opened, so the roots and the current decision are read
  // under it. A dry run writes nothing and takes no lock.
  if (!stream.dry_run) stream.lock = TRY(in_context("--repo", lock_repository(dir, !args.has("no-wait"))));
  stream.repo = TRY(in_context("--repo", Repository::open(dir, stream.now)));
  // Keys given along with --draft or --dry-run are loaded as well, and sign_next then checks their
  // roles although it signs nothing.
  if (args.has("keys")) stream.keys = TRY(load_keys(args, "keys"));
  // This stays empty for a stream without a channel document; the code below then treats the
  // decision as the stream's first.
  stream.current = TRY(read_channel(stream.repo, stream.target));
  return stream;
}

Outcome days_option(const ParsedArgs& args, std::int64_t longest, std::int64_t& days) {
  // Without --expires-in the longest period applies. With longest at 7, "1" to "7" are taken,
  // while "0", "8" and text that is no number are usage errors.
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
  // Compares the role's keys in the key set with those in the root, so a key set left behind by a
  // rotation is refused before anything is signed with it.
  if (found == root.roles.end() || found->second.keys != keys.role(role).keys) {
    return fail("--keys: the key set's " + role + " role is not that of the repository's root " +
                std::to_string(root.version));
  }
  return {};
}

std::string retirement_list(const std::set<std::string>& retired) {
  JsonValue list = JsonValue::array();
  // The set iterates in sorted order without duplicates, so the same retirements always give the
  // same text, and with it the same digest.
  for (const std::string& digest : retired) list.as_array()->push_back(JsonValue::string(digest));
  std::string out;
  (void)distribution::write_canonical_json(list, 0, out);
  return out;
}

distribution::Decision next_decision(const Stream& stream, const NextDecision& next, const std::string& issued,
                                     const std::string& expires, const std::optional<std::string>& retirements) {
  // The sequence is one above the current decision's, or 1 for a new stream: after sequence 41
  // comes 42. The root version is that of the repository's newest root, which reissue_draft
  // replaces afterwards.
  return {.schema = distribution::kSchema,
          .app_id = std::string(distribution::kAppId),
          .type = "channel",
          .component = stream.target.component,
          .platform = stream.target.platform,
          .channel = stream.target.channel,
          .version = next.version,
          .highest_version = next.highest,
          .sequence = stream.current ? stream.current->decision.sequence + 1 : 1,
          .root_version = stream.repo.newest_root()->version,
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
  // Stands before the test for a current decision, so that even a stream's first decision cannot
  // name a manifest from its own retirement list.
  if (next.retired.contains(digest)) return fail("the manifest " + digest + " is retired on this channel");
  if (!stream.current) return {};
  const distribution::Decision& cur = stream.current->decision;
  // The times are compared as text, which follows time order only while both have the same
  // fixed-width format. Equal times pass.
  if (issued < cur.issued_at) {
    return fail("the clock reads " + issued + ", before the current decision's issuedAt " + cur.issued_at);
  }
  std::set<std::string> before = TRY(retired_so_far(stream.repo, *stream.current));
  // Retirements can only be added. If A and B were retired, a next list of A alone is refused with
  // B named, while A, B and C passes.
  for (const std::string& kept : before) {
    if (!next.retired.contains(kept)) return fail("missing retirement " + kept);
  }
  return {};
}

// check_unmoved refuses to replace the channel document when it is no longer the one the
// decision follows, or when a newer root appeared: either means another writer went ahead.
[[nodiscard]] Result<> check_unmoved(const Stream& stream) {
  const std::string path = stream.repo.channel_path(stream.target);
  auto now = read_channel_bytes(path);
  const std::string read = stream.current ? distribution::sha256_hex(stream.current->document) : "none";
  // Three outcomes are kept apart: unreadable, absent and a digest. "unreadable" equals no value
  // of read, so it always refuses, and a new stream passes only if there is still no document.
  const std::string found = !now ? "unreadable" : *now ? distribution::sha256_hex(**now) : "none";
  if (read != found) {
    return fail(path + ": the channel document changed while this run worked (read " + read + ", now " + found +
                "): another writer published; nothing more was written, run the verb again");
  }
  // Roots are numbered in sequence, so looking for one path is enough: with newest root 3, the
  // existence of root 4 tells that a rotation took place.
  const std::string next_root = stream.repo.root_path(stream.repo.newest_root()->version + 1);
  struct stat st{};
  if (::lstat(next_root.c_str(), &st) == 0) {
    return fail(next_root +
                ": a newer root appeared while this run worked; nothing more was written, run the "
                "verb again");
  }
  return {};
}

// root_expiry: when the root the decision is signed under expires; no client takes a decision
// under a root past it, so one is never signed then.
[[nodiscard]] Result<std::int64_t> root_expiry(const distribution::Root& root, std::int64_t now) {
  const std::int64_t expires = TRY(distribution::parse_timestamp(root.expires_at));
  // A root whose expiry equals the clock counts as expired. Otherwise the time is returned, so
  // that sign_next can cap the decision's expiry with it.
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

Result<DraftDecision> next_draft_decision(const Stream& stream, const NextDecision& next,
                                          const distribution::Decision& decision) {
  DraftDecision entry;
  entry.target = stream.target;
  // Records the digest of the document this decision follows, or an empty text for a new stream,
  // so the draft states which state it was made against.
  entry.base = stream.current ? distribution::sha256_hex(stream.current->document) : "";
  if (stream.current) entry.retired_before = TRY(retired_so_far(stream.repo, *stream.current));
  entry.document.signed_value = distribution::decision_value(decision);
  entry.manifest = next.manifest;
  // The list is carried in the draft only if something is retired, matching the decision, which
  // then has no retirements member either.
  if (!next.retired.empty()) entry.retirements = retirement_list(next.retired);
  return entry;
}

// Builds the stream's current decision anew under root_version, with the same version and
// manifest, a new issue time and the next sequence. It only returns the entry and writes nothing.
Result<DraftDecision> reissue_draft(const Stream& stream, std::uint64_t root_version) {
  if (!stream.current) return fail("nothing to re-issue");
  const distribution::Decision& cur = stream.current->decision;
  // A rollback stays a rollback, keeps what it withdraws and lasts 1 day; anything else becomes a
  // refresh of 7 days. The retirements so far are carried over whole, as check_history demands.
  NextDecision next{
      .mode = cur.rollback_of ? "rollback" : "refresh",
      .version = cur.version,
      .highest = cur.highest_version,
      .manifest = TRY(read_document(stream.repo.manifest_path(cur.manifest_sha256), distribution::kMaxManifestBytes)),
      .rollback_of = cur.rollback_of,
      .retired = TRY(retired_so_far(stream.repo, *stream.current)),
      .days = cur.rollback_of ? 1 : 7};
  // The file is found by its digest but its content could differ, and next_decision would hash
  // whatever was read. This keeps the new decision on the same manifest as the current one.
  if (distribution::sha256_hex(next.manifest) != cur.manifest_sha256) {
    return fail(stream.repo.manifest_path(cur.manifest_sha256) + ": manifest digest");
  }
  std::string issued = TRY(distribution::format_timestamp(stream.now));
  std::string expires = TRY(distribution::format_timestamp(stream.now + next.days * 86400));
  TRY(check_history(stream, next, issued));
  std::optional<std::string> retirements;
  if (!next.retired.empty()) retirements = retirement_list(next.retired);
  distribution::Decision d = next_decision(stream, next, issued, expires, retirements);
  // next_decision filled in the repository's newest root; the caller's version replaces it before
  // the manifest is validated and the draft entry built.
  d.root_version = root_version;
  TRY(in_context("manifest", distribution::validate_manifest(next.manifest, d)));
  return next_draft_decision(stream, next, d);
}

Draft new_draft(const Repository& repo) {
  // The first root document is the anchor, so its digest ties the draft to one chain. The
  // decisions are left for the caller to add.
  return Draft{.anchor = distribution::sha256_hex(repo.root_documents().front()),
               .root_version = repo.newest_root()->version,
               .roots = repo.root_documents(),
               .root = std::nullopt,
               .decisions = {},
               .summary = {}};
}

// Runs all checks that need no signature first, then takes one of three ways out: a dry run
// returns the unsigned decision, a draft stores it for signing elsewhere, and otherwise it is
// signed, verified and published. write_named stores what the caller's decision refers to, and is
// called only on the two ways that write.
Result<distribution::Decision> sign_next(const Stream& stream, const NextDecision& next,
                                         const std::function<Result<>()>& write_named) {
  const distribution::VerifiedRoot& root = stream.repo.newest_root();
  if (stream.keys) {
    TRY(check_role(*stream.keys, root, stream.target.component));
    // A rollback needs the recovery role in addition to the component's own, so both are compared
    // with the root.
    if (next.rollback_of) TRY(check_role(*stream.keys, root, "recovery"));
  }
  std::string issued = TRY(distribution::format_timestamp(stream.now));
  const std::int64_t root_expires = TRY(root_expiry(root, stream.now));
  // The decision must not outlive its root: with 7 days asked for and a root that expires in 3, it
  // expires together with the root.
  std::string expires = TRY(distribution::format_timestamp(std::min(stream.now + next.days * 86400, root_expires)));
  TRY(check_history(stream, next, issued));
  std::optional<std::string> retirements;
  if (!next.retired.empty()) retirements = retirement_list(next.retired);
  const distribution::Decision draft = next_decision(stream, next, issued, expires, retirements);

  // The manifest first: a decision whose manifest clients refuse burns its version for good.
  TRY(in_context("manifest", distribution::validate_manifest(next.manifest, draft)));
  if (stream.dry_run) return draft;
  if (stream.draft) {
    Draft file = new_draft(stream.repo);
    file.decisions.push_back(TRY(next_draft_decision(stream, next, draft)));
    // What the draft names is digest-named and unreferenced until promote makes it live.
    TRY(write_named());
    if (retirements) (void)TRY(put_object(stream.repo, *retirements));
    TRY(put_manifest(stream.repo.manifest_path(draft.manifest_sha256), next.manifest));
    // Written after the objects it names, so a draft file that exists never refers to a manifest
    // or retirement list that failed to be stored.
    TRY(write_output(*stream.draft, TRY(write_draft(std::move(file)))));
    return draft;
  }

  std::vector<Signer> signers = TRY(stream.keys->signers(stream.target.component, 1));
  std::vector<Signer> recovery;
  if (next.rollback_of) recovery = TRY(stream.keys->signers("recovery", 2));
  std::string document = TRY(sign_envelope(distribution::decision_value(draft), signer_pointers(signers, recovery)));
  // The new document goes through verify_decision before anything is written, so a signature or
  // field that the root does not support stops the run with the repository unchanged.
  distribution::Decision decision =
      TRY(in_context("new decision", distribution::verify_decision(root, document, stream.target, stream.now)));
  TRY(in_context("manifest", distribution::validate_manifest(next.manifest, decision)));

  // What the channel document names goes first; the channel document last.
  TRY(write_named());
  if (retirements) (void)TRY(put_object(stream.repo, *retirements));
  TRY(put_manifest(stream.repo.manifest_path(decision.manifest_sha256), next.manifest));
  // Stands directly before the channel document is replaced, to keep the time in which another
  // writer could go unnoticed short. On refusal only the objects stored above remain.
  TRY(check_unmoved(stream));
  TRY(put_document(stream.repo.channel_path(stream.target), document));
  // An error from here is returned although the channel document is already replaced;
  // after_publication's message says that.
  TRY(after_publication(stream.repo));
  return decision;
}

std::string publication_note(const Stream& stream) {
  if (stream.dry_run) return "dry run: nothing was written\n";
  // A directly signed publication has nothing left to do and gets no note.
  if (!stream.draft) return "";
  return "draft " + *stream.draft + " written, unsigned: sign it where each key lives (quilvane-publish sign " +
         *stream.draft + " --key KEY), then make it live (quilvane-publish promote " + *stream.draft + " --repo " +
         stream.repo.dir() + ")\n";
}

std::string decision_summary(const distribution::ChannelTarget& target, const distribution::Decision& d) {
  std::string text = target.component + "/" + target.platform + "/" + target.channel + ": " + d.mode + " " + d.version +
                     " (highest " + d.highest_version + "), sequence " + std::to_string(d.sequence) + ", root " +
                     std::to_string(d.root_version) + "\n";
  text += "manifest " + d.manifest_sha256 + " (" + std::to_string(d.manifest_size) + " bytes)\n";
  // The withdrawn version and the retirement list get a line only when the decision has them.
  if (d.rollback_of) text += "withdraws " + d.rollback_of->version + " (" + d.rollback_of->manifest_sha256 + ")\n";
  if (d.retirements) text += "retirement list " + d.retirements->sha256 + "\n";
  text += "valid until " + d.expires_at + "\n";
  return text;
}

std::string decision_summary(const Stream& stream, const distribution::Decision& d) {
  std::string text = decision_summary(stream.target, d);
  const distribution::Root& root = stream.repo.newest_root();
  // sign_next writes the root's own expiry when it caps, so equal texts reveal the cap. A decision
  // whose full period happens to end in that same second gets the note too.
  if (d.expires_at == root.expires_at) {
    text += "(expiry capped at that of root " + std::to_string(root.version) +
            ": a decision never outlives its root; rotate the root to sign for longer)\n";
  }
  return text;
}

}  // namespace publish
