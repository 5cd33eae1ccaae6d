// Canonical JSON: the strict reader, the canonical writer and the byte-for-byte check.

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <numeric>
#include <unordered_set>

#include "distribution/protocol.hpp"

namespace distribution {
namespace {

// Containers deeper than this never reach the writer's depth check; the text allows
// the reader to refuse them with its own error.
constexpr std::size_t kReaderDepth = 128;
// The writer refuses a container whose depth counter is above this.
constexpr int kMaxWriterDepth = 15;

// ---- Character tests ----------------------------------------------------------

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

constexpr bool has_zero_byte(std::uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; }
constexpr bool has_byte_below_space(std::uint64_t w) { return ((w - kOnes * 0x20) & ~w & kHighs) != 0; }

constexpr bool escaped_byte(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// needs_escape tells whether any byte of `text` has an escape in canonical form,
// eight bytes at a time: strings are most of a manifest's bytes.
bool needs_escape(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (has_byte_below_space(w) || has_zero_byte(w ^ (kOnes * '"')) || has_zero_byte(w ^ (kOnes * '\\'))) {
      return true;
    }
  }
  for (; n > 0; ++p, --n) {
    if (escaped_byte(static_cast<unsigned char>(*p))) return true;
  }
  return false;
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
  out.append(u, sizeof u);
}

void append_number(std::string& out, std::uint64_t n) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// ---- Canonical writer ---------------------------------------------------------

bool members_in_order(const JsonValue::Object& object) {
  for (std::size_t i = 1; i < object.size(); ++i) {
    if (!utf16_less(object[i - 1].first, object[i].first)) return false;
  }
  return true;
}

// canonical_order gives the positions of the members to write, sorted by name; of two
// members with one name the later one stays, as when a document repeats a name.
std::vector<std::size_t> canonical_order(const JsonValue::Object& object) {
  std::vector<std::size_t> order(object.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Ties broken by position, as a stable sort would (libstdc++'s stable_sort trips
  // clang's deprecation warning).
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (utf16_less(object[a].first, object[b].first)) return true;
    if (utf16_less(object[b].first, object[a].first)) return false;
    return a < b;
  });
  std::vector<std::size_t> kept;
  kept.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const bool repeated = i + 1 < order.size() && object[order[i]].first == object[order[i + 1]].first;
    if (!repeated) kept.push_back(order[i]);
  }
  return kept;
}

[[nodiscard]] Result<> write_value(const JsonValue& value, int depth, std::string& out);

[[nodiscard]] Result<> write_member(const JsonValue::Member& member, int depth, std::string& out) {
  append_json_string(out, member.first);
  out += ':';
  return write_value(member.second, depth + 1, out);
}

[[nodiscard]] Result<> write_object(const JsonValue::Object& object, int depth, std::string& out) {
  if (depth > kMaxWriterDepth) return fail("JSON depth");
  out += '{';
  if (members_in_order(object)) {
    for (std::size_t i = 0; i < object.size(); ++i) {
      if (i > 0) out += ',';
      TRY(write_member(object[i], depth, out));
    }
  } else {
    const std::vector<std::size_t> order = canonical_order(object);
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i > 0) out += ',';
      TRY(write_member(object[order[i]], depth, out));
    }
  }
  out += '}';
  return {};
}

[[nodiscard]] Result<> write_array(const JsonValue::Array& array, int depth, std::string& out) {
  if (depth > kMaxWriterDepth) return fail("JSON depth");
  out += '[';
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (i > 0) out += ',';
    TRY(write_value(array[i], depth + 1, out));
  }
  out += ']';
  return {};
}

Result<> write_value(const JsonValue& value, int depth, std::string& out) {
  switch (value.kind()) {
    case JsonValue::Kind::unsigned_integer:
      if (*value.as_unsigned() > kMaxJsonInteger) return fail("JSON value");
      append_number(out, *value.as_unsigned());
      return {};
    case JsonValue::Kind::string:
      append_json_string(out, *value.as_string());
      return {};
    case JsonValue::Kind::array:
      return write_array(*value.as_array(), depth, out);
    case JsonValue::Kind::object:
      return write_object(*value.as_object(), depth, out);
    case JsonValue::Kind::null:
    case JsonValue::Kind::boolean:
    case JsonValue::Kind::negative_integer:
    case JsonValue::Kind::real:
      break;
  }
  return fail("JSON value");
}

// ---- Reading ------------------------------------------------------------------

// TreeReader builds the value from the parsed document and, while the input still
// matches, compares the canonical form with the input as it goes. Anything the
// writer would refuse, and the first mismatch, only clear `matching_`: the writer
// then runs over the finished tree to find the error met first in canonical order.
class TreeReader {
 public:
  explicit TreeReader(std::string_view input) : input_(input) {}

  JsonValue read(simdjson::dom::element element, int depth) {
    switch (element.type()) {
      case simdjson::dom::element_type::ARRAY: return read_array(element.get_array().value_unsafe(), depth);
      case simdjson::dom::element_type::OBJECT: return read_object(element.get_object().value_unsafe(), depth);
      case simdjson::dom::element_type::STRING: {
        const std::string_view text = element.get_string().value_unsafe();
        expect_string(text);
        return JsonValue::string(std::string(text));
      }
      case simdjson::dom::element_type::UINT64: return read_unsigned(element.get_uint64().value_unsafe());
      case simdjson::dom::element_type::INT64: {
        const std::int64_t n = element.get_int64().value_unsafe();
        if (n >= 0) return read_unsigned(static_cast<std::uint64_t>(n));
        matching_ = false;
        return JsonValue::negative_integer(n);
      }
      case simdjson::dom::element_type::DOUBLE:
        matching_ = false;
        return JsonValue::real(element.get_double().value_unsafe());
      case simdjson::dom::element_type::BOOL:
        matching_ = false;
        return JsonValue::boolean(element.get_bool().value_unsafe());
      case simdjson::dom::element_type::NULL_VALUE: break;
    }
    matching_ = false;
    return JsonValue::null();
  }

  bool canonical() const { return matching_ && position_ == input_.size(); }

 private:
  JsonValue read_array(simdjson::dom::array array, int depth) {
    // The writer refuses this container before looking inside, so its content is dropped.
    if (depth > kMaxWriterDepth) {
      matching_ = false;
      return JsonValue::array();
    }
    expect('[');
    JsonValue::Array elements;
    elements.reserve(array.size());
    bool first = true;
    for (simdjson::dom::element element : array) {
      if (!first) expect(',');
      first = false;
      elements.push_back(read(element, depth + 1));
    }
    expect(']');
    return JsonValue::array(std::move(elements));
  }

  JsonValue read_object(simdjson::dom::object object, int depth) {
    if (depth > kMaxWriterDepth) {
      matching_ = false;
      return JsonValue::object();
    }
    expect('{');
    JsonValue::Object members;
    members.reserve(object.size());
    bool ordered = true;
    for (const simdjson::dom::key_value_pair& member : object) {
      if (!members.empty()) {
        expect(',');
        if (ordered && !utf16_less(members.back().first, member.key)) {
          ordered = false;
          matching_ = false;
        }
      }
      expect_string(member.key);
      expect(':');
      std::string name(member.key);
      JsonValue value = read(member.value, depth + 1);
      members.emplace_back(std::move(name), std::move(value));
    }
    expect('}');
    // Out of order or repeated, the members stay as read: such a tree is never returned,
    // only searched for the writer's first refusal.
    return JsonValue::object(std::move(members));
  }

  JsonValue read_unsigned(std::uint64_t n) {
    if (n > kMaxJsonInteger) {
      matching_ = false;
    } else if (matching_) {
      char digits[20];
      const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
      expect(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    return JsonValue::unsigned_integer(n);
  }

  void expect(char c) {
    if (matching_ && position_ < input_.size() && input_[position_] == c) {
      ++position_;
    } else {
      matching_ = false;
    }
  }

  void expect(std::string_view piece) {
    if (matching_ && input_.size() - position_ >= piece.size() &&
        std::memcmp(input_.data() + position_, piece.data(), piece.size()) == 0) {
      position_ += piece.size();
    } else {
      matching_ = false;
    }
  }

  void expect_string(std::string_view text) {
    if (!matching_) return;
    const std::size_t n = text.size();
    // Most strings have no escapes. If the input holds the text itself between quotes,
    // the token there has no escape either: escapes are longer than what they stand
    // for, so that closing quote would lie inside the token, hence be escaped, and the
    // quote it stands for would sit earlier in the text and so also in the input,
    // escaped again, and so on without end. The text then needs no escape.
    if (input_.size() - position_ >= n + 2 && input_[position_] == '"' && input_[position_ + n + 1] == '"' &&
        std::memcmp(input_.data() + position_ + 1, text.data(), n) == 0) {
      position_ += n + 2;
      return;
    }
    scratch_.clear();
    append_json_string(scratch_, text);
    expect(std::string_view(scratch_));
  }

  std::string_view input_;
  std::size_t position_ = 0;
  bool matching_ = true;
  std::string scratch_;
};

// first_failure gives what the writer would refuse first in canonical order, or nullptr,
// without writing and without sorting: of the members left after repeated names (the
// later one counts), the failing one with the smallest name is met first.
const char* first_failure(const JsonValue& value, int depth);

const char* first_member_failure(const JsonValue::Object& object, int depth) {
  if (members_in_order(object)) {
    for (const JsonValue::Member& member : object) {
      if (const char* failure = first_failure(member.second, depth + 1)) return failure;
    }
    return nullptr;
  }
  std::unordered_set<std::string_view> later;
  std::string_view first_name;
  const char* first = nullptr;
  for (auto member = object.rbegin(); member != object.rend(); ++member) {
    if (!later.insert(member->first).second) continue;
    if (first != nullptr && !utf16_less(member->first, first_name)) continue;
    if (const char* failure = first_failure(member->second, depth + 1)) {
      first = failure;
      first_name = member->first;
    }
  }
  return first;
}

const char* first_failure(const JsonValue& value, int depth) {
  switch (value.kind()) {
    case JsonValue::Kind::unsigned_integer:
      return *value.as_unsigned() > kMaxJsonInteger ? "JSON value" : nullptr;
    case JsonValue::Kind::string:
      return nullptr;
    case JsonValue::Kind::array:
      if (depth > kMaxWriterDepth) return "JSON depth";
      for (const JsonValue& element : *value.as_array()) {
        if (const char* failure = first_failure(element, depth + 1)) return failure;
      }
      return nullptr;
    case JsonValue::Kind::object:
      if (depth > kMaxWriterDepth) return "JSON depth";
      return first_member_failure(*value.as_object(), depth);
    case JsonValue::Kind::null:
    case JsonValue::Kind::boolean:
    case JsonValue::Kind::negative_integer:
    case JsonValue::Kind::real:
      break;
  }
  return "JSON value";
}

// ---- The strict reader --------------------------------------------------------

[[nodiscard]] Result<simdjson::dom::parser*> thread_parser() {
  // One parser per thread, reused: its buffers grow to the largest document read.
  thread_local simdjson::dom::parser parser;
  thread_local bool ready = false;
  if (!ready) {
    if (const auto error = parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, kReaderDepth)) {
      return fail(simdjson::error_message(error));
    }
    ready = true;
  }
  return &parser;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// without_long_integers gives `bytes` with every integer of 17 digits or more, outside
// strings, rewritten as the number 1.0 padded with spaces to the same length. Such an
// integer is at least 10^16, above 2^53: the writer refuses it with "JSON value" just as
// it refuses 1.0. The reader refuses integers beyond 64 bits with the same error as
// malformed numbers; reading the rewritten bytes tells the two apart.
std::string without_long_integers(std::string_view bytes) {
  std::string text(bytes);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (!is_digit(c)) continue;
    std::size_t end = i;
    while (end < text.size() && is_digit(text[end])) ++end;
    const char before = i > 0 ? text[i - 1] : ' ';
    const char before_sign = i > 1 ? text[i - 2] : ' ';
    const bool fraction_or_exponent = before == '.' || before == 'e' || before == 'E' || before == '+' ||
                                      (before == '-' && (before_sign == 'e' || before_sign == 'E'));
    const bool real_follows = end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E');
    if (end - i >= 17 && c != '0' && !fraction_or_exponent && !real_follows) {
      text.replace(i, 3, "1.0");
      std::fill(text.begin() + static_cast<std::ptrdiff_t>(i + 3), text.begin() + static_cast<std::ptrdiff_t>(end),
                ' ');
    }
    i = end - 1;
  }
  return text;
}

}  // namespace

// ---- JsonValue ----------------------------------------------------------------

const JsonValue* JsonValue::find(std::string_view name) const {
  const Object* object = as_object();
  if (object == nullptr) return nullptr;
  for (const Member& member : *object) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

void JsonValue::set(std::string name, JsonValue value) {
  Object* object = as_object();
  if (object == nullptr) std::abort();  // a caller's fault, never the data's
  const auto at = std::lower_bound(object->begin(), object->end(), name, [](const Member& member, const std::string& n) {
    return utf16_less(member.first, n);
  });
  if (at != object->end() && at->first == name) {
    at->second = std::move(value);
  } else {
    object->emplace(at, std::move(name), std::move(value));
  }
}

// utf16_less compares UTF-8 texts as UTF-16 would: byte order equals code point order,
// except that U+E000..U+FFFF (lead bytes EE, EF) sort after every supplementary code
// point (lead bytes F0..F4), whose first UTF-16 unit is a surrogate D800..DBFF.
bool utf16_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  const auto mismatch = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
  const std::size_t i = static_cast<std::size_t>(mismatch.first - a.begin());
  if (i == n) return a.size() < b.size();
  std::size_t lead = i;
  while (lead > 0 && (static_cast<unsigned char>(a[lead]) & 0xc0) == 0x80) --lead;
  const auto lead_a = static_cast<unsigned char>(a[lead]);
  const auto lead_b = static_cast<unsigned char>(b[lead]);
  if (lead == i) {
    const bool a_high_bmp = lead_a == 0xee || lead_a == 0xef;
    const bool b_high_bmp = lead_b == 0xee || lead_b == 0xef;
    if (a_high_bmp && lead_b >= 0xf0) return false;
    if (b_high_bmp && lead_a >= 0xf0) return true;
  }
  return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t start = 0;
  if (needs_escape(text)) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (!escaped_byte(c)) continue;
      out.append(text.data() + start, i - start);
      append_escape(out, c);
      start = i + 1;
    }
  }
  out.append(text.data() + start, text.size() - start);
  out += '"';
}

Result<> write_canonical_json(const JsonValue& value, int depth, std::string& out) {
  const std::size_t mark = out.size();
  auto written = write_value(value, depth, out);
  if (!written) out.resize(mark);
  return written;
}

Result<JsonValue> parse_canonical_json(std::string_view bytes, std::size_t limit) {
  if (bytes.size() > limit) return fail("document size");
  simdjson::dom::parser* parser = TRY(thread_parser());
  auto parsed = parser->parse(bytes.data(), bytes.size());
  std::string rewritten;
  if (parsed.error() == simdjson::NUMBER_ERROR) {
    rewritten = without_long_integers(bytes);
    parsed = parser->parse(rewritten.data(), rewritten.size());
  }
  if (parsed.error() != simdjson::SUCCESS) return fail(simdjson::error_message(parsed.error()));
  TreeReader reader(rewritten.empty() ? bytes : std::string_view(rewritten));
  JsonValue value = reader.read(parsed.value_unsafe(), 0);
  if (reader.canonical() && rewritten.empty()) return value;
  // The writer's refusal comes before the comparison. Without one, canonical writing
  // would give bytes that already differed from the input where the reader stopped
  // matching.
  if (const char* failure = first_failure(value, 0)) return fail(failure);
  return fail("non-canonical JSON");
}

}  // namespace distribution
