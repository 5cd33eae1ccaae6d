#pragma once
// The files of a release: read from a directory under the manifest rules, hashed, and for
// "launcher" and "system" packed into one deterministic ZIP archive.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "distribution/protocol.hpp"

namespace publish {

// Limits of a component, as the manifest rules count them.
struct Profile {
  std::size_t max_files = 0;
  std::uint64_t largest_file = 0;
  std::uint64_t largest_total = 0;
};
// profile_of: the component's limits; nullopt for a component no rule knows.
std::optional<Profile> profile_of(std::string_view component);

struct ReleaseFile {
  std::string path;                  // manifest path, "/"-separated
  std::string source;                // file to read; empty when `bytes` holds the content
  std::optional<std::string> bytes;  // content made by the tool (a generated "BUILD.json")
  std::uint64_t size = 0;
  bool executable = false;
  std::string sha256;               // filled by hashing
  std::vector<std::string> blocks;  // filled by hashing
};

// list_release_files lists the regular files under `dir` in byte order of their paths.
// Refused, under the path, before anything is read: a symbolic link or special file (said
// in English: the client's own text is French), and with the rule's message followed by what
// to change: an empty or oversized file ("file descriptor"), a path the path rule refuses, a
// system-only path outside "system", too many or no files ("file inventory"), a total above
// the profile ("inventory quota").
[[nodiscard]] distribution::Result<std::vector<ReleaseFile>> list_release_files(const std::string& dir,
                                                                                std::string_view component);

// Progress prints one line on standard error, redrawn in place, when it is a terminal and the
// work lasts more than a moment: files and bytes done of the total, and the rate so far.
class Progress {
 public:
  explicit Progress(std::string step, std::uint64_t total, std::uint64_t files = 0);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void advance(std::uint64_t bytes);
  void file_done();
  // line is the text shown after `elapsed_ms` (the first line waits a quarter second).
  std::string line(std::int64_t elapsed_ms) const;

 private:
  void show();
  std::string step_;
  std::uint64_t total_;
  std::uint64_t files_;
  std::uint64_t done_ = 0;
  std::uint64_t files_done_ = 0;
  std::size_t shown_ = 0;  // length of the line on screen
  bool terminal_ = false;
  std::int64_t start_ms_ = 0;
  std::int64_t last_ms_ = 0;
};

// hash_files fills each file's "sha256" and block digests (a file whose content changes
// while it is read fails with "PATH: changed while read").
[[nodiscard]] distribution::Result<> hash_files(std::vector<ReleaseFile>& files);

// copy_file_object writes the file's bytes as the object `target` (checked against its
// digest as it is copied).
[[nodiscard]] distribution::Result<> copy_file_object(const ReleaseFile& file, const std::string& target);

// write_zip packs `files` (in the order given) into `out` on every core, filling each file's
// "sha256" and block digests as hash_files does: entries in that order, times 1980-01-01 00:00,
// DEFLATE (zlib, level 9) unless it does not shrink a file or shrinks it more than the readers
// allow (then stored), Unix modes 0644 or 0755, no extra fields or comments. The same files
// always give the same bytes, however many cores pack them. A file that cannot be read fails
// with its own error (the first in the files' order); a failure to write the archive, under
// "archive". Gives the archive's descriptor (size, SHA-256 and block digests, format "zip"),
// hashed as it was written.
[[nodiscard]] distribution::Result<distribution::Object> write_zip(std::vector<ReleaseFile>& files, OutputFile& out);

}  // namespace publish
