#pragma once
// A repository's static tree on the loopback service, and the client's own update installing
// from it: what a player meets once the tree is published.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "disk/archive.hpp"
#include "distribution/protocol.hpp"
#include "distribution/update.hpp"
#include "support/loopback_https.hpp"
#include "support/temp_dir.hpp"

namespace publish_testing {

class ServedTree {
 public:
  // serve puts every file of the tree `api` on the loopback service, as a static server does;
  // temporaries a writer may leave are not served.
  void serve(const std::filesystem::path& api) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(api)) {
      if (!entry.is_regular_file()) continue;
      std::string resource = std::filesystem::relative(entry.path(), api).string();
      if (resource.find("/.tmp") != std::string::npos) continue;
      std::string bytes = testing_support::read_file(entry.path());
      if (resource.starts_with("channels/")) {
        server_.put(resource, testing_support::Route::channel(bytes));
      } else if (resource.starts_with("objects/")) {
        server_.put(resource, testing_support::Route::object(bytes));
      } else {
        server_.put(resource, testing_support::Route::metadata(bytes));
      }
    }
  }

  // install serves `api`, runs the client's update (with a store in `store_dir`, first opened on
  // the tree's root 1) and extracts the plan's archive into `into`.
  distribution::Result<distribution::Plan> install(const std::filesystem::path& api,
                                                   const std::filesystem::path& store_dir,
                                                   const std::filesystem::path& into) {
    serve(api);
    if (!store_) {
      auto opened = distribution::open_store(store_dir, testing_support::read_file(api / "roots/1"));
      if (!opened) return std::unexpected(opened.error());
      store_.emplace(std::move(*opened));
      service_.emplace(TRY(distribution::open_service({server_.url(), server_.ca_pem()})));
    }
    distribution::Plan plan = TRY(distribution::update(*store_, *service_, "launcher", "linux-x64", "stable"));
    std::atomic<bool> cancel{false};
    std::filesystem::path archive =
        TRY(distribution::fetch_plan_archive(*store_, *service_, plan, *plan.manifest().archive, cancel, {}));
    std::filesystem::create_directories(into);
    TRY(disk::verify_and_extract_archive(archive, plan.manifest(), into));
    return plan;
  }

  // forget_store: the next install opens its store afresh.
  void forget_store() {
    service_.reset();
    store_.reset();
  }

 private:
  testing_support::LoopbackHttps server_;
  std::optional<distribution::Store> store_;
  std::optional<distribution::Service> service_;
};

}  // namespace publish_testing
