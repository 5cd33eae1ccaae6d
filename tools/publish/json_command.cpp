// json check | canonicalize: the canonical check, and the canonical form of any JSON.

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "commands.hpp"
#include "distribution/protocol.hpp"

namespace publish {
namespace {

using distribution::fail;
using distribution::JsonValue;
using distribution::Result;

// Far beyond the canonical depth, so the writer, not the reader, names "JSON depth".
constexpr std::size_t kReaderDepth = 1024;

JsonValue convert(simdjson::dom::element element);

JsonValue convert_object(simdjson::dom::object object) {
  JsonValue::Object members;
  for (simdjson::dom::key_value_pair field : object) {
    members.emplace_back(std::string(field.key), convert(field.value));
  }
  // The later of two equal names wins, as in the canonical reader: order by name,
  // then by position, and keep the last of each name.
  std::vector<std::size_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (distribution::utf16_less(members[a].first, members[b].first)) return true;
    if (distribution::utf16_less(members[b].first, members[a].first)) return false;
    return a < b;
  });
  JsonValue::Object unique;
  unique.reserve(order.size());
  for (std::size_t i : order) {
    if (!unique.empty() && unique.back().first == members[i].first) {
      unique.back().second = std::move(members[i].second);
    } else {
      unique.push_back(std::move(members[i]));
    }
  }
  return JsonValue::object(std::move(unique));
}

JsonValue convert(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT:
      return convert_object(element.get_object().value_unsafe());
    case simdjson::dom::element_type::ARRAY: {
      JsonValue::Array items;
      // A copy: value_unsafe() refers into the temporary result.
      simdjson::dom::array array = element.get_array().value_unsafe();
      for (simdjson::dom::element item : array) items.push_back(convert(item));
      return JsonValue::array(std::move(items));
    }
    case simdjson::dom::element_type::STRING:
      return JsonValue::string(std::string(element.get_string().value_unsafe()));
    case simdjson::dom::element_type::UINT64:
      return JsonValue::unsigned_integer(element.get_uint64().value_unsafe());
    case simdjson::dom::element_type::INT64: {
      std::int64_t n = element.get_int64().value_unsafe();
      if (n >= 0) return JsonValue::unsigned_integer(static_cast<std::uint64_t>(n));
      return JsonValue::negative_integer(n);
    }
    case simdjson::dom::element_type::DOUBLE:
      return JsonValue::real(element.get_double().value_unsafe());
    case simdjson::dom::element_type::BOOL:
      return JsonValue::boolean(element.get_bool().value_unsafe());
    case simdjson::dom::element_type::NULL_VALUE:
      break;
  }
  return JsonValue::null();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// integer_end gives the end of a JSON integer token at `at` (optional '-', no
// leading zero, no fraction or exponent after it), or `at` when there is none.
std::size_t integer_end(std::string_view text, std::size_t at) {
  std::size_t i = at;
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size() || !is_digit(text[i])) return at;
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i < text.size() && (is_digit(text[i]) || text[i] == '.' || text[i] == 'e' || text[i] == 'E')) return at;
  return i;
}

// not_canonical_integer: negative, or 2^53 or more.
bool not_canonical_integer(std::string_view token) {
  if (token.front() == '-') return true;
  return token.size() > 16 || (token.size() == 16 && token > "9007199254740991");
}

// without_long_integers writes every integer token that could never be canonical
// as -1, which the writer refuses with the same message: the reader gives up on
// integers beyond 64 bits, yet such a document has a canonical verdict.
std::string without_long_integers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    std::size_t end = (c == '-' || is_digit(c)) ? integer_end(text, i) : i;
    if (end > i && not_canonical_integer(text.substr(i, end - i))) {
      out += "-1";
      i = end;
    } else if (end > i) {
      out.append(text.substr(i, end - i));
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// parse_any reads strict JSON (RFC 8259) without asking for canonical form.
[[nodiscard]] Result<JsonValue> parse_any(std::string_view bytes) {
  simdjson::dom::parser parser;
  if (parser.allocate(std::max<std::size_t>(bytes.size(), 64), kReaderDepth) != simdjson::SUCCESS) {
    return fail("JSON reader allocation");
  }
  simdjson::dom::element root;
  simdjson::error_code error = parser.parse(simdjson::padded_string(bytes)).get(root);
  if (error == simdjson::NUMBER_ERROR) {
    simdjson::padded_string rewritten(without_long_integers(bytes));
    error = parser.parse(rewritten).get(root);
  }
  if (error != simdjson::SUCCESS) return fail(simdjson::error_message(error));
  return convert(root);
}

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
  if (bytes.size() > distribution::kMaxManifestBytes) return fail(path + ": document size");
  JsonValue value = TRY(in_context(path, parse_any(bytes)));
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
