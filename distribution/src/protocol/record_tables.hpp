#pragma once
// Records from their member tables (RecordMembers<R>). Each member type has one codec,
// Codec<T>, which reads it from any tree, writes its compact form, gives its JSON value
// and compares it; the readers, the writer, the JSON value and the comparison of a record
// walk the record's table and hand each member to its type's codec.
//
// A codec gives, for a member present under `name`:
//   read(V value, name, T& out)     V picks the tree: const JsonValue* (read in place),
//                                   JsonValue* (owned: texts moved out), dom::element
//   check(value, name, out)         first pass of a record read in place: what is judged
//   convert(value, name, out)       before the unknown members, and what after (items)
//   append(out, value, absent)      compact form; present(value): false only for nullopt
//   value(value), equal(a, b)       JSON value; member by member comparison
// Absence is the tables' to judge (optional, or Absent::empty): a codec sees only members
// that are there.

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "distribution/protocol.hpp"
#include "protocol/record_members.hpp"
#include "protocol/record_reader.hpp"

namespace distribution::record_tables {

template <class T>
struct Codec;

template <class T>
concept Record = requires { RecordMembers<T>::members; };

// What the compact form writes for an absent optional member.
enum class AbsentAs : bool { left_out, null };

// The names of a record's members, in table order.
template <class R>
inline constexpr auto kMemberNames =
    std::apply([](const auto&... member) { return std::array<std::string_view, sizeof...(member)>{member.name...}; },
               RecordMembers<R>::members);

template <class R, class T>
constexpr bool is_required(const Member<R, T>& member) {
  return !kIsOptional<T> && member.absent == Absent::refused;
}

// Bit i: member i of the table must be present.
template <class R>
inline constexpr std::uint32_t kRequiredMembers = std::apply(
    [](const auto&... member) {
      std::uint32_t bits = 0;
      std::uint32_t bit = 1;
      ((bits |= is_required(member) ? bit : 0, bit <<= 1), ...);
      return bits;
    },
    RecordMembers<R>::members);

// The tree a value handle belongs to.
template <class V>
struct TreeOfValue;
template <>
struct TreeOfValue<const JsonValue*> {
  using type = JsonTree;
};
template <>
struct TreeOfValue<JsonValue*> {
  using type = OwnedTree;
};
template <>
struct TreeOfValue<simdjson::dom::element> {
  using type = DomTree;
};
template <class V>
using TreeOf = typename TreeOfValue<V>::type;

// The name a record is read under at `name` (a member, or a list's item).
template <class T>
constexpr std::string_view item_name(std::string_view list) {
  if constexpr (requires { RecordMembers<T>::list_item; }) {
    return RecordMembers<T>::list_item;
  } else {
    return list;
  }
}

// ---- Record readers -------------------------------------------------------------

// read_checked reads a record in place: plain members in table order, then the names (no
// unknown member), then the items of lists and nested records.
template <class R>
[[nodiscard]] Result<> read_checked(const JsonValue& value, std::string_view record, R& out);
// read_taken reads a record from a value it owns: each member in full at its place, texts
// moved out, then the names.
template <class R>
[[nodiscard]] Result<> read_taken(JsonValue& value, std::string_view record, R& out);
// read_dom reads a record from the DOM: the names (unknown, then repeated), the members
// missing in table order, then each member in table order. It gives the members written
// (bit i for member i of the table).
template <class R>
[[nodiscard]] Result<std::uint32_t> read_dom(simdjson::dom::element value, std::string_view record, R& out);

template <class R>
void append_record(std::string& out, const R& record, AbsentAs absent);
template <class R>
JsonValue record_value(const R& record);
template <class R>
bool record_equal(const R& a, const R& b);

// ---- Codecs -----------------------------------------------------------------------

// A value read whole in the first pass of a record read in place.
template <class T>
struct ScalarCodec {
  template <class V>
  [[nodiscard]] static Result<> read(V value, std::string_view name, T& out) {
    if (!TreeOf<V>::get(value, out)) return member_error("mistyped", name);
    return {};
  }
  [[nodiscard]] static Result<> check(const JsonValue& value, std::string_view name, T& out) {
    return read(&value, name, out);
  }
  [[nodiscard]] static Result<> convert(const JsonValue&, std::string_view, T&) { return {}; }
  static bool present(const T&) { return true; }
  static bool equal(const T& a, const T& b) { return a == b; }
};

template <>
struct Codec<std::uint64_t> : ScalarCodec<std::uint64_t> {
  static void append(std::string& out, std::uint64_t value, AbsentAs) { out += std::to_string(value); }
  static JsonValue value(std::uint64_t value) { return JsonValue::unsigned_integer(value); }
};

template <>
struct Codec<std::int64_t> : ScalarCodec<std::int64_t> {
  static void append(std::string& out, std::int64_t value, AbsentAs) { out += std::to_string(value); }
  static JsonValue value(std::int64_t value) {
    return value < 0 ? JsonValue::negative_integer(value)
                     : JsonValue::unsigned_integer(static_cast<std::uint64_t>(value));
  }
};

template <>
struct Codec<bool> : ScalarCodec<bool> {
  static void append(std::string& out, bool value, AbsentAs) { out += value ? "true" : "false"; }
  static JsonValue value(bool value) { return JsonValue::boolean(value); }
};

template <>
struct Codec<std::string> : ScalarCodec<std::string> {
  template <class V>
  [[nodiscard]] static Result<> read(V value, std::string_view name, std::string& out) {
    using Tree = TreeOf<V>;
    if constexpr (ViewsTexts<Tree>) {
      // Assigned in place: the ledger and a manifest have texts in every record.
      std::string_view text;
      if (!Tree::get(value, text)) return member_error("mistyped", name);
      out.assign(text);
    } else {
      if (!Tree::get(value, out)) return member_error("mistyped", name);
    }
    return {};
  }
  [[nodiscard]] static Result<> check(const JsonValue& value, std::string_view name, std::string& out) {
    return read(&value, name, out);
  }
  static void append(std::string& out, const std::string& value, AbsentAs) { append_json_string(out, value); }
  static JsonValue value(const std::string& value) { return JsonValue::string(value); }
};

// A container: its kind is judged in the first pass, its items in the second.
template <class T, class Kind>
struct ContainerCodec {
  [[nodiscard]] static Result<> check(const JsonValue& value, std::string_view name, T&) {
    Kind kind{};
    if (!JsonTree::get(&value, kind)) return member_error("mistyped", name);
    return {};
  }
  [[nodiscard]] static Result<> convert(const JsonValue& value, std::string_view name, T& out) {
    return Codec<T>::read(&value, name, out);
  }
  static bool present(const T&) { return true; }
};

// Writes `items` comma-separated between `open` and `close`, each by `write`.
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

// A list of items, each by its codec: written, valued and compared alike for any range.
template <class C>
struct ListCodec : ContainerCodec<C, JsonTree::List> {
  using Item = typename C::value_type;
  static void append(std::string& out, const C& value, AbsentAs absent) {
    append_joined(out, '[', value, ']', [&](const Item& item) { Codec<Item>::append(out, item, absent); });
  }
  static JsonValue value(const C& value) {
    JsonValue::Array items;
    items.reserve(value.size());
    for (const Item& item : value) items.push_back(Codec<Item>::value(item));
    return JsonValue::array(std::move(items));
  }
  static bool equal(const C& a, const C& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Item& x, const Item& y) { return Codec<Item>::equal(x, y); });
  }
};

template <class T>
struct Codec<std::vector<T>> : ListCodec<std::vector<T>> {
  template <class V>
  [[nodiscard]] static Result<> read(V value, std::string_view name, std::vector<T>& out) {
    using Tree = TreeOf<V>;
    typename Tree::List list{};
    if (!Tree::get(value, list)) return member_error("mistyped", name);
    out.reserve(Tree::count(list));
    for (auto&& item : Tree::items(list)) TRY(Codec<T>::read(Tree::item(item), item_name<T>(name), out.emplace_back()));
    return {};
  }
};

// A set is a list whose items are all different: "duplicate member ITEM" for the first
// repeat, once the whole list has read.
template <class T>
struct Codec<std::set<T>> : ListCodec<std::set<T>> {
  template <class V>
  [[nodiscard]] static Result<> read(V value, std::string_view name, std::set<T>& out) {
    std::vector<T> items;
    TRY(Codec<std::vector<T>>::read(value, name, items));
    for (T& item : items) {
      auto [slot, created] = out.insert(std::move(item));
      if (!created) return member_error("duplicate", *slot);
    }
    return {};
  }
};

// Two values as a list of exactly two.
template <class A, class B>
struct Codec<std::pair<A, B>> : ContainerCodec<std::pair<A, B>, JsonTree::List> {
  template <class V>
  [[nodiscard]] static Result<> read(V value, std::string_view name, std::pair<A, B>& out) {
    using Tree = TreeOf<V>;
    typename Tree::List list{};
    if (!Tree::get(value, list) || Tree::count(list) != 2) return member_error("mistyped", name);
    bool first = true;
    for (auto&& item : Tree::items(list)) {
      TRY(first ? Codec<A>::read(Tree::item(item), name, out.first)
                : Codec<B>::read(Tree::item(item), name, out.second));
      first = false;
    }
    return {};
  }
  static void append(std::string& out, const std::pair<A, B>& value, AbsentAs absent) {
    out += '[';
    Codec<A>::append(out, value.first, absent);
    out += ',';
    Codec<B>::append(out, value.second, absent);
    out += ']';
  }
  static JsonValue value(const std::pair<A, B>& value) {
    return JsonValue::array({Codec<A>::value(value.first), Codec<B>::value(value.second)});
  }
  static bool equal(const std::pair<A, B>& a, const std::pair<A, B>& b) {
    return Codec<A>::equal(a.first, b.first) && Codec<B>::equal(a.second, b.second);
  }
};

// How a map's keys are written: texts as they are, numbers as their canonical decimal, so
// that two keys never name one number ("mistyped member NAME" for any other key).
template <class K>
struct MapKey;
template <>
struct MapKey<std::string> {
  static std::optional<std::string> parse(std::string_view key) { return std::string(key); }
  static const std::string& text(const std::string& key) { return key; }
};
template <>
struct MapKey<std::uint64_t> {
  static std::optional<std::uint64_t> parse(std::string_view key) {
    if (key.empty() || (key.size() > 1 && key[0] == '0')) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
    if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return n;
  }
  static std::string text(std::uint64_t key) { return std::to_string(key); }
};

// A map as an object. A key repeated (the DOM shows every copy) is "duplicate member KEY":
// a text by text key is read before the repeat is judged, any other value after. In a
// signed document a record goes by its key where its table says so, elsewhere by the
// map's name.
template <class K, class T>
struct Codec<std::map<K, T>> : ContainerCodec<std::map<K, T>, JsonTree::Object> {
  template <class V>
  [[nodiscard]] static Result<> read(V value, std::string_view name, std::map<K, T>& out) {
    using Tree = TreeOf<V>;
    typename Tree::Object members{};
    if (!Tree::get(value, members)) return member_error("mistyped", name);
    for (auto c = Tree::begin(members); c != Tree::end(members); Tree::next(c)) {
      const std::string_view text = Tree::key(c);
      std::optional<K> key = MapKey<K>::parse(text);
      if (!key) return member_error("mistyped", name);
      const std::size_t before = out.size();
      if constexpr (std::is_same_v<K, std::string> && !Record<T>) {
        T item{};
        TRY(Codec<T>::read(Tree::value(c), name, item));
        out.try_emplace(out.end(), std::move(*key), std::move(item));
        if (out.size() == before) return member_error("duplicate", text);
      } else {
        T& slot = out.try_emplace(out.end(), std::move(*key))->second;
        if (out.size() == before) return member_error("duplicate", text);
        TRY(Codec<T>::read(Tree::value(c), entry_name<Tree>(name, text), slot));
      }
    }
    return {};
  }
  static void append(std::string& out, const std::map<K, T>& value, AbsentAs absent) {
    append_joined(out, '{', value, '}', [&](const auto& entry) {
      append_json_string(out, MapKey<K>::text(entry.first));
      out += ':';
      Codec<T>::append(out, entry.second, absent);
    });
  }
  static JsonValue value(const std::map<K, T>& value) {
    JsonValue out = JsonValue::object();
    for (const auto& [key, item] : value) out.set(std::string(MapKey<K>::text(key)), Codec<T>::value(item));
    return out;
  }
  static bool equal(const std::map<K, T>& a, const std::map<K, T>& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i->first != j->first || !Codec<T>::equal(i->second, j->second)) return false;
    }
    return true;
  }

 private:
  template <class Tree>
  static std::string_view entry_name(std::string_view name, std::string_view key) {
    if constexpr (!std::is_same_v<Tree, DomTree> && requires { RecordMembers<T>::named_by_key; }) {
      return key;
    } else {
      return name;
    }
  }
};

// An optional member: absent is nullopt (the tables handle absence), present as T.
template <class T>
struct Codec<std::optional<T>> {
  template <class V>
  [[nodiscard]] static Result<> read(V value, std::string_view name, std::optional<T>& out) {
    return Codec<T>::read(value, name, out.emplace());
  }
  [[nodiscard]] static Result<> check(const JsonValue& value, std::string_view name, std::optional<T>& out) {
    return Codec<T>::check(value, name, out.emplace());
  }
  [[nodiscard]] static Result<> convert(const JsonValue& value, std::string_view name, std::optional<T>& out) {
    return Codec<T>::convert(value, name, *out);
  }
  static bool present(const std::optional<T>& value) { return value.has_value(); }
  static void append(std::string& out, const std::optional<T>& value, AbsentAs absent) {
    if (value) {
      Codec<T>::append(out, *value, absent);
    } else {
      out += "null";
    }
  }
  static JsonValue value(const std::optional<T>& value) { return Codec<T>::value(*value); }
  static bool equal(const std::optional<T>& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!a || Codec<T>::equal(*a, *b));
  }
};

// A nested record, through its own table. Read in place it is judged whole in the second
// pass of the record around it.
template <Record R>
struct Codec<R> {
  [[nodiscard]] static Result<> read(const JsonValue* value, std::string_view name, R& out) {
    return read_checked(*value, name, out);
  }
  [[nodiscard]] static Result<> read(JsonValue* value, std::string_view name, R& out) {
    if constexpr (requires { RecordMembers<R>::own_name; }) {
      return read_checked(*value, RecordMembers<R>::own_name, out);
    } else {
      return read_taken(*value, name, out);
    }
  }
  [[nodiscard]] static Result<> read(simdjson::dom::element value, std::string_view name, R& out) {
    TRY(read_dom(value, name, out));
    return {};
  }
  [[nodiscard]] static Result<> check(const JsonValue&, std::string_view, R&) { return {}; }
  [[nodiscard]] static Result<> convert(const JsonValue& value, std::string_view name, R& out) {
    return read_checked(value, name, out);
  }
  static bool present(const R&) { return true; }
  static void append(std::string& out, const R& value, AbsentAs absent) { append_record(out, value, absent); }
  static JsonValue value(const R& value) { return record_value(value); }
  static bool equal(const R& a, const R& b) { return record_equal(a, b); }
};

// ---- The tables' walks ----------------------------------------------------------

// for_each_member calls `each(member, i)` for the record's members in table order while
// it succeeds, and gives the first failure.
template <class R, class Each>
[[nodiscard]] Result<> for_each_member(Each each) {
  Result<> status;
  // A success is only tested, never assigned: records are read by the thousand.
  const auto step = [&](const auto& member, std::size_t i) {
    Result<> done = each(member, i);
    if (done) [[likely]] {
      return true;
    }
    status = std::unexpected(std::move(done).error());
    return false;
  };
  std::apply(
      [&](const auto&... member) {
        std::size_t i = 0;
        static_cast<void>((step(member, i++) && ...));
      },
      RecordMembers<R>::members);
  return status;
}

template <class R>
Result<> read_checked(const JsonValue& value, std::string_view record, R& out) {
  auto reader = TRY(RecordReader::open(value, record));
  std::array<const JsonValue*, kMemberNames<R>.size()> found{};
  TRY(for_each_member<R>([&](const auto& member, std::size_t i) -> Result<> {
    using T = std::remove_cvref_t<decltype(out.*member.field)>;
    found[i] = TRY(is_required(member) ? reader.value(member.name) : reader.optional_value(member.name));
    if (found[i] == nullptr) return {};
    return Codec<T>::check(*found[i], member.name, out.*member.field);
  }));
  TRY(reader.finish());
  return for_each_member<R>([&](const auto& member, std::size_t i) -> Result<> {
    using T = std::remove_cvref_t<decltype(out.*member.field)>;
    if (found[i] == nullptr) return {};
    return Codec<T>::convert(*found[i], member.name, out.*member.field);
  });
}

template <class R>
Result<> read_taken(JsonValue& value, std::string_view record, R& out) {
  auto reader = TRY(RecordReader::open_owned(value, record));
  TRY(for_each_member<R>([&](const auto& member, std::size_t) -> Result<> {
    using T = std::remove_cvref_t<decltype(out.*member.field)>;
    JsonValue* found =
        TRY(is_required(member) ? reader.take_value(member.name) : reader.take_optional_value(member.name));
    if (found == nullptr) return {};
    return Codec<T>::read(found, member.name, out.*member.field);
  }));
  return reader.finish();
}

// Flattened: the ledger and a manifest's files read one record per entry, every codec
// and walk of it inlined.
template <class R>
[[gnu::flatten]] Result<std::uint32_t> read_dom(simdjson::dom::element value, std::string_view record, R& out) {
  constexpr auto& names = kMemberNames<R>;
  StrictRecord<DomTree> members;
  TRY(members.open(value, record));
  std::array<simdjson::dom::element, names.size()> values;
  const std::uint32_t written = members.take_each(names, values.data());
  TRY(members.finish());
  if (const std::uint32_t missing = kRequiredMembers<R> & ~written; missing != 0) {
    return member_error("missing", names[static_cast<std::size_t>(std::countr_zero(missing))]);
  }
  TRY(for_each_member<R>([&](const auto& member, std::size_t i) -> Result<> {
    using T = std::remove_cvref_t<decltype(out.*member.field)>;
    if (((written >> i) & 1U) == 0) return {};
    return Codec<T>::read(values[i], member.name, out.*member.field);
  }));
  return written;
}

// read_record reads a record from a value it leaves as it is. Errors: the record reader's.
template <class R>
[[nodiscard]] Result<R> read_record(const JsonValue& value, std::string_view record) {
  R out;
  TRY(read_checked(value, record, out));
  return out;
}

// take_record reads a record from a value it owns, moving its texts out. Errors: the
// record reader's.
template <class R>
[[nodiscard]] Result<R> take_record(JsonValue& value, std::string_view record) {
  R out;
  TRY(read_taken(value, record, out));
  return out;
}

// append_record writes the record compactly, members in table order. Every record's first
// member is a required one.
template <class R>
void append_record(std::string& out, const R& record, AbsentAs absent) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... member) {
        const auto append = [&](const auto& m) {
          using T = std::remove_cvref_t<decltype(record.*m.field)>;
          const T& value = record.*m.field;
          if (!Codec<T>::present(value) && absent == AbsentAs::left_out) return;
          if (!first) out += ',';
          first = false;
          append_json_string(out, m.name);
          out += ':';
          Codec<T>::append(out, value, absent);
        };
        (append(member), ...);
      },
      RecordMembers<R>::members);
  out += '}';
}

// record_value gives the record as a JSON object; absent optionals are left out.
template <class R>
JsonValue record_value(const R& record) {
  JsonValue out = JsonValue::object();
  std::apply(
      [&](const auto&... member) {
        const auto add = [&](const auto& m) {
          using T = std::remove_cvref_t<decltype(record.*m.field)>;
          const T& value = record.*m.field;
          if (Codec<T>::present(value)) out.set(std::string(m.name), Codec<T>::value(value));
        };
        (add(member), ...);
      },
      RecordMembers<R>::members);
  return out;
}

// record_equal compares two records member by member.
template <class R>
bool record_equal(const R& a, const R& b) {
  return std::apply(
      [&](const auto&... member) {
        const auto same = [&](const auto& m) {
          using T = std::remove_cvref_t<decltype(a.*m.field)>;
          return Codec<T>::equal(a.*m.field, b.*m.field);
        };
        return (same(member) && ...);
      },
      RecordMembers<R>::members);
}

}  // namespace distribution::record_tables
