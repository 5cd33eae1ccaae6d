// Canonical JSON: the strict reader, the canonical writer and the byte-for-byte check.

#include <emmintrin.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "canonical_dom.hpp"
#include "distribution/base.hpp"
#include "distribution/protocol.hpp"

namespace distribution {
namespace {

// Containers deeper than this never reach the writer's depth check; the text allows
// the reader to refuse them with its own error.
constexpr std::size_t kReaderDepth = 128;
// The writer refuses a container whose depth counter is above this.
constexpr int kMaxWriterDepth = 15;

// ---- Character tests ----------------------------------------------------------

constexpr bool escaped_byte(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// needs_escape tells whether any byte of `text` has an escape in canonical form,
// sixteen bytes at a time: strings are most of a manifest's bytes.
bool needs_escape(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1f);
  for (; n >= 16; p += 16, n -= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, below_space), bytes);
    const __m128i special =
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    if (_mm_movemask_epi8(special) != 0) return true;
  }
  for (; n > 0; ++p, --n) {
    if (escaped_byte(static_cast<unsigned char>(*p))) return true;
  }
  return false;
}

// same_bytes is memcmp's equality for the short names and numbers that most tokens
// are, without the call.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  const auto load8 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  const auto load4 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return load8(a) == load8(b) && load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The writer's short escapes: the letter after the backslash, and the character.
struct ShortEscape {
  char letter;
  char character;
};
constexpr ShortEscape kShortEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'b', '\b'}, {'t', '\t'},
                                         {'n', '\n'}, {'f', '\f'},  {'r', '\r'}};

// short_escape_of gives the short escape of character `c`, or nullptr when it has none.
constexpr const ShortEscape* short_escape_of(char c) {
  for (const ShortEscape& e : kShortEscapes) {
    if (e.character == c) return &e;
  }
  return nullptr;
}

// short_escape_for gives the short escape written with `letter`, or nullptr.
constexpr const ShortEscape* short_escape_for(char letter) {
  for (const ShortEscape& e : kShortEscapes) {
    if (e.letter == letter) return &e;
  }
  return nullptr;
}

int hex_value(char digit) { return digit <= '9' ? digit - '0' : digit - 'a' + 10; }

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (const ShortEscape* e = short_escape_of(static_cast<char>(c))) {
    const char pair[] = {'\\', e->letter};
    out.append(pair, sizeof pair);
    return;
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

// raised gives a byte's rank in UTF-16 order. Byte order of UTF-8 is code point order;
// UTF-16 differs only in putting U+E000..U+FFFF (lead bytes EE, EF) after every
// supplementary code point (lead bytes F0..F4), whose first unit is a surrogate
// D800..DBFF. EE and EF are only ever lead bytes, so raising them above F0..FF gives
// that order, and gives a total order on any bytes.
constexpr unsigned raised(unsigned char byte) {
  if (byte == 0xee || byte == 0xef) return byte + 0x10u;
  if (byte >= 0xf0) return byte - 2u;
  return byte;
}

// utf16_compare orders two UTF-8 texts by their UTF-16 code units: negative, zero, positive.
int utf16_compare(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  const auto mismatch = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
  const std::size_t i = static_cast<std::size_t>(mismatch.first - a.begin());
  if (i == n) return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  return raised(static_cast<unsigned char>(a[i])) < raised(static_cast<unsigned char>(b[i])) ? -1 : 1;
}

bool members_in_order(const JsonValue::Object& object) {
  for (std::size_t i = 1; i < object.size(); ++i) {
    if (!utf16_less(object[i - 1].first, object[i].first)) return false;
  }
  return true;
}

// sort_prefix packs the ranks of the first eight bytes of `name`: packs compare as the
// names' starts do, so sorting rarely reads the names themselves.
std::uint64_t sort_prefix(std::string_view name) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    key = key << 8 | (i < name.size() ? raised(static_cast<unsigned char>(name[i])) : 0u);
  }
  return key;
}

// canonical_order gives the positions of the members to write, sorted by name; of two
// members with one name the later one stays, as when a document repeats a name.
std::vector<std::size_t> canonical_order(const JsonValue::Object& object) {
  struct Entry {
    std::uint64_t prefix;
    std::string_view name;
    std::size_t index;
  };
  std::vector<Entry> order;
  order.reserve(object.size());
  for (std::size_t i = 0; i < object.size(); ++i) order.push_back({sort_prefix(object[i].first), object[i].first, i});
  // Ties broken by position, as a stable sort would (libstdc++'s stable_sort trips
  // clang's deprecation warning).
  std::sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = utf16_compare(a.name, b.name);
    return c < 0 || (c == 0 && a.index < b.index);
  });
  std::vector<std::size_t> kept;
  kept.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const bool repeated = i + 1 < order.size() && order[i].name == order[i + 1].name;
    if (!repeated) kept.push_back(order[i].index);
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

// Flattened for the same reason as the reader below: the appends must stay inline.
[[gnu::flatten]] Result<> write_value(const JsonValue& value, int depth, std::string& out) {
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

// Cursor compares the canonical form of a parsed document with the input, piece by
// piece, and stops matching at the first difference.
class Cursor {
 public:
  explicit Cursor(std::string_view input) : input_(input) {}

  bool canonical() const { return matching_ && position_ == input_.size(); }

 protected:
  void expect(char c) {
    if (matching_ && position_ < input_.size() && input_[position_] == c) {
      ++position_;
    } else {
      matching_ = false;
    }
  }

  void expect(std::string_view piece) {
    if (matching_ && input_.size() - position_ >= piece.size() &&
        same_bytes(input_.data() + position_, piece.data(), piece.size())) {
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
        same_bytes(input_.data() + position_ + 1, text.data(), n)) {
      position_ += n + 2;
      return;
    }
    scratch_.clear();
    append_json_string(scratch_, text);
    expect(std::string_view(scratch_));
  }

  void expect_unsigned(std::uint64_t n) {
    if (n > kMaxJsonInteger) {
      matching_ = false;
    } else {
      char digits[20];
      const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
      expect(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
  }

  std::string_view input_;
  std::size_t position_ = 0;
  bool matching_ = true;
  std::string scratch_;
};

// TreeReader builds the value from the parsed document while comparing its canonical
// form with the input. It stops at the first difference and at anything the writer
// refuses: such a document is never returned, so its tree is not needed.
class TreeReader : public Cursor {
 public:
  using Cursor::Cursor;

  // Flattened: this is the hot loop of every accepted document, and left to itself the
  // compiler may keep the value moves out of line.
  [[gnu::flatten]] JsonValue read(simdjson::dom::element element, int depth) {
    switch (element.type()) {
      case simdjson::dom::element_type::ARRAY:
        return read_array(element.get_array().value_unsafe(), depth);
      case simdjson::dom::element_type::OBJECT:
        return read_object(element.get_object().value_unsafe(), depth);
      case simdjson::dom::element_type::STRING: {
        const std::string_view text = element.get_string().value_unsafe();
        expect_string(text);
        return JsonValue::string(std::string(text));
      }
      case simdjson::dom::element_type::UINT64:
        return read_unsigned(element.get_uint64().value_unsafe());
      case simdjson::dom::element_type::INT64: {
        const std::int64_t n = element.get_int64().value_unsafe();
        if (n >= 0) return read_unsigned(static_cast<std::uint64_t>(n));
        break;
      }
      case simdjson::dom::element_type::DOUBLE:
      case simdjson::dom::element_type::BOOL:
      case simdjson::dom::element_type::NULL_VALUE:
        break;
    }
    matching_ = false;
    return JsonValue();
  }

 private:
  // Deferred reads a value where the container constructs it: the value is built in
  // its slot, never moved there.
  struct Deferred {
    TreeReader& reader;
    simdjson::dom::element element;
    int depth;
    operator JsonValue() && { return reader.read(element, depth); }
  };

  // open steps over the bracket of a container the writer would write at `depth`.
  bool open(char bracket, int depth) {
    if (depth > kMaxWriterDepth) matching_ = false;
    expect(bracket);
    return matching_;
  }

  JsonValue read_array(simdjson::dom::array array, int depth) {
    if (!open('[', depth)) return JsonValue();
    JsonValue::Array elements;
    elements.reserve(array.size());
    for (simdjson::dom::element element : array) {
      if (!elements.empty()) expect(',');
      elements.emplace_back(Deferred{*this, element, depth + 1});
      if (!matching_) return JsonValue();
    }
    expect(']');
    return JsonValue::array(std::move(elements));
  }

  JsonValue read_object(simdjson::dom::object object, int depth) {
    if (!open('{', depth)) return JsonValue();
    JsonValue::Object members;
    members.reserve(object.size());
    for (const simdjson::dom::key_value_pair& member : object) {
      if (!members.empty()) {
        expect(',');
        // Strictly ascending also rules out a repeated name.
        if (!utf16_less(members.back().first, member.key)) matching_ = false;
      }
      expect_string(member.key);
      expect(':');
      if (!matching_) return JsonValue();
      members.emplace_back(std::piecewise_construct, std::forward_as_tuple(member.key),
                           std::forward_as_tuple(Deferred{*this, member.value, depth + 1}));
      if (!matching_) return JsonValue();
    }
    expect('}');
    return JsonValue::object(std::move(members));
  }

  JsonValue read_unsigned(std::uint64_t n) {
    expect_unsigned(n);
    return JsonValue::unsigned_integer(n);
  }
};

// CanonicalScan tells from the bytes alone whether a document the parser accepts is in
// canonical form: no white space, texts escaped only as the writer escapes them, numbers
// only as the writer writes them, member names strictly ascending (so none repeats),
// containers no deeper than the writer goes. Needing no parsed document, it can run
// beside the parser. Bytes the parser refuses may get either answer, never a fault.
class CanonicalScan {
 public:
  explicit CanonicalScan(std::string_view input) : p_(input.data()), end_(input.data() + input.size()) {}

  bool canonical() {
    if (p_ == end_ || !value(0)) return false;
    return p_ == end_;
  }

 private:
  bool value(int depth) {
    if (p_ == end_) return false;
    const char c = *p_;
    if (c == '"') return text(nullptr);
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c >= '0' && c <= '9') return number();
    return false;  // negative numbers, true, false, null, white space
  }

  // open steps into a container the writer would write at `depth`; `done` when it
  // closes at once.
  bool open(int depth, char closing, bool& done) {
    if (depth > kMaxWriterDepth) return false;
    ++p_;
    done = p_ != end_ && *p_ == closing;
    if (done) ++p_;
    return true;
  }

  // next steps over the comma after an element or member, or the closing bracket (`done`).
  bool next(char closing, bool& done) {
    if (p_ == end_) return false;
    const char c = *p_++;
    done = c == closing;
    return done || c == ',';
  }

  bool array(int depth) {
    bool done = false;
    if (!open(depth, ']', done)) return false;
    while (!done) {
      if (!value(depth + 1) || !next(']', done)) return false;
    }
    return true;
  }

  bool object(int depth) {
    bool done = false;
    if (!open(depth, '}', done)) return false;
    // A name with escapes is compared as the text it stands for, kept in one of two
    // buffers: the one the previous name is not in.
    std::string unescaped[2];
    std::string_view previous;
    bool first = true;
    int spare = 0;
    while (!done) {
      if (p_ == end_ || *p_ != '"') return false;
      const char* start = p_ + 1;
      bool escaped = false;
      if (!text(&escaped)) return false;
      std::string_view name(start, static_cast<std::size_t>(p_ - 1 - start));
      if (escaped) {
        unescape(name, unescaped[spare]);
        name = unescaped[spare];
        spare ^= 1;
      }
      if (!first && !utf16_less(previous, name)) return false;
      first = false;
      previous = name;
      if (p_ == end_ || *p_++ != ':') return false;
      if (!value(depth + 1) || !next('}', done)) return false;
    }
    return true;
  }

  // text steps over a string token, checking that each escape is the writer's.
  bool text(bool* escaped) {
    ++p_;
    while (true) {
      p_ = quote_or_backslash(p_, end_);
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (escaped != nullptr) *escaped = true;
      const std::size_t escape = canonical_escape(p_, end_);
      if (escape == 0) return false;
      p_ += escape;
    }
  }

  // canonical_escape gives the length of the escape at `p` when it is the one the
  // writer makes for the character it stands for, and 0 otherwise.
  static std::size_t canonical_escape(const char* p, const char* end) {
    if (end - p < 2) return 0;
    if (short_escape_for(p[1]) != nullptr) return 2;
    if (p[1] != 'u' || end - p < 6 || p[2] != '0' || p[3] != '0' || (p[4] != '0' && p[4] != '1')) return 0;
    const char low = p[5];
    const bool hex = (low >= '0' && low <= '9') || (low >= 'a' && low <= 'f');
    if (!hex) return 0;
    // Characters with a short escape are never written as \u00XX.
    const int c = (p[4] - '0') * 16 + hex_value(low);
    return short_escape_of(static_cast<char>(c)) == nullptr ? 6 : 0;
  }

  // unescape gives the text of a name token (between its quotes) whose escapes are all
  // canonical ones.
  static void unescape(std::string_view token, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (token[i] != '\\') {
        out += token[i];
        continue;
      }
      const char kind = token[++i];
      if (kind == 'u') {
        out += static_cast<char>((token[i + 3] - '0') * 16 + hex_value(token[i + 4]));
        i += 4;
      } else {
        out += short_escape_for(kind)->character;
      }
    }
  }

  // number accepts what the writer writes: the digits of an integer up to 2^53 - 1.
  // JSON itself rules out leading zeros.
  bool number() {
    const char* start = p_;
    std::uint64_t n = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      if (p_ - start == 16) return false;  // 17 digits are past the largest
      n = n * 10 + static_cast<std::uint64_t>(*p_ - '0');
      ++p_;
    }
    if (p_ - start > 1 && *start == '0') return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    return n <= kMaxJsonInteger;
  }

  static const char* quote_or_backslash(const char* p, const char* end) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; end - p >= 16; p += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
      if (found != 0) return p + __builtin_ctz(static_cast<unsigned>(found));
    }
    for (; p != end; ++p) {
      if (*p == '"' || *p == '\\') return p;
    }
    return end;
  }

  const char* p_;
  const char* end_;
};

// has_refusal tells whether anything in the document is what the writer refuses, read
// in document order and ignoring repeated names: without one, the writer cannot fail.
bool has_refusal(simdjson::dom::element element, int depth) {
  switch (element.type()) {
    case simdjson::dom::element_type::ARRAY: {
      if (depth > kMaxWriterDepth) return true;
      // Copies: value_unsafe() refers into the temporary result.
      const simdjson::dom::array array = element.get_array().value_unsafe();
      for (simdjson::dom::element inner : array) {
        if (has_refusal(inner, depth + 1)) return true;
      }
      return false;
    }
    case simdjson::dom::element_type::OBJECT: {
      if (depth > kMaxWriterDepth) return true;
      const simdjson::dom::object object = element.get_object().value_unsafe();
      for (const simdjson::dom::key_value_pair& member : object) {
        if (has_refusal(member.value, depth + 1)) return true;
      }
      return false;
    }
    case simdjson::dom::element_type::STRING:
      return false;
    case simdjson::dom::element_type::UINT64:
      return element.get_uint64().value_unsafe() > kMaxJsonInteger;
    case simdjson::dom::element_type::INT64: {
      const std::int64_t n = element.get_int64().value_unsafe();
      return n < 0 || static_cast<std::uint64_t>(n) > kMaxJsonInteger;
    }
    case simdjson::dom::element_type::DOUBLE:
    case simdjson::dom::element_type::BOOL:
    case simdjson::dom::element_type::NULL_VALUE:
      break;
  }
  return true;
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
bool is_number_byte(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// LongInteger is an integer token beyond 64 bits: the how-many-th real of the document
// it reads as once rewritten, and its value rounded to a double.
struct LongInteger {
  std::size_t real_index;
  double value;
};

// beyond_64_bits tells whether an integer token (optional '-', then digits without a
// leading zero) lies outside the unsigned and signed 64-bit ranges.
bool beyond_64_bits(std::string_view token) {
  std::uint64_t magnitude = 0;
  const std::string_view digits = token.front() == '-' ? token.substr(1) : token;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error == std::errc::result_out_of_range) return true;
  return token.front() == '-' && magnitude > std::uint64_t{1} << 63;
}

// rewrite_long_integers rewrites, outside strings, every integer token beyond 64 bits
// as the real 1.0, padded with spaces to the same length, and lists them. The reader
// refuses such an integer with the same error as a malformed number, yet a document
// holding one has a verdict of its own: the writer refuses the integer, as it refuses
// 1.0. Only well-formed integer tokens change, so the rewritten text is well-formed
// exactly when the original is apart from those integers.
std::string rewrite_long_integers(std::string_view bytes, std::vector<LongInteger>& long_integers) {
  std::string text(bytes);
  std::size_t reals = 0;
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
    if (!is_number_byte(c)) continue;
    std::size_t end = i;
    while (end < text.size() && is_number_byte(text[end])) ++end;
    const std::string_view token(text.data() + i, end - i);
    const std::size_t first_digit = c == '-' ? 1 : 0;
    const bool integer = token.size() > first_digit && token[first_digit] != '0' &&
                         std::all_of(token.begin() + static_cast<std::ptrdiff_t>(first_digit), token.end(), is_digit);
    if (integer && beyond_64_bits(token)) {
      double value = 0;
      if (std::from_chars(token.data(), token.data() + token.size(), value).ec != std::errc{}) {
        value = c == '-' ? -HUGE_VAL : HUGE_VAL;
      }
      long_integers.push_back({reals++, value});
      text.replace(i + first_digit, 3, "1.0");
      std::fill(text.begin() + static_cast<std::ptrdiff_t>(i + first_digit + 3),
                text.begin() + static_cast<std::ptrdiff_t>(end), ' ');
    } else if ((is_digit(c) || c == '-') && token.find_first_of(".eE") != std::string_view::npos) {
      ++reals;
    }
    i = end - 1;
  }
  return text;
}

// StrictDocument is the reader's view of a well-formed document. `root` lives in the
// thread's parser until its next parse.
struct StrictDocument {
  simdjson::dom::element root;
  std::vector<LongInteger> long_integers;
};

// Below this size a second thread costs more than the scan it would take off this one.
constexpr std::size_t kParallelScanBytes = 1 << 20;

static_assert(kReadPadding >= simdjson::SIMDJSON_PADDING, "the parser reads this far behind a document");

// read_strict applies the size limit, then reads `bytes` as strict JSON. Errors:
// "document size", the reader's own. `padded`: the bytes are followed by kReadPadding
// readable bytes, so the parser needs no copy of them.
[[nodiscard]] Result<StrictDocument> read_strict(std::string_view bytes, std::size_t limit, bool padded = false) {
  if (bytes.size() > limit) return fail("document size");
  simdjson::dom::parser* parser = TRY(thread_parser());
  StrictDocument document;
  // An empty view may have no buffer at all; the reader copies from it regardless.
  auto parsed = parser->parse(bytes.empty() ? "" : bytes.data(), bytes.size(), !padded || bytes.empty());
  if (parsed.error() == simdjson::NUMBER_ERROR) {
    const std::string rewritten = rewrite_long_integers(bytes, document.long_integers);
    if (!document.long_integers.empty()) parsed = parser->parse(rewritten.data(), rewritten.size());
  }
  if (parsed.error() != simdjson::SUCCESS) return fail(simdjson::error_message(parsed.error()));
  document.root = parsed.value_unsafe();
  return document;
}

// TreeBuilder makes the value of a strict document: members in canonical order, the
// later of two equal names replacing the earlier, integers beyond 64 bits as reals.
class TreeBuilder {
 public:
  explicit TreeBuilder(const std::vector<LongInteger>& long_integers) : long_integers_(long_integers) {}

  JsonValue build(simdjson::dom::element element) {
    switch (element.type()) {
      case simdjson::dom::element_type::ARRAY: {
        const simdjson::dom::array array = element.get_array().value_unsafe();
        JsonValue::Array elements;
        elements.reserve(array.size());
        for (simdjson::dom::element inner : array) elements.push_back(build(inner));
        return JsonValue::array(std::move(elements));
      }
      case simdjson::dom::element_type::OBJECT:
        return build_object(element.get_object().value_unsafe());
      case simdjson::dom::element_type::STRING:
        return JsonValue::string(std::string(element.get_string().value_unsafe()));
      case simdjson::dom::element_type::UINT64:
        return JsonValue::unsigned_integer(element.get_uint64().value_unsafe());
      case simdjson::dom::element_type::INT64: {
        const std::int64_t n = element.get_int64().value_unsafe();
        if (n >= 0) return JsonValue::unsigned_integer(static_cast<std::uint64_t>(n));
        return JsonValue::negative_integer(n);
      }
      case simdjson::dom::element_type::DOUBLE:
        return build_real(element.get_double().value_unsafe());
      case simdjson::dom::element_type::BOOL:
        return JsonValue::boolean(element.get_bool().value_unsafe());
      case simdjson::dom::element_type::NULL_VALUE:
        break;
    }
    return JsonValue::null();
  }

 private:
  // Reals come in document order, as the rewriting listed them.
  JsonValue build_real(double value) {
    if (next_long_ < long_integers_.size() && long_integers_[next_long_].real_index == reals_) {
      value = long_integers_[next_long_++].value;
    }
    ++reals_;
    return JsonValue::real(value);
  }

  JsonValue build_object(simdjson::dom::object object) {
    JsonValue::Object members;
    members.reserve(object.size());
    bool ascending = true;
    for (const simdjson::dom::key_value_pair& member : object) {
      if (!members.empty() && !utf16_less(members.back().first, member.key)) ascending = false;
      std::string name(member.key);
      members.emplace_back(std::move(name), build(member.value));
    }
    if (ascending) return JsonValue::object(std::move(members));
    const std::vector<std::size_t> order = canonical_order(members);
    JsonValue::Object unique;
    unique.reserve(order.size());
    for (const std::size_t i : order) unique.push_back(std::move(members[i]));
    return JsonValue::object(std::move(unique));
  }

  const std::vector<LongInteger>& long_integers_;
  std::size_t next_long_ = 0;
  std::size_t reals_ = 0;
};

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
  const auto at =
      std::lower_bound(object->begin(), object->end(), name,
                       [](const Member& member, const std::string& n) { return utf16_less(member.first, n); });
  if (at != object->end() && at->first == name) {
    at->second = std::move(value);
  } else {
    object->emplace(at, std::move(name), std::move(value));
  }
}

bool utf16_less(std::string_view a, std::string_view b) { return utf16_compare(a, b) < 0; }

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  if (!needs_escape(text)) {
    out += text;
    out += '"';
    return;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!escaped_byte(c)) continue;
    out.append(text.data() + start, i - start);
    append_escape(out, c);
    start = i + 1;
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

Result<JsonValue> parse_json(std::string_view bytes, std::size_t limit) {
  const StrictDocument document = TRY(read_strict(bytes, limit));
  return TreeBuilder(document.long_integers).build(document.root);
}

Result<JsonValue> parse_canonical_json(std::string_view bytes, std::size_t limit) {
  const StrictDocument document = TRY(read_strict(bytes, limit));
  // White space around the value is found only at the end of the comparison: look first.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  if (document.long_integers.empty() && !space(bytes.front()) && !space(bytes.back())) {
    TreeReader reader(bytes);
    JsonValue value = reader.read(document.root, 0);
    if (reader.canonical()) return value;
  }
  // Refused: the rules read literally tell why. The writer's refusal comes first, met in
  // canonical order, then the comparison. Most refused documents hold nothing the writer
  // refuses: they need no tree, and no sorting.
  if (!has_refusal(document.root, 0)) return fail("non-canonical JSON");
  JsonValue value = TreeBuilder(document.long_integers).build(document.root);
  std::string written;
  written.reserve(bytes.size());
  TRY(write_canonical_json(value, 0, written));
  if (written == bytes) return value;
  return fail("non-canonical JSON");
}

namespace canonical_dom {

std::optional<simdjson::dom::element> canonical_root(const std::string& bytes, std::size_t limit) {
  if (bytes.size() > limit) return std::nullopt;
  // A large document is scanned on a second thread while this one parses it.
  bool canonical = false;
  std::jthread scan;
  if (bytes.size() >= kParallelScanBytes) {
    try {
      scan = std::jthread([&] { canonical = CanonicalScan(bytes).canonical(); });
    } catch (const std::system_error&) {
      // No thread to be had: scanned on this one below.
    }
  }
  auto document = read_strict(bytes, limit, bytes.capacity() - bytes.size() >= kReadPadding);
  if (scan.joinable()) {
    scan.join();
  } else if (document) {
    canonical = CanonicalScan(bytes).canonical();
  }
  // Long integers are never canonical: the scan refuses them too.
  if (!document || !canonical) return std::nullopt;
  return document->root;
}

JsonValue tree_of(simdjson::dom::element element) {
  static const std::vector<LongInteger> kNone;
  return TreeBuilder(kNone).build(element);
}

}  // namespace canonical_dom

}  // namespace distribution
