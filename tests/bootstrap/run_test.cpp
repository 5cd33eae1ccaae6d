/*
 * Calls run_bootstrap in process, with a temporary directory as the data home, and checks what a
 * failed run leaves behind: a free lock, an unchanged damaged boot record, or no profile at all.
 */
#include "bootstrap/run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/failure.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using bootstrap::Invocation;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

using testing_support::failure_of;

class RunBootstrap : public ::testing::Test {
 protected:
  // Names the data home and leaves the last member empty, so the profile falls under dir_.
  Invocation invocation() const { return Invocation{{"quilvane-bootstrap"}, dir_.path().string(), std::nullopt}; }
  fs::path profile() const { return dir_ / "quilvane" / "launcher"; }
  TempDir dir_;
};

TEST_F(RunBootstrap, ReleasesTheLockWhenItFails) {
  EXPECT_NE(failure_of(bootstrap::run_bootstrap(invocation(), true)), "");
  // Taking the lock again succeeds only if the failed run let go of it.
  auto lock = bootstrap::acquire_instance_lock(profile());
  EXPECT_TRUE(lock) << distribution::failure_text(lock.error());
}

TEST_F(RunBootstrap, DamagedBootRecordIsNotFatal) {
  fs::create_directories(profile());
  write_file(profile() / "boot-active.json", "{\"active\":");
  // The run goes on to the update, which cannot reach the service of this test build, and
  // finds no installed launcher to fall back on.
  EXPECT_TRUE(failure_of(bootstrap::run_bootstrap(invocation(), false))
                  .starts_with("Aucun lanceur vérifié disponible: NETWORK: "));
  // The damaged record must survive byte for byte, neither repaired nor deleted.
  EXPECT_EQ(read_file(profile() / "boot-active.json"), "{\"active\":");
}

TEST_F(RunBootstrap, ProfileErrorsComeFirst) {
  Invocation local = invocation();
  local.arguments.push_back("--local-port=9");
  EXPECT_EQ(failure_of(bootstrap::run_bootstrap(local, true)), "Canal local désactivé");
  // The refusal precedes even the creation of the profile's parent directory.
  EXPECT_FALSE(fs::exists(dir_ / "quilvane"));
}

}  // namespace
