/*
 * Opens the store and the update service with the compiled-in anchor and settings, so a caller
 * chooses only the profile directory.
 */
#include "bootstrap/store.hpp"

namespace bootstrap {

distribution::Result<distribution::Store> open_bootstrap_store(const std::filesystem::path& profile) {
  return distribution::open_store(profile / "bootstrap" / "cache", compiled_anchor_document());
}

distribution::Result<distribution::Service> open_bootstrap_service() {
  return distribution::open_service(compiled_service_settings());
}

}  // namespace bootstrap
