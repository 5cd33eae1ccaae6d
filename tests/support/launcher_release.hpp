#pragma once
// Launcher releases that really install: a manifest whose files are real bytes, the ZIP archive
// holding exactly those files, and the signed decision naming the manifest.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "manifest/manifest_draft.hpp"
#include "support/loopback_https.hpp"
#include "support/test_keys.hpp"
#include "update/update_service.hpp"

namespace activation_testing {

// path and bytes of each file, any order.
using Files = std::vector<std::pair<std::string, std::string>>;

struct ArchivedRelease {
  update_testing::Release release;
  std::string archive;  // the ZIP the manifest's "archive" describes
  const std::string& digest() const { return release.decision.manifest_sha256; }
};

// launcher_files: "BUILD.json" naming `version`, a library, and "quilvane_launcher" holding
// `launcher` (a script).
Files launcher_files(const std::string& version, const std::string& launcher);

// How the launcher script of a test release behaves. Every run appends "<version> <arguments>"
// to $XDG_DATA_HOME/launcher-runs.
struct LauncherBehaviour {
  bool ready = true;           // in check-window mode, leaves the start receipt; else exits with 3
  bool records_start = false;  // started for use, writes "started <arguments>" to $XDG_DATA_HOME/started
};
std::string launcher_script(const std::string& version, LauncherBehaviour behaviour = {});

// program_test_service: the options of a loopback service the program's test build trusts (its
// CA), on a port the kernel chooses.
testing_support::LoopbackHttps::Options program_test_service();

// archived_release builds the release of `version` from `files`; `change` may edit the manifest
// draft after its files and archive are set (the archive stays what the files make).
ArchivedRelease archived_release(const std::string& version, std::uint64_t sequence, const Files& files,
                                 const testing_support::KeySet& keys = testing_support::test_keys(),
                                 std::uint64_t root_version = 1,
                                 const std::function<void(manifest_fixtures::ManifestDraft&)>& change = {});

// zip_of_files: the archive of `files`, DEFLATE entries in the given order.
std::string zip_of_files(const Files& files);

// publish_archived serves the channel document, the manifest and the archive object; gives the
// channel document.
std::string publish_archived(testing_support::LoopbackHttps& server, const ArchivedRelease& release);

}  // namespace activation_testing
