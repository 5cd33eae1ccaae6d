// json check | canonicalize: the canonical check, and the canonical form of any JSON.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands.hpp"
#include "distribution/protocol.hpp"

namespace publish {
namespace {

// An absent option gives the default manifest limit. The error text is left empty because
// run_check, which calls this, replaces any failure with its own usage message.
[[nodiscard]] Result<std::size_t> limit_option(const ParsedArgs& args) {
  auto text = args.value("limit");
  if (!text) return distribution::kMaxManifestBytes;
  auto limit = parse_count(*text);
  if (!limit) return fail("");
  return static_cast<std::size_t>(*limit);
}

// ---- json check -------------------------------------------------------------------

constexpr std::array<OptionSpec, 1> kCheckOptions = {{{.name = "limit"}}};

// A bound above 64 times the manifest limit counts as a usage error, just like text that is no
// number. With the default of 16777216 the highest accepted value is 1073741824, which also keeps
// the limit + 1 in read_document from overflowing.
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

struct Frame {
  bool object = false;
  // True while the next string in this object is a member name: set at the opening brace and after
  // each comma, cleared once the name is read. It stays false in an array, so strings there are
  // passed over.
  bool expect_name = false;
  std::set<std::string> names;
};

// lost_in_canonical_form finds, in JSON the reader accepted, what a canonical form would
// silently drop: a member name given twice in one object (the reader keeps the later) or a
// -0 (read as 0). Gives what it found, or nullopt.
std::optional<std::string> lost_in_canonical_form(std::string_view text) {
  // One frame per open object or array, innermost last, so equal names in different objects do not
  // collide. In {"a":{"a":1},"a":2} the inner a is fine and the last one is reported.
  std::vector<Frame> stack;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      stack.push_back(Frame{c == '{', c == '{', {}});
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
    } else if (c == ',') {
      if (!stack.empty() && stack.back().object) stack.back().expect_name = true;
    } else if (c == '"') {
      // An escape advances two characters, so an escaped quote does not end the string. Skipping
      // whole strings also keeps braces, commas and minus signs inside them from being taken for
      // structure.
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2u : 1u;
      std::string_view token = text.substr(i, end + 1 - i);
      i = end;
      if (stack.empty() || !stack.back().expect_name) continue;
      stack.back().expect_name = false;
      auto name = distribution::parse_json(token, token.size());
      if (!name || name->as_string() == nullptr) continue;
      if (!stack.back().names.insert(*name->as_string()).second) return "repeated member " + std::string(token);
    } else if (c == '-') {
      // The whole number is taken before comparing, so -0 is caught but -05 or -0.5 is not
      // mistaken for it. The index then steps back by one because the loop advances it again.
      std::size_t end = i + 1;
      while (end < text.size() && std::string_view("0123456789.eE+-").find(text[end]) != std::string_view::npos) ++end;
      if (text.substr(i, end - i) == "-0") return "negative zero";
      i = end - 1;
    }
  }
  return std::nullopt;
}

Outcome run_canonicalize(const ParsedArgs& args) {
  const std::string& path = args.positionals.front();
  std::string bytes = TRY(read_document(path, distribution::kMaxManifestBytes));
  JsonValue value = TRY(in_context(path, distribution::parse_json(bytes, distribution::kMaxManifestBytes)));
  // The canonical reader refuses such a document; its canonical form would mean something else.
  if (auto lost = lost_in_canonical_form(bytes)) {
    return std::unexpected(Failure(
        distribution::wrap(path, distribution::wrap(*lost, distribution::Error{"non-canonical JSON", nullptr, 0}))));
  }
  std::string out;
  // Output is built in full before anything is printed, so a value without a canonical form leaves
  // no partial text.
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
     .positionals = kOneArgument,
     .run = run_check},
    {.name = "canonicalize",
     .usage = "FILE",
     .help = "Reads FILE as strict JSON and prints its canonical form (no newline added), or\n"
             "the reason it has none (true, false, null, a negative or fractional number, -0,\n"
             "a member name given twice in one object, or nesting deeper than 16).\n",
     .positionals = kOneArgument,
     .run = run_canonicalize},
}};

}  // namespace

const Command kJsonCommand{"json", kVerbs};

}  // namespace publish
