#include "bootstrap/durable_json.hpp"

#include <cerrno>

#include "distribution/protocol.hpp"

namespace bootstrap {

using distribution::fail;
using distribution::Result;

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  distribution::append_json_string(out, text);
  return out;
}

Result<TemporaryFile> create_temporary_file(const std::filesystem::path& directory,
                                            const std::function<std::string()>& draw) {
  auto created = TemporaryFile::create_in(directory, draw);
  // Every draw met a taken name.
  if (!created && created.error().os_errno == EEXIST) return fail("too many temporary files exist");
  return created;
}

Result<> replace_file(const std::filesystem::path& path, std::string_view json) {
  std::filesystem::path directory = path.parent_path();
  // "/" is its own parent_path, yet has none to hold a temporary beside it.
  if (directory.empty() || !path.has_relative_path()) return fail("Dossier d'état absent");
  // A failure before the rename leaves the old content; the temporary goes with its handle.
  TemporaryFile temporary = TRY(create_temporary_file(directory, random_suffix));
  TRY(temporary.write_all(json));
  TRY(temporary.sync());
  return temporary.persist_replace(path);
}

Result<> flush_parent_directory(const std::filesystem::path& path) {
  return distribution::sync_directory(path.parent_path());
}

Result<> replace_file_durably(const std::filesystem::path& path, std::string_view json) {
  TRY(replace_file(path, json));
  return flush_parent_directory(path);
}

Result<> write_json_durably(const std::filesystem::path& path, std::string_view text) {
  return replace_file_durably(path, json_string(text));
}

}  // namespace bootstrap
