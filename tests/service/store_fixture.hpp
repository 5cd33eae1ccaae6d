#pragma once
// A content store in a temporary directory talking to a fresh loopback service,
// for the service, download and update tests.

#include <gtest/gtest.h>

#include <optional>

#include "distribution/storage.hpp"
#include "support/loopback_https.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace testing_support {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = distribution::open_store(dir.path() / "store", test_keys().root_draft().sign(),
                                           distribution::ServiceSettings{server.url(), server.ca_pem()});
    ASSERT_TRUE(opened) << distribution::failure_text(opened.error());
    store_.emplace(std::move(opened).value());
  }

  distribution::Store& store() { return *store_; }

  TempDir dir;
  LoopbackHttps server;

 private:
  std::optional<distribution::Store> store_;
};

}  // namespace testing_support
