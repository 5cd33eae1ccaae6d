#pragma once
// The strict reader by a fixed list of names for records read straight from a parsed
// document, where every copy of a key is still visible: the boot record and the start
// receipt. The document and its parser stay inside the library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/error.hpp"

namespace distribution {

// How a record treats keys outside its list, and keys that occur more than once.
struct FieldRules {
  bool ignore_unknown = false;  // else "unknown member KEY" for the first one
  bool allow_repeats = false;   // else "duplicate member KEY", unlisted keys included
};

// JsonFields takes one object apart by a fixed list of names. read() checks the keys in
// document order (unknown, then repeated), then the required names in list order
// ("missing member NAME"); a value that is not an object is "mistyped member RECORD".
// The typed accessors give "mistyped member NAME".
class JsonFields {
 public:
  static constexpr std::size_t kMaxNames = 24;

  // `names` must outlive the reader; bit i of `optional` lets names[i] be absent.
  template <std::size_t N>
    requires(N <= kMaxNames)
  JsonFields(const std::array<std::string_view, N>& names, std::uint32_t optional, FieldRules rules = {})
      : JsonFields(std::span<const std::string_view>(names), optional, rules) {}
  JsonFields(JsonFields&&) noexcept;
  JsonFields& operator=(JsonFields&&) noexcept;
  ~JsonFields();

  // parse reads `bytes` as one JSON document whose containers nest at most `depth` deep.
  // Errors: the parser's messages (a document nested too deep: that of its depth error).
  [[nodiscard]] Result<> parse(std::string_view bytes, std::size_t depth);
  // read reads the document parsed as the record.
  [[nodiscard]] Result<> read(std::string_view record);
  // read reads member i of `outer` (read, and has(i)) as the record; `outer` must outlive it.
  [[nodiscard]] Result<> read(const JsonFields& outer, std::size_t i, std::string_view record);

  bool has(std::size_t i) const;
  // Whether names[i] is present and null.
  bool is_null(std::size_t i) const;
  [[nodiscard]] Result<std::string> text(std::size_t i) const;
  [[nodiscard]] Result<std::uint64_t> unsigned_integer(std::size_t i) const;
  [[nodiscard]] Result<std::int64_t> signed_integer(std::size_t i) const;
  [[nodiscard]] Result<bool> boolean(std::size_t i) const;
  [[nodiscard]] Result<std::vector<std::string>> texts(std::size_t i) const;
  // Whether every copy of names[i] is the boolean `value`, in document order (true when absent).
  bool every_copy_is(std::size_t i, bool value) const;

 private:
  JsonFields(std::span<const std::string_view> names, std::uint32_t optional, FieldRules rules);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace distribution
