// Differential check of the manifest reader's fast path against the tree reader: the
// canonical check on the parser's DOM accepts exactly what parse_canonical_json
// accepts, with the same value, and the DOM record reader gives exactly what
// parse_canonical_json and read_manifest give together, or nothing when they fail.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../distribution/src/manifest/rules.hpp"
#include "../distribution/src/protocol/canonical_dom.hpp"
#include "distribution/base.hpp"
#include "distribution/manifest.hpp"

namespace {

using namespace distribution;

void put(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}
void put(std::string& out, std::uint64_t n) {
  out += std::to_string(n);
  out += ';';
}
template <class T>
void put(std::string& out, const std::optional<T>& value) {
  out += value ? '+' : '-';
  if (value) put(out, *value);
}
template <class T>
void put(std::string& out, const std::vector<T>& list) {
  put(out, static_cast<std::uint64_t>(list.size()));
  for (const T& item : list) put(out, item);
}
void put(std::string& out, const Object& o) {
  put(out, o.size);
  put(out, o.sha256);
  put(out, o.blocks);
  put(out, o.format);
}
void put_names(std::string& out, const JsonValue::Object* object) {
  out += object == nullptr ? '-' : '+';
  if (object == nullptr) return;
  for (const auto& member : *object) put(out, member.first);
}

// describe writes every field of a reading, so that two readings compare as texts.
std::string describe(const manifest_rules::Reading& r) {
  const Manifest& m = r.manifest;
  std::string out;
  put(out, m.schema);
  for (std::string_view text : {m.app_id, m.type, m.component, m.platform, m.version}) put(out, text);
  for (const auto& [name, revision] : m.sources) {
    put(out, name);
    put(out, revision);
  }
  put(out, m.requirements.launcher_api);
  put(out, m.requirements.content_api);
  put(out, m.requirements.map_format);
  put(out, m.provides.launcher_api);
  put(out, m.provides.content_api);
  put(out, m.provides.network_protocol);
  put(out, m.provides.map_format);
  out += m.archive ? '+' : '-';
  if (m.archive) put(out, *m.archive);
  for (const FileEntry& f : m.files) {
    put(out, f.path);
    put(out, f.size);
    put(out, f.sha256);
    put(out, f.blocks);
    put(out, f.kind);
  }
  for (const Bundle& b : m.bundles) {
    put(out, b.id);
    put(out, b.revision);
    put(out, b.usage);
    put(out, b.depends_on);
    put(out, b.file_indexes);
    put(out, b.map_format);
  }
  put_names(out, r.sources);
  put_names(out, r.provides);
  put_names(out, r.requirements);
  out += r.bundles == nullptr ? '-' : '+';
  if (r.bundles != nullptr) {
    for (const JsonValue& bundle : *r.bundles) put_names(out, bundle.as_object());
  }
  for (char writes : r.file_writes_blocks) out += writes != 0 ? 'b' : '.';
  return out;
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
  if (quick && describe(*quick) != describe(*slow)) __builtin_trap();
  return 0;
}
