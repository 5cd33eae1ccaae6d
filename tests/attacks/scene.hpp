#pragma once
// A player's profile with a working launcher, and the test build of the program run against it:
// the loopback service brings the compiled-in anchor up to date through a rotation to
// test_keys(1) and installs release 1.0.0. A case then changes what the service answers (or the
// machine around the program) and runs the program again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/launcher_release.hpp"
#include "support/loopback_https.hpp"
#include "support/program_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace attack_testing {

using activation_testing::ArchivedRelease;
using activation_testing::Files;
using testing_support::LoopbackHttps;
using testing_support::RootDraft;

// The files of release `version` with that launcher.
Files release_files(const std::string& version);

// Everything a profile holds that a run may change, read back as bytes.
struct ProfileState {
  std::string boot_record;
  std::string ledger;
  std::set<std::string> generations;
  std::set<std::string> manifests;  // names under the store's manifests/
  std::set<std::string> objects;    // names under objects/
};

class Scene {
 public:
  // data: XDG_DATA_HOME (it may be a mount point the caller made).
  explicit Scene(std::filesystem::path data);

  LoopbackHttps& server() { return *server_; }
  // Starts the service and installs 1.0.0 (the test fails if that run fails).
  void install_first();

  std::filesystem::path profile() const { return data_ / "quilvane" / "launcher"; }
  std::filesystem::path cache() const { return profile() / "bootstrap" / "cache"; }
  std::filesystem::path ledger_path() const { return cache() / "trust" / "ledger-v2.json"; }

  // The root the service signs with (version 2), and the release it installed first.
  const RootDraft& root() const { return root_; }
  const ArchivedRelease& installed() const { return installed_; }
  const std::string& installed_document() const { return installed_document_; }

  // A release under the service's root: `version` with `sequence`, its manifest changed by
  // `change` (after files and archive are set).
  static ArchivedRelease release(const std::string& version, std::uint64_t sequence,
                                 const std::function<void(manifest_fixtures::ManifestDraft&)>& change = {});
  static ArchivedRelease release(const std::string& version, std::uint64_t sequence, const Files& files,
                                 const std::function<void(manifest_fixtures::ManifestDraft&)>& change = {});
  // 1.0.1 (sequence 2) whose archive has two blocks: a stored file of 4 MiB and a bit of noise.
  static ArchivedRelease two_block_release();
  // publish serves a release (document, manifest, archive); gives the channel document.
  std::string publish(const ArchivedRelease& release);

  // run starts the program with these arguments (and extra "NAME=value" entries) and waits.
  bootstrap_testing::Outcome run(const std::vector<std::string>& arguments = {"--check-window"},
                                 const std::vector<std::string>& extra_environment = {}) const;
  std::vector<std::string> environment() const;

  ProfileState state() const;
  std::vector<std::string> launcher_runs() const;
  // Files left where only verified data may be: every file under objects/, blocks/ and
  // manifests/ is named by its own digest, staging/ holds no more than progress records, and
  // runtime/ holds only the generations the boot record names. Gives one line per offence.
  std::vector<std::string> unverified_leftovers() const;
  std::string read_or_empty(const std::filesystem::path& path) const;

 private:
  std::filesystem::path data_;
  std::unique_ptr<LoopbackHttps> server_;
  RootDraft root_;
  ArchivedRelease installed_;
  std::string installed_document_;
};

}  // namespace attack_testing
