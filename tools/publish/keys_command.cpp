// keys new: a fresh key set for the five roles.

#include <array>
#include <string>

#include "commands.hpp"
#include "key_set.hpp"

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

constexpr std::array<Verb, 1> kVerbs = {{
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
}};

}  // namespace

const Command kKeysCommand{"keys", kVerbs};

}  // namespace publish
