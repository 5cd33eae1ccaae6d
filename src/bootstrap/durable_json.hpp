#pragma once
// The one way the bootstrap writes its JSON files: compact, durable, replaced in one rename.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "distribution/base.hpp"
#include "distribution/error.hpp"

namespace bootstrap {

// json_string quotes `text` as a JSON string: \" and \\, the short escapes \b \t \n \f \r, the
// other bytes below 0x20 as \u00xx (lowercase hex); every other byte, 0x7F and UTF-8 included,
// unchanged.
std::string json_string(std::string_view text);

// write_json_durably replaces the file at `path` with `text` as one JSON string, so that after a
// crash it holds its old content or the new one, never a mixture. A path without a parent fails
// with "Dossier d'état absent"; otherwise failures are the operating-system errors, and only a
// failure of the final directory flush comes after the file was replaced.
[[nodiscard]] distribution::Result<> write_json_durably(const std::filesystem::path& path, std::string_view text);

// replace_file_durably is that write for bytes already serialised as compact JSON; every
// overload of write_json_durably ends here. It is replace_file, then flush_parent_directory.
[[nodiscard]] distribution::Result<> replace_file_durably(const std::filesystem::path& path, std::string_view json);

// replace_file is the durable write short of its last step: a temporary beside `path`, written,
// flushed and renamed over it. A failure leaves the old content and no temporary; "Dossier
// d'état absent" for a path without a parent. A caller that must know whether the target was
// replaced, when the write as a whole failed, makes the two calls itself.
[[nodiscard]] distribution::Result<> replace_file(const std::filesystem::path& path, std::string_view json);

// flush_parent_directory flushes the directory holding `path`, so that a rename into it
// survives a crash. Failure: the operating-system error.
[[nodiscard]] distribution::Result<> flush_parent_directory(const std::filesystem::path& path);

// A temporary file created exclusively beside the file it will replace; removed with its handle
// unless renamed.
using TemporaryFile = distribution::TempFile;

// create_temporary_file makes `directory`/".tmp" + draw() with mode 0600, drawing a new suffix
// while the name is taken; after 65536 taken names it fails with "too many temporary files
// exist". random_suffix gives the 6 letters or digits of the production draw.
[[nodiscard]] distribution::Result<TemporaryFile> create_temporary_file(const std::filesystem::path& directory,
                                                                        const std::function<std::string()>& draw);
using distribution::random_suffix;

}  // namespace bootstrap
