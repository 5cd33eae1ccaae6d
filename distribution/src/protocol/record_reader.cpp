// The strict record reader: every member taken by name, none left over.

#include "distribution/protocol.hpp"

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

}  // namespace distribution
