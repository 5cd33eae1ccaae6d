// The repository tree: its verified root chain, channel documents, and atomic writes.

#include "repository.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "commands.hpp"
#include "distribution/update.hpp"

namespace publish {

// Loads the repository's verified root chain and gives the publish verbs checked access to the
// documents below it. Repository::open collects the roots; read_channel picks one of them by the
// version a decision names and verifies the decision under it; retired_so_far builds on that
// result to gather retired digests. put_manifest and put_object go through put_document, which
// makes the directories before write_output places the bytes, and both first look for the same
// content so that it is not written twice. Failures travel up as Result values.
Result<Repository> Repository::open(const std::string& dir, std::int64_t now) {
  Repository repo;
  repo.dir_ = dir;
  while (!dir.empty() && repo.dir_.size() > 1 && repo.dir_.back() == '/') repo.dir_.pop_back();
  // The chain ends at the first number with no file: with roots 1, 2 and 4 present, the loop stops
  // at 3 and never reads 4.
  for (std::uint64_t version = 1;; ++version) {
    std::string path = repo.root_path(version);
    struct stat st{};
    // Only ENOENT ends the chain. Any other lstat error goes on to read_document, so a root that
    // cannot be examined is not mistaken for the end.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) break;
    std::string bytes = TRY(read_document(path, distribution::kMaxRootBytes));
    // This points into roots_, so it must be used before the push_back below, which may reallocate
    // the vector and leave it dangling.
    const VerifiedRoot* previous = repo.roots_.empty() ? nullptr : &repo.roots_.back();
    VerifiedRoot root = TRY(in_context(path, distribution::verify_root(bytes, previous, now)));
    repo.roots_.push_back(std::move(root));
    repo.root_documents_.push_back(std::move(bytes));
  }
  if (repo.roots_.empty()) return fail(dir + ": not a repository (no api/v2/roots/1)");
  return repo;
}

std::string Repository::channel_path(const distribution::ChannelTarget& target) const {
  return api() + "/channels/" + target.component + "/" + target.platform + "/" + target.channel;
}

const VerifiedRoot* Repository::root_of(std::uint64_t version) const {
  // Root N sits at index N - 1 because open appends from 1 without gaps: with three roots held,
  // version 3 gives index 2, while 0 and 4 give null. The pointer refers into the Repository and
  // must not outlive it.
  if (version == 0 || version > roots_.size()) return nullptr;
  return &roots_[version - 1];
}

Result<> check_stream(const distribution::ChannelTarget& target) {
  // The client's own rule: a stream it never follows would never be read.
  if (!distribution::stream_key(target.component, target.platform, target.channel)) {
    return fail("no client follows the stream " + target.component + "/" + target.platform + "/" + target.channel +
                " (launcher and system: linux-x64 or win-x64; content: common; "
                "channel stable or beta)");
  }
  return {};
}

std::vector<std::string> entry_names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && !name.starts_with(".tmp")) names.push_back(std::move(name));
    }
    ::closedir(d);
  }
  // readdir promises no order; the sort makes every_stream, and the drafts built from it, come out
  // the same for the same tree.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<distribution::ChannelTarget> every_stream(const Repository& repo) {
  std::vector<distribution::ChannelTarget> streams;
  const std::string channels = repo.api() + "/channels";
  for (const std::string& component : entry_names(channels)) {
    // entry_names lists nothing for a path that is not a directory, so a stray file at the
    // component or platform level adds no stream.
    for (const std::string& platform : entry_names(channels + "/" + component)) {
      for (const std::string& channel : entry_names(channels + "/" + component + "/" + platform)) {
        streams.push_back({component, platform, channel});
      }
    }
  }
  return streams;
}

Result<std::optional<std::string>> read_channel_bytes(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling symlink counts as present and goes to read_document
  // instead of passing for a stream with no channel yet.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  return std::optional<std::string>(TRY(read_document(path, distribution::kMaxDecisionBytes)));
}

Result<std::optional<Channel>> read_channel(const Repository& repo, const distribution::ChannelTarget& target) {
  std::string path = repo.channel_path(target);
  std::optional<std::string> read = TRY(read_channel_bytes(path));
  if (!read) return std::optional<Channel>();
  std::string bytes = std::move(*read);
  auto channel = [&]() -> Result<Channel> {
    distribution::Envelope envelope = TRY(distribution::read_envelope(bytes, distribution::kMaxDecisionBytes));
    // These two fields are needed before verification, to choose the root and the time to check
    // at. verify_decision then runs on the same bytes, and no Channel is returned unless it
    // succeeds.
    const JsonValue* root_version = envelope.signed_value.find("rootVersion");
    const JsonValue* issued = envelope.signed_value.find("issuedAt");
    if (root_version == nullptr || root_version->as_unsigned() == nullptr || issued == nullptr ||
        issued->as_string() == nullptr) {
      return fail("decision identity");
    }
    const VerifiedRoot* root = repo.root_of(*root_version->as_unsigned());
    if (root == nullptr)
      return fail("signed under root " + std::to_string(*root_version->as_unsigned()) +
                  ", which the repository does not hold");
    std::int64_t at = TRY(distribution::parse_timestamp(*issued->as_string()));
    distribution::Decision decision = TRY(distribution::verify_decision(*root, bytes, target, at));
    return Channel{bytes, std::move(decision)};
  }();
  if (!channel) return std::unexpected(distribution::wrap(path, std::move(channel).error()));
  return std::optional<Channel>(std::move(*channel));
}

Result<std::set<std::string>> retired_so_far(const Repository& repo, const Channel& channel) {
  std::set<std::string> retired;
  const distribution::Decision& d = channel.decision;
  if (d.retirements) {
    std::string path = repo.object_path(d.retirements->sha256);
    std::string bytes = TRY(read_document(path, distribution::kMaxRetirementBytes));
    // Size and digest are compared with the decision's descriptor before parsing, so a file whose
    // content does not match its name never reaches the set.
    if (bytes.size() != d.retirements->size || distribution::sha256_hex(bytes) != d.retirements->sha256) {
      return fail(path + ": retirement object");
    }
    JsonValue list =
        TRY(in_context(path, distribution::parse_canonical_json(bytes, distribution::kMaxRetirementBytes)));
    if (list.as_array() == nullptr) return fail(path + ": retirements");
    for (const JsonValue& item : *list.as_array()) {
      if (item.as_string() == nullptr) return fail(path + ": retirements");
      retired.insert(*item.as_string());
    }
  }
  if (d.rollback_of) retired.insert(d.rollback_of->manifest_sha256);
  return retired;
}

Result<> ensure_directories(const std::string& path) {
  std::string so_far;
  std::size_t at = 0;
  // For "a/b/c" the passes try "a", "a/b" and "a/b/c". The last part ends at path.size() instead
  // of a slash, which then moves `at` past the end and stops the loop.
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    so_far = path.substr(0, slash);
    at = slash + 1;
    if (so_far.empty()) continue;
    if (::mkdir(so_far.c_str(), 0777) == 0) {
      // A new directory's entry is durable only once its parent is flushed.
      const std::size_t cut = so_far.rfind('/');
      // The parent of "a/b" is "a", of "repo" it is ".", and of "/srv" it is "/": there the cut is
      // 0 and max raises the length to 1.
      const std::string parent =
          cut == std::string::npos ? std::string(".") : so_far.substr(0, std::max<std::size_t>(cut, 1));
      int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0) {
        // errno is saved first because close may overwrite it.
        int number = errno;
        if (fd >= 0) ::close(fd);
        return std::unexpected(distribution::wrap(parent, distribution::os_error_value(number)));
      }
      ::close(fd);
    } else if (errno != EEXIST) {
      return std::unexpected(distribution::wrap(so_far, distribution::os_error_value(errno)));
    }
  }
  struct stat st{};
  // mkdir reports EEXIST for a plain file too, so this check is what proves the path is a
  // directory. stat follows links, so a symlink to a directory is accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(path + ": not a directory");
  return {};
}

Result<> put_document(const std::string& path, std::string_view bytes) {
  TRY(ensure_directories(path.substr(0, path.rfind('/'))));
  return write_output(path, bytes);
}

bool object_present(const Repository& repo, std::string_view digest, std::uint64_t size) {
  struct stat st{};
  return ::lstat(repo.object_path(digest).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == size;
}

std::optional<std::string> missing_object(const Repository& repo, const distribution::Manifest& manifest) {
  if (manifest.archive) {
    // An archive that is present settles the question: the manifest's single files are then not
    // looked up.
    if (object_present(repo, manifest.archive->sha256, manifest.archive->size)) return std::nullopt;
    return "the archive " + manifest.archive->sha256;
  }
  for (const distribution::FileEntry& file : manifest.files) {
    if (!object_present(repo, file.sha256, file.size)) return "the object " + file.sha256 + " of " + file.path;
  }
  return std::nullopt;
}

Result<> put_manifest(const std::string& path, const std::string& bytes) {
  struct stat st{};
  // A different size already rules out equal content, so the file is read only when the sizes
  // match. If that read fails, the manifest is written again.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == bytes.size()) {
    auto there = read_document(path, distribution::kMaxManifestBytes);
    if (there && *there == bytes) return {};
  }
  return put_document(path, bytes);
}

Result<std::string> put_object(const Repository& repo, std::string_view bytes) {
  std::string digest = distribution::sha256_hex(bytes);
  if (!object_present(repo, digest, bytes.size())) TRY(put_document(repo.object_path(digest), bytes));
  return digest;
}

JsonValue object_json(const distribution::Object& object) { return distribution::object_value(object); }

distribution::Object object_of(std::string_view bytes, std::optional<std::string_view> format) {
  distribution::Object object;
  // Each block is hashed on its own and the last may be short: two and a half blocks of bytes give
  // three digests. Empty input gives no block digests and a size of 0.
  for (std::size_t at = 0; at < bytes.size(); at += distribution::kBlockSize) {
    object.blocks.push_back(distribution::sha256_hex(bytes.substr(at, distribution::kBlockSize)));
  }
  object.sha256 = distribution::sha256_hex(bytes);
  object.size = bytes.size();
  if (format) object.format = std::string(*format);
  return object;
}

JsonValue object_json(std::string_view bytes, std::optional<std::string_view> format) {
  return object_json(object_of(bytes, format));
}

}  // namespace publish
