// Release files: the directory walk under the manifest rules, hashing, and the ZIP writer.

#include "release_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>

#include "distribution/base.hpp"
#include "distribution/manifest.hpp"
#include "distribution/zip_format.hpp"

namespace publish {

namespace {

constexpr std::size_t kChunk = 131072;
constexpr std::uint16_t kMadeByUnix = (zip::kHostUnix << 8) | zip::kVersionDeflate;
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01

// not_a_file names what a release cannot hold in place of a regular file.
distribution::Error not_a_file(mode_t mode) {
  const char* kind = S_ISLNK(mode)    ? "a symbolic link"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "a device or other special file";
  return distribution::Error{std::string(kind) +
                                 ", not a regular file: a release holds regular files and directories only "
                                 "(put the file itself in DIR, or remove it)",
                             nullptr, 0};
}

std::unexpected<distribution::Error> at_path(const std::string& path, distribution::Error error) {
  return std::unexpected(wrap(path, std::move(error)));
}

using Sha256 = distribution::Sha256Stream;

// ---- The directory walk ---------------------------------------------------------

struct Walk {
  std::string dir;
  std::vector<ReleaseFile> files;
};

[[nodiscard]] Result<> walk(Walk& w, const std::string& relative, int depth) {
  std::string full = relative.empty() ? w.dir : w.dir + "/" + relative;
  // Deeper than the path rule allows: the path itself is what is refused.
  if (depth > static_cast<int>(distribution::kMaxPathSegments))
    return at_path(relative, distribution::Error{"path length", nullptr, 0});
  int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // DIR itself is named by the caller.
  if (fd < 0 && relative.empty()) return os_error(errno);
  if (fd < 0) return at_path(full, distribution::os_error_value(errno));
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    int number = errno;
    ::close(fd);
    return at_path(full, distribution::os_error_value(number));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* dir_entry = ::readdir(stream)) {
    std::string name = dir_entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(stream);
  for (const std::string& name : names) {
    std::string rel = relative.empty() ? name : relative + "/" + name;
    std::string path = w.dir + "/" + rel;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return at_path(rel, distribution::os_error_value(errno));
    if (S_ISDIR(st.st_mode)) {
      TRY(walk(w, rel, depth + 1));
    } else if (S_ISREG(st.st_mode)) {
      ReleaseFile file;
      file.path = rel;
      file.source = path;
      file.size = static_cast<std::uint64_t>(st.st_size);
      file.executable = (st.st_mode & 0111) != 0;
      w.files.push_back(std::move(file));
    } else {
      return at_path(rel, not_a_file(st.st_mode));
    }
  }
  return {};
}

[[nodiscard]] Result<> check_listed(const std::vector<ReleaseFile>& files, std::string_view component,
                                    const Profile& profile) {
  if (files.empty() || files.size() > profile.max_files) {
    return fail(std::to_string(files.size()) + " files: file inventory: a " + std::string(component) +
                " release holds 1 to " + std::to_string(profile.max_files) + " files");
  }
  std::uint64_t total = 0;
  for (const ReleaseFile& file : files) {
    auto checked = distribution::check_manifest_path(file.path);
    if (!checked) return at_path(file.path, std::move(checked).error());
    if (component != "system" && distribution::is_system_only_path(file.path))
      return at_path(file.path, distribution::Error{"system-only path", nullptr, 0});
    if (file.size == 0) {
      return fail(file.path +
                  ": file descriptor: an empty file; every file of a release holds 1 byte or more: "
                  "remove it or give it content");
    }
    if (file.size > profile.largest_file) {
      return fail(file.path + ": file descriptor: " + std::to_string(file.size) + " bytes, above the " +
                  std::to_string(profile.largest_file) + " a file of a " + std::string(component) +
                  " release may hold: make it smaller");
    }
    total += file.size;  // each term is bounded by the largest file: no overflow
    if (total > profile.largest_total) {
      return fail(file.path + ": inventory quota: the files total more than the " +
                  std::to_string(profile.largest_total) + " bytes a " + std::string(component) +
                  " release may hold: release fewer or smaller files");
    }
  }
  return {};
}

// build_json: the provenance file the manifest rules want, when the directory has none.
std::string build_json(std::string_view component) {
  distribution::JsonValue value = distribution::JsonValue::object();
  value.set("builtBy", distribution::JsonValue::string("quilvane-publish"));
  value.set("component", distribution::JsonValue::string(std::string(component)));
  std::string out;
  (void)distribution::write_canonical_json(value, 0, out);
  return out;
}

// ---- Reading a file's bytes ------------------------------------------------------

// read_to_end hands `take` what `fd` holds from its offset to its end, in chunks.
[[nodiscard]] Result<> read_to_end(int fd, const std::function<Result<>(std::string_view)>& take) {
  std::string buffer(kChunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return {};
    TRY(take(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
}

[[nodiscard]] Result<> read_chunks(const ReleaseFile& file, const std::function<Result<>(std::string_view)>& take) {
  if (file.bytes) {
    for (std::size_t at = 0; at < file.bytes->size(); at += kChunk)
      TRY(take(std::string_view(*file.bytes).substr(at, kChunk)));
    return {};
  }
  // O_NOFOLLOW and O_NONBLOCK: a link or FIFO swapped in after the walk is refused, not followed or waited on.
  int fd = ::open(file.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return at_path(file.path, distribution::os_error_value(errno));
  auto done = [&]() -> Result<> {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_file(st.st_mode));
    std::uint64_t count = 0;
    TRY(read_to_end(fd, [&](std::string_view chunk) -> Result<> {
      count += chunk.size();
      if (count > file.size) return fail("changed while read");
      return take(chunk);
    }));
    if (count != file.size) return fail("changed while read");
    return {};
  }();
  ::close(fd);
  if (!done) return at_path(file.path, std::move(done).error());
  return {};
}

// Blocks hashes a byte stream whole and in consecutive blocks.
struct Blocks {
  Sha256 whole;
  Sha256 block;
  std::uint64_t in_block = 0;
  std::vector<std::string> digests;

  [[nodiscard]] Result<> take(std::string_view bytes) {
    whole.update(bytes);
    while (!bytes.empty()) {
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), distribution::kBlockSize - in_block));
      block.update(bytes.substr(0, n));
      in_block += n;
      bytes.remove_prefix(n);
      if (in_block == distribution::kBlockSize) TRY(finish_block());
    }
    return {};
  }
  [[nodiscard]] Result<> finish_block() {
    digests.push_back(TRY(block.hex()));
    block = Sha256();
    in_block = 0;
    return {};
  }
  [[nodiscard]] Result<std::vector<std::string>> finish() {
    if (in_block > 0) TRY(finish_block());
    return std::move(digests);
  }
};

// ---- ZIP records -------------------------------------------------------------------

using zip::put16;
using zip::put32;

struct ZipEntryFacts {
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

// put_zip_entry_fields writes what the local and central headers share, from "version needed" to
// the extra field's length: no flags, no extra fields, a fixed time.
void put_zip_entry_fields(std::string& h, const ReleaseFile& file, const ZipEntryFacts& e) {
  put16(h, zip::kVersionDeflate);
  put16(h, 0);
  put16(h, e.method);
  put16(h, 0);
  put16(h, kDosDate);
  put32(h, e.crc);
  put32(h, e.compressed);
  put32(h, e.size);
  put16(h, static_cast<std::uint16_t>(file.path.size()));
  put16(h, 0);
}

std::string local_header(const ReleaseFile& file, const ZipEntryFacts& e) {
  std::string h;
  put32(h, zip::kLocalHeader.signature);
  put_zip_entry_fields(h, file, e);
  h += file.path;
  return h;
}

std::string central_header(const ReleaseFile& file, const ZipEntryFacts& e) {
  std::string h;
  put32(h, zip::kCentralHeader.signature);
  put16(h, kMadeByUnix);
  put_zip_entry_fields(h, file, e);
  put16(h, 0);
  put16(h, 0);
  put16(h, 0);
  const std::uint32_t mode = file.executable ? 0100755 : 0100644;
  put32(h, mode << 16);
  put32(h, e.offset);
  h += file.path;
  return h;
}

// Deflater streams raw DEFLATE into the archive file.
class Deflater {
 public:
  Deflater() : ok_(deflateInit2(&z_, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK) {}
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  [[nodiscard]] Result<std::uint64_t> run(std::string_view input, bool last, OutputFile& out) {
    if (!ok_) return fail("zlib initialisation");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    std::uint64_t written = 0;
    std::array<char, kChunk> buffer{};
    int status = Z_OK;
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z_.avail_out = static_cast<uInt>(buffer.size());
      status = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) return fail("zlib deflate");
      std::size_t n = buffer.size() - z_.avail_out;
      TRY(out.write(std::string_view(buffer.data(), n)));
      written += n;
    } while (z_.avail_out == 0 || (last && status != Z_STREAM_END));
    return written;
  }

 private:
  z_stream z_{};
  bool ok_;
};

[[nodiscard]] Result<ZipEntryFacts> write_zip_entry_data(const ReleaseFile& file, std::uint64_t data_start,
                                                         OutputFile& out, bool deflated, Progress& progress) {
  ZipEntryFacts facts;
  facts.method = deflated ? zip::kMethodDeflate : zip::kMethodStored;
  facts.size = static_cast<std::uint32_t>(file.size);
  std::uint64_t compressed = 0;
  uLong crc = crc32(0, nullptr, 0);
  Sha256 sha;
  Deflater deflater;
  std::uint64_t seen = 0;
  TRY(read_chunks(file, [&](std::string_view chunk) -> Result<> {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
    sha.update(chunk);
    seen += chunk.size();
    if (deflated) {
      compressed += TRY(deflater.run(chunk, seen == file.size, out));
    } else {
      TRY(out.write(chunk));
      compressed += chunk.size();
    }
    if (deflated) progress.advance(chunk.size());  // a file stored after all is counted once
    return {};
  }));
  if (TRY(sha.hex()) != file.sha256) return fail(file.path + ": changed while read");
  (void)data_start;
  facts.crc = static_cast<std::uint32_t>(crc);
  facts.compressed = static_cast<std::uint32_t>(compressed);
  if (compressed > 0xffffffffu) return fail(file.path + ": compressed beyond 4 GiB");
  return facts;
}

}  // namespace

std::optional<Profile> profile_of(std::string_view component) {
  if (component == "launcher") return Profile{5000, 268435456, 1073741824};
  if (component == "system") return Profile{50000, 536870912, 8589934592};
  if (component == "content") return Profile{50000, 536870912, 17179869184};
  return std::nullopt;
}

Result<std::vector<ReleaseFile>> list_release_files(const std::string& dir, std::string_view component) {
  std::optional<Profile> profile = profile_of(component);
  if (!profile) return fail("component");
  Walk w{dir, {}};
  TRY(walk(w, "", 1));
  if (w.files.empty()) {
    return fail(component == "content" ? std::string("file inventory: DIR holds no file; a content release holds 1 "
                                                     "file or more")
                                       : "file inventory: DIR holds no file; a " + std::string(component) +
                                             " release holds at least its entry points (see release --help)");
  }
  if (component != "content" &&
      std::none_of(w.files.begin(), w.files.end(), [](const ReleaseFile& f) { return f.path == "BUILD.json"; })) {
    ReleaseFile build;
    build.path = "BUILD.json";
    build.bytes = build_json(component);
    build.size = build.bytes->size();
    w.files.push_back(std::move(build));
  }
  std::sort(w.files.begin(), w.files.end(), [](const ReleaseFile& a, const ReleaseFile& b) { return a.path < b.path; });
  TRY(check_listed(w.files, component, *profile));
  return std::move(w.files);
}

namespace {
std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::string mib(std::uint64_t bytes) {
  const std::uint64_t tenths = bytes * 10 / (1 << 20);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}
}  // namespace

Progress::Progress(std::string step, std::uint64_t total, std::uint64_t files)
    : step_(std::move(step)),
      total_(total),
      files_(files),
      terminal_(::isatty(STDERR_FILENO) == 1),
      start_ms_(steady_ms()),
      last_ms_(start_ms_) {}

Progress::~Progress() {
  if (shown_ == 0) return;
  std::string clear = "\r" + std::string(shown_, ' ') + "\r";
  (void)!::write(STDERR_FILENO, clear.data(), clear.size());
}

std::string Progress::line(std::int64_t elapsed_ms) const {
  std::string text = step_ + ": ";
  if (files_ > 0) text += std::to_string(files_done_) + " of " + std::to_string(files_) + " files, ";
  text += mib(done_) + " of " + mib(total_) + " MiB";
  if (elapsed_ms > 0) {
    text += ", " + mib(done_ * 1000 / static_cast<std::uint64_t>(elapsed_ms)) + " MiB/s";
  }
  return text;
}

void Progress::show() {
  const std::int64_t now = steady_ms();
  // Only what takes more than a moment shows: the first line after a quarter second.
  if (now - last_ms_ < 250) return;
  last_ms_ = now;
  std::string text = line(now - start_ms_);
  const std::size_t length = text.size();
  if (length < shown_) text += std::string(shown_ - length, ' ');
  shown_ = std::max(shown_, length);
  text.insert(0, "\r");
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

void Progress::advance(std::uint64_t bytes) {
  done_ += bytes;
  if (terminal_) show();
}

void Progress::file_done() {
  ++files_done_;
  if (terminal_) show();
}

Result<> hash_files(std::vector<ReleaseFile>& files) {
  std::uint64_t total = 0;
  for (const ReleaseFile& file : files) total += file.size;
  Progress progress("hashing", total, files.size());
  for (ReleaseFile& file : files) {
    Blocks blocks;
    TRY(read_chunks(file, [&](std::string_view chunk) -> Result<> {
      TRY(blocks.take(chunk));
      progress.advance(chunk.size());
      return {};
    }));
    file.sha256 = TRY(blocks.whole.hex());
    file.blocks = TRY(blocks.finish());
    progress.file_done();
  }
  return {};
}

Result<> copy_file_object(const ReleaseFile& file, const std::string& target) {
  // An object is named by its digest: one of that name and size is already this file.
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == file.size) {
    return {};
  }
  std::string dir = target.substr(0, target.rfind('/'));
  OutputFile out = TRY(OutputFile::create(dir));
  Sha256 sha;
  TRY(read_chunks(file, [&](std::string_view chunk) -> Result<> {
    sha.update(chunk);
    return out.write(chunk);
  }));
  if (TRY(sha.hex()) != file.sha256) return fail(file.path + ": changed while read");
  return out.persist(target);
}

Result<> write_zip(const std::vector<ReleaseFile>& files, OutputFile& out) {
  std::string directory;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  for (const ReleaseFile& file : files) total += file.size;
  Progress progress("archiving", total, files.size());
  for (const ReleaseFile& file : files) {
    if (offset > 0xffffffffu) return fail("archive beyond 4 GiB");
    ZipEntryFacts placeholder;
    std::string header = local_header(file, placeholder);
    TRY(out.write(header));
    const std::uint64_t data_start = offset + header.size();
    ZipEntryFacts facts = TRY(write_zip_entry_data(file, data_start, out, true, progress));
    // Stored when DEFLATE does not help, or expands past what the archive reader accepts.
    if (facts.compressed >= file.size || file.size > zip::kMaxExpansion * facts.compressed) {
      if (::ftruncate(out.fd(), static_cast<off_t>(data_start)) != 0) return os_error(errno);
      if (::lseek(out.fd(), static_cast<off_t>(data_start), SEEK_SET) < 0) return os_error(errno);
      facts = TRY(write_zip_entry_data(file, data_start, out, false, progress));
    }
    facts.offset = static_cast<std::uint32_t>(offset);
    TRY(distribution::pwrite_all(out.fd(), local_header(file, facts), offset));
    directory += central_header(file, facts);
    offset = data_start + facts.compressed;
    progress.file_done();
  }
  if (offset > 0xffffffffu || files.size() > 0xffff) return fail("archive beyond 4 GiB or 65535 entries");
  std::string end;
  put32(end, zip::kEndRecord.signature);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<std::uint16_t>(files.size()));
  put16(end, static_cast<std::uint16_t>(files.size()));
  put32(end, static_cast<std::uint32_t>(directory.size()));
  put32(end, static_cast<std::uint32_t>(offset));
  put16(end, 0);
  TRY(out.write(directory));
  TRY(out.write(end));
  return {};
}

Result<distribution::Object> describe_file(int fd, std::optional<std::string> format) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return os_error(errno);
  Blocks blocks;
  std::uint64_t size = 0;
  TRY(read_to_end(fd, [&](std::string_view chunk) -> Result<> {
    size += chunk.size();
    return blocks.take(chunk);
  }));
  distribution::Object object;
  object.size = size;
  object.sha256 = TRY(blocks.whole.hex());
  object.blocks = TRY(blocks.finish());
  object.format = std::move(format);
  return object;
}

}  // namespace publish
