#pragma once
// The bootstrap's content store, P/"bootstrap"/"cache", and its update service, trusting only
// the root document, the service and the certification authorities fixed when the program was
// built.

#include <filesystem>
#include <string_view>

#include "distribution/error.hpp"
#include "distribution/service.hpp"
#include "distribution/storage.hpp"

namespace bootstrap {

// open_bootstrap_store opens the content store in P/"bootstrap"/"cache" with the compiled-in
// anchor root. open_store's errors pass unchanged ("UNTRUSTED" over the anchor's verification
// message, "ACCESS" for a link on the store's path, OS errors).
[[nodiscard]] distribution::Result<distribution::Store> open_bootstrap_store(const std::filesystem::path& profile);

// open_bootstrap_service opens the update service of the compiled-in settings. open_service's
// errors pass unchanged.
[[nodiscard]] distribution::Result<distribution::Service> open_bootstrap_service();

// What this build trusts. Defined by the settings library an executable links: the program's
// own (QUILVANE_SERVICE_URL, the anchor root, the CA set), or a test build's.
std::string_view compiled_anchor_document();
distribution::ServiceSettings compiled_service_settings();

}  // namespace bootstrap
