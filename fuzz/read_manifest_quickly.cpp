// Differential check of the manifest reader's fast path against the tree reader: the
// canonical check on the parser's DOM accepts exactly what parse_canonical_json
// accepts, with the same value, and the DOM record reader gives exactly what
// parse_canonical_json and read_manifest give together, or nothing when they fail.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/base.hpp"
#include "distribution/manifest.hpp"
#include "manifest/rules.hpp"
#include "protocol/canonical_dom.hpp"

namespace {

using namespace distribution;

// names: the member names of an object a reading points into; nullopt for none.
std::optional<std::vector<std::string_view>> names(const JsonValue::Object* object) {
  if (object == nullptr) return std::nullopt;
  std::vector<std::string_view> out;
  for (const auto& member : *object) out.push_back(member.first);
  return out;
}

// same_reading: the same manifest, the same block writers, and the same members named
// where the reading points into its document (whose texts may have been moved out).
bool same_reading(const manifest_rules::Reading& a, const manifest_rules::Reading& b) {
  if (a.manifest != b.manifest || a.file_writes_blocks != b.file_writes_blocks) return false;
  if (names(a.sources) != names(b.sources) || names(a.provides) != names(b.provides) ||
      names(a.requirements) != names(b.requirements)) {
    return false;
  }
  if ((a.bundles == nullptr) != (b.bundles == nullptr)) return false;
  if (a.bundles == nullptr) return true;
  if (a.bundles->size() != b.bundles->size()) return false;
  for (std::size_t i = 0; i < a.bundles->size(); ++i) {
    if (names((*a.bundles)[i].as_object()) != names((*b.bundles)[i].as_object())) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes twice: parsed in place (room behind them, as the program's readers leave)
  // and copied by the parser (no room).
  std::string bytes;
  bytes.reserve(size + kReadPadding);
  bytes.assign(reinterpret_cast<const char*>(data), size);
  const std::string unpadded(bytes.data(), bytes.size());
  const bool copied_accepts = canonical_dom::canonical_root(unpadded, kMaxManifestBytes).has_value();

  // The canonical check. The DOM lives until this thread's next parse: its value is
  // taken before the tree reader runs.
  std::optional<std::string> quick_form;
  if (auto root = canonical_dom::canonical_root(bytes, kMaxManifestBytes)) {
    std::string written;
    if (!write_canonical_json(canonical_dom::tree_of(*root), 0, written)) __builtin_trap();
    quick_form = std::move(written);
  }
  if (quick_form.has_value() != copied_accepts) __builtin_trap();
  auto tree = parse_canonical_json(bytes, kMaxManifestBytes);
  if (quick_form.has_value() != tree.has_value()) __builtin_trap();
  if (quick_form && *quick_form != bytes) __builtin_trap();

  // The record reader.
  JsonValue quick_document;
  auto quick = manifest_rules::read_manifest_quickly(bytes, quick_document);
  std::optional<manifest_rules::Reading> slow;
  if (tree) {
    if (auto reading = manifest_rules::read_manifest(*tree)) slow = std::move(*reading);
  }
  if (quick.has_value() != slow.has_value()) __builtin_trap();
  if (quick && !same_reading(*quick, *slow)) __builtin_trap();
  return 0;
}
