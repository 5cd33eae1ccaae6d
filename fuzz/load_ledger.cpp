// Ledger loading on arbitrary bytes: an error or a record, never a crash. A record is all
// the file said: written again it holds the same members with the same values, and an input
// already in the written layout comes back byte for byte. A repeated member, at any depth,
// and an unknown one are refused.

#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/ledger.hpp"

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

bool has_repeated_key(element value) {
  if (simdjson::dom::array list; value.get_array().get(list) == simdjson::SUCCESS) {
    for (element item : list) {
      if (has_repeated_key(item)) return true;
    }
  }
  if (simdjson::dom::object members; value.get_object().get(members) == simdjson::SUCCESS) {
    std::map<std::string_view, int> seen;
    for (auto [key, member] : members) {
      if (++seen[key] > 1 || has_repeated_key(member)) return true;
    }
  }
  return false;
}

bool same_scalar(element a, element b) {
  switch (a.type()) {
    case element_type::STRING:
      return std::string_view(a) == std::string_view(b);
    case element_type::INT64:
      return std::int64_t(a) == std::int64_t(b);
    case element_type::UINT64:
      return std::uint64_t(a) == std::uint64_t(b);
    case element_type::BOOL:
      return bool(a) == bool(b);
    case element_type::DOUBLE:
      return false;  // the ledger holds no such number
    default:
      return true;  // null
  }
}

// texts gives a list of texts, or nothing when it holds anything else.
std::optional<std::vector<std::string_view>> texts(element value) {
  simdjson::dom::array list;
  if (value.get_array().get(list) != simdjson::SUCCESS) return std::nullopt;
  std::vector<std::string_view> out;
  for (element item : list) {
    if (out.emplace_back(); item.get_string().get(out.back()) != simdjson::SUCCESS) return std::nullopt;
  }
  return out;
}

// same_set: a stream's retired digests are a set, written in ascending order.
bool same_set(element read, element written, bool& ordered) {
  auto mine = texts(read);
  auto theirs = texts(written);
  if (!mine || !theirs) return false;
  std::vector<std::string_view> sorted = *mine;
  std::sort(sorted.begin(), sorted.end());
  if (sorted != *mine) ordered = false;
  return sorted == *theirs;
}

// same_value: `read` (the input) and `written` hold the same value, members matched by name.
// `ordered` is cleared when members or set items stand in another order. A stream record may leave
// "proofs" out where the written one has it empty.
bool same_value(element read, element written, int depth, bool& ordered) {
  if (read.type() != written.type()) return false;
  if (simdjson::dom::array list; read.get_array().get(list) == simdjson::SUCCESS) {
    simdjson::dom::array other = written.get_array().value_unsafe();
    if (list.size() != other.size()) return false;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!same_value(list.at(i).value_unsafe(), other.at(i).value_unsafe(), depth + 1, ordered)) return false;
    }
    return true;
  }
  if (simdjson::dom::object members; read.get_object().get(members) == simdjson::SUCCESS) {
    simdjson::dom::object other = written.get_object().value_unsafe();
    std::vector<std::string_view> read_order;
    std::vector<std::string_view> written_order;
    for (auto [key, value] : members) read_order.push_back(key);
    for (auto [key, value] : other) {
      element mine;
      if (members.at_key(key).get(mine) != simdjson::SUCCESS) {
        simdjson::dom::object empty;
        const bool stream_record = depth == 2;
        if (!stream_record || key != "proofs" || value.get_object().get(empty) != simdjson::SUCCESS ||
            empty.size() != 0) {
          return false;
        }
        ordered = false;
        continue;
      }
      written_order.push_back(key);
      if (depth == 2 && key == "retired") {
        if (!same_set(mine, value, ordered)) return false;
        continue;
      }
      if (!same_value(mine, value, depth + 1, ordered)) return false;
    }
    if (read_order.size() != written_order.size()) return false;  // a member the record lost
    if (read_order != written_order) ordered = false;
    return true;
  }
  return same_scalar(read, written);
}

bool compact_without_escapes(std::string_view bytes) {
  if (bytes.find('\\') != std::string_view::npos) return false;
  std::string minified(bytes.size(), '\0');
  std::size_t length = 0;
  if (simdjson::minify(bytes.data(), bytes.size(), minified.data(), length) != simdjson::SUCCESS) return false;
  return std::string_view(minified.data(), length) == bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto trust = distribution::read_trust(bytes);
  simdjson::dom::parser parser;
  element input;
  const bool parsed = parser.parse(bytes.data(), bytes.size()).get(input) == simdjson::SUCCESS;
  if (parsed && has_repeated_key(input) && trust) std::abort();
  if (!trust) return 0;
  if (!parsed) std::abort();

  const std::string first = distribution::write_trust(*trust);
  auto again = distribution::read_trust(first);
  if (!again || distribution::write_trust(*again) != first) std::abort();

  simdjson::dom::parser written_parser;
  element written;
  if (written_parser.parse(first).get(written) != simdjson::SUCCESS) std::abort();
  bool ordered = true;
  if (!same_value(input, written, 0, ordered)) std::abort();
  // Same members in the same order, no white space, no escapes: nothing left to differ.
  if (ordered && compact_without_escapes(bytes) && first != bytes) std::abort();
  return 0;
}
