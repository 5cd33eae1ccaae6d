#pragma once
// A repository is a directory laid out exactly as the update service answers:
// api/v2/roots/N, api/v2/channels/COMPONENT/PLATFORM/CHANNEL, api/v2/manifests/DIGEST and
// api/v2/objects/DIGEST. Every file is written through a synced temporary and a rename;
// a verb writes objects and manifests first and the channel document last, so a failed
// or interrupted verb leaves the repository serving what it served before.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/manifest.hpp"
#include "distribution/protocol.hpp"

namespace publish {

class Repository {
 public:
  // open reads roots/1, 2, ... and verifies them as a chain from roots/1 at `now`.
  // Errors: "REPO: not a repository (no api/v2/roots/1)", the root rules' under the file.
  [[nodiscard]] static distribution::Result<Repository> open(const std::string& dir, std::int64_t now);

  const std::string& dir() const { return dir_; }
  std::string api() const { return dir_ + "/api/v2"; }
  std::string root_path(std::uint64_t version) const { return api() + "/roots/" + std::to_string(version); }
  std::string channel_path(const distribution::ChannelTarget& target) const;
  std::string manifest_path(std::string_view digest) const { return api() + "/manifests/" + std::string(digest); }
  std::string object_path(std::string_view digest) const { return api() + "/objects/" + std::string(digest); }

  const distribution::VerifiedRoot& newest_root() const { return roots_.back(); }
  const std::vector<distribution::VerifiedRoot>& roots() const { return roots_; }
  const std::vector<std::string>& root_documents() const { return root_documents_; }
  // root_of gives the chain's root of `version`, or null.
  const distribution::VerifiedRoot* root_of(std::uint64_t version) const;

 private:
  std::string dir_;
  std::vector<distribution::VerifiedRoot> roots_;
  std::vector<std::string> root_documents_;
};

// Channel is a stream's current channel document and the decision it carries, verified
// under the chain's root of its "rootVersion" at its own "issuedAt" (an expired decision
// is still read: refreshing it is the point).
struct Channel {
  std::string document;
  distribution::Decision decision;
};

// check_stream refuses a stream no client follows (the client's own stream rule) and
// texts that cannot name a file. Errors: "--platform/--channel: ..." texts.
[[nodiscard]] distribution::Result<> check_stream(const distribution::ChannelTarget& target);

// read_channel gives the stream's channel, nullopt when there is none yet.
[[nodiscard]] distribution::Result<std::optional<Channel>> read_channel(const Repository& repo,
                                                                        const distribution::ChannelTarget& target);

// entry_names lists the names in `dir` in order, leaving out "." and ".." and the temporaries of
// writes in progress (".tmp…"); a directory that cannot be read lists nothing.
std::vector<std::string> entry_names(const std::string& dir);

// every_stream gives each stream that has a channel document in the repository, in name order.
std::vector<distribution::ChannelTarget> every_stream(const Repository& repo);

// read_channel_bytes gives the bytes of the channel document at `path`, nullopt when there is none.
[[nodiscard]] distribution::Result<std::optional<std::string>> read_channel_bytes(const std::string& path);

// retired_so_far: every manifest digest the stream's clients hold as retired after
// applying `channel`: its retirement list and the manifest it rolled back from. Every
// later decision must list them all again.
[[nodiscard]] distribution::Result<std::set<std::string>> retired_so_far(const Repository& repo,
                                                                         const Channel& channel);

// ensure_directories creates `path` and its missing parents (mode 0777 before the umask).
[[nodiscard]] distribution::Result<> ensure_directories(const std::string& path);

// put_document writes `bytes` at `path` atomically, creating parent directories.
[[nodiscard]] distribution::Result<> put_document(const std::string& path, std::string_view bytes);

// object_present: the repository holds an object of that name and size.
bool object_present(const Repository& repo, std::string_view digest, std::uint64_t size);

// missing_object names the first object `manifest` needs that the repository lacks ("the
// archive DIGEST", "the object DIGEST of PATH"), or nullopt when it holds them all.
std::optional<std::string> missing_object(const Repository& repo, const distribution::Manifest& manifest);

// put_manifest writes the manifest unless it is there already: it is immutable and named by its
// digest, so re-issuing a decision writes only the channel document.
[[nodiscard]] distribution::Result<> put_manifest(const std::string& path, const std::string& bytes);

// put_object writes the object `bytes` under its digest unless an object of that name
// and size is there already; gives the digest.
[[nodiscard]] distribution::Result<std::string> put_object(const Repository& repo, std::string_view bytes);

// object_of describes `bytes` as an object of kBlockSize blocks, with `format` when given;
// object_json gives that descriptor as JSON.
distribution::Object object_of(std::string_view bytes, std::optional<std::string_view> format = std::nullopt);
distribution::JsonValue object_json(std::string_view bytes, std::optional<std::string_view> format = std::nullopt);
distribution::JsonValue object_json(const distribution::Object& object);

}  // namespace publish
