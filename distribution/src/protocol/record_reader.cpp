// The strict record readers: every member taken by name, none left over.

#include <algorithm>

#include "distribution/protocol.hpp"
#include "distribution/record_fields.hpp"

namespace distribution {
namespace {

std::unexpected<Error> member_error(std::string_view what, std::string_view name) {
  std::string message(what);
  message += " member ";
  message += name;
  return fail(std::move(message));
}

}  // namespace

Result<RecordReader> RecordReader::open(const JsonValue& value, std::string_view record) {
  const JsonValue::Object* object = value.as_object();
  if (object == nullptr) return member_error("mistyped", record);
  return RecordReader(*object, nullptr);
}

Result<RecordReader> RecordReader::open_owned(JsonValue& value, std::string_view record) {
  JsonValue::Object* object = value.as_object();
  if (object == nullptr) return member_error("mistyped", record);
  return RecordReader(*object, object);
}

std::optional<std::size_t> RecordReader::take(std::string_view name) {
  // Records are small and names unique, so a scan is cheaper than an index.
  for (std::size_t i = 0; i < object_->size(); ++i) {
    if ((*object_)[i].first == name) {
      taken_[i] = true;
      return i;
    }
  }
  return std::nullopt;
}

Result<const JsonValue*> RecordReader::optional_value(std::string_view name) {
  const std::optional<std::size_t> index = take(name);
  if (!index) return nullptr;
  return &(*object_)[*index].second;
}

Result<std::vector<std::string>> RecordReader::list_of_texts(std::string_view name, bool required, bool move) {
  const std::optional<std::size_t> index = take(name);
  if (!index) {
    if (required) return member_error("missing", name);
    return std::vector<std::string>();
  }
  const JsonValue::Array* list = (*object_)[*index].second.as_array();
  if (list == nullptr) return member_error("mistyped", name);
  for (const JsonValue& item : *list) {
    if (!item.is_string()) return member_error("mistyped", name);
  }
  std::vector<std::string> out;
  out.reserve(list->size());
  if (move && owned_ != nullptr) {
    for (JsonValue& item : *(*owned_)[*index].second.as_array()) out.push_back(std::move(*item.as_string()));
  } else {
    for (const JsonValue& item : *list) out.push_back(*item.as_string());
  }
  return out;
}

Result<std::vector<std::string>> RecordReader::texts(std::string_view name) { return list_of_texts(name, true, false); }

Result<std::vector<std::string>> RecordReader::optional_texts(std::string_view name) {
  return list_of_texts(name, false, false);
}

Result<std::vector<std::string>> RecordReader::take_texts(std::string_view name) {
  return list_of_texts(name, true, true);
}

Result<std::vector<std::string>> RecordReader::take_optional_texts(std::string_view name) {
  return list_of_texts(name, false, true);
}

Result<JsonValue*> RecordReader::take_optional_value(std::string_view name) {
  if (owned_ == nullptr) return fail("record not owned");
  const std::optional<std::size_t> index = take(name);
  if (!index) return nullptr;
  return &(*owned_)[*index].second;
}

Result<JsonValue*> RecordReader::take_value(std::string_view name) {
  JsonValue* found = TRY(take_optional_value(name));
  if (found == nullptr) return member_error("missing", name);
  return found;
}

Result<std::string> RecordReader::take_text(std::string_view name) {
  if (owned_ == nullptr) return text(name);
  const std::optional<std::size_t> index = take(name);
  if (!index) return member_error("missing", name);
  std::string* found = (*owned_)[*index].second.as_string();
  if (found == nullptr) return member_error("mistyped", name);
  return std::move(*found);
}

Result<std::optional<std::string>> RecordReader::take_optional_text(std::string_view name) {
  if (owned_ == nullptr) return optional_text(name);
  const std::optional<std::size_t> index = take(name);
  if (!index) return std::nullopt;
  std::string* found = (*owned_)[*index].second.as_string();
  if (found == nullptr) return member_error("mistyped", name);
  return std::move(*found);
}

Result<const JsonValue*> RecordReader::value(std::string_view name) {
  const JsonValue* found = TRY(optional_value(name));
  if (found == nullptr) return member_error("missing", name);
  return found;
}

Result<std::string> RecordReader::text(std::string_view name) {
  const JsonValue* found = TRY(value(name));
  if (!found->is_string()) return member_error("mistyped", name);
  return *found->as_string();
}

Result<std::uint64_t> RecordReader::unsigned_integer(std::string_view name) {
  const JsonValue* found = TRY(value(name));
  if (!found->is_unsigned()) return member_error("mistyped", name);
  return *found->as_unsigned();
}

Result<const JsonValue::Array*> RecordReader::array(std::string_view name) {
  const JsonValue* found = TRY(value(name));
  if (!found->is_array()) return member_error("mistyped", name);
  return found->as_array();
}

Result<const JsonValue::Object*> RecordReader::object(std::string_view name) {
  const JsonValue* found = TRY(value(name));
  if (!found->is_object()) return member_error("mistyped", name);
  return found->as_object();
}

Result<std::optional<std::string>> RecordReader::optional_text(std::string_view name) {
  const JsonValue* found = TRY(optional_value(name));
  if (found == nullptr) return std::nullopt;
  if (!found->is_string()) return member_error("mistyped", name);
  return *found->as_string();
}

Result<std::optional<std::uint64_t>> RecordReader::optional_unsigned(std::string_view name) {
  const JsonValue* found = TRY(optional_value(name));
  if (found == nullptr) return std::nullopt;
  if (!found->is_unsigned()) return member_error("mistyped", name);
  return *found->as_unsigned();
}

Result<const JsonValue::Array*> RecordReader::optional_array(std::string_view name) {
  const JsonValue* found = TRY(optional_value(name));
  if (found == nullptr) return nullptr;
  if (!found->is_array()) return member_error("mistyped", name);
  return found->as_array();
}

Result<const JsonValue::Object*> RecordReader::optional_object(std::string_view name) {
  const JsonValue* found = TRY(optional_value(name));
  if (found == nullptr) return nullptr;
  if (!found->is_object()) return member_error("mistyped", name);
  return found->as_object();
}

bool RecordReader::has(std::string_view name) const {
  for (const JsonValue::Member& member : *object_) {
    if (member.first == name) return true;
  }
  return false;
}

Result<> RecordReader::finish() const {
  for (std::size_t i = 0; i < object_->size(); ++i) {
    if (!taken_[i]) return member_error("unknown", (*object_)[i].first);
  }
  return {};
}

// ---- Over a parsed document ------------------------------------------------

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

Result<> RecordFields::read(element value, std::string_view record) {
  seen_ = 0;
  if (value.get_object().get(object_) != simdjson::SUCCESS) return member_error("mistyped", record);
  // Unlisted keys are kept only when they must not repeat either.
  std::vector<std::string_view> unlisted;
  for (auto [key, member] : object_) {
    std::size_t i = 0;
    while (i < names_.size() && names_[i] != key) ++i;
    if (i == names_.size()) {
      if (!rules_.ignore_unknown) return member_error("unknown", key);
      if (!rules_.allow_repeats) unlisted.push_back(key);
    } else if (!has(i)) {
      seen_ |= 1U << i;
      values_[i] = member;
    } else if (!rules_.allow_repeats) {
      return member_error("duplicate", key);
    }
  }
  if (!unlisted.empty()) {
    std::sort(unlisted.begin(), unlisted.end());
    auto repeated = std::adjacent_find(unlisted.begin(), unlisted.end());
    if (repeated != unlisted.end()) return member_error("duplicate", *repeated);
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (!has(i) && ((optional_ >> i) & 1U) == 0) return member_error("missing", names_[i]);
  }
  return {};
}

std::unexpected<Error> RecordFields::mistyped(std::size_t i) const { return member_error("mistyped", names_[i]); }

Result<object> RecordFields::members(std::size_t i) const {
  object o;
  if (values_[i].get_object().get(o) != simdjson::SUCCESS) return mistyped(i);
  return o;
}

Result<array> RecordFields::elements(std::size_t i) const {
  array a;
  if (values_[i].get_array().get(a) != simdjson::SUCCESS) return mistyped(i);
  return a;
}

Result<std::vector<std::string>> RecordFields::texts(std::size_t i) const {
  array list = TRY(elements(i));
  std::vector<std::string> out;
  out.reserve(list.size());
  for (element item : list) {
    std::string_view s;
    if (item.get_string().get(s) != simdjson::SUCCESS) return mistyped(i);
    out.emplace_back(s);
  }
  return out;
}

namespace {

bool nests_within(element value, std::size_t depth) {
  switch (value.type()) {
    case element_type::ARRAY: {
      if (depth == 0) return false;
      // value_unsafe() refers into its result: keep a copy, not the temporary.
      array items = value.get_array().value_unsafe();
      for (element item : items) {
        if (!nests_within(item, depth - 1)) return false;
      }
      return true;
    }
    case element_type::OBJECT: {
      if (depth == 0) return false;
      object fields = value.get_object().value_unsafe();
      for (auto field : fields) {
        if (!nests_within(field.value, depth - 1)) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

Result<element> parse_within(simdjson::dom::parser& parser, std::string_view bytes, std::size_t depth) {
  if (auto code = parser.allocate(std::max<std::size_t>(bytes.size(), 64), depth + 1)) {
    return fail(simdjson::error_message(code));
  }
  element root;
  if (auto code = parser.parse(bytes.data(), bytes.size()).get(root)) return fail(simdjson::error_message(code));
  if (!nests_within(root, depth)) return fail(simdjson::error_message(simdjson::DEPTH_ERROR));
  return root;
}

}  // namespace distribution
