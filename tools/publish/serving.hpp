#pragma once
// Serving channel documents with the digest of their bytes as ETag, which a web server cannot
// compute. The web server's configuration includes a pins file that names, for each channel URL,
// a copy of the document under its digest (REPO/nginx/channels/DIGEST) and that digest as ETag.
// Every publication writes the new copy first, then the pins file, then runs the repository's
// reload command: a worker still on the previous pins file answers with the previous document and
// its own digest, which clients accept; none answers a document with another's digest.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "repository.hpp"

namespace publish {

// ServeSettings live in REPO/nginx/settings.json, outside what clients fetch; nginx-config
// writes them.
struct ServeSettings {
  std::string pins;    // absolute path of the pins file the nginx configuration includes
  std::string reload;  // shell command run after each publication; empty: none
  std::string pid;     // the nginx master's pid file, to wait for its old workers; empty: none
};

std::string settings_path(const std::string& repo_dir);
std::string pinned_copy_dir(const std::string& absolute_repo);

[[nodiscard]] Result<std::optional<ServeSettings>> read_serve_settings(const std::string& repo_dir);
[[nodiscard]] Result<> write_serve_settings(const std::string& repo_dir, const ServeSettings& settings);

struct PinnedChannel {
  std::string key;  // component/platform/channel
  std::string digest;
  std::string document;
};

// verified_channels reads every channel document of the repository and verifies each with the
// client's code; one that does not verify is refused, never pinned.
[[nodiscard]] Result<std::vector<PinnedChannel>> verified_channels(const Repository& repo);

// write_pins writes each channel's digest-named copy, then the pins file (atomically).
[[nodiscard]] Result<> write_pins(const std::string& absolute_repo, const ServeSettings& settings,
                                  const std::vector<PinnedChannel>& channels);

// after_publication: with serve settings, pins the channel documents as they now are and runs
// the reload command, waiting for the nginx workers that answered before it to leave. Without
// settings it does nothing.
[[nodiscard]] Result<> after_publication(const Repository& repo);

// absolute_existing resolves `path` through every symbolic link: nginx refuses links under its root.
[[nodiscard]] Result<std::string> absolute_existing(std::string_view path);

// config_safe refuses a text that cannot go between double quotes in an nginx configuration.
[[nodiscard]] Result<> config_safe(const std::string& text);

}  // namespace publish
