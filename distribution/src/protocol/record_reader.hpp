#pragma once
// The strict record reader over each tree the library reads: JsonTree (a JsonValue read
// in place), OwnedTree (a JsonValue given up, texts moved out) and DomTree (simdjson's
// DOM, where repeated keys are still visible). Private to the library: the programs read
// records through JsonRecord and RecordFields.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "distribution/protocol.hpp"
#include "protocol/strict_record.hpp"

namespace distribution {

// JsonTree lets StrictRecord read a JsonValue tree.
struct JsonTree {
  using Value = const JsonValue*;
  using Object = const JsonValue::Object*;
  using Cursor = const JsonValue::Member*;
  using List = const JsonValue::Array*;

  static bool get(Value v, Object& out) { return (out = v->as_object()) != nullptr; }
  static bool get(Value v, List& out) { return (out = v->as_array()) != nullptr; }
  static bool get(Value v, Value& out) {
    out = v;
    return true;
  }
  static bool get(Value v, std::string_view& out) {
    const std::string* text = v->as_string();
    if (text == nullptr) return false;
    out = *text;
    return true;
  }
  static bool get(Value v, std::uint64_t& out) {
    const std::uint64_t* n = v->as_unsigned();
    if (n == nullptr) return false;
    out = *n;
    return true;
  }
  static bool get(Value v, std::int64_t& out) {
    if (const std::int64_t* negative = v->as_negative()) {
      out = *negative;
      return true;
    }
    const std::uint64_t* n = v->as_unsigned();
    if (n == nullptr || *n > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(*n);
    return true;
  }
  static bool get(Value v, bool& out) {
    const bool* b = v->as_boolean();
    if (b == nullptr) return false;
    out = *b;
    return true;
  }
  static Cursor begin(Object o) { return o->data(); }
  static Cursor end(Object o) { return o->data() + o->size(); }
  static void next(Cursor& c) { ++c; }
  static std::string_view key(Cursor c) { return c->first; }
  static bool key_is(Cursor c, std::string_view name) { return c->first == name; }
  static Value value(Cursor c) { return &c->second; }
  static std::size_t count(List l) { return l->size(); }
  static const JsonValue::Array& items(List l) { return *l; }
  static Value item(const JsonValue& v) { return &v; }
};
extern template class StrictRecord<JsonTree>;

// OwnedTree reads the values of a tree given up: texts are moved out, the rest read as
// JsonTree reads them.
struct OwnedTree {
  using Value = JsonValue*;
  using Object = JsonValue::Object*;
  using Cursor = JsonValue::Member*;
  using List = JsonValue::Array*;

  static bool get(Value v, Object& out) { return (out = v->as_object()) != nullptr; }
  static bool get(Value v, List& out) { return (out = v->as_array()) != nullptr; }
  static bool get(Value v, std::string& out) {
    std::string* text = v->as_string();
    if (text == nullptr) return false;
    out = std::move(*text);
    return true;
  }
  static bool get(Value v, std::uint64_t& out) { return JsonTree::get(v, out); }
  static bool get(Value v, std::int64_t& out) { return JsonTree::get(v, out); }
  static bool get(Value v, bool& out) { return JsonTree::get(v, out); }
  static Cursor begin(Object o) { return o->data(); }
  static Cursor end(Object o) { return o->data() + o->size(); }
  static void next(Cursor& c) { ++c; }
  static std::string_view key(Cursor c) { return c->first; }
  static Value value(Cursor c) { return &c->second; }
  static std::size_t count(List l) { return l->size(); }
  static JsonValue::Array& items(List l) { return *l; }
  static Value item(JsonValue& v) { return &v; }
};

// DomTree lets StrictRecord read a parsed document.
struct DomTree {
  using Value = simdjson::dom::element;
  using Object = simdjson::dom::object;
  using Cursor = simdjson::dom::object::iterator;
  using List = simdjson::dom::array;

  static bool get(Value v, Object& out) { return v.get_object().get(out) == simdjson::SUCCESS; }
  static bool get(Value v, List& out) { return v.get_array().get(out) == simdjson::SUCCESS; }
  static bool get(Value v, std::string_view& out) { return v.get_string().get(out) == simdjson::SUCCESS; }
  static bool get(Value v, std::uint64_t& out) { return v.get_uint64().get(out) == simdjson::SUCCESS; }
  static bool get(Value v, std::int64_t& out) { return v.get_int64().get(out) == simdjson::SUCCESS; }
  static bool get(Value v, bool& out) { return v.get_bool().get(out) == simdjson::SUCCESS; }
  static Cursor begin(const Object& o) { return o.begin(); }
  static Cursor end(const Object& o) { return o.end(); }
  static void next(Cursor& c) { ++c; }
  static std::string_view key(const Cursor& c) { return c.key(); }
  static bool key_is(const Cursor& c, std::string_view name) { return c.key_equals(name); }
  static Value value(const Cursor& c) { return c.value(); }
  static std::size_t count(const List& l) { return l.size(); }
  static const List& items(const List& l) { return l; }
  static Value item(Value v) { return v; }
};
extern template class StrictRecord<DomTree>;

// RecordReader reads one JSON object as a record: each member is taken by name,
// and finish() refuses any member left untaken. Errors name the member:
// "missing member NAME", "unknown member NAME", "mistyped member NAME"; open() fails
// with "mistyped member RECORD" when the value is not an object.
class RecordReader {
 public:
  [[nodiscard]] static Result<RecordReader> open(const JsonValue& value, std::string_view record);
  // A reader over a value the caller gives up: the take_ members move texts out of it
  // instead of copying them. Only the texts taken are left empty.
  [[nodiscard]] static Result<RecordReader> open_owned(JsonValue& value, std::string_view record);

  [[nodiscard]] Result<std::string> text(std::string_view name) { return required_as<std::string>(name); }
  [[nodiscard]] Result<std::uint64_t> unsigned_integer(std::string_view name) {
    return required_as<std::uint64_t>(name);
  }
  [[nodiscard]] Result<const JsonValue::Array*> array(std::string_view name) {
    return required_as<JsonTree::List>(name);
  }
  [[nodiscard]] Result<const JsonValue::Object*> object(std::string_view name) {
    return required_as<JsonTree::Object>(name);
  }
  [[nodiscard]] Result<const JsonValue*> value(std::string_view name) { return required_as<JsonTree::Value>(name); }

  // Optional members: absent gives nullopt / nullptr; present but mistyped is an error.
  [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view name) {
    return optional_as<std::string>(name);
  }
  [[nodiscard]] Result<std::optional<std::uint64_t>> optional_unsigned(std::string_view name) {
    return optional_as<std::uint64_t>(name);
  }
  [[nodiscard]] Result<const JsonValue::Array*> optional_array(std::string_view name) {
    return optional_handle<JsonTree::List>(name);
  }
  [[nodiscard]] Result<const JsonValue::Object*> optional_object(std::string_view name) {
    return optional_handle<JsonTree::Object>(name);
  }
  [[nodiscard]] Result<const JsonValue*> optional_value(std::string_view name) {
    return optional_handle<JsonTree::Value>(name);
  }

  // Lists of texts: a member that is not an array, or an item that is not a text, is
  // "mistyped member NAME". An absent optional list reads as empty.
  [[nodiscard]] Result<std::vector<std::string>> texts(std::string_view name) {
    return list_of_texts(name, true, false);
  }
  [[nodiscard]] Result<std::vector<std::string>> optional_texts(std::string_view name) {
    return list_of_texts(name, false, false);
  }

  // text, optional_text, texts and optional_texts that move out of an owned value
  // (open_owned) and copy otherwise; same errors.
  [[nodiscard]] Result<std::string> take_text(std::string_view name);
  [[nodiscard]] Result<std::optional<std::string>> take_optional_text(std::string_view name);
  [[nodiscard]] Result<std::vector<std::string>> take_texts(std::string_view name) {
    return list_of_texts(name, true, true);
  }
  [[nodiscard]] Result<std::vector<std::string>> take_optional_texts(std::string_view name) {
    return list_of_texts(name, false, true);
  }
  // value and optional_value, writable, for reading a nested record owned in turn. Only
  // an owned reader has writable values: a shared one fails with "record not owned".
  [[nodiscard]] Result<JsonValue*> take_value(std::string_view name);
  [[nodiscard]] Result<JsonValue*> take_optional_value(std::string_view name);

  bool has(std::string_view name) const { return members_.has(name); }
  // "unknown member NAME" for the first untaken member.
  [[nodiscard]] Result<> finish() const { return members_.finish(); }

 private:
  explicit RecordReader(JsonValue::Object* owned) : owned_(owned) {}

  template <class T>
  [[nodiscard]] Result<T> required_as(std::string_view name) {
    const auto found = TRY(members_.take_required(name));
    return member_as<JsonTree, T>(found.value, name);
  }
  template <class T>
  [[nodiscard]] Result<std::optional<T>> optional_as(std::string_view name) {
    const auto found = members_.take(name);
    if (!found) return std::nullopt;
    return TRY((member_as<JsonTree, T>(found->value, name)));
  }
  // optional_as for a pointer kind: nullptr when absent.
  template <class T>
  [[nodiscard]] Result<T> optional_handle(std::string_view name) {
    return TRY(optional_as<T>(name)).value_or(nullptr);
  }
  [[nodiscard]] Result<std::vector<std::string>> list_of_texts(std::string_view name, bool required, bool move);
  // The writable member at `index` of an owned reader.
  JsonValue* owned_value(std::size_t index) const { return &(*owned_)[index].second; }

  StrictRecord<JsonTree> members_;
  JsonValue::Object* owned_;  // the same object when opened owned, else nullptr
};

}  // namespace distribution
