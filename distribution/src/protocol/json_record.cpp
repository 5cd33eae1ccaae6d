// JsonRecord: the programs' record reader, the library's own behind it.

#include <memory>
#include <utility>

#include "distribution/protocol.hpp"
#include "protocol/record_reader.hpp"

namespace distribution {

// Wraps a RecordReader behind a pointer and forwards each read to it by field name, so results and
// failures are the reader's own. A JsonRecord starts with open, which passes on the failure if the
// value cannot be opened as a record. Fields are then read by name, and finish closes the
// sequence.
JsonRecord::JsonRecord(std::unique_ptr<RecordReader> reader) : reader_(std::move(reader)) {}
// The special members are defined here, where RecordReader is a complete type, as unique_ptr needs
// to destroy it. A moved-from record has no reader and must not be used.
JsonRecord::JsonRecord(JsonRecord&&) noexcept = default;
JsonRecord& JsonRecord::operator=(JsonRecord&&) noexcept = default;
JsonRecord::~JsonRecord() = default;

Result<JsonRecord> JsonRecord::open(const JsonValue& value, std::string_view record) {
  // TRY leaves the function on failure before anything is allocated, so a record from open holds a
  // reader.
  return JsonRecord(std::make_unique<RecordReader>(TRY(RecordReader::open(value, record))));
}

Result<std::string> JsonRecord::text(std::string_view name) { return reader_->text(name); }
Result<std::uint64_t> JsonRecord::unsigned_integer(std::string_view name) { return reader_->unsigned_integer(name); }
Result<const JsonValue::Array*> JsonRecord::array(std::string_view name) { return reader_->array(name); }
Result<const JsonValue::Object*> JsonRecord::object(std::string_view name) { return reader_->object(name); }
Result<const JsonValue*> JsonRecord::value(std::string_view name) { return reader_->value(name); }
Result<std::optional<std::string>> JsonRecord::optional_text(std::string_view name) {
  return reader_->optional_text(name);
}
Result<std::optional<std::uint64_t>> JsonRecord::optional_unsigned(std::string_view name) {
  return reader_->optional_unsigned(name);
}
Result<const JsonValue::Array*> JsonRecord::optional_array(std::string_view name) {
  return reader_->optional_array(name);
}
Result<const JsonValue::Object*> JsonRecord::optional_object(std::string_view name) {
  return reader_->optional_object(name);
}
Result<const JsonValue*> JsonRecord::optional_value(std::string_view name) { return reader_->optional_value(name); }
Result<std::vector<std::string>> JsonRecord::texts(std::string_view name) { return reader_->texts(name); }
Result<std::vector<std::string>> JsonRecord::optional_texts(std::string_view name) {
  return reader_->optional_texts(name);
}
bool JsonRecord::has(std::string_view name) const { return reader_->has(name); }
// Call it after the last field, as read_envelope does with its own RecordReader, and check the
// result.
Result<> JsonRecord::finish() const { return reader_->finish(); }

}  // namespace distribution
