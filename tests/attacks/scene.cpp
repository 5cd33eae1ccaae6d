/*
 * Sets up a launcher profile under the caller's data directory, serves signed releases to the test
 * program over loopback HTTPS, and reads back what a run left on disk. install_first has to come
 * before publish and server(), which dereference the server it creates. A case then publishes a
 * release or changes the answers, calls run, and compares state, launcher_runs and
 * unverified_leftovers. These readers take a missing file or directory as empty, so they also work
 * on an incomplete profile.
 */
#include "scene.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "update/update_service.hpp"

namespace attack_testing {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::test_keys;

Files release_files(const std::string& version) {
  return activation_testing::launcher_files(version, activation_testing::launcher_script(version));
}

Scene::Scene(fs::path data)
    : data_(std::move(data)), root_(update_testing::current_rotation(test_keys().root_draft(), test_keys(1))) {}

ArchivedRelease Scene::release(const std::string& version, std::uint64_t sequence,
                               const std::function<void(manifest_fixtures::ManifestDraft&)>& change) {
  return release(version, sequence, release_files(version), change);
}

ArchivedRelease Scene::release(const std::string& version, std::uint64_t sequence, const Files& files,
                               const std::function<void(manifest_fixtures::ManifestDraft&)>& change) {
  return activation_testing::archived_release(version, sequence, files, test_keys(1), 2, change);
}

ArchivedRelease Scene::two_block_release() {
  Files files = release_files("1.0.1");
  std::string noise((4u << 20) + 4096, '\0');
  std::uint32_t x = 12345;
  // Unsigned arithmetic wraps at 32 bits, and the top byte is used because the low bits of such a
  // generator repeat quickly. The result hardly compresses, so the archive stays over 4 MiB and
  // gets its second block.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  files.emplace_back("lib/assets.bin", std::move(noise));
  ArchivedRelease next = release("1.0.1", 2, files);
  EXPECT_GT(next.archive.size(), 4u << 20);
  return next;
}

std::string Scene::publish(const ArchivedRelease& release) {
  return activation_testing::publish_archived(*server_, release);
}

void Scene::install_first() {
  // The server must exist before run, since environment() passes its port only once there is one,
  // and root 2 must be served before the program asks for it.
  server_ = std::make_unique<LoopbackHttps>(activation_testing::program_test_service());
  server_->put("roots/2", testing_support::Route::metadata(root_.sign()));
  installed_ = release("1.0.0", 1);
  installed_document_ = publish(installed_);
  const bootstrap_testing::Outcome outcome = run();
  // A failed ASSERT only returns from this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
  ASSERT_EQ(launcher_runs(), std::vector<std::string>{"1.0.0 --check-window"});
}

std::vector<std::string> Scene::environment() const {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + data_.string(),
                                  "HOME=" + (data_.parent_path() / "home").string()};
  if (server_) env.push_back("QUILVANE_TEST_SERVICE_PORT=" + std::to_string(server_->port()));
  return env;
}

bootstrap_testing::Outcome Scene::run(const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& extra_environment) const {
  std::vector<std::string> env = environment();
  env.insert(env.end(), extra_environment.begin(), extra_environment.end());
  return bootstrap_testing::run_program(arguments, env, false, "quilvane-bootstrap-test");
}

std::string Scene::read_or_empty(const fs::path& path) const {
  std::error_code error;
  // A missing file and an empty one both give an empty string; the error code keeps a failed
  // lookup from throwing.
  return fs::is_regular_file(path, error) ? read_file(path) : std::string();
}

namespace {

std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

ProfileState Scene::state() const {
  // The values fill ProfileState by position, so their order must follow its fields.
  return {read_or_empty(profile() / "boot-active.json"), read_or_empty(ledger_path()), names_in(profile() / "runtime"),
          names_in(cache() / "manifests"), names_in(cache() / "objects")};
}

std::vector<std::string> Scene::launcher_runs() const {
  std::vector<std::string> lines;
  std::ifstream in(data_ / "launcher-runs");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Scene::unverified_leftovers() const {
  std::vector<std::string> found;
  for (const char* kind : {"objects", "blocks", "manifests"}) {
    for (const std::string& name : names_in(cache() / kind)) {
      const fs::path path = cache() / kind / name;
      // symlink_status does not follow links, so a link to a good file is reported too. The type
      // is tested first, so read_file is not called on a directory.
      if (!fs::is_regular_file(fs::symlink_status(path)) || testing_support::sha256_hex_of(read_file(path)) != name) {
        found.push_back(std::string(kind) + "/" + name);
      }
    }
  }
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(cache() / "staging", error); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_directory() && it->path().filename() != "verified.json") {
      found.push_back("staging/" + it->path().lexically_relative(cache() / "staging").string());
    }
  }
  const std::string record = read_or_empty(profile() / "boot-active.json");
  for (const std::string& name : names_in(profile() / "runtime")) {
    // The quotes make the whole name match, so a name that is part of a longer one is not
    // accepted. Without a boot record, each generation is reported.
    if (record.find("\"" + name + "\"") == std::string::npos) found.push_back("runtime/" + name);
  }
  return found;
}

}  // namespace attack_testing
