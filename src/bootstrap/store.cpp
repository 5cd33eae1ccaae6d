#include "bootstrap/store.hpp"

namespace bootstrap {

distribution::Result<distribution::Store> open_bootstrap_store(
    const std::filesystem::path& profile) {
  return distribution::open_store(profile / "bootstrap" / "cache", compiled_anchor_document(),
                                  compiled_service_settings());
}

}  // namespace bootstrap
