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
  return RecordReader(*object);
}

Result<const JsonValue*> RecordReader::optional_value(std::string_view name) {
  // Records are small and names unique, so a scan is cheaper than an index.
  for (std::size_t i = 0; i < object_->size(); ++i) {
    if ((*object_)[i].first == name) {
      taken_[i] = true;
      return &(*object_)[i].second;
    }
  }
  return nullptr;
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
