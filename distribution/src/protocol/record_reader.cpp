// The strict record reader: every member taken by name, none left over, over either tree.

#include <algorithm>

#include "protocol/record_fields.hpp"
#include "protocol/record_reader.hpp"

namespace distribution {

// Reads JSON objects as strict records, over a JsonValue tree or simdjson's DOM. Opening a record
// puts a cursor on its first member; a take marks a position as taken, cheaply when names come in
// document order, and a last pass judges what was left. RecordReader and RecordFields both keep
// their place in a StrictRecord, so a record is opened first and finished after the last take.
std::unexpected<Error> member_error(std::string_view what, std::string_view name) {
  std::string message(what);
  message += " member ";
  message += name;
  return fail(std::move(message));
}

// ---- The one reader ---------------------------------------------------------

template <class Tree>
Result<> StrictRecord<Tree>::open(Value value, std::string_view record) {
  if (!Tree::get(value, object_)) return member_error("mistyped", record);
  next_ = Tree::begin(object_);
  next_index_ = 0;
  taken_.clear();
  return {};
}

template <class Tree>
std::optional<typename StrictRecord<Tree>::Found> StrictRecord<Tree>::take(std::string_view name) {
  const auto end = Tree::end(object_);
  // Every member before next_ is taken, so a match there is the first of its name.
  if (next_ != end && Tree::key_is(next_, name)) {
    const Found found{next_index_, Tree::value(next_)};
    taken_.set(next_index_);
    // Keeps next_ on the first untaken member. With a, b, c: taking b by the scan marks position 1
    // and leaves next_ at 0; taking a then steps over both and stops at c, index 2.
    do {
      Tree::next(next_);
      ++next_index_;
    } while (next_ != end && taken_.test(next_index_));
    return found;
  }
  // Records are small: a scan is cheaper than an index.
  std::size_t i = 0;
  // i counts document positions, the numbering that taken_ and Found::index share.
  for (auto c = Tree::begin(object_); c != end; Tree::next(c), ++i) {
    if (Tree::key_is(c, name)) {
      taken_.set(i);
      return Found{i, Tree::value(c)};
    }
  }
  return std::nullopt;
}

// Looks without taking: a member only asked about here still counts as left over.
template <class Tree>
bool StrictRecord<Tree>::has(std::string_view name) const {
  for (auto c = Tree::begin(object_); c != Tree::end(object_); Tree::next(c)) {
    if (Tree::key_is(c, name)) return true;
  }
  return false;
}

// Tells an extra copy of a member already taken from a name nobody asked for.
template <class Tree>
bool StrictRecord<Tree>::taken_name(std::string_view name) const {
  std::size_t i = 0;
  for (auto c = Tree::begin(object_); c != Tree::end(object_); Tree::next(c), ++i) {
    if (taken_.test(i) && Tree::key_is(c, name)) return true;
  }
  return false;
}

// Starts at next_, as everything before it is taken. With a, b, a and both names taken, position 2
// is left and its key is a taken name, so it is a duplicate, not unknown.
template <class Tree>
Result<> StrictRecord<Tree>::judge_rest(FieldRules rules) const {
  // Ignored names are kept only when they must not repeat either.
  std::vector<std::string_view> ignored;
  std::size_t i = next_index_;
  for (auto c = next_; c != Tree::end(object_); Tree::next(c), ++i) {
    if (taken_.test(i)) continue;
    const std::string_view key = Tree::key(c);
    if (taken_name(key)) {
      if (!rules.allow_repeats) return member_error("duplicate", key);
    } else if (!rules.ignore_unknown) {
      return member_error("unknown", key);
    } else if (!rules.allow_repeats) {
      ignored.push_back(key);
    }
  }
  if (!ignored.empty()) {
    // Sorting puts equal names side by side. The one reported is the first in sorted order, not in
    // the document: z, y, z, y reports y.
    std::sort(ignored.begin(), ignored.end());
    auto repeated = std::adjacent_find(ignored.begin(), ignored.end());
    if (repeated != ignored.end()) return member_error("duplicate", *repeated);
  }
  return {};
}

// The member bodies above are visible only here, so a further tree needs its own instantiation.
template class StrictRecord<JsonTree>;
template class StrictRecord<DomTree>;

// ---- Over a JsonValue tree ----------------------------------------------------

Result<RecordReader> RecordReader::open(const JsonValue& value, std::string_view record) {
  RecordReader reader(nullptr);
  TRY(reader.members_.open(&value, record));
  return reader;
}

// as_object() gives null for a value that is not an object, but then open() fails before the
// reader is handed out.
Result<RecordReader> RecordReader::open_owned(JsonValue& value, std::string_view record) {
  RecordReader reader(value.as_object());
  TRY(reader.members_.open(&value, record));
  return reader;
}

Result<std::vector<std::string>> RecordReader::list_of_texts(std::string_view name, bool required, bool move) {
  const auto found = members_.take(name);
  if (!found) {
    if (required) return member_error("missing", name);
    return std::vector<std::string>();
  }
  // The record is walked through const pointers; the position leads back to the same member in the
  // writable object.
  if (move && owned_ != nullptr) return member_texts<OwnedTree>(owned_value(found->index), name);
  return member_texts<JsonTree>(found->value, name);
}

// Ownership is checked before the take, so a refused call marks nothing as taken. A null result
// means absent.
Result<JsonValue*> RecordReader::take_optional_value(std::string_view name) {
  if (owned_ == nullptr) return fail("record not owned");
  const auto found = members_.take(name);
  if (!found) return nullptr;
  return owned_value(found->index);
}

Result<JsonValue*> RecordReader::take_value(std::string_view name) {
  JsonValue* found = TRY(take_optional_value(name));
  if (found == nullptr) return member_error("missing", name);
  return found;
}

Result<std::string> RecordReader::take_text(std::string_view name) {
  if (owned_ == nullptr) return text(name);
  const auto found = TRY(members_.take_required(name));
  return member_as<OwnedTree, std::string>(owned_value(found.index), name);
}

Result<std::optional<std::string>> RecordReader::take_optional_text(std::string_view name) {
  if (owned_ == nullptr) return optional_text(name);
  const auto found = members_.take(name);
  if (!found) return std::nullopt;
  // The inner parentheses keep the comma of the template arguments within one macro argument.
  return TRY((member_as<OwnedTree, std::string>(owned_value(found->index), name)));
}

// ---- Over a parsed document ------------------------------------------------

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

Result<> RecordFields::read(element value, std::string_view record) {
  // Cleared first, so has() is false for every name if the value is not an object.
  seen_ = 0;
  TRY(members_.open(value, record));
  seen_ = members_.take_each(names_, values_.data());
  TRY(members_.finish(rules_));
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // With optional_ = 4 (bit 2), names[2] may be absent, while an absent names[0] fails.
    if (!has(i) && ((optional_ >> i) & 1U) == 0) return member_error("missing", names_[i]);
  }
  return {};
}

namespace {

// depth is the number of containers still allowed. At depth 1, [1] passes, since a scalar costs
// nothing, and [[1]] fails at the inner array. Testing for 0 first keeps depth - 1 from wrapping
// and bounds the recursion.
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

// The element refers into the parser's memory: it is valid only while the parser lives and until
// its next parse.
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
