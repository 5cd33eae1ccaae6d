#pragma once
// StrictRecord is the one strict record reader under RecordReader (the signed documents'
// JsonValue tree) and RecordFields (a parsed document, where repeated keys are visible):
// finding a member by name, marking it taken, and judging what was left untaken. A tree
// plugs in through a small adapter: JsonTree, OwnedTree and DomTree (protocol/record_reader.hpp).
//
// An adapter gives the handles Value, Object, Cursor (a place in an object) and List, and
//   static bool get(Value, T& out)        false when the value is of another kind (texts
//                                         as std::string_view, or as std::string to move)
//   static Cursor begin(Object), end(Object); static void next(Cursor&)
//   static std::string_view key(const Cursor&); static bool key_is(const Cursor&, std::string_view)
//   static Value value(const Cursor&)
//   static std::size_t count(const List&); items(const List&) (a range); static Value item(element)

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "distribution/error.hpp"
#include "distribution/record_fields.hpp"  // FieldRules

namespace distribution {

// member_error gives "WHAT member NAME", the form of every record reading failure.
std::unexpected<Error> member_error(std::string_view what, std::string_view name);

// TakenMarks keeps one mark per member place; records rarely have more than 64 members,
// so those need no allocation.
class TakenMarks {
 public:
  bool test(std::size_t i) const {
    if (i < kInline) return ((inline_ >> i) & 1U) != 0;
    return i - kInline < more_.size() && more_[i - kInline];
  }
  void set(std::size_t i) {
    if (i < kInline) {
      inline_ |= std::uint64_t{1} << i;
      return;
    }
    if (more_.size() <= i - kInline) more_.resize(i - kInline + 1, false);
    more_[i - kInline] = true;
  }
  void clear() {
    inline_ = 0;
    more_.clear();
  }

 private:
  static constexpr std::size_t kInline = 64;
  std::uint64_t inline_ = 0;
  std::vector<bool> more_;
};

template <class Tree>
class StrictRecord {
 public:
  using Value = typename Tree::Value;
  struct Found {
    std::size_t index;  // the member's place in the object
    Value value;
  };

  // open starts on `value`, which must be an object: "mistyped member RECORD" otherwise.
  [[nodiscard]] Result<> open(Value value, std::string_view record);
  // take gives the first member named `name`, marked taken; nullopt when there is none.
  // Taking a name again gives the same member again where no name is repeated.
  std::optional<Found> take(std::string_view name);
  // take_required is take with "missing member NAME" for an absent member.
  [[nodiscard]] Result<Found> take_required(std::string_view name) {
    std::optional<Found> found = take(name);
    if (!found) return member_error("missing", name);
    return *found;
  }
  // take_each takes the first member of each of `names` (at most 32, none twice) in one
  // pass over a record just opened, as take() of each name in turn would. values[i] gets the value
  // of names[i]; bit i of the result says it was there.
  // Inline, so that a fixed list of names is compared as constants.
  template <std::size_t N>
    requires(N <= 32)
  std::uint32_t take_each(const std::array<std::string_view, N>& names, Value* values) {
    return take_each(std::span<const std::string_view>(names), values);
  }
  std::uint32_t take_each(std::span<const std::string_view> names, Value* values) {
    std::uint32_t seen = 0;
    bool all_taken = true;  // so far
    std::size_t i = 0;
    for (auto c = Tree::begin(object_); c != Tree::end(object_); Tree::next(c), ++i) {
      const std::string_view key = Tree::key(c);
      std::size_t j = 0;
      while (j < names.size() && names[j] != key) ++j;
      if (j == names.size() || ((seen >> j) & 1U) != 0) {  // unlisted, or a later copy
        if (all_taken) {
          next_ = c;
          next_index_ = i;
          all_taken = false;
        }
        continue;
      }
      seen |= 1U << j;
      values[j] = Tree::value(c);
      taken_.set(i);
    }
    if (all_taken) {
      next_ = Tree::end(object_);
      next_index_ = i;
    }
    return seen;
  }
  bool has(std::string_view name) const;
  // finish judges the untaken members in document order: a later copy of a name taken is
  // "duplicate member NAME", any other "unknown member NAME", as far as `rules` forbid them;
  // then a name repeated among the ignored ones is "duplicate member NAME" (least first).
  [[nodiscard]] Result<> finish(FieldRules rules = {}) const {
    if (next_ == Tree::end(object_)) return {};  // every member taken
    return judge_rest(rules);
  }

  // Whether `accept` holds for every member named `name`, in document order.
  template <class Accept>
  bool every_copy(std::string_view name, Accept accept) const {
    for (auto c = Tree::begin(object_); c != Tree::end(object_); Tree::next(c)) {
      if (Tree::key_is(c, name) && !accept(Tree::value(c))) return false;
    }
    return true;
  }

 private:
  bool taken_name(std::string_view name) const;
  [[nodiscard]] Result<> judge_rest(FieldRules rules) const;

  typename Tree::Object object_{};
  // Records are mostly read in the order they were written: the first untaken member,
  // every one before it taken, is where the next name is looked for first.
  typename Tree::Cursor next_{};
  std::size_t next_index_ = 0;
  TakenMarks taken_;
};

// A tree whose texts can be viewed in place; the others give them as strings (moved out).
template <class Tree>
concept ViewsTexts = requires(typename Tree::Value value, std::string_view& text) { Tree::get(value, text); };

// member_as gives `value` as a T: "mistyped member NAME" when it is of another kind.
template <class Tree, class T>
[[nodiscard]] Result<T> member_as(typename Tree::Value value, std::string_view name) {
  if constexpr (std::is_same_v<T, std::string> && ViewsTexts<Tree>) {
    // Built straight in the result: the ledger reads a text per member of every record.
    std::string_view text;
    if (!Tree::get(value, text)) return member_error("mistyped", name);
    return std::string(text);
  } else {
    T out{};
    if (!Tree::get(value, out)) return member_error("mistyped", name);
    return out;
  }
}

// member_texts gives a list of texts: "mistyped member NAME" when `value` is not a list or
// an item is not a text.
template <class Tree>
[[nodiscard]] Result<std::vector<std::string>> member_texts(typename Tree::Value value, std::string_view name) {
  typename Tree::List list{};
  if (!Tree::get(value, list)) return member_error("mistyped", name);
  std::vector<std::string> out;
  out.reserve(Tree::count(list));
  for (auto&& item : Tree::items(list)) {
    if constexpr (ViewsTexts<Tree>) {
      std::string_view text;
      if (!Tree::get(Tree::item(item), text)) return member_error("mistyped", name);
      out.emplace_back(text);
    } else {
      if (!Tree::get(Tree::item(item), out.emplace_back())) return member_error("mistyped", name);
    }
  }
  return out;
}

}  // namespace distribution
