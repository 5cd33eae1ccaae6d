// root init | rotate | verify: the anchor root, its successors, and the chain check.

#include <array>
#include <string>

#include "commands.hpp"
#include "key_set.hpp"
#include "root_document.hpp"

namespace publish {
namespace {

using distribution::fail;
using distribution::JsonValue;
using distribution::Result;
using distribution::Root;

JsonValue root_json(std::uint64_t version, const std::string& issued, const std::string& expires,
                    const std::map<std::string, distribution::Role>& roles) {
  JsonValue root = JsonValue::object();
  root.set("appId", JsonValue::string("Quilvane"));
  root.set("expiresAt", JsonValue::string(expires));
  root.set("issuedAt", JsonValue::string(issued));
  root.set("roles", roles_json(roles));
  root.set("schema", JsonValue::unsigned_integer(2));
  root.set("type", JsonValue::string("root"));
  root.set("version", JsonValue::unsigned_integer(version));
  return root;
}

// ---- root init ----------------------------------------------------------------

constexpr std::array<OptionSpec, 4> kInitOptions = {{
    {.name = "keys", .required = true},
    {.name = "issued", .required = true},
    {.name = "expires", .required = true},
    {.name = "out", .required = true},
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
  TRY(in_context("new root", distribution::verify_root(bytes, nullptr, kAnchorCheckTime)));
  if (bytes.size() != kAnchorRootBytes) {
    return fail("anchor root of " + std::to_string(bytes.size()) + " bytes");
  }
  TRY(write_output(std::string(*args.value("out")), bytes));
  return {};
}

// ---- root rotate ----------------------------------------------------------------

constexpr std::array<OptionSpec, 6> kRotateOptions = {{
    {.name = "previous", .required = true},
    {.name = "keys", .required = true},
    {.name = "new-keys", .required = true},
    {.name = "issued", .required = true},
    {.name = "expires", .required = true},
    {.name = "out", .required = true},
}};

Outcome run_rotate(const ParsedArgs& args) {
  Root previous = TRY(read_root_alone(std::string(*args.value("previous"))));
  KeySet old_keys = TRY(load_keys(args, "keys"));
  KeySet new_keys = TRY(load_keys(args, "new-keys"));
  if (old_keys.role("root").keys != previous.roles.at("root").keys) {
    return fail("--keys: not the root keys of the previous root");
  }
  std::string issued = TRY(time_option(args, "issued"));
  std::string expires = TRY(time_option(args, "expires"));
  std::vector<Signer> new_signers = TRY(new_keys.signers("root", 2));
  std::vector<Signer> old_signers = TRY(old_keys.signers("root", 2));
  JsonValue root = root_json(previous.version + 1, issued, expires, new_keys.roles());
  std::string bytes = TRY(sign_envelope(root, signer_pointers(new_signers, old_signers)));
  TRY(in_context("new root", distribution::verify_root(bytes, &previous, kAnchorCheckTime)));
  TRY(write_output(std::string(*args.value("out")), bytes));
  return {};
}

// ---- root verify ----------------------------------------------------------------

constexpr std::array<OptionSpec, 1> kVerifyOptions = {{{.name = "now"}}};

Outcome run_verify(const ParsedArgs& args) {
  std::int64_t now = TRY(option_time(args, "now"));
  Root root = TRY(verify_chain(args.positionals, now));
  TRY(print(std::to_string(root.version) + "\n"));
  return {};
}

constexpr std::array<Verb, 3> kVerbs = {{
    {.name = "init",
     .usage = "--keys DIR --issued T --expires T --out FILE",
     .help = "Signs the anchor root (version 1) for the key set in DIR with two of its root keys.\n"
             "T is a time stamp (2026-12-15T15:48:16Z) or now; --expires is exactly 365 days\n"
             "after --issued. The result is the document compiled into the bootstrap.\n",
     .options = kInitOptions,
     .run = run_init},
    {.name = "rotate",
     .usage = "--previous FILE --keys OLD_DIR --new-keys NEW_DIR --issued T --expires T --out FILE",
     .help = "Signs the next root (previous version + 1) for the key set in NEW_DIR, with two\n"
             "root keys of NEW_DIR and two root keys of OLD_DIR, the previous root's.\n",
     .options = kRotateOptions,
     .run = run_rotate},
    {.name = "verify",
     .usage = "ANCHOR [ROTATION...] [--now T]",
     .help = "Verifies ANCHOR and each rotation in turn, as the client does, and prints the\n"
             "version of the last. --now defaults to the clock.\n",
     .options = kVerifyOptions,
     .min_positionals = 1,
     .max_positionals = 1 << 16,
     .run = run_verify},
}};

}  // namespace
}  // namespace publish

int run_root_command(std::span<const std::string_view> args) {
  return publish::run_group("root", publish::kVerbs, args);
}
