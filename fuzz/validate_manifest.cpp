// validate_manifest on hostile documents. The first byte picks the component and
// platform the decision names; the rest is the manifest, bound by its own digest so
// the fuzzer reaches every rule past the binding. The bytes are judged twice, with the
// parser's room behind them and without, for one verdict; an accepted manifest, written
// again from its record through the member tables, is its own bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "distribution/base.hpp"
#include "distribution/manifest.hpp"
#include "manifest/manifest_members.hpp"

namespace {

using namespace distribution;

template <class T>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<std::vector<T>> = true;

template <class R>
JsonValue table_value(const R& record, const JsonValue* document);

// item gives the document's list item at `i`, or nullptr.
const JsonValue* item(const JsonValue* list, std::size_t i) {
  const JsonValue::Array* items = list != nullptr ? list->as_array() : nullptr;
  return items != nullptr && i < items->size() ? &(*items)[i] : nullptr;
}

template <class T>
JsonValue member_json(const T& value, const JsonValue* document) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return JsonValue::unsigned_integer(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return JsonValue::string(value);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    JsonValue out = JsonValue::object();
    for (const auto& [key, text] : value) out.set(key, JsonValue::string(text));
    return out;
  } else if constexpr (kIsList<T>) {
    JsonValue::Array items;
    for (std::size_t i = 0; i < value.size(); ++i) items.push_back(member_json(value[i], item(document, i)));
    return JsonValue::array(std::move(items));
  } else {
    return table_value(value, document);
  }
}

// table_value writes a record from its member table. The record cannot tell a list left
// out from one written empty; only there is the document asked which it was.
template <class R>
JsonValue table_value(const R& record, const JsonValue* document) {
  JsonValue out = JsonValue::object();
  const auto add = [&](const auto& member) {
    const auto& value = record.*member.field;
    const JsonValue* written = document != nullptr ? document->find(member.name) : nullptr;
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (kIsOptional<T>) {
      if (value) out.set(std::string(member.name), member_json(*value, written));
    } else {
      if constexpr (kIsList<T>) {
        if (member.absent == Absent::empty && value.empty() && written == nullptr) return;
      }
      out.set(std::string(member.name), member_json(value, written));
    }
  };
  std::apply([&](const auto&... member) { (add(member), ...); }, RecordMembers<R>::members);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::string_view kComponents[] = {"launcher", "system", "content", "other"};
  // As the program's readers give them: with the parser's room behind the bytes, which
  // ends where the allocation does, so an overread past it is still caught.
  std::string bytes;
  bytes.reserve(size - 1 + kReadPadding);
  bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  // The same bytes with no room: the parser copies them first.
  const std::string unpadded(bytes.data(), bytes.size());
  if (unpadded.capacity() - unpadded.size() >= kReadPadding) __builtin_trap();
  Decision decision;
  decision.component = kComponents[data[0] & 3];
  decision.platform = (data[0] & 4) != 0 ? "win-x64" : "linux-x64";
  decision.version = "1.2.3";
  decision.manifest_size = bytes.size();
  decision.manifest_sha256 = sha256_hex(bytes);

  (void)check_manifest_path(bytes);
  (void)expected_asset_kind(bytes);
  auto manifest = validate_manifest(bytes, decision);
  auto copied = validate_manifest(unpadded, decision);
  if (manifest.has_value() != copied.has_value()) __builtin_trap();
  if (!manifest) {
    if (failure_text(manifest.error()) != failure_text(copied.error())) __builtin_trap();
    return 0;
  }
  if (*manifest != *copied) __builtin_trap();
  const Manifest& m = **manifest;

  // What validation promises its callers.
  for (const FileEntry& file : m.files) {
    if (!check_manifest_path(file.path)) __builtin_trap();
  }
  for (const Bundle& bundle : m.bundles) {
    if (bundle_files(m, bundle).size() != bundle.file_indexes.size()) __builtin_trap();
  }
  auto fingerprints = bundle_fingerprints(m);
  if (!fingerprints || fingerprints->size() != m.bundles.size()) __builtin_trap();

  // Nothing read is lost or changed: the record written back is the document.
  auto document = parse_canonical_json(bytes, kMaxManifestBytes);
  if (!document) __builtin_trap();
  std::string written;
  if (!write_canonical_json(table_value(m, &*document), 0, written) || written != bytes) __builtin_trap();
  return 0;
}
