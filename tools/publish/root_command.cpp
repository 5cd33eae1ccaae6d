// root init | rotate | verify: the anchor root, its successors, and the chain check.

#include <array>
#include <string>

#include "commands.hpp"
#include "key_set.hpp"
#include "repository.hpp"
#include "root_document.hpp"

namespace publish {
namespace {

JsonValue root_json(std::uint64_t version, const std::string& issued, const std::string& expires,
                    const std::map<std::string, distribution::Role>& roles) {
  return distribution::root_value({.schema = 2,
                                   .app_id = "Quilvane",
                                   .type = "root",
                                   .version = version,
                                   .issued_at = issued,
                                   .expires_at = expires,
                                   .roles = roles});
}

// ---- root init ----------------------------------------------------------------

constexpr std::array<OptionSpec, 5> kInitOptions = {{
    {.name = "keys", .required = true},
    {.name = "issued", .required = true},
    {.name = "expires", .required = true},
    {.name = "out", .required = true},
    {.name = "now"},
}};

Outcome run_init(const ParsedArgs& args) {
  KeySet keys = TRY(load_keys(args, "keys"));
  std::string issued = TRY(time_option(args, "issued"));
  std::string expires = TRY(time_option(args, "expires"));
  // The compiled-in form lives exactly 365 days; any other span is not an anchor.
  std::int64_t issued_seconds = TRY(distribution::parse_timestamp(issued));
  std::int64_t expires_seconds = TRY(distribution::parse_timestamp(expires));
  if (expires_seconds - issued_seconds != kAnchorLifetime) {
    return fail("--expires: an anchor root is valid for exactly 365 days");
  }
  std::vector<Signer> signers = TRY(keys.signers("root", 2));
  std::string bytes = TRY(sign_envelope(root_json(1, issued, expires, keys.roles()), signer_pointers(signers)));
  // Checked as the store checks its anchor, so the build can always compile it in.
  Root root = TRY(in_context("new root", distribution::verify_root(bytes, nullptr, kAnchorCheckTime)));
  if (bytes.size() != kAnchorRootBytes) {
    return fail("anchor root of " + std::to_string(bytes.size()) + " bytes");
  }
  TRY(check_anchor_current(root, TRY(option_time(args, "now"))));
  TRY(write_output(std::string(*args.value("out")), bytes));
  return {};
}

// ---- root rotate ----------------------------------------------------------------

constexpr std::array<OptionSpec, 7> kRotateOptions = {{
    {.name = "previous", .repeatable = true},
    {.name = "repo"},
    {.name = "keys", .required = true},
    {.name = "new-keys", .required = true},
    {.name = "issued"},
    {.name = "expires"},
    {.name = "out"},
}};

// rotation_times: --issued (now with --repo) and --expires (365 days later with --repo).
[[nodiscard]] Outcome rotation_times(const ParsedArgs& args, bool repo, std::string& issued, std::string& expires) {
  if (!repo && (!args.has("issued") || !args.has("expires")))
    return usage_error("missing option --issued or --expires");
  issued = TRY(args.has("issued") ? time_option(args, "issued") : resolve_time("now"));
  if (args.has("expires")) {
    expires = TRY(time_option(args, "expires"));
  } else {
    expires = TRY(distribution::format_timestamp(TRY(distribution::parse_timestamp(issued)) + kAnchorLifetime));
  }
  return {};
}

Outcome run_rotate(const ParsedArgs& args) {
  const bool repo = args.has("repo");
  if (repo == args.has("out")) return usage_error("give --out FILE, or --repo REPO to write its next root");
  if (!repo && !args.has("previous")) return usage_error("missing option --previous");
  Root previous = TRY(in_context("--previous", current_root(args, "previous")));
  KeySet old_keys = TRY(load_keys(args, "keys"));
  KeySet new_keys = TRY(load_keys(args, "new-keys"));
  if (old_keys.role("root").keys != previous.roles.at("root").keys) {
    return fail("--keys: not the root keys of the previous root");
  }
  std::string issued, expires;
  TRY(rotation_times(args, repo, issued, expires));
  std::vector<Signer> new_signers = TRY(new_keys.signers("root", 2));
  std::vector<Signer> old_signers = TRY(old_keys.signers("root", 2));
  JsonValue root = root_json(previous.version + 1, issued, expires, new_keys.roles());
  std::string bytes = TRY(sign_envelope(root, signer_pointers(new_signers, old_signers)));
  TRY(in_context("new root", distribution::verify_root(bytes, &previous, kAnchorCheckTime)));
  if (!repo) {
    TRY(write_output(std::string(*args.value("out")), bytes));
    return {};
  }
  Repository repository =
      TRY(in_context("--repo", Repository::open(std::string(*args.value("repo")), kAnchorCheckTime)));
  std::string path = repository.root_path(previous.version + 1);
  TRY(write_new_public_file(path, bytes));
  TRY(print(path + ": root " + std::to_string(previous.version + 1) + ", valid until " + expires +
            "\nClients that fetch it refuse decisions signed under root " + std::to_string(previous.version) +
            ": refresh every stream now, with the keys of the new root.\n"));
  return {};
}

// ---- root verify ----------------------------------------------------------------

constexpr std::array<OptionSpec, 2> kVerifyOptions = {{{.name = "now"}, {.name = "anchor", .flag = true}}};

Outcome run_verify(const ParsedArgs& args) {
  if (args.has("anchor")) {
    if (args.positionals.size() != 1) return usage_error("--anchor takes one root file");
    const std::string& path = args.positionals.front();
    std::string bytes = TRY(read_document(path, distribution::kMaxRootBytes));
    Root root = TRY(in_context(path, check_anchor(bytes, TRY(option_time(args, "now")))));
    TRY(print(std::to_string(root.version) + "\n"));
    return {};
  }
  std::int64_t now = TRY(option_time(args, "now"));
  Root root = TRY(verify_chain(args.positionals, now));
  TRY(print(std::to_string(root.version) + "\n"));
  return {};
}

constexpr std::array<Verb, 3> kVerbs = {{
    {.name = "init",
     .usage = "--keys DIR --issued T --expires T --out FILE [--now T]",
     .help = "Signs the anchor root (version 1) for the key set in DIR with two of its root keys.\n"
             "T is a time stamp (2026-12-15T15:48:16Z) or now; --expires is exactly 365 days\n"
             "after --issued. The result is the document compiled into the bootstrap. An anchor\n"
             "not valid yet or expired at --now (default: the clock) is refused.\n",
     .options = kInitOptions,
     .run = run_init},
    {.name = "rotate",
     .usage = "(--previous ANCHOR [--previous ROTATION...] --out FILE | --repo REPO) --keys OLD_DIR "
              "--new-keys NEW_DIR [--issued T] [--expires T]",
     .help = "Signs the next root (previous version + 1) for the key set in NEW_DIR, with two\n"
             "root keys of NEW_DIR and two root keys of OLD_DIR, the previous root's. The previous\n"
             "root is the newest of a chain verified from the anchor: the --previous files in order,\n"
             "or the repository REPO's roots, where the new root is written as roots/N+1 (--issued\n"
             "defaults to now and --expires to 365 days later there; both are needed with --out).\n",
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

const Command kRootCommand{"root", kVerbs};

}  // namespace publish
