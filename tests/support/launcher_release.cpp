/*
 * Builds installable launcher releases for tests from in-memory files and puts them on a loopback
 * server. launcher_files and launcher_script supply the contents; archived_release zips them,
 * describes the same bytes in a manifest and ties that manifest to a decision; publish_archived
 * then serves the result. The archive is made before the manifest because the manifest describes
 * the finished ZIP.
 */
#include "support/launcher_release.hpp"

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace activation_testing {

using manifest_fixtures::FileDraft;
using manifest_fixtures::ManifestDraft;

Files launcher_files(const std::string& version, const std::string& launcher) {
  return {{"BUILD.json", "{\"version\":\"" + version + "\"}"},
          {"lib/libquilvane.so", "library of " + version + " with some bytes to compress"},
          {"quilvane_launcher", launcher}};
}

// The run is logged before the case statement, so a check that exits with 3 still leaves its line.
// `version` goes into the script unquoted and must be a single shell word.
std::string launcher_script(const std::string& version, LauncherBehaviour behaviour) {
  const std::string check_window =
      behaviour.ready ? "printf '{\"view\":true}' > \"$XDG_DATA_HOME/quilvane/launcher/webview-check.json\"" : "exit 3";
  const std::string started =
      behaviour.records_start ? "  *) printf 'started %s\\n' \"$*\" > \"$XDG_DATA_HOME/started\" ;;\n" : "";
  // Spaces around $* let the pattern match --check-window as a whole argument at any position,
  // first or last included.
  return "#!/bin/sh\nprintf '%s %s\\n' " + version + " \"$*\" >> \"$XDG_DATA_HOME/launcher-runs\"\n" +
         "case \" $* \" in\n  *' --check-window '*) " + check_window + " ;;\n" + started + "esac\n";
}

testing_support::LoopbackHttps::Options program_test_service() {
  testing_support::LoopbackHttps::Options options;
  options.ca_cert_pem = testing_support::read_file(std::filesystem::path(QUILVANE_TEST_SERVICE_DIR) / "ca.pem");
  options.ca_key_pem = testing_support::read_file(std::filesystem::path(QUILVANE_TEST_SERVICE_DIR) / "ca-key.pem");
  return options;
}

std::string zip_of_files(const Files& files) {
  std::vector<disk_test::ZipEntryLayout> entries;
  for (const auto& [path, bytes] : files) entries.push_back(disk_test::entry(path, bytes));
  return disk_test::build_zip(disk_test::zip_of(std::move(entries)));
}

ArchivedRelease archived_release(const std::string& version, std::uint64_t sequence, const Files& files,
                                 const testing_support::KeySet& keys, std::uint64_t root_version,
                                 const std::function<void(ManifestDraft&)>& change) {
  ArchivedRelease out;
  out.archive = zip_of_files(files);
  ManifestDraft manifest = manifest_fixtures::launcher_draft();
  manifest.version = version;
  manifest.files.clear();
  for (const auto& [path, bytes] : files) {
    FileDraft file;
    file.path = path;
    file.size = bytes.size();
    file.sha256 = testing_support::sha256_hex_of(bytes);
    manifest.files.push_back(std::move(file));
  }
  // Manifest entries go in path order whatever order `files` had; the ZIP keeps the given order.
  std::sort(manifest.files.begin(), manifest.files.end(),
            [](const FileDraft& a, const FileDraft& b) { return a.path < b.path; });
  manifest.archive = testing_support::object_json(testing_support::object_for(out.archive, "zip"));
  if (change) change(manifest);

  update_testing::Release& release = out.release;
  // launcher_release brings a manifest of its own, so the edited draft replaces it and the
  // decision is then set from those same bytes.
  release = update_testing::launcher_release(version, sequence, keys, root_version);
  release.manifest = manifest.bytes();
  release.decision.set_manifest(release.manifest);
  return out;
}

std::string publish_archived(testing_support::LoopbackHttps& server, const ArchivedRelease& release) {
  server.put_object(release.archive);
  return update_testing::publish(server, release.release);
}

}  // namespace activation_testing
