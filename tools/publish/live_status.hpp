#pragma once
// The live service read as a client reads it: headers a proxy or CDN may drop or rewrite are
// caught here before players meet them.

#include <cstdint>
#include <string>
#include <vector>

#include "commands.hpp"
#include "repository.hpp"

namespace publish {

struct LiveCheck {
  std::string path;     // under the base URL: "channels/launcher/linux-x64/stable"
  std::string problem;  // empty: the answer is what clients need
};

struct LiveReport {
  std::vector<LiveCheck> checks;
  std::vector<std::string> streams;  // the streams that answered with a channel document
};

// check_live reads the service at `base_url` with only `ca_pem` trusted. With `repo` it checks the
// repository's streams and that each serves the repository's document; without, every stream a
// client follows, skipping those that answer 404. Errors: the HTTP client's, and a base URL that
// is not HTTPS.
[[nodiscard]] Result<LiveReport> check_live(const std::string& base_url, const std::string& ca_pem,
                                            const Repository* repo, std::int64_t now);

}  // namespace publish
