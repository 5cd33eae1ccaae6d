// The ledger file form: one compact writer and a strict reader for Trust, Stream
// and the stored decision records.

#include <simdjson.h>

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "distribution/ledger.hpp"
#include "distribution/record_fields.hpp"
#include "protocol/record_tables.hpp"

namespace distribution {
namespace {

// Deepest ledger value: Trust > streams > Stream > manifests > Decision > retirements > blocks.
constexpr std::size_t kLedgerDepth = 16;

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// ---- Writer -----------------------------------------------------------------

void append_key(std::string& out, std::string_view key) {
  append_json_string(out, key);
  out += ':';
}

// append_joined writes `items` comma-separated between `open` and `close`, each by `write`.
template <class Items, class Write>
void append_joined(std::string& out, char open, const Items& items, char close, Write write) {
  out += open;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write(item);
  }
  out += close;
}

void append_texts(std::string& out, const auto& texts) {
  append_joined(out, '[', texts, ']', [&](const std::string& text) { append_json_string(out, text); });
}

// append_members writes a map as an object: each key, then its value by `write`.
template <class Map, class Write>
void append_members(std::string& out, const Map& map, Write write) {
  append_joined(out, '{', map, '}', [&](const auto& member) {
    append_key(out, member.first);
    write(member.second);
  });
}

void append_string_map(std::string& out, const std::map<std::string, std::string>& map) {
  append_members(out, map, [&](const std::string& value) { append_json_string(out, value); });
}

void append_decisions(std::string& out, const Stream& stream) {
  append_joined(out, '{', stream.decisions, '}', [&](const auto& decision) {
    append_key(out, std::to_string(decision.first));
    out += '[';
    append_json_string(out, decision.second.first);
    out += ',';
    append_json_string(out, decision.second.second);
    out += ']';
  });
}

// Members writes one object, a member at a time; add() gives the text to write the value into.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) { out_ += '{'; }
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;
  ~Members() { out_ += '}'; }

  // `name` is one of the record's own names, which need no escaping.
  std::string& add(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void append_stream(std::string& out, const Stream& stream) {
  Members m(out);
  m.add("sequence") += std::to_string(stream.sequence);
  append_json_string(m.add("envelope"), stream.envelope);
  append_json_string(m.add("highest"), stream.highest);
  append_json_string(m.add("issued_at"), stream.issued_at);
  append_decisions(m.add("decisions"), stream);
  append_texts(m.add("retired"), stream.retired);
  m.add("pending") += stream.pending ? "true" : "false";
  append_members(m.add("manifests"), stream.manifests,
                 [&](const Decision& decision) { append_stored_decision(out, decision); });
  append_string_map(m.add("proofs"), stream.proofs);
}

// ---- Reader -----------------------------------------------------------------

Error reader_error(simdjson::error_code code) { return Error{simdjson::error_message(code), nullptr, 0}; }

std::unexpected<Error> mistyped(std::string_view name) { return fail("mistyped member " + std::string(name)); }

std::unexpected<Error> duplicate(std::string_view key) { return fail("duplicate member " + std::string(key)); }

// read_keyed reads an object into `out`, each value by `read`; a repeated key is refused
// before its value is read.
template <class Map, class Read>
[[nodiscard]] Result<> read_keyed(object members, Map& out, Read read) {
  for (auto [key, value] : members) {
    auto [slot, created] = out.try_emplace(std::string(key));
    if (!created) return duplicate(key);
    slot->second = TRY(read(value));
  }
  return {};
}

template <class R>
[[nodiscard]] Result<R> read_stored(element value, std::string_view record);

template <class R, class T>
constexpr bool is_optional_member(const Member<R, T>&) {
  return kIsOptional<T>;
}

// The record's member names and which of them may be absent, from its member table.
template <class R>
struct StoredKeys {
  static constexpr auto& members = RecordMembers<R>::members;
  static constexpr auto& names = record_tables::kMemberNames<R>;
  static constexpr std::uint32_t optional = std::apply(
      [](const auto&... m) {
        std::uint32_t bits = 0;
        std::uint32_t i = 0;
        ((bits |= static_cast<std::uint32_t>(is_optional_member(m)) << i++), ...);
        return bits;
      },
      members);
};

template <class R, class T>
[[nodiscard]] Result<> read_stored_member(const RecordFields& f, std::size_t i, R& record, const Member<R, T>& member) {
  T& out = record.*member.field;
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    out = TRY(f.unsigned_integer(i));
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = TRY(f.text(i));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out = TRY(f.texts(i));
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (f.has(i)) out = TRY(f.text(i));
  } else {
    if (f.has(i)) out = TRY(read_stored<typename T::value_type>(f.at(i), member.name));
  }
  return {};
}

template <class R>
Result<R> read_stored(element value, std::string_view record) {
  using Keys = StoredKeys<R>;
  RecordFields f(Keys::names, Keys::optional);
  TRY(f.read(value, record));
  R out;
  Result<> status;
  std::apply(
      [&](const auto&... member) {
        std::size_t i = 0;
        static_cast<void>(((status = read_stored_member(f, i++, out, member)) && ...));
      },
      Keys::members);
  TRY(status);
  return out;
}

// A sequence key is the canonical decimal form, so that two keys never name one number.
std::optional<std::uint64_t> sequence_key(std::string_view key) {
  if (key.empty() || (key.size() > 1 && key[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return n;
}

[[nodiscard]] Result<std::map<std::string, std::string>> read_string_map(object members, std::string_view name) {
  std::map<std::string, std::string> out;
  for (auto [key, value] : members) {
    std::string_view s;
    if (value.get_string().get(s) != simdjson::SUCCESS) return mistyped(name);
    auto [slot, created] = out.try_emplace(std::string(key), s);
    if (!created) return duplicate(key);
  }
  return out;
}

[[nodiscard]] Result<std::map<std::uint64_t, std::pair<std::string, std::string>>> read_decisions(object members) {
  std::map<std::uint64_t, std::pair<std::string, std::string>> out;
  for (auto [key, value] : members) {
    auto sequence = sequence_key(key);
    if (!sequence) return mistyped("decisions");
    auto [slot, created] = out.try_emplace(*sequence);
    if (!created) return duplicate(key);
    array pair;
    std::string_view version;
    std::string_view manifest;
    if (value.get_array().get(pair) != simdjson::SUCCESS || pair.size() != 2 ||
        pair.at(0).get_string().get(version) != simdjson::SUCCESS ||
        pair.at(1).get_string().get(manifest) != simdjson::SUCCESS) {
      return mistyped("decisions");
    }
    slot->second = {std::string(version), std::string(manifest)};
  }
  return out;
}

constexpr std::array<std::string_view, 9> kStreamKeys = {"sequence", "envelope", "highest",   "issued_at", "decisions",
                                                         "retired",  "pending",  "manifests", "proofs"};

[[nodiscard]] Result<Stream> read_stream(element value) {
  RecordFields f(kStreamKeys, 1U << 8);  // "proofs" may be absent
  TRY(f.read(value, "streams"));
  Stream s;
  s.sequence = TRY(f.unsigned_integer(0));
  s.envelope = TRY(f.text(1));
  s.highest = TRY(f.text(2));
  s.issued_at = TRY(f.text(3));
  s.decisions = TRY(read_decisions(TRY(f.members(4))));
  for (auto& digest : TRY(f.texts(5))) {
    std::string copy = digest;
    if (!s.retired.insert(std::move(digest)).second) return duplicate(copy);
  }
  s.pending = TRY(f.boolean(6));
  TRY(read_keyed(TRY(f.members(7)), s.manifests,
                 [](element decision) { return read_stored<Decision>(decision, "manifests"); }));
  if (f.has(8)) s.proofs = TRY(read_string_map(TRY(f.members(8)), "proofs"));
  return s;
}

constexpr std::array<std::string_view, 6> kTrustKeys = {"anchor",   "roots",   "last_time",
                                                        "versions", "bundles", "streams"};

[[nodiscard]] Result<Trust> read_trust_value(element value) {
  RecordFields f(kTrustKeys, 0);
  TRY(f.read(value, "ledger"));
  Trust t;
  t.anchor = TRY(f.text(0));
  t.roots = TRY(f.texts(1));
  t.last_time = TRY(f.signed_integer(2));
  t.versions = TRY(read_string_map(TRY(f.members(3)), "versions"));
  t.bundles = TRY(read_string_map(TRY(f.members(4)), "bundles"));
  TRY(read_keyed(TRY(f.members(5)), t.streams, read_stream));
  return t;
}

}  // namespace

Trust new_trust(std::string_view anchor_document) {
  Trust t;
  t.anchor = sha256_hex(anchor_document);
  return t;
}

std::string write_trust(const Trust& trust) {
  std::string out;
  {
    Members m(out);
    append_json_string(m.add("anchor"), trust.anchor);
    append_texts(m.add("roots"), trust.roots);
    m.add("last_time") += std::to_string(trust.last_time);
    append_string_map(m.add("versions"), trust.versions);
    append_string_map(m.add("bundles"), trust.bundles);
    append_members(m.add("streams"), trust.streams, [&](const Stream& stream) { append_stream(out, stream); });
  }
  return out;
}

Result<Trust> read_trust(std::string_view bytes) {
  if (bytes.size() > kMaxLedgerBytes) return fail("size limit");
  simdjson::dom::parser parser(kMaxLedgerBytes);
  if (auto code = parser.allocate(bytes.size(), kLedgerDepth); code != simdjson::SUCCESS) {
    return std::unexpected(reader_error(code));
  }
  element root;
  if (auto code = parser.parse(bytes.data(), bytes.size()).get(root); code != simdjson::SUCCESS) {
    return std::unexpected(reader_error(code));
  }
  return read_trust_value(root);
}

}  // namespace distribution
