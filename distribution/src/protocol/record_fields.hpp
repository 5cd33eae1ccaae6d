#pragma once
// The strict reader by a fixed list of names over a parsed document, where every copy of
// a key is still visible: StrictRecord over the DOM. The programs' JsonFields
// (distribution/record_fields.hpp) reads through it.

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/error.hpp"
#include "protocol/record_reader.hpp"

namespace distribution {

// RecordFields takes one object apart by a fixed list of names. read() checks the keys in
// document order (unknown, then repeated), then the required names in list order
// ("missing member NAME"); a value that is not an object is "mistyped member RECORD".
// The typed accessors give "mistyped member NAME".
class RecordFields {
 public:
  static constexpr std::size_t kMaxNames = 24;

  // `names` must outlive the reader; bit i of `optional` lets names[i] be absent.
  template <std::size_t N>
    requires(N <= kMaxNames)
  RecordFields(const std::array<std::string_view, N>& names, std::uint32_t optional, FieldRules rules = {})
      : names_(names), optional_(optional), rules_(rules) {}
  // As above, for at most kMaxNames names.
  RecordFields(std::span<const std::string_view> names, std::uint32_t optional, FieldRules rules)
      : names_(names), optional_(optional), rules_(rules) {}

  [[nodiscard]] Result<> read(simdjson::dom::element value, std::string_view record);

  bool has(std::size_t i) const { return ((seen_ >> i) & 1U) != 0; }
  // The first copy of names[i]; only meaningful when has(i).
  simdjson::dom::element at(std::size_t i) const { return values_[i]; }

  // The scalar accessors are inline: the ledger reads one per member of every record.
  [[nodiscard]] Result<std::string> text(std::size_t i) const { return as<std::string>(i); }
  [[nodiscard]] Result<std::uint64_t> unsigned_integer(std::size_t i) const { return as<std::uint64_t>(i); }
  [[nodiscard]] Result<std::int64_t> signed_integer(std::size_t i) const { return as<std::int64_t>(i); }
  [[nodiscard]] Result<bool> boolean(std::size_t i) const { return as<bool>(i); }
  [[nodiscard]] Result<simdjson::dom::object> members(std::size_t i) const { return as<DomTree::Object>(i); }
  [[nodiscard]] Result<simdjson::dom::array> elements(std::size_t i) const { return as<DomTree::List>(i); }
  [[nodiscard]] Result<std::vector<std::string>> texts(std::size_t i) const {
    return member_texts<DomTree>(values_[i], names_[i]);
  }

  // Whether `accept` holds for every copy of names[i], in document order (true when absent).
  template <class Accept>
  bool every_copy(std::size_t i, Accept accept) const {
    return members_.every_copy(names_[i], accept);
  }

 private:
  template <class T>
  [[nodiscard]] Result<T> as(std::size_t i) const {
    return member_as<DomTree, T>(values_[i], names_[i]);
  }

  std::span<const std::string_view> names_;
  std::uint32_t optional_;
  FieldRules rules_;
  std::uint32_t seen_ = 0;
  StrictRecord<DomTree> members_;
  std::array<simdjson::dom::element, kMaxNames> values_{};
};

// parse_within parses one JSON document whose containers nest at most `depth` deep.
// simdjson counts a scalar inside the deepest container as one more level, so the parser
// is given one level of slack and the depth is checked exactly here. Errors are
// simdjson's messages (a document nested too deep: that of DEPTH_ERROR).
[[nodiscard]] Result<simdjson::dom::element> parse_within(simdjson::dom::parser& parser, std::string_view bytes,
                                                          std::size_t depth);

}  // namespace distribution
