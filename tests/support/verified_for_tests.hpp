#pragma once
// Roots, manifests and open objects no check made: only tests build them, to show that the rules which
// take a verified one still judge it on their own (a root's window, a manifest's bundles).

#include <filesystem>
#include <utility>

#include "distribution/download.hpp"
#include "distribution/manifest.hpp"
#include "distribution/protocol.hpp"

namespace distribution {

struct RootForTests {
  static VerifiedRoot make(Root root) { return VerifiedRoot(std::move(root)); }
  static Root& parts(VerifiedRoot& root) { return root.root_; }
};

struct ManifestForTests {
  static VerifiedManifest make(Manifest manifest) { return VerifiedManifest(std::move(manifest)); }
};

struct ObjectFileForTests {
  static ObjectFile make(std::filesystem::path path, Object object, UniqueFd file) {
    return ObjectFile(std::move(path), std::move(object), std::move(file));
  }
};

}  // namespace distribution
