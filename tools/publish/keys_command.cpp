// keys new: a fresh key set for the five roles. keys show: what a root lists of one key.

#include <array>
#include <string>

#include "commands.hpp"
#include "key_set.hpp"
#include "pkcs11_signer.hpp"

namespace publish {
namespace {

constexpr std::array<OptionSpec, 1> kNewOptions = {{{.name = "role"}}};

Outcome run_new(const ParsedArgs& args) {
  if (auto role = args.value("role")) {
    TRY(print(TRY(create_single_key(args.positionals.front(), *role))));
    return {};
  }
  std::string listing = TRY(create_key_set(args.positionals.front()));
  TRY(print(listing));
  return {};
}

// run_show opens each key as a verb that signs would, so a token that is absent or a wrong
// PIN shows here, not in the middle of a release.
Outcome run_show(const ParsedArgs& args) {
  std::string listing;
  for (const std::string& key : args.positionals) {
    Signer signer = TRY(in_context(printable_key_name(key), open_signer(key)));
    listing += distribution::key_id(signer.public_key) + " " + distribution::encode_base64(signer.public_key);
    if (!signer.role.empty()) listing += " " + signer.role;
    listing += "\n";
  }
  TRY(print(listing));
  return {};
}

constexpr std::array<Verb, 2> kVerbs = {{
    {.name = "new",
     .usage = "DIR [--role ROLE]",
     .help = "Generates a key set in DIR (created when absent): three root keys, one launcher,\n"
             "system and content key, three recovery keys. Each private key goes to its own\n"
             "file of mode 0600; existing key files are never replaced. The public summary is\n"
             "written to DIR/public-keys.json and printed: file, key identifier, public key.\n"
             "With --role ROLE (root, launcher, system, content or recovery), makes one key of that\n"
             "role only, as DIR/ROLE-ID.key, so each key can be made on the machine that keeps it.\n",
     .options = kNewOptions,
     .positionals = kOneArgument,
     .run = run_new},
    {.name = "show",
     .usage = "KEY...",
     .help = "Prints, for each KEY, a line: the key identifier, the public key (base64, as a\n"
             "root's roles list it) and, for a key file, the role its record names. KEY is a\n"
             "private key file or a PKCS#11 URI of a key in a token, e.g.\n"
             "  pkcs11:token=release;object=root-1?module-path=/usr/lib/softhsm/libsofthsm2.so\n"
             "(module-path defaults to the p11-kit proxy; the PIN comes from pin-source=file:F\n"
             "or pin-value=PIN in the URI, or is asked for on the terminal).\n",
     .positionals = {1, kAnyNumber},
     .run = run_show},
}};

}  // namespace

// The group word "keys" comes first on the command line, then a verb from kVerbs.
const Command kKeysCommand{"keys", kVerbs};

}  // namespace publish
