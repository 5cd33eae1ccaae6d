// Bundle rules of "content" manifests, the files of a bundle and the bundle fingerprints.

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "manifest/manifest_members.hpp"
#include "protocol/record_tables.hpp"
#include "rules.hpp"

namespace distribution {
namespace manifest_rules {
namespace {

// Checks the bundle list of a manifest and derives each bundle's files and fingerprint from it.
// check_bundles first maps ids to positions, then takes the bundles in order: it tests their
// fields, turns dependency names into positions and marks their files in one shared ownership
// list. Only then can it look for unowned files and walk the finished dependency graph for depth
// and cycles. Fingerprinting is a separate path that runs none of these rules except the range
// test on file indexes, which has to precede bundle_files.
constexpr std::size_t kMaxBundleIdBytes = 80;

bool is_bundle_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxBundleIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

bool is_usage(std::string_view usage) { return usage == "base" || usage == "optional" || usage == "session"; }

// Sorts views of the names, so equal ones become neighbours while the caller's list keeps its
// order.
bool has_no_repeats(std::span<const std::string> names) {
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

// Looks for a neighbouring pair whose left side is not smaller: 2, 5, 5 fails at the second pair.
// An empty list passes, so fields_pass tests for that itself.
bool strictly_increasing(std::span<const std::uint64_t> indexes) {
  return std::adjacent_find(indexes.begin(), indexes.end(), std::greater_equal<>()) == indexes.end();
}

bool writes_member(const JsonValue& object, std::string_view name) { return object.find(name) != nullptr; }

bool fields_pass(const Bundle& bundle, const JsonValue& object) {
  // A "base" bundle may not write "mapFormat" at all, not even as an empty list. The typed field
  // is empty in both cases, so the JSON object has to be asked. Other usages may leave it out or
  // write it empty.
  return is_bundle_id(bundle.id) && bundle.revision >= 1 && is_usage(bundle.usage) &&
         check_map_format_list(bundle.map_format) && !(bundle.usage == "base" && writes_member(object, "mapFormat")) &&
         has_no_repeats(bundle.depends_on) && !bundle.file_indexes.empty() && strictly_increasing(bundle.file_indexes);
}

// Ordered, not hashed: chosen ids cannot turn the look-ups of every "dependsOn" name into
// walks of one long collision chain.
using BundleIndex = std::map<std::string_view, std::size_t>;

// The keys are views of the ids inside `bundles`, so that vector must outlive the index and stay
// unchanged.
[[nodiscard]] Result<BundleIndex> index_bundles(const std::vector<Bundle>& bundles) {
  BundleIndex index;
  for (std::size_t g = 0; g < bundles.size(); ++g) {
    if (!index.emplace(bundles[g].id, g).second) return fail("duplicate bundle");
  }
  return index;
}

[[nodiscard]] Result<std::vector<std::size_t>> resolve_dependencies(const std::vector<Bundle>& bundles, std::size_t g,
                                                                    const BundleIndex& index) {
  std::vector<std::size_t> dependencies;
  dependencies.reserve(bundles[g].depends_on.size());
  for (const std::string& name : bundles[g].depends_on) {
    auto found = index.find(name);
    if (found == index.end()) return fail("missing dependency");
    // The rule runs one way: a base bundle may depend only on base bundles, while other usages may
    // depend on any. A bundle naming itself gets through here and is stopped by DepthWalk.
    if (bundles[g].usage == "base" && bundles[found->second].usage != "base") return fail("base dependency");
    dependencies.push_back(found->second);
  }
  return dependencies;
}

[[nodiscard]] Result<> claim_files(const Manifest& manifest, const Bundle& bundle, std::vector<bool>& owned) {
  std::uint64_t total = 0;
  for (std::uint64_t index : bundle.file_indexes) {
    // The range test must stay first, because owned[index] does no bounds check. `owned` carries
    // over from bundle to bundle, so a file claimed by an earlier one is refused here.
    if (index >= manifest.files.size() || owned[index]) return fail("bundle ownership");
    owned[index] = true;
    TRY(add_size(total, manifest.files[index].size));
    if (total > kMaxBundleBytes) return fail("bundle quota");
  }
  return {};
}

// Computes the length of the longest dependency chain from a bundle, counting the bundle itself.
// If A needs B and C, and B needs C, then C gets 1, B gets 2 and A gets 3.
struct DepthWalk {
  const std::vector<std::vector<std::size_t>>& dependencies;
  std::vector<int> known;  // 0 = not yet known

  // The level bound keeps recursion at most kMaxBundleDepth + 1 frames deep, cycles included.
  [[nodiscard]] Result<int> depth(std::size_t bundle, int level) {
    if (level > kMaxBundleDepth) return fail("bundle dependency cycle or depth");
    // A bundle still being walked has 0 here, so a cycle keeps descending until the level bound
    // ends it.
    if (known[bundle] != 0) return known[bundle];
    int result = 1;
    for (std::size_t dependency : dependencies[bundle]) {
      int below = TRY(depth(dependency, level + 1));
      result = std::max(result, below + 1);
    }
    // The level counts only the calls of the current walk. When a dependency's depth was stored by
    // an earlier walk, the descent stops there, and only this sum shows that the chain is too
    // long.
    if (result > kMaxBundleDepth) return fail("bundle depth");
    known[bundle] = result;
    return result;
  }
};

}  // namespace

// Both lists must run in parallel: bundle_objects[g] is the JSON that bundles[g] was read from.
Result<> check_bundles(const Manifest& manifest, const JsonValue::Array& bundle_objects) {
  const std::vector<Bundle>& bundles = manifest.bundles;
  BundleIndex index = TRY(index_bundles(bundles));
  std::vector<std::vector<std::size_t>> dependencies(bundles.size());
  std::vector<bool> owned(manifest.files.size(), false);
  for (std::size_t g = 0; g < bundles.size(); ++g) {
    if (!fields_pass(bundles[g], bundle_objects[g])) return fail("bundle fields");
    dependencies[g] = TRY(resolve_dependencies(bundles, g, index));
    TRY(claim_files(manifest, bundles[g], owned));
  }
  // As claim_files refuses second claims, passing this means every file belongs to exactly one
  // bundle.
  if (std::find(owned.begin(), owned.end(), false) != owned.end()) return fail("orphan file");
  DepthWalk walk{dependencies, std::vector<int>(bundles.size(), 0)};
  // Starting from every bundle reaches cycles wherever they are, and the shared `known` saves
  // walking a finished bundle's dependencies again.
  for (std::size_t g = 0; g < bundles.size(); ++g) TRY(walk.depth(g, 1));
  return {};
}

}  // namespace manifest_rules

// The result refers into manifest.files and is valid only while that vector lives unchanged. Files
// come in the order of file_indexes.
std::vector<std::reference_wrapper<const FileEntry>> bundle_files(const Manifest& manifest, const Bundle& bundle) {
  std::vector<std::reference_wrapper<const FileEntry>> files;
  files.reserve(bundle.file_indexes.size());
  for (std::uint64_t index : bundle.file_indexes) {
    if (index >= manifest.files.size()) std::abort();  // only validated manifests come here
    files.push_back(std::cref(manifest.files[index]));
  }
  return files;
}

namespace {

void append_text_array(std::string& out, const std::set<std::string_view>& texts) {
  out += '[';
  bool first = true;
  for (std::string_view text : texts) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, text);
  }
  out += ']';
}

// Builds the text to hash: usage, dependency names, map formats, then file records. The sets sort
// the names, so listing b, a or a, b gives the same text. Id and revision are left out, and
// dependencies count by name only, so a change inside one leaves this text as it was.
std::string fingerprint_input(const Manifest& manifest, const Bundle& bundle) {
  std::string out = "[";
  append_json_string(out, bundle.usage);
  out += ',';
  append_text_array(out, std::set<std::string_view>(bundle.depends_on.begin(), bundle.depends_on.end()));
  out += ',';
  append_text_array(out, std::set<std::string_view>(bundle.map_format.begin(), bundle.map_format.end()));
  out += ",[";
  bool first = true;
  for (const FileEntry& file : bundle_files(manifest, bundle)) {
    if (!first) out += ',';
    first = false;
    append_file_record(out, file);
  }
  out += "]]";
  return out;
}

}  // namespace

// Fingerprints hash this text, so changing the record's form changes them.
void append_file_record(std::string& out, const FileEntry& file) {
  record_tables::append_record(out, file, record_tables::AbsentAs::null);
}

Result<std::vector<BundleFingerprint>> bundle_fingerprints(const Manifest& manifest) {
  std::vector<BundleFingerprint> fingerprints;
  fingerprints.reserve(manifest.bundles.size());
  for (const Bundle& bundle : manifest.bundles) {
    // The ledger takes any Manifest; one not made by validate_manifest gets an error
    // here rather than the abort of bundle_files.
    if (std::any_of(bundle.file_indexes.begin(), bundle.file_indexes.end(),
                    [&](std::uint64_t index) { return index >= manifest.files.size(); })) {
      return fail("bundle ownership");
    }
    // Revision 3 of bundle "core" is labelled "core/3". is_bundle_id admits no '/', so in a
    // validated manifest the label splits in one way only.
    fingerprints.push_back(
        {bundle.id + "/" + std::to_string(bundle.revision), sha256_hex(fingerprint_input(manifest, bundle))});
  }
  return fingerprints;
}

}  // namespace distribution
