// root init | rotate | verify: the anchor root, its successors, and the chain check.

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "commands.hpp"
#include "key_set.hpp"
#include "repository.hpp"
#include "root_document.hpp"
#include "stream_decision.hpp"
#include "writer_lock.hpp"

namespace publish {
namespace {

// Builds, signs and checks root documents for the three root verbs. Each run function refuses
// option mixes that do not fit, then takes one of its forms. For init and rotate, root_json puts
// the new root together; it is either signed at once and verified before it is written, or placed
// unsigned in a Draft that key holders sign later. Work on a repository's next root holds the
// writer lock from before the chain is read until the function returns, except in a dry run, which
// writes nothing. The verify verb writes no file and prints the version it reached.
JsonValue root_json(std::uint64_t version, const std::string& issued, const std::string& expires,
                    const std::map<std::string, distribution::Role>& roles) {
  return distribution::root_value({.schema = distribution::kSchema,
                                   .app_id = std::string(distribution::kAppId),
                                   .type = "root",
                                   .version = version,
                                   .issued_at = issued,
                                   .expires_at = expires,
                                   .roles = roles});
}

// ---- root init ----------------------------------------------------------------

constexpr std::array<OptionSpec, 8> kInitOptions = {{
    {.name = "keys"},
    {.name = "key", .repeatable = true},
    {.name = "issued", .required = true},
    {.name = "expires", .required = true},
    {.name = "out"},
    {.name = "public", .repeatable = true},
    {.name = "draft"},
    {.name = "now"},
}};

// anchor_draft writes the anchor for the public keys of several holders as a draft that two
// root key holders sign, each on their own machine.
Outcome anchor_draft(const ParsedArgs& args, const std::string& issued, const std::string& expires) {
  // This form loads no private keys and produces no signed document, so --keys and --out have no
  // meaning in it and are refused instead of being ignored.
  if (!args.has("draft") || args.has("keys") || args.has("out")) {
    return usage_error("--public goes with --draft FILE (and neither --keys nor --out): the root key holders sign it");
  }
  const std::string file(*args.value("draft"));
  auto roles = TRY(in_context("--public", merge_public_keys(args.values("public"))));
  // An anchor has no predecessor, hence the empty anchor and roots and the root_version of 0; the
  // new root itself is version 1. Its empty signature list is filled by later signing.
  Draft draft{.anchor = "",
              .root_version = 0,
              .roots = {},
              .root = DraftDocument{root_json(1, issued, expires, roles), {}},
              .decisions = {},
              .summary = {}};
  // The summary has to be taken here, because write_draft below consumes the draft through
  // std::move.
  const std::string summary = TRY(draft_summary(draft));
  TRY(write_output(file, TRY(write_draft(std::move(draft)))));
  TRY(print(summary + "draft " + file + " written, unsigned: two root key holders sign it (quilvane-publish sign " +
            file + " --key KEY), then quilvane-publish promote " + file + " --out root.json\n"));
  return {};
}

Outcome run_init(const ParsedArgs& args) {
  // The message names one missing option at a time: with both absent it asks for --keys, and for
  // --out only once --keys is given.
  if (!args.has("public") && (!args.has("keys") || !args.has("out"))) {
    return usage_error(std::string("missing option ") + (args.has("keys") ? "--out" : "--keys") +
                       " (or --public FILE... --draft FILE, for keys held apart)");
  }
  std::string issued = TRY(time_option(args, "issued"));
  std::string expires = TRY(time_option(args, "expires"));
  // The compiled-in form lives exactly 365 days; any other span is not an anchor.
  std::int64_t issued_seconds = TRY(distribution::parse_timestamp(issued));
  std::int64_t expires_seconds = TRY(distribution::parse_timestamp(expires));
  // The span is counted in seconds, not calendar years. An anchor issued 2026-12-15T15:48:16Z
  // expires 2027-12-15T15:48:16Z, but one issued 2027-12-15 must expire 2028-12-14, because 29
  // February 2028 lies between.
  if (expires_seconds - issued_seconds != kAnchorLifetime) {
    return fail("--expires: an anchor root is valid for exactly 365 days");
  }
  // The branch comes after the lifetime check, so a draft anchor is held to the same 365 days as
  // one signed here.
  if (args.has("public")) return anchor_draft(args, issued, expires);
  KeySet keys = TRY(load_keys(args, "keys"));
  std::vector<Signer> signers = TRY(keys.signers("root", 2));
  std::string bytes = TRY(sign_envelope(root_json(1, issued, expires, keys.roles()), signer_pointers(signers)));
  // Checked as the store checks its anchor, so the build can always compile it in.
  Root root = TRY(in_context("new root", distribution::verify_root(bytes, nullptr, kAnchorCheckTime)));
  // The length is a condition of its own: a root that passes verify_root but is a single byte
  // longer or shorter is still refused.
  if (bytes.size() != kAnchorRootBytes) {
    return fail("anchor root of " + std::to_string(bytes.size()) + " bytes");
  }
  // verify_root above ran at the fixed kAnchorCheckTime, so it says nothing about the present.
  // This tests the validity period against --now, and it comes before write_output so that a
  // refused anchor leaves no file.
  TRY(check_anchor_current(root, TRY(option_time(args, "now"))));
  TRY(write_output(std::string(*args.value("out")), bytes));
  return {};
}

// ---- root rotate ----------------------------------------------------------------

constexpr std::array<OptionSpec, 12> kRotateOptions = {{
    {.name = "no-wait", .flag = true},
    {.name = "draft"},
    {.name = "dry-run", .flag = true},
    {.name = "previous", .repeatable = true},
    {.name = "repo"},
    {.name = "keys"},
    {.name = "key", .repeatable = true},
    {.name = "new-keys", .required = true},
    {.name = "new-key", .repeatable = true},
    {.name = "issued"},
    {.name = "expires"},
    {.name = "out"},
}};

// rotation_times: --issued (now with --repo) and --expires (365 days later with --repo).
[[nodiscard]] Outcome rotation_times(const ParsedArgs& args, bool repo, std::string& issued, std::string& expires) {
  // Without a repository neither time has a default, so both must be given.
  if (!repo && (!args.has("issued") || !args.has("expires")))
    return usage_error("missing option --issued or --expires");
  // issued must be settled before expires, whose default is counted from it.
  issued = TRY(args.has("issued") ? time_option(args, "issued") : resolve_time("now"));
  if (args.has("expires")) {
    expires = TRY(time_option(args, "expires"));
  } else {
    // With --issued 2026-12-15T15:48:16Z and no --expires, this gives 2027-12-15T15:48:16Z.
    expires = TRY(distribution::format_timestamp(TRY(distribution::parse_timestamp(issued)) + kAnchorLifetime));
  }
  return {};
}

// rotate_draft writes the next root and every stream re-issued under it as one draft: signed
// by the old and new root keys and each stream's keys, they go live together with promote.
// An empty `draft_file` is a dry run: the summary only.
Outcome rotate_draft(const ParsedArgs& args, const std::string& draft_file) {
  // run_rotate calls this only after it has seen --repo, which is what makes the dereference
  // valid.
  const std::string dir(*args.value("repo"));
  const std::int64_t now = now_seconds();
  std::optional<WriterLock> lock;
  // The lock is taken before the chain is read, so no other holder of it can change the roots or
  // streams between that read and the writing of the draft. It lives in a function-level optional
  // and is released on every return, including the early ones inside TRY.
  if (!draft_file.empty()) lock = TRY(in_context("--repo", lock_repository(dir, !args.has("no-wait"))));
  Repository repository = TRY(in_context("--repo", Repository::open(dir, now)));
  KeySet new_keys = TRY(load_keys(args, "new-keys"));
  std::string issued, expires;
  TRY(rotation_times(args, true, issued, expires));
  const std::uint64_t version = repository.newest_root()->version + 1;
  // Clients refuse a decision issued before its root ("clock reversed"): the streams are
  // re-issued at the new root's time when that is later than the clock.
  const std::int64_t issued_at = std::max(now, TRY(distribution::parse_timestamp(issued)));
  Draft draft = new_draft(repository);
  draft.root = DraftDocument{root_json(version, issued, expires, new_keys.roles()), {}};
  for (const distribution::ChannelTarget& target : every_stream(repository)) {
    // The stream's clock is issued_at, not the real time: with a clock of 1,000 and an --issued of
    // 1,500 seconds it is 1,500, and with an --issued of 500 it stays 1,000. Its own lock is left
    // empty because the lock above covers the whole run.
    Stream stream{.lock = std::nullopt,
                  .repo = repository,
                  .target = target,
                  .current = std::nullopt,
                  .keys = std::nullopt,
                  .draft = draft_file,
                  .dry_run = false,
                  .now = issued_at};
    stream.current = TRY(read_channel(repository, target));
    // A listed stream whose document is gone by the time it is read has nothing to re-issue and is
    // left out of the draft.
    if (!stream.current) continue;
    // One stream that cannot be re-issued ends the whole run here, before any output. A draft
    // therefore never carries the new root with a failed stream silently dropped.
    draft.decisions.push_back(TRY(
        in_context(target.component + "/" + target.platform + "/" + target.channel, reissue_draft(stream, version))));
  }
  const std::string summary = TRY(draft_summary(draft));
  // The dry run goes through the same steps as a real draft up to this point, so it meets the same
  // errors in the chain, the keys and the streams.
  if (draft_file.empty()) {
    TRY(print(summary + "dry run: nothing was written\n"));
    return {};
  }
  TRY(write_output(draft_file, TRY(write_draft(std::move(draft)))));
  TRY(print(summary + "draft " + draft_file +
            " written, unsigned: sign it with two root keys of the old root, two of the new one and each "
            "stream's keys of the new key set (quilvane-publish sign " +
            draft_file + " --key KEY), then make the root and every stream live together (quilvane-publish promote " +
            draft_file + " --repo " + dir + ")\n"));
  return {};
}

Outcome run_rotate(const ParsedArgs& args) {
  const bool repo = args.has("repo");
  if (args.has("draft") || args.has("dry-run")) {
    if (!repo) return usage_error("--draft and --dry-run go with --repo");
    if (args.has("draft") && args.has("dry-run")) return usage_error("give --draft FILE or --dry-run, not both");
    // For --dry-run there is no --draft value, and the empty string passed instead is what tells
    // rotate_draft to print the summary only.
    return rotate_draft(args, std::string(args.value("draft").value_or("")));
  }
  if (!args.has("keys")) return usage_error("missing option --keys (or --draft FILE with --repo)");
  // Equal values mean both or neither were given. Exactly one destination is allowed: a file, or
  // the repository's next root.
  if (repo == args.has("out")) return usage_error("give --out FILE, or --repo REPO to write its next root");
  if (!repo && !args.has("previous")) return usage_error("missing option --previous");
  if (!repo && args.has("no-wait")) return usage_error("--no-wait goes with --repo");
  std::optional<WriterLock> lock;
  // The lock must come before current_root, which reads the chain the new root will extend, and it
  // is held until the new root is written.
  if (repo) lock = TRY(in_context("--repo", lock_repository(std::string(*args.value("repo")), !args.has("no-wait"))));
  const VerifiedRoot previous = TRY(in_context("--previous", current_root(args, "previous")));
  KeySet old_keys = TRY(load_keys(args, "keys"));
  KeySet new_keys = TRY(load_keys(args, "new-keys"));
  // The whole list of root keys has to match the previous root's, not just the two keys that will
  // sign. The check comes before any signing.
  if (old_keys.role("root").keys != previous->roles.at("root").keys) {
    return fail("--keys: not the root keys of the previous root");
  }
  std::string issued, expires;
  TRY(rotation_times(args, repo, issued, expires));
  // Both sets supply two root signers. The old pair carries trust over from the previous root, and
  // the new pair shows that the new keys can be used.
  std::vector<Signer> new_signers = TRY(new_keys.signers("root", 2));
  std::vector<Signer> old_signers = TRY(old_keys.signers("root", 2));
  // The version is always one above the previous root, so following version 3 gives 4. The roles
  // come from the new key set alone, and keys found only in the old set drop out.
  JsonValue root = root_json(previous->version + 1, issued, expires, new_keys.roles());
  std::string bytes = TRY(sign_envelope(root, signer_pointers(new_signers, old_signers)));
  // The signed bytes are checked as the successor of `previous` before either output is written,
  // so a root that breaks the chain rules never reaches a file.
  TRY(in_context("new root", distribution::verify_root(bytes, &previous, kAnchorCheckTime)));
  if (!repo) {
    TRY(write_output(std::string(*args.value("out")), bytes));
    return {};
  }
  // The chain is read a second time from disk, because `previous` was loaded before the keys and
  // the signing.
  Repository repository =
      TRY(in_context("--repo", Repository::open(std::string(*args.value("repo")), kAnchorCheckTime)));
  std::string path = repository.root_path(previous->version + 1);
  // If `previous` was version 3 and the repository now ends at 4, the document just signed is a
  // second version 4. The run stops before writing it.
  if (repository.newest_root()->version != previous->version) {
    return fail(path +
                ": the repository's newest root changed while this run worked; nothing was written, run "
                "the verb again");
  }
  // Only the root is written in this form. The channel documents stay signed under the previous
  // root, which is why the message asks for every stream to be refreshed; rotate_draft re-issues
  // them together with the root instead.
  TRY(write_new_public_file(path, bytes));
  TRY(print(path + ": root " + std::to_string(previous->version + 1) + ", valid until " + expires +
            "\nClients that fetch it refuse decisions signed under root " + std::to_string(previous->version) +
            ": refresh every stream now, with the keys of the new root.\n"));
  return {};
}

// ---- root verify ----------------------------------------------------------------

constexpr std::array<OptionSpec, 2> kVerifyOptions = {{{.name = "now"}, {.name = "anchor", .flag = true}}};

Outcome run_verify(const ParsedArgs& args) {
  if (args.has("anchor")) {
    // The verb's own limits allow any number of files from one up, since a chain may have many
    // rotations, so the anchor form has to enforce a single file itself.
    if (args.positionals.size() != 1) return usage_error("--anchor takes one root file");
    const std::string& path = args.positionals.front();
    std::string bytes = TRY(read_document(path, distribution::kMaxRootBytes));
    // This form tests whether one file can serve as the anchor, whereas verify_chain below follows
    // the files in the order given, starting from the anchor.
    Root root = TRY(in_context(path, check_anchor(bytes, TRY(option_time(args, "now")))));
    TRY(print(std::to_string(root.version) + "\n"));
    return {};
  }
  std::int64_t now = TRY(option_time(args, "now"));
  Root root = TRY(verify_chain(args.positionals, now));
  TRY(print(std::to_string(root.version) + "\n"));
  return {};
}

// The option tables mark as required only what every form of a verb needs: --issued and --expires
// for init, --new-keys for rotate. Whatever depends on the chosen form is checked in the run
// functions, so a new form needs changes in the usage text, the option table and those checks
// alike.
constexpr std::array<Verb, 3> kVerbs = {{
    {.name = "init",
     .usage =
         "--keys DIR [--key KEY...] --issued T --expires T --out FILE [--now T] | --public FILE... --issued T --expires T --draft FILE",
     .help =
         "Signs the anchor root (version 1) for the key set in DIR with two of its root keys.\n"
         "T is a time stamp (2026-12-15T15:48:16Z) or now; --expires is exactly 365 days\n"
         "after --issued. The result is the document compiled into the bootstrap. An anchor\n"
         "not valid yet or expired at --now (default: the clock) is refused.\n"
         "With --public (repeated: each key holder's public-keys.json), writes the anchor for all\n"
         "their keys as a draft instead: two root key holders sign it, promote --out writes it.\n" QUILVANE_KEY_OPTION_HELP,
     .options = kInitOptions,
     .run = run_init},
    {.name = "rotate",
     .usage =
         "(--previous ANCHOR [--previous ROTATION...] --out FILE | --repo REPO) --keys OLD_DIR [--key KEY...] "
         "--new-keys NEW_DIR [--new-key KEY...] [--issued T] [--expires T] [--no-wait] | --repo REPO --new-keys NEW_DIR (--draft FILE | --dry-run)",
     .help =
         "Signs the next root (previous version + 1) for the key set in NEW_DIR, with two\n"
         "root keys of NEW_DIR and two root keys of OLD_DIR, the previous root's. The previous\n"
         "root is the newest of a chain verified from the anchor: the --previous files in order,\n"
         "or the repository REPO's roots, where the new root is written as roots/N+1 (--issued\n"
         "defaults to now and --expires to 365 days later there; both are needed with --out).\n"
         "With --draft FILE (and --repo), writes nothing served: the draft holds the next root\n"
         "and every stream re-issued under it, signed later with sign and made live together\n"
         "with promote, so no fresh install meets a root its channels are not signed under.\n" QUILVANE_KEY_OPTION_HELP
         "--new-key KEY does the same for NEW_DIR.\n",
     .options = kRotateOptions,
     .run = run_rotate},
    {.name = "verify",
     .usage = "ANCHOR [ROTATION...] [--now T] | --anchor FILE [--now T]",
     .help = "Verifies ANCHOR and each rotation in turn, as the client does, and prints the\n"
             "version of the last. --now defaults to the clock. With --anchor, checks that FILE\n"
             "can be compiled in: a version 1 root valid for exactly 365 days, of 1106 bytes,\n"
             "valid at --now (default: the clock).\n",
     .options = kVerifyOptions,
     .positionals = {1, kAnyNumber},
     .run = run_verify},
}};

}  // namespace

// Everything above is in an unnamed namespace, so other source files reach these verbs only
// through this object.
const Command kRootCommand{"root", kVerbs};

}  // namespace publish
