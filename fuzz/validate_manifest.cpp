// validate_manifest on hostile documents. The first byte picks the component and
// platform the decision names; the rest is the manifest, bound by its own digest so
// the fuzzer reaches every rule past the binding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "distribution/base.hpp"

#include "distribution/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace distribution;
  if (size < 1) return 0;
  static constexpr std::string_view kComponents[] = {"launcher", "system", "content", "other"};
  // As the program's readers give them: with the parser's room behind the bytes, which
  // ends where the allocation does, so an overread past it is still caught.
  std::string bytes;
  bytes.reserve(size - 1 + kReadPadding);
  bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  Decision decision;
  decision.component = kComponents[data[0] & 3];
  decision.platform = (data[0] & 4) != 0 ? "win-x64" : "linux-x64";
  decision.version = "1.2.3";
  decision.manifest_size = bytes.size();
  decision.manifest_sha256 = sha256_hex(bytes);

  (void)check_manifest_path(bytes);
  (void)expected_asset_kind(bytes);
  auto manifest = validate_manifest(bytes, decision);
  if (!manifest) return 0;
  // What validation promises its callers.
  for (const FileEntry& file : manifest->files) {
    if (!check_manifest_path(file.path)) __builtin_trap();
  }
  for (const Bundle& bundle : manifest->bundles) {
    if (bundle_files(*manifest, bundle).size() != bundle.file_indexes.size()) __builtin_trap();
  }
  auto fingerprints = bundle_fingerprints(*manifest);
  if (!fingerprints || fingerprints->size() != manifest->bundles.size()) __builtin_trap();
  return 0;
}
