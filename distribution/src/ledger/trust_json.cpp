// The ledger file form: one compact writer and a strict reader for Trust, Stream
// and the stored decision records.

#include <simdjson.h>

#include <array>
#include <bitset>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "distribution/ledger.hpp"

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

void append_string_map(std::string& out, const std::map<std::string, std::string>& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    append_key(out, key);
    append_json_string(out, value);
  }
  out += '}';
}

void append_decisions(std::string& out, const Stream& stream) {
  out += '{';
  bool first = true;
  for (const auto& [sequence, entry] : stream.decisions) {
    if (!first) out += ',';
    first = false;
    append_key(out, std::to_string(sequence));
    out += '[';
    append_json_string(out, entry.first);
    out += ',';
    append_json_string(out, entry.second);
    out += ']';
  }
  out += '}';
}

void append_stream(std::string& out, const Stream& stream) {
  out += "{\"sequence\":";
  out += std::to_string(stream.sequence);
  out += ",\"envelope\":";
  append_json_string(out, stream.envelope);
  out += ",\"highest\":";
  append_json_string(out, stream.highest);
  out += ",\"issued_at\":";
  append_json_string(out, stream.issued_at);
  out += ",\"decisions\":";
  append_decisions(out, stream);
  out += ",\"retired\":[";
  bool first = true;
  for (const auto& digest : stream.retired) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, digest);
  }
  out += "],\"pending\":";
  out += stream.pending ? "true" : "false";
  out += ",\"manifests\":{";
  first = true;
  for (const auto& [digest, decision] : stream.manifests) {
    if (!first) out += ',';
    first = false;
    append_key(out, digest);
    append_stored_decision(out, decision);
  }
  out += "},\"proofs\":";
  append_string_map(out, stream.proofs);
  out += '}';
}

// ---- Reader -----------------------------------------------------------------

Error reader_error(simdjson::error_code code) { return Error{simdjson::error_message(code), nullptr, 0}; }

std::unexpected<Error> mistyped(std::string_view name) { return fail("mistyped member " + std::string(name)); }

// Fields takes one object apart by name: each listed key at most once, no other key.
template <std::size_t N>
class Fields {
 public:
  Fields(const std::array<std::string_view, N>& names, std::bitset<N> optional) : names_(names), optional_(optional) {}

  [[nodiscard]] Result<> read(element value, std::string_view record) {
    object members;
    if (value.get_object().get(members) != simdjson::SUCCESS) return mistyped(record);
    for (auto [key, member] : members) {
      std::size_t index = 0;
      while (index < N && names_[index] != key) ++index;
      if (index == N) return fail("unknown member " + std::string(key));
      if (seen_[index]) return fail("duplicate member " + std::string(key));
      seen_[index] = true;
      values_[index] = member;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen_[i] && !optional_[i]) return fail("missing member " + std::string(names_[i]));
    }
    return {};
  }

  bool has(std::size_t i) const { return seen_[i]; }
  element at(std::size_t i) const { return values_[i]; }

  [[nodiscard]] Result<std::string> text(std::size_t i) const {
    std::string_view s;
    if (values_[i].get_string().get(s) != simdjson::SUCCESS) return mistyped(names_[i]);
    return std::string(s);
  }
  [[nodiscard]] Result<std::uint64_t> unsigned_integer(std::size_t i) const {
    std::uint64_t n = 0;
    if (values_[i].get_uint64().get(n) != simdjson::SUCCESS) return mistyped(names_[i]);
    return n;
  }
  [[nodiscard]] Result<std::int64_t> signed_integer(std::size_t i) const {
    std::int64_t n = 0;
    if (values_[i].get_int64().get(n) != simdjson::SUCCESS) return mistyped(names_[i]);
    return n;
  }
  [[nodiscard]] Result<bool> boolean(std::size_t i) const {
    bool b = false;
    if (values_[i].get_bool().get(b) != simdjson::SUCCESS) return mistyped(names_[i]);
    return b;
  }
  [[nodiscard]] Result<object> members(std::size_t i) const {
    object o;
    if (values_[i].get_object().get(o) != simdjson::SUCCESS) return mistyped(names_[i]);
    return o;
  }
  [[nodiscard]] Result<array> elements(std::size_t i) const {
    array a;
    if (values_[i].get_array().get(a) != simdjson::SUCCESS) return mistyped(names_[i]);
    return a;
  }
  [[nodiscard]] Result<std::vector<std::string>> texts(std::size_t i) const {
    auto list = TRY(elements(i));
    std::vector<std::string> out;
    out.reserve(list.size());
    for (element item : list) {
      std::string_view s;
      if (item.get_string().get(s) != simdjson::SUCCESS) return mistyped(names_[i]);
      out.emplace_back(s);
    }
    return out;
  }

 private:
  const std::array<std::string_view, N>& names_;
  std::bitset<N> optional_;
  std::bitset<N> seen_;
  std::array<element, N> values_{};
};

template <class R>
[[nodiscard]] Result<R> read_stored(element value, std::string_view record);

template <class R, class T>
constexpr bool is_optional_member(const Member<R, T>&) {
  return kIsOptional<T>;
}

template <class Tuple>
constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<Tuple>>;

// The record's member names and which of them may be absent, from its member table.
template <class R>
struct StoredKeys {
  static constexpr auto& members = RecordMembers<R>::members;
  static constexpr std::size_t count = kCount<decltype(members)>;
  static constexpr std::array<std::string_view, count> names =
      std::apply([](const auto&... m) { return std::array<std::string_view, count>{m.name...}; }, members);
  static constexpr unsigned long long optional = std::apply(
      [](const auto&... m) {
        unsigned long long bits = 0;
        std::size_t i = 0;
        ((bits |= static_cast<unsigned long long>(is_optional_member(m)) << i++), ...);
        return bits;
      },
      members);
};

template <class R, class T, std::size_t N>
[[nodiscard]] Result<> read_stored_member(const Fields<N>& f, std::size_t i, R& record, const Member<R, T>& member) {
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
  Fields<Keys::count> f(Keys::names, std::bitset<Keys::count>(Keys::optional));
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
    if (!created) return fail("duplicate member " + std::string(key));
  }
  return out;
}

[[nodiscard]] Result<std::map<std::uint64_t, std::pair<std::string, std::string>>> read_decisions(object members) {
  std::map<std::uint64_t, std::pair<std::string, std::string>> out;
  for (auto [key, value] : members) {
    auto sequence = sequence_key(key);
    if (!sequence) return mistyped("decisions");
    auto [slot, created] = out.try_emplace(*sequence);
    if (!created) return fail("duplicate member " + std::string(key));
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
  Fields<9> f(kStreamKeys, 0b100000000);
  TRY(f.read(value, "streams"));
  Stream s;
  s.sequence = TRY(f.unsigned_integer(0));
  s.envelope = TRY(f.text(1));
  s.highest = TRY(f.text(2));
  s.issued_at = TRY(f.text(3));
  s.decisions = TRY(read_decisions(TRY(f.members(4))));
  for (auto& digest : TRY(f.texts(5))) {
    std::string copy = digest;
    if (!s.retired.insert(std::move(digest)).second) return fail("duplicate member " + copy);
  }
  s.pending = TRY(f.boolean(6));
  for (auto [key, decision] : TRY(f.members(7))) {
    auto [slot, created] = s.manifests.try_emplace(std::string(key));
    if (!created) return fail("duplicate member " + std::string(key));
    slot->second = TRY(read_stored<Decision>(decision, "manifests"));
  }
  if (f.has(8)) s.proofs = TRY(read_string_map(TRY(f.members(8)), "proofs"));
  return s;
}

constexpr std::array<std::string_view, 6> kTrustKeys = {"anchor",   "roots",   "last_time",
                                                        "versions", "bundles", "streams"};

[[nodiscard]] Result<Trust> read_trust_value(element value) {
  Fields<6> f(kTrustKeys, 0);
  TRY(f.read(value, "ledger"));
  Trust t;
  t.anchor = TRY(f.text(0));
  t.roots = TRY(f.texts(1));
  t.last_time = TRY(f.signed_integer(2));
  t.versions = TRY(read_string_map(TRY(f.members(3)), "versions"));
  t.bundles = TRY(read_string_map(TRY(f.members(4)), "bundles"));
  for (auto [key, stream] : TRY(f.members(5))) {
    auto [slot, created] = t.streams.try_emplace(std::string(key));
    if (!created) return fail("duplicate member " + std::string(key));
    slot->second = TRY(read_stream(stream));
  }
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
  out += "{\"anchor\":";
  append_json_string(out, trust.anchor);
  out += ",\"roots\":[";
  bool first = true;
  for (const auto& text : trust.roots) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, text);
  }
  out += "],\"last_time\":";
  out += std::to_string(trust.last_time);
  out += ",\"versions\":";
  append_string_map(out, trust.versions);
  out += ",\"bundles\":";
  append_string_map(out, trust.bundles);
  out += ",\"streams\":{";
  first = true;
  for (const auto& [key, stream] : trust.streams) {
    if (!first) out += ',';
    first = false;
    append_key(out, key);
    append_stream(out, stream);
  }
  out += "}}";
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
