// JsonFields: the programs' strict reader by names, over a document parsed here.

#include <simdjson.h>

#include <memory>
#include <utility>

#include "distribution/record_fields.hpp"
#include "protocol/record_fields.hpp"

namespace distribution {

// Holds what a JsonFields object needs to read one record by field index: the parser that owns the
// document, its root element, and the RecordFields that does the reading. A top-level record calls
// parse and then read; a nested one skips parse and reads from a field of an outer record, sharing
// its parser. The accessors then forward to the fields.
struct JsonFields::State {
  State(std::span<const std::string_view> names, std::uint32_t optional, FieldRules rules)
      : fields(names, optional, rules) {}
  // simdjson elements point into their parser's memory, so a nested record keeps the parser alive
  // even after the outer one is gone.
  std::shared_ptr<simdjson::dom::parser> parser;  // shared with the records read inside
  simdjson::dom::element root;                    // of the document parsed
  RecordFields fields;
};

JsonFields::JsonFields(std::span<const std::string_view> names, std::uint32_t optional, FieldRules rules)
    : state_(std::make_unique<State>(names, optional, rules)) {}
// Moving hands over state_ and leaves the source without one, so it must not be read afterwards.
JsonFields::JsonFields(JsonFields&&) noexcept = default;
JsonFields& JsonFields::operator=(JsonFields&&) noexcept = default;
JsonFields::~JsonFields() = default;

Result<> JsonFields::parse(std::string_view bytes, std::size_t depth) {
  // A fresh parser each time leaves nested records from an earlier parse with their own document
  // intact.
  state_->parser = std::make_shared<simdjson::dom::parser>();
  state_->root = TRY(parse_within(*state_->parser, bytes, depth));
  return {};
}

Result<> JsonFields::read(std::string_view record) { return state_->fields.read(state_->root, record); }

// The outer record must already have been read. Only the parser is taken over; root is not set
// here.
Result<> JsonFields::read(const JsonFields& outer, std::size_t i, std::string_view record) {
  state_->parser = outer.state_->parser;
  return state_->fields.read(outer.state_->fields.at(i), record);
}

bool JsonFields::has(std::size_t i) const { return state_->fields.has(i); }
bool JsonFields::is_null(std::size_t i) const { return has(i) && state_->fields.at(i).is_null(); }
Result<std::string> JsonFields::text(std::size_t i) const { return state_->fields.text(i); }
Result<std::uint64_t> JsonFields::unsigned_integer(std::size_t i) const { return state_->fields.unsigned_integer(i); }
Result<std::int64_t> JsonFields::signed_integer(std::size_t i) const { return state_->fields.signed_integer(i); }
Result<bool> JsonFields::boolean(std::size_t i) const { return state_->fields.boolean(i); }
Result<std::vector<std::string>> JsonFields::texts(std::size_t i) const { return state_->fields.texts(i); }

bool JsonFields::every_copy_is(std::size_t i, bool value) const {
  return state_->fields.every_copy(i, [&](simdjson::dom::element copy) {
    bool b = false;
    // A copy that is not a boolean counts as a mismatch, not as an error.
    return copy.get_bool().get(b) == simdjson::SUCCESS && b == value;
  });
}

}  // namespace distribution
