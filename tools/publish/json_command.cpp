// json check | canonicalize: the canonical check, and the canonical form of any JSON.

#include <array>
#include <string>

#include "commands.hpp"
#include "distribution/protocol.hpp"

namespace publish {
namespace {

using distribution::fail;
using distribution::JsonValue;
using distribution::Result;

[[nodiscard]] Result<std::size_t> limit_option(const ParsedArgs& args) {
  auto text = args.value("limit");
  if (!text) return distribution::kMaxManifestBytes;
  auto limit = parse_count(*text);
  if (!limit) return fail("");
  return static_cast<std::size_t>(*limit);
}

// ---- json check -------------------------------------------------------------------

constexpr std::array<OptionSpec, 1> kCheckOptions = {{{.name = "limit"}}};

Outcome run_check(const ParsedArgs& args) {
  auto limit = limit_option(args);
  if (!limit || *limit > distribution::kMaxManifestBytes * 64) {
    return usage_error("--limit must be a decimal number of bytes");
  }
  const std::string& path = args.positionals.front();
  std::string bytes = TRY(read_document(path, *limit));
  TRY(in_context(path, distribution::parse_canonical_json(bytes, *limit)));
  return {};
}

// ---- json canonicalize --------------------------------------------------------------

Outcome run_canonicalize(const ParsedArgs& args) {
  const std::string& path = args.positionals.front();
  std::string bytes = TRY(read_document(path, distribution::kMaxManifestBytes));
  JsonValue value = TRY(in_context(path, distribution::parse_json(bytes, distribution::kMaxManifestBytes)));
  std::string out;
  TRY(in_context(path, distribution::write_canonical_json(value, 0, out)));
  TRY(print(out));
  return {};
}

constexpr std::array<Verb, 2> kVerbs = {{
    {.name = "check",
     .usage = "[--limit N] FILE",
     .help = "Succeeds silently when FILE is canonical JSON of at most N bytes (default 16777216);\n"
             "otherwise prints why not.\n",
     .options = kCheckOptions,
     .min_positionals = 1,
     .max_positionals = 1,
     .run = run_check},
    {.name = "canonicalize",
     .usage = "FILE",
     .help = "Reads FILE as strict JSON and prints its canonical form (no newline added), or\n"
             "the reason it has none (true, false, null, a negative or fractional number, or\n"
             "nesting deeper than 16).\n",
     .min_positionals = 1,
     .max_positionals = 1,
     .run = run_canonicalize},
}};

}  // namespace
}  // namespace publish

int run_json_command(std::span<const std::string_view> args) {
  return publish::run_group("json", publish::kVerbs, args);
}
