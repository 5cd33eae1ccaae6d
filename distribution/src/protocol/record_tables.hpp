#pragma once
// Reading and writing records from their member tables (RecordMembers<R>): the readers,
// the compact writer and the JSON value all walk the one table of a record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "distribution/protocol.hpp"

namespace distribution::record_tables {

template <class T>
inline constexpr bool kIsMap = false;
template <class T>
inline constexpr bool kIsMap<std::map<std::string, T>> = true;

template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

template <class T>
inline constexpr bool kIsPlainOptional =
    std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::optional<std::uint64_t>>;

// The names of a record's members, in table order.
template <class R>
inline constexpr auto kMemberNames =
    std::apply([](const auto&... member) { return std::array<std::string_view, sizeof...(member)>{member.name...}; },
               RecordMembers<R>::members);

// ---- Reading ------------------------------------------------------------------

// How a record is read. `checked`: plain members in table order, then the names (no
// unknown member), then the items of lists and nested records. `taken`: each member in
// full at its place, texts moved out of the owned value, then the names.
enum class ReadMode : bool { checked, taken };

template <class R>
[[nodiscard]] Result<R> read_record(const JsonValue& value, std::string_view record);
template <class R>
[[nodiscard]] Result<R> take_record(JsonValue& value, std::string_view record);

// What the first pass of a checked reading leaves for the second.
struct Taken {
  const JsonValue::Array* list = nullptr;
  const JsonValue* record = nullptr;
  const JsonValue::Object* records = nullptr;
};

// The items of a list member; an absent list (nullptr) is empty.
template <class Item>
[[nodiscard]] Result<std::vector<Item>> list_items(const JsonValue::Array* list, std::string_view name) {
  std::vector<Item> items;
  if (list == nullptr) return items;
  items.reserve(list->size());
  for (const JsonValue& value : *list) {
    const Item* item = nullptr;
    if constexpr (std::is_same_v<Item, std::string>) {
      item = value.as_string();
    } else {
      item = value.as_unsigned();
    }
    if (item == nullptr) return member_error("mistyped", name);
    items.push_back(*item);
  }
  return items;
}

// A map of texts, moved out of an owned value.
[[nodiscard]] inline Result<std::map<std::string, std::string>> take_text_map(RecordReader& reader,
                                                                              std::string_view name) {
  JsonValue::Object* object = TRY(reader.take_value(name))->as_object();
  if (object == nullptr) return member_error("mistyped", name);
  std::map<std::string, std::string> out;
  for (auto& [key, value] : *object) {
    std::string* text = value.as_string();
    if (text == nullptr) return member_error("mistyped", name);
    out.emplace_hint(out.end(), key, std::move(*text));
  }
  return out;
}

// A list of records, each taken from an owned value; an absent optional list is empty.
template <class Item>
[[nodiscard]] Result<std::vector<Item>> take_records(RecordReader& reader, std::string_view name, Absent absent) {
  std::vector<Item> items;
  JsonValue* value = TRY(absent == Absent::empty ? reader.take_optional_value(name) : reader.take_value(name));
  if (value == nullptr) return items;
  JsonValue::Array* list = value->as_array();
  if (list == nullptr) return member_error("mistyped", name);
  items.reserve(list->size());
  for (JsonValue& item : *list) items.push_back(TRY(take_record<Item>(item, RecordMembers<Item>::list_item)));
  return items;
}

[[nodiscard]] inline Result<const JsonValue::Array*> list_member(RecordReader& reader, std::string_view name,
                                                                 Absent absent) {
  return absent == Absent::empty ? reader.optional_array(name) : reader.array(name);
}

template <ReadMode How, class R, class T>
[[nodiscard]] Result<> take_member(RecordReader& reader, R& record, const Member<R, T>& member, Taken& taken) {
  T& out = record.*member.field;
  const std::string_view name = member.name;
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    out = TRY(reader.unsigned_integer(name));
  } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
    out = TRY(reader.optional_unsigned(name));
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = TRY(reader.take_text(name));
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    out = TRY(reader.take_optional_text(name));
  } else if constexpr (How == ReadMode::taken && std::is_same_v<T, std::vector<std::string>>) {
    out = TRY(member.absent == Absent::empty ? reader.take_optional_texts(name) : reader.take_texts(name));
  } else if constexpr (How == ReadMode::taken && std::is_same_v<T, std::vector<std::uint64_t>>) {
    out = TRY(list_items<std::uint64_t>(TRY(list_member(reader, name, member.absent)), name));
  } else if constexpr (How == ReadMode::taken && std::is_same_v<T, std::map<std::string, std::string>>) {
    out = TRY(take_text_map(reader, name));
  } else if constexpr (How == ReadMode::taken && kIsVector<T>) {
    out = TRY(take_records<typename T::value_type>(reader, name, member.absent));
  } else if constexpr (How == ReadMode::taken && kIsOptional<T>) {
    // A descriptor is read as everywhere else: checked, and under its own record name.
    static_assert(std::is_same_v<T, std::optional<Object>>, "a taken record nests only descriptors as optionals");
    const JsonValue* nested = TRY(reader.optional_value(name));
    if (nested != nullptr) out = TRY(read_object(*nested));
  } else if constexpr (How == ReadMode::taken) {
    JsonValue* nested = TRY(reader.take_value(name));
    out = TRY(take_record<T>(*nested, name));
  } else if constexpr (kIsMap<T>) {
    taken.records = TRY(reader.object(name));
  } else if constexpr (kIsOptional<T>) {
    taken.record = TRY(reader.optional_value(name));
  } else {
    taken.list = TRY(list_member(reader, name, member.absent));
  }
  return {};
}

template <class R, class T>
[[nodiscard]] Result<> convert_member(R& record, const Member<R, T>& member, const Taken& taken) {
  T& out = record.*member.field;
  if constexpr (kIsMap<T>) {
    for (const auto& [key, value] : *taken.records) out[key] = TRY(read_record<typename T::mapped_type>(value, key));
  } else if constexpr (kIsOptional<T> && !kIsPlainOptional<T>) {
    if (taken.record != nullptr) out = TRY(read_record<typename T::value_type>(*taken.record, member.name));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<std::uint64_t>>) {
    out = TRY(list_items<typename T::value_type>(taken.list, member.name));
  }
  return {};
}

template <ReadMode How, class R>
[[nodiscard]] Result<R> read_members(RecordReader& reader) {
  R out;
  constexpr auto& members = RecordMembers<R>::members;
  std::array<Taken, std::tuple_size_v<std::remove_cvref_t<decltype(members)>>> taken{};
  Result<> status;
  std::apply(
      [&](const auto&... member) {
        std::size_t i = 0;
        static_cast<void>(((status = take_member<How>(reader, out, member, taken[i++])) && ...));
      },
      members);
  TRY(status);
  TRY(reader.finish());
  if constexpr (How == ReadMode::checked) {
    std::apply(
        [&](const auto&... member) {
          std::size_t i = 0;
          static_cast<void>(((status = convert_member(out, member, taken[i++])) && ...));
        },
        members);
    TRY(status);
  }
  return out;
}

// read_record reads a record from a value it leaves as it is. Errors: the record reader's.
template <class R>
Result<R> read_record(const JsonValue& value, std::string_view record) {
  auto reader = TRY(RecordReader::open(value, record));
  return read_members<ReadMode::checked, R>(reader);
}

// take_record reads a record from a value it owns, moving its texts out. Errors: the
// record reader's.
template <class R>
Result<R> take_record(JsonValue& value, std::string_view record) {
  auto reader = TRY(RecordReader::open_owned(value, record));
  return read_members<ReadMode::taken, R>(reader);
}

// ---- Compact form ----------------------------------------------------------------

// What the compact form writes for an absent optional member.
enum class AbsentAs : bool { left_out, null };

template <class R>
void append_record(std::string& out, const R& record, AbsentAs absent);

template <class T>
void append_value(std::string& out, const T& value, AbsentAs absent) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    out += std::to_string(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_json_string(out, value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<std::uint64_t>>) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ',';
      append_value(out, value[i], absent);
    }
    out += ']';
  } else {
    append_record(out, value, absent);
  }
}

// Every record's first member is a required one.
template <class R, class T>
void append_member(std::string& out, const R& record, const Member<R, T>& member, AbsentAs absent, bool& first) {
  const T& value = record.*member.field;
  if constexpr (kIsOptional<T>) {
    if (!value && absent == AbsentAs::left_out) return;
  }
  if (!first) out += ',';
  first = false;
  append_json_string(out, member.name);
  out += ':';
  if constexpr (kIsOptional<T>) {
    if (value) {
      append_value(out, *value, absent);
    } else {
      out += "null";
    }
  } else {
    append_value(out, value, absent);
  }
}

// append_record writes the record compactly, members in table order.
template <class R>
void append_record(std::string& out, const R& record, AbsentAs absent) {
  out += '{';
  bool first = true;
  std::apply([&](const auto&... member) { (append_member(out, record, member, absent, first), ...); },
             RecordMembers<R>::members);
  out += '}';
}

// ---- JSON value ------------------------------------------------------------------

template <class R>
JsonValue record_value(const R& record);

template <class T>
JsonValue member_value(const T& value) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return JsonValue::unsigned_integer(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return JsonValue::string(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    JsonValue::Array items;
    items.reserve(value.size());
    for (const std::string& item : value) items.push_back(JsonValue::string(item));
    return JsonValue::array(std::move(items));
  } else if constexpr (kIsMap<T>) {
    JsonValue records = JsonValue::object();
    for (const auto& [key, record] : value) records.set(key, record_value(record));
    return records;
  } else {
    return record_value(value);
  }
}

// record_value gives the record as a JSON object; absent optionals are left out.
template <class R>
JsonValue record_value(const R& record) {
  JsonValue out = JsonValue::object();
  const auto add = [&](const auto& member) {
    const auto& value = record.*member.field;
    if constexpr (kIsOptional<std::remove_cvref_t<decltype(value)>>) {
      if (value) out.set(std::string(member.name), member_value(*value));
    } else {
      out.set(std::string(member.name), member_value(value));
    }
  };
  std::apply([&](const auto&... member) { (add(member), ...); }, RecordMembers<R>::members);
  return out;
}

}  // namespace distribution::record_tables
