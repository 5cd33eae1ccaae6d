#pragma once
// A content store in a temporary directory talking to a fresh loopback service,
// for the service, download and update tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "distribution/protocol.hpp"
#include "distribution/service.hpp"
#include "distribution/storage.hpp"
#include "support/loopback_https.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace testing_support {

// dated_anchor: the test keys' root v1 issued a day ago and expiring in 300 days, by
// the real clock, which an update run reached through the store compares it with.
inline std::string dated_anchor() {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  RootDraft root = test_keys().root_draft();
  root.issued_at = distribution::format_timestamp(now - 86400).value_or("");
  root.expires_at = distribution::format_timestamp(now + 300 * 86400).value_or("");
  return root.sign();
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = distribution::open_store(dir.path() / "store", dated_anchor());
    ASSERT_TRUE(opened) << distribution::failure_text(opened.error());
    store_.emplace(std::move(opened).value());
    auto service = distribution::open_service(distribution::ServiceSettings{server.url(), server.ca_pem()});
    ASSERT_TRUE(service) << distribution::failure_text(service.error());
    service_.emplace(std::move(service).value());
  }

  distribution::Store& store() { return *store_; }
  distribution::Service& service() { return *service_; }

  TempDir dir;
  LoopbackHttps server;

 private:
  std::optional<distribution::Store> store_;
  std::optional<distribution::Service> service_;
};

}  // namespace testing_support
