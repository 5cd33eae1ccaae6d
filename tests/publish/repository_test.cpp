// Repositories published by the real quilvane-publish, judged by the client's own code:
// the root chain, the channel decisions, the manifests, the archives, and a whole update
// run against the tree served on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disk/archive.hpp"
#include "distribution/manifest.hpp"
#include "distribution/protocol.hpp"
#include "distribution/update.hpp"
#include "served_tree.hpp"
#include "support/child_process.hpp"
#include "support/durability_record.hpp"
#include "support/failure.hpp"
#include "support/loopback_https.hpp"
#include "support/power_loss.hpp"
#include "support/temp_dir.hpp"
#include "tool_run.hpp"

namespace {

namespace fs = std::filesystem;
using distribution::ChannelTarget;
using distribution::Decision;
using distribution::Root;
using distribution::VerifiedRoot;
using publish_testing::run_publish;
using publish_testing::ToolRun;
using testing_support::failure_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Forty hex digits (16 + 16 + 8), the exact length the tool demands of a --source revision. The
// argument builders join it to a source name, and the tests look for the same string again in the
// manifest.
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
// The default target of served(). It names the same stream as the words built by release_args()
// and stream_args(), so a change to one of the three must be made in the others, or the tests
// would publish on one channel and verify another.
const ChannelTarget kStable{"launcher", "linux-x64", "stable"};

using publish_testing::clock_now;
using publish_testing::snapshot;
using publish_testing::stamp;

// Writes the bytes, then sets the mode to exactly 0755, whatever the umask was. The owner's
// execute bit is what the archive writer turns into an executable entry, so an entry point written
// with plain write_file would come out of the archive as 0644.
void write_exec(const fs::path& path, const std::string& bytes) {
  write_file(path, bytes);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

// A launcher directory: an entry point, text that compresses, noise that does not, and
// bytes that compress beyond what the archive reader allows.
void make_launcher_dir(const fs::path& dir, const std::string& tag) {
  // The directory gets four files: the entry point, notes.txt, noise.bin and zeros.bin. It holds
  // no BUILD.json, so the tool generates one and a release made from it has five entries. Several
  // tests count on that, for example 5000 + 4 + 1 = 5005 files in the TooManyFiles row.
  fs::create_directories(dir / "lib" / "data");
  // The tag goes into the entry point and nowhere else, so directories made with different tags
  // differ in this one file. Update tests read it back after an install to tell which release
  // arrived.
  write_exec(dir / "quilvane_launcher", "#!/bin/sh\necho launcher " + tag + "\n");
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of the launcher's notes\n";
  write_file(dir / "lib" / "notes.txt", text);
  std::string noise;
  // A xorshift generator with a fixed seed: the noise is the same on every run, which keeps
  // archive digests repeatable. The seed must not be 0, because shifts and exclusive-ors of 0 give
  // 0 for ever.
  std::uint32_t x = 2463534242u;
  for (int i = 0; i < 50000; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    noise += static_cast<char>(x & 0xff);
  }
  write_file(dir / "lib" / "data" / "noise.bin", noise);
  // Deflate shrinks 300000 zeros far more than a hundredfold, so this entry takes the stored path
  // of the archive rules, the one the plain text and the noise cannot reach by their ratio.
  write_file(dir / "lib" / "data" / "zeros.bin", std::string(300000, '\0'));
}

// Gives each test its own temporary directory with a key set, an anchor root and an empty
// repository. Tests drive the tool as a child process through run() or ok(), then read the tree
// back through chain() and served(), which use the client's functions. State passes between steps
// through the files on disk, so the order of the tool runs within a test matters.
class Repo : public ::testing::Test {
 protected:
  // The three steps depend on each other: the root is made from the keys, and the repository is
  // initialised from the root. No release is made here, so served() fails until a test publishes
  // one.
  void SetUp() override {
    keys_ = path("keys");
    ok({"keys", "new", keys_});
    // An anchor issued a day ago (a whole 365 days, as every anchor).
    const std::int64_t issued = clock_now() - 86400;
    // With a day of its 365 already gone, the root has about 364 days left. That is far beyond a
    // release's seven days, so expiry is not capped by it, yet close enough for --warn-days 400 to
    // make status warn of it.
    ok({"root", "init", "--keys", keys_, "--issued", stamp(issued), "--expires", stamp(issued + 365 * 86400), "--out",
        path("anchor.json")});
    repo_ = path("repo");
    ok({"repo", "init", repo_, "--root", path("anchor.json")});
  }

  // Names a file inside the test's temporary directory without creating it. Slashes in the name
  // work as usual, so path("dir/lib") lies below path("dir").
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path api() const { return fs::path(repo_) / "api/v2"; }
  ToolRun run(const std::vector<std::string>& args) const { return run_publish(dir_.path(), args); }
  // Runs a verb that must succeed and leave standard error empty, so a stray warning or progress
  // line fails the test as well. The expectations are not fatal: the result comes back even after
  // a failure, and the test goes on.
  ToolRun ok(const std::vector<std::string>& args) const {
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r;
  }

  // Builds the words of a launcher release on linux-x64/stable; an empty repo means the fixture's
  // own. Tests edit the result, some by searching for a word and some by position: index 6 is the
  // channel, and the last four words are --source and --provides with their values. Reordering the
  // list breaks those edits.
  std::vector<std::string> release_args(const std::string& dir, const std::string& version,
                                        const std::string& repo = "") const {
    return {"release",
            "launcher",
            dir,
            "--platform",
            "linux-x64",
            "--channel",
            "stable",
            "--version",
            version,
            "--repo",
            repo.empty() ? repo_ : repo,
            "--keys",
            keys_,
            "--source",
            "quilvane-launcher=" + kRevision,
            "--provides",
            "launcherApi=1"};
  }

  // Words for the verbs that act on an existing stream. The component stands at index 1, so a test
  // that needs a positional digest for retire inserts it at begin() + 2, directly after the
  // component.
  std::vector<std::string> stream_args(const std::string& verb) const {
    return {verb, "launcher", "--platform", "linux-x64", "--channel", "stable", "--repo", repo_, "--keys", keys_};
  }

  // chain verifies the repository's roots as the client does.
  VerifiedRoot chain() const {
    // Starts with no trusted root and verifies roots/1 on its own, then each later root against
    // the one before it, stopping at the first number with no file. At least roots/1 must exist,
    // as the last statement dereferences the result. After one rotation the loop runs for 1 and 2
    // and gives root 2.
    std::optional<VerifiedRoot> root;
    for (int v = 1; fs::exists(api() / "roots" / std::to_string(v)); ++v) {
      auto next = distribution::verify_root(read_file(api() / "roots" / std::to_string(v)), root ? &*root : nullptr,
                                            clock_now());
      EXPECT_EQ(failure_of(next), "");
      root = *next;
    }
    return *root;
  }

  struct Served {
    Decision decision;
    distribution::Manifest manifest;
    std::string manifest_bytes;
  };

  // served reads what the stream serves and checks it with the client's verification.
  std::optional<Served> served(const ChannelTarget& target = kStable) const {
    // Verification follows the client's order: the root chain first, then the channel document
    // under that root, then the manifest the decision names. The target is passed in too, so a
    // document valid for another stream does not count as this one's.
    auto d = distribution::verify_decision(
        chain(), read_file(api() / "channels" / target.component / target.platform / target.channel), target,
        clock_now());
    // The failure text is recorded before the early return, so a test shows why verification
    // failed and not just that the optional was empty. Callers that go on to use the fields assert
    // on the optional first.
    EXPECT_EQ(failure_of(d), "");
    if (!d) return std::nullopt;
    // A manifest is stored under its SHA-256, so the digest in the signed decision is also the
    // file name. Validation gets the raw bytes together with the decision, which ties what was
    // read to what was signed.
    std::string bytes = read_file(api() / "manifests" / (*d)->manifest_sha256);
    auto m = distribution::validate_manifest(bytes, *d);
    EXPECT_EQ(failure_of(m), "");
    if (!m) return std::nullopt;
    return Served{*d, *m, bytes};
  }

  TempDir dir_;
  std::string keys_;
  // Most helpers follow this path: api(), release_args(), stream_args(), chain() and served(). A
  // test can point it at another repository, as the test with keys held apart does, and the
  // helpers then work on that one.
  std::string repo_;
};

// ---- What the tool writes verifies with the client's own code ----------------------------

TEST_F(Repo, LauncherReleaseExtractsThroughTheArchiveVerification) {
  make_launcher_dir(path("dir"), "1");
  ToolRun r = ok(release_args(path("dir"), "1.0.0"));
  // The first release on a stream has sequence 1, and its version is also the highest so far. Each
  // later signed decision on the stream takes the next number, refreshes and rollbacks included.
  EXPECT_NE(r.out.find("launcher/linux-x64/stable: publish 1.0.0 (highest 1.0.0), sequence 1, root 1\n"),
            std::string::npos)
      << r.out;
  auto s = served();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->decision.sequence, 1u);
  EXPECT_EQ(s->decision.mode, "publish");
  EXPECT_EQ(s->manifest.sources.at("quilvane-launcher"), kRevision);
  EXPECT_EQ(s->manifest.provides.launcher_api, 1u);
  ASSERT_TRUE(s->manifest.archive);
  std::vector<std::string> paths;
  for (const auto& f : s->manifest.files) paths.push_back(f.path);
  // The list is in byte order of the paths, where capitals sort before small letters: that puts
  // BUILD.json first. The directory holds no such file, so its presence shows that the tool
  // generated it.
  EXPECT_EQ(paths, (std::vector<std::string>{"BUILD.json", "lib/data/noise.bin", "lib/data/zeros.bin", "lib/notes.txt",
                                             "quilvane_launcher"}));
  fs::path archive = api() / "objects" / s->manifest.archive->sha256;
  fs::create_directories(path("installed"));
  // Extraction runs through the client's own check of the archive against the manifest, into a
  // directory made just before. The comparisons after it cover one entry stored as it is (the
  // zeros) and one that was compressed (the notes).
  ASSERT_EQ(failure_of(disk::verify_and_extract_archive(archive, s->manifest, path("installed"))), "");
  EXPECT_EQ(read_file(path("installed/lib/data/zeros.bin")), read_file(path("dir/lib/data/zeros.bin")));
  EXPECT_EQ(read_file(path("installed/lib/notes.txt")), read_file(path("dir/lib/notes.txt")));
  EXPECT_EQ(fs::status(path("installed/quilvane_launcher")).permissions() & fs::perms::all, fs::perms(0755));
  // The generated provenance file is canonical JSON.
  EXPECT_EQ(failure_of(distribution::parse_canonical_json(read_file(path("installed/BUILD.json")), 4096)), "");
}

TEST_F(Repo, ArchiveEntriesCarryTheModeOfTheExecuteBit) {
  make_launcher_dir(path("dir"), "1");
  // A second executable that is not the entry point. If the writer gave 0755 by name and not by
  // the execute bit, this file would come out as 0644 and the check on it would fail.
  write_exec(path("dir/lib/helper"), "#!/bin/sh\n");
  ok(release_args(path("dir"), "1.0.0"));
  auto s = served();
  ASSERT_TRUE(s);
  auto archive = disk::ZipArchive::open(
      distribution::UniqueFd(::open((api() / "objects" / s->manifest.archive->sha256).c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_EQ(failure_of(archive), "");
  std::map<std::string, std::uint32_t> modes;
  // The derived mode is a whole st_mode, file type included: 0100000 marks a regular file, so 0755
  // appears as 0100755 and 0644 as 0100644.
  for (const disk::ZipEntry& entry : archive->entries()) modes[entry.name] = *disk::derived_mode(entry);
  EXPECT_EQ(modes.at("lib/helper"), 0100755u);
  EXPECT_EQ(modes.at("quilvane_launcher"), 0100755u);
  EXPECT_EQ(modes.at("lib/notes.txt"), 0100644u);
}

TEST_F(Repo, SameDirectoryGivesTheSameArchiveAndManifest) {
  make_launcher_dir(path("dir"), "1");
  ok(release_args(path("dir"), "1.0.0"));
  // Another repository, another key set, other file times: the same bytes.
  ok({"keys", "new", path("keys2")});
  // Moves one file's modification time back by 30 hours. If file times reached the archive, its
  // bytes and so its digest would change, and the manifest naming that digest with it.
  fs::last_write_time(path("dir/lib/notes.txt"), fs::file_time_type::clock::now() - std::chrono::hours(30));
  const std::string other = path("repo2");
  ok({"repo", "init", other, "--root", path("anchor.json")});
  ok(release_args(path("dir"), "1.0.0", other));
  // Objects and manifests are compared by name and content. The channel documents are left out of
  // the comparison: they carry an expiry reckoned from the moment of signing, so they may differ
  // between two runs.
  auto first = snapshot(api() / "objects");
  auto second = snapshot(fs::path(other) / "api/v2/objects");
  EXPECT_EQ(first, second);
  EXPECT_EQ(snapshot(api() / "manifests"), snapshot(fs::path(other) / "api/v2/manifests"));
  // A launcher release stores one object, its archive. Without this count, two empty directories
  // would compare equal and the test would show nothing.
  EXPECT_EQ(first.size(), 1u);
}

// ---- Bad input is refused with the rule's message and its fix, and nothing is written -------

// What the tool adds after the client's rule message (or in place of the client's French text).
constexpr const char* kNotAFile =
    ", not a regular file: a release holds regular files and directories only (put the file itself in DIR, or "
    "remove it)";
// Completes the rows whose expected text ends with a colon and a space. WritesNothing appends it,
// so the rows about file names can stop right after the offending path.
constexpr const char* kNameFix =
    "path segment: each name in a path takes only A-Z, a-z, 0-9, '-', '.' and '_' (no space, no other letter) and "
    "does not end with '.': rename the file";
// Shared by two rows: a directory without quilvane_launcher and one that holds a forbidden file
// give the same message. The forbidden row writes Update.exe with a capital, so it also shows that
// the comparison ignores letter case.
constexpr const char* kEntryPointFix =
    "manifest: system entry points: a launcher release for linux-x64 needs quilvane_launcher at the top of DIR "
    "(that name exactly), and no file update.exe, sq.version or .portable";
// Expected when a launcher release is run without both --source and --provides. The message names
// the two options at once, so one constant serves for the whole line.
constexpr const char* kLauncherNeeds =
    "manifest: launcher metadata: a launcher release needs --source quilvane-launcher=REVISION (40 hex digits) "
    "and --provides launcherApi=N (N at least 1), and takes no --requires";

// reference_zip packs `dir` the plain way, one whole file after another, as the archive rules
// say: what the tool's writer on every core must give byte for byte.
std::string reference_zip(const fs::path& dir) {
  // Each pair holds the archive name (relative, with forward slashes) and the path on disk. Only
  // regular files are taken: directories get no entry of their own and show up just as prefixes of
  // names.
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.emplace_back(fs::relative(entry.path(), dir).generic_string(), entry.path());
  }
  // Directory iteration has no defined order, so the names are sorted by their bytes. The order
  // decides both the position of the data and that of the directory records, and the comparison is
  // byte for byte.
  std::sort(files.begin(), files.end());
  // Zip numbers are little-endian: 0x1234 is written as the bytes 34 12. Working byte by byte
  // keeps the output independent of the machine's own byte order.
  auto put16 = [](std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
  };
  // Writes the low half first, then the high half. The signature 0x04034b50 therefore becomes 50
  // 4b 03 04, which begins with the letters PK.
  auto put32 = [&](std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
  };
  std::string zip;
  std::string directory;
  for (const auto& [name, file] : files) {
    const std::string bytes = read_file(file);
    // deflateBound with a null stream gives a bound that holds for any compression settings, and
    // 64 bytes are added on top. The buffer is thus large enough for one deflate call to finish
    // even on noise that does not shrink.
    std::string packed(deflateBound(nullptr, bytes.size()) + 64, '\0');
    z_stream z{};
    // The window size of -15 asks for raw deflate with no zlib header or checksum, as zip entries
    // require. Level 9, memory level 8 and the default strategy must match the tool's settings:
    // another value may still unpack correctly but give different bytes.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // total_out is the true compressed length; the rest of the buffer is unused room. It has to be
    // cut off before the size is compared and written into the headers.
    packed.resize(z.total_out);
    deflateEnd(&z);
    // An entry is stored when compression gains nothing or gains too much. The single byte "x"
    // packs to 3 bytes, so it is stored. For 1000 bytes, a packed size of 10 is still deflated
    // (1000 is not above 100 * 10), while 9 is stored (1000 is above 900).
    const bool stored = packed.size() >= bytes.size() || bytes.size() > 100 * packed.size();
    if (stored) packed = bytes;
    // The checksum covers the original bytes in both cases, deflated or stored, because a reader
    // compares it with what it has unpacked.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    const bool executable = (fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none;
    // The 26 bytes that a local header and a central directory record have in common: version
    // needed, flags, method, time, date, checksum, both sizes, name length and extra length.
    // Writing them through one function keeps the two copies of an entry equal, as strict readers
    // demand.
    auto fields = [&](std::string& h) {
      put16(h, 20);
      put16(h, 0);
      // Method 0 means stored and 8 means deflate. For a stored entry the packed size written
      // below equals the original size, since packed was replaced by the bytes themselves.
      put16(h, stored ? 0 : 8);
      put16(h, 0);
      // A zip date keeps the day in bits 0 to 4, the month in bits 5 to 8 and the years since 1980
      // above them. (1 << 5) | 1 is 33, that is 1 January 1980. With the time at 0, the file's own
      // times leave no trace in the archive.
      put16(h, (1 << 5) | 1);
      put32(h, crc);
      put32(h, static_cast<std::uint32_t>(packed.size()));
      put32(h, static_cast<std::uint32_t>(bytes.size()));
      put16(h, static_cast<std::uint32_t>(name.size()));
      put16(h, 0);
    };
    // Taken before the local header is appended, so it is where that header starts. The central
    // directory record stores it to let a reader jump straight to the entry.
    const auto offset = static_cast<std::uint32_t>(zip.size());
    put32(zip, 0x04034b50);
    fields(zip);
    zip += name + packed;
    put32(directory, 0x02014b50);
    // The high byte 3 says the entry was made on Unix, which is what gives the upper half of the
    // external attributes its meaning as a file mode. The low byte 20 is version 2.0 of the
    // format.
    put16(directory, (3 << 8) | 20);
    fields(directory);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    // The Unix mode sits in the upper 16 bits of the external attributes: 0100755 is 0x81ED, so an
    // executable entry gets 0x81ED0000. A plain file at 0100644 gets 0x81A40000.
    put32(directory, (executable ? 0100755u : 0100644u) << 16);
    put32(directory, offset);
    directory += name;
  }
  // Measured before the directory is appended, so it is the offset of the first directory record.
  // The end record needs it, along with the directory's length.
  const auto directory_at = static_cast<std::uint32_t>(zip.size());
  zip += directory;
  put32(zip, 0x06054b50);
  // One 32-bit zero fills two 16-bit fields, the number of this disk and of the disk where the
  // directory starts. The entry count then follows twice, for this disk and in total, in 16 bits
  // each, so this writer is good for up to 65535 files.
  put32(zip, 0);
  put16(zip, static_cast<std::uint32_t>(files.size()));
  put16(zip, static_cast<std::uint32_t>(files.size()));
  put32(zip, static_cast<std::uint32_t>(directory.size()));
  put32(zip, directory_at);
  put16(zip, 0);
  return zip;
}

TEST_F(Repo, ArchiveOfManyFilesIsTheOnePackedInOrder) {
  // A slow entry first, then more than the writer holds in memory of entries that pack fast
  // (they go on ahead of it), then many small ones: text, noise, and zeros that compress beyond
  // the readers' limit (stored); large files of each kind span many reads and pieces.
  std::uint64_t x = 88172645463325252ull;
  // One generator state serves the noise, the text and the file sizes, so the order of the calls
  // below determines every byte. Adding a file in the middle changes all those after it, which
  // does no harm: tool and reference read the same directory.
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  auto noise = [&](std::size_t size) {
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(next() & 0xff);
    return out;
  };
  auto text = [&](std::size_t size) {
    std::string out;
    // Adds whole words until the size is reached or passed, then cuts the overshoot, so the text
    // has exactly the asked length. The last word may be cut in half.
    while (out.size() < size) {
      out += "word";
      out += std::to_string(next() % 5000);
      out += next() % 9 == 0 ? '\n' : ' ';
    }
    out.resize(size);
    return out;
  };
  const fs::path dir = path("big");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "c");
  write_exec(dir / "quilvane_launcher", "#!/bin/sh\n");
  // The directory brings its own BUILD.json, so the tool generates none. The count checked further
  // down is 6 files at the top (the entry point, BUILD.json, a-slow, d-text, d-zeros, e-noise) +
  // 64 in b + 400 in c = 470.
  write_file(dir / "BUILD.json", "{\"build\":1}");
  write_file(dir / "a-slow.txt", text(6 << 20));
  // Together 64 * 1300000 bytes, about 83 MB of noise, all of it sorting after the slow text file.
  // A writer that emitted entries in the order they finish would put these ahead of it and fail
  // the comparison.
  for (int i = 0; i < 64; ++i) write_file(dir / "b" / std::to_string(100 + i), noise(1300000));
  for (int i = 0; i < 400; ++i) {
    const fs::path file = dir / "c" / std::to_string(1000 + i);
    // Between 1 and 40000 bytes, so an empty file, which the tool refuses, cannot arise. The zeros
    // are made eight times longer, up to 320000 bytes.
    const std::size_t size = 1 + next() % 40000;
    switch (i % 3) {
      case 0:
        write_file(file, text(size));
        break;
      case 1:
        write_file(file, noise(size));
        break;
      default:
        write_file(file, std::string(size * 8, '\0'));
    }
    // Writes every seventh file again with the same bytes and mode 0755. Since 7 and 3 share no
    // factor, the executables fall on text, noise and zeros alike, and the mode is checked with
    // both compression methods.
    if (i % 7 == 0) write_exec(file, read_file(file));
  }
  write_file(dir / "d-text.txt", text(3 << 20));
  write_file(dir / "d-zeros.bin", std::string(5 << 20, '\0'));
  write_file(dir / "e-noise.bin", noise(9 << 20));
  ok(release_args(dir.string(), "1.0.0"));
  auto s = served();
  ASSERT_TRUE(s);
  const std::string archive = read_file(api() / "objects" / s->manifest.archive->sha256);
  const std::string expected = reference_zip(dir);
  EXPECT_EQ(archive.size(), expected.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two archives of tens of
  // megabytes. The size check before it gives a first hint of what differs.
  EXPECT_TRUE(archive == expected);
  // The digests in the manifest are those of the files themselves.
  ASSERT_EQ(s->manifest.files.size(), 470u);
  for (const auto& f : s->manifest.files)
    ASSERT_EQ(f.sha256, distribution::sha256_hex(read_file(dir / f.path))) << f.path;
}

// ---- Bad input is refused with the rule's message, and nothing is written -----------------

struct BadInput {
  const char* name;
  // A plain function pointer, so the lambdas in the rows cannot capture anything: each gets the
  // release directory as its argument and must build all it needs from that.
  void (*spoil)(const fs::path& dir);
  const char* failure;  // "DIR" stands for the release directory
};
// GoogleTest finds this overload through the type's namespace and prints the row's name for a
// parameter. Without it a failure would show the raw bytes of the struct.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class RepoBadInput : public Repo, public ::testing::WithParamInterface<BadInput> {};

// Publishes 1.0.0 from the intact directory first, so there is a served release that a refused run
// could damage. Then it spoils the directory and tries 1.1.0, a version that would otherwise be
// accepted, which leaves the spoiled input as the one reason to refuse.
TEST_P(RepoBadInput, WritesNothing) {
  make_launcher_dir(path("dir"), "1");
  ok(release_args(path("dir"), "1.0.0"));
  auto before = snapshot(repo_);
  GetParam().spoil(path("dir"));
  ToolRun r = run(release_args(path("dir"), "1.1.0"));
  EXPECT_EQ(r.status, 1);
  std::string failure = GetParam().failure;
  // Replaces DIR at the very start of the expected text and nowhere else. In the row for the empty
  // directory the message says DIR a second time, and there the tool prints the word itself, so
  // that one must stay.
  if (failure.starts_with("DIR")) failure.replace(0, 3, path("dir"));
  // Rows that share a fix end where it starts.
  if (failure.ends_with("link") || failure.ends_with("FIFO")) failure += kNotAFile;
  // The full expected line is compared for equality, not searched for. A second message, or a
  // change of wording in the tool, therefore fails the row.
  if (failure.ends_with(": ")) failure += kNameFix;
  EXPECT_EQ(r.err, failure + "\n");
  // The English tool never answers in the client's French.
  EXPECT_EQ(r.err.find("interdit"), std::string::npos);
  EXPECT_EQ(snapshot(repo_), before);
}

// The prefix is empty, so the cases are called RepoBadInput.WritesNothing/SymbolicLink and so on.
// The last argument takes the names from the rows, which must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    , RepoBadInput,
    ::testing::Values(
        BadInput{"SymbolicLink", [](const fs::path& d) { fs::create_symlink("notes.txt", d / "lib/link"); },
                 "DIR: lib/link: a symbolic link"},
        BadInput{"DirectoryLink", [](const fs::path& d) { fs::create_directory_symlink("/tmp", d / "tmp"); },
                 "DIR: tmp: a symbolic link"},
        BadInput{"Fifo", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "lib/pipe").c_str(), 0600), 0); },
                 "DIR: lib/pipe: a FIFO"},
        BadInput{"EmptyFile", [](const fs::path& d) { write_file(d / "lib/empty.txt", ""); },
                 "DIR: lib/empty.txt: file descriptor: an empty file; every file of a release holds 1 byte or more: "
                 "remove it or give it content"},
        BadInput{"SpaceInName", [](const fs::path& d) { write_file(d / "lib/a b.txt", "x"); }, "DIR: lib/a b.txt: "},
        BadInput{"NonAsciiName", [](const fs::path& d) { write_file(d / "lib/\u00e9t\u00e9.txt", "x"); },
                 "DIR: lib/\u00e9t\u00e9.txt: "},
        BadInput{"ReservedName", [](const fs::path& d) { write_file(d / "lib/aux.txt", "x"); },
                 "DIR: lib/aux.txt: reserved name: CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 (before any '.') "
                 "name devices on Windows: rename the file"},
        BadInput{"SystemOnlyPath", [](const fs::path& d) { write_file(d / "libstdc++-6.dll", "x"); },
                 "DIR: libstdc++-6.dll: system-only path: only a system release may hold that file: remove it"},
        BadInput{"TooManyFiles",
                 [](const fs::path& d) {
                   // The 5000 files here, the 4 of the launcher directory and the generated
                   // BUILD.json make the 5005 of the message. The generated file counts against
                   // the limit too.
                   fs::create_directories(d / "many");
                   for (int i = 0; i < 5000; ++i) write_file(d / "many" / std::to_string(i), "x");
                 },
                 "DIR: 5005 files: file inventory: a launcher release holds 1 to 5000 files"},
        BadInput{"FileOverTheQuota",
                 [](const fs::path& d) {
                   // 268435457 is 256 MiB plus 1 byte, the smallest size above the limit, so an
                   // off-by-one in the comparison would show. The file takes almost no disk space.
                   int fd = ::open((d / "big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                   ASSERT_GE(fd, 0);
                   ASSERT_EQ(::ftruncate(fd, 268435457), 0);  // sparse: nothing is read before the refusal
                   ::close(fd);
                 },
                 "DIR: big.bin: file descriptor: 268435457 bytes, above the 268435456 a file of a launcher release "
                 "may hold: make it smaller"},
        BadInput{"CaseCollision", [](const fs::path& d) { write_file(d / "lib/Notes.txt", "x"); },
                 "manifest: case collision: two files differ only in letter case, one file on Windows: rename one"},
        BadInput{"ForbiddenFile", [](const fs::path& d) { write_file(d / "Update.exe", "x"); }, kEntryPointFix},
        BadInput{"NoEntryPoint", [](const fs::path& d) { fs::remove(d / "quilvane_launcher"); }, kEntryPointFix},
        BadInput{"EmptyDirectory",
                 [](const fs::path& d) {
                   // Empties the directory by removing and creating it again. It still exists, so
                   // the refusal is about its having no files and not about a missing path.
                   fs::remove_all(d);
                   fs::create_directory(d);
                 },
                 "DIR: file inventory: DIR holds no file; a launcher release holds at least its entry points (see "
                 "release --help)"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Repo, AVersionNamesOneManifestOnEveryChannel) {
  make_launcher_dir(path("dir"), "1");
  ok(release_args(path("dir"), "1.0.0"));
  // The same directory on beta: the same manifest, so the same binding.
  std::vector<std::string> beta = release_args(path("dir"), "1.0.0");
  *(std::find(beta.begin(), beta.end(), "stable")) = "beta";
  // Publishing the version again on another channel is allowed as long as it leads to the same
  // manifest. The digests are compared next, and they match because the same directory gives the
  // same bytes.
  ok(beta);
  EXPECT_EQ(served({"launcher", "linux-x64", "beta"})->decision.manifest_sha256, served()->decision.manifest_sha256);
  // Other bytes under that version on a third channel would be refused by clients of both.
  write_file(path("dir/lib/notes.txt"), "other\n");
  std::vector<std::string> other = release_args(path("dir"), "1.0.0");
  *(std::find(other.begin(), other.end(), "stable")) = "beta";
  // Beta already holds 1.0.0, so the rule about versions going up within a channel answers first,
  // and the changed content is not what the message is about.
  ToolRun r = run(other);
  EXPECT_EQ(r.err,
            "--version 1.0.0 is not above the highest version so far, 1.0.0: clients refuse it (version replay)\n");
  // Without beta's channel document, that channel has no highest version to compare with. The
  // release now gets past the replay rule and meets the rule that a version bound on stable cannot
  // name other bytes elsewhere. The snapshot is taken after this removal, so it describes the
  // state the refused run must keep.
  fs::remove(api() / "channels/launcher/linux-x64/beta");
  auto before = snapshot(repo_);
  r = run(other);
  EXPECT_EQ(r.err,
            "--version 1.0.0: the channel stable binds it to another manifest; clients following both would "
            "refuse this one (version substitution)\n");
  EXPECT_EQ(snapshot(repo_), before);
}

TEST_F(Repo, RefusedReleasesWriteNothing) {
  make_launcher_dir(path("dir"), "1");
  ok(release_args(path("dir"), "1.0.0"));
  auto before = snapshot(repo_);
  struct Case {
    std::vector<std::string> args;
    std::string failure;
  };
  std::vector<std::string> no_source = release_args(path("dir"), "1.1.0");
  // Drops the last four words that release_args() appends, that is two options with their values.
  // It relies on their staying at the end of that list.
  no_source.resize(no_source.size() - 4);  // neither --source nor --provides
  std::vector<Case> cases = {
      {release_args(path("dir"), "1.0.0"),
       "--version 1.0.0 is not above the highest version so far, 1.0.0: clients refuse it (version replay)"},
      {no_source, kLauncherNeeds},
      {[&] {
         std::vector<std::string> short_source = release_args(path("dir"), "1.1.0");
         *(std::find(short_source.begin(), short_source.end(), "quilvane-launcher=" + kRevision)) =
             "quilvane-launcher=abc123";
         return short_source;
       }(),
       "manifest: source revision: each --source is NAME=REVISION, NAME 1 to 80 lower-case letters, digits, '-', "
       "'.' or '_', and REVISION exactly 40 hex digits 0-9a-f (a whole commit id, as git rev-parse HEAD prints it)"},
      // The directory is named once.
      {release_args(path("bad/nonexistent"), "1.1.0"),
       path("bad/nonexistent") + ": No such file or directory (os error 2)"},
      {{"release", "launcher", path("dir"), "--platform", "linux-x64", "--channel", "nightly", "--version", "1.1.0",
        "--repo", repo_, "--keys", keys_},
       "no client follows the stream launcher/linux-x64/nightly (launcher and system: linux-x64 or win-x64; "
       "content: common; channel stable or beta)"},
  };
  // One snapshot before the loop serves all the cases: if one of them wrote to the repository, the
  // comparison at the end of the test would fail.
  for (const Case& c : cases) {
    ToolRun r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.failure + "\n");
  }
  // A key set that is not the root's.
  ok({"keys", "new", path("stranger")});
  // Replaces the value after --keys with a well-formed key set that belongs to no root here. The
  // tool notices the mismatch from the root's launcher role before it writes anything.
  std::vector<std::string> stranger = release_args(path("dir"), "1.1.0");
  *(std::find(stranger.begin(), stranger.end(), "--keys") + 1) = path("stranger");
  ToolRun r = run(stranger);
  EXPECT_EQ(r.err, "--keys: the key set's launcher role is not that of the repository's root 1\n");
  EXPECT_EQ(snapshot(repo_), before);
}

// ---- A whole update against the served tree --------------------------------------------

class RepoServed : public Repo {
 protected:
  // install runs the client's update and installs the plan's archive.
  distribution::Result<distribution::Plan> install(const std::string& into) {
    // Every call uses the same store directory, so the client's state carries over from one update
    // to the next as on a real machine. Only the target of the installation changes, and each call
    // in a test names a fresh one.
    return served_.install(api(), path("store"), path(into));
  }

  publish_testing::ServedTree served_;
};

// Walks one stream through its life with a client following at nearly every step. The sequence
// numbers are 1 and 2 for the two releases, 3 for the rollback, 4 for the refresh, 5 for version
// 1.2.0 and 6 for the retirement. An extra signed decision in the middle would shift the numbers
// checked later.
TEST_F(RepoServed, PublishRollBackRefreshRetireAndPublishAgain) {
  make_launcher_dir(path("v1"), "1.0.0");
  make_launcher_dir(path("v2"), "1.1.0");
  make_launcher_dir(path("v3"), "1.2.0");
  ok(release_args(path("v1"), "1.0.0"));
  auto plan = install("i1");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().version, "1.0.0");
  EXPECT_EQ(read_file(path("i1/quilvane_launcher")), "#!/bin/sh\necho launcher 1.0.0\n");
  // Kept because the rollback must lead back to this very manifest, not to a new one with the same
  // version. It is also the digest that is retired near the end.
  const std::string first_manifest = plan->decision().manifest_sha256;

  ok(release_args(path("v2"), "1.1.0"));
  plan = install("i2");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().version, "1.1.0");
  EXPECT_EQ(plan->decision().sequence, 2u);
  const std::string withdrawn = plan->decision().manifest_sha256;

  std::vector<std::string> rollback = stream_args("rollback");
  rollback.insert(rollback.end(), {"--to", "1.0.0", "--reason", "crashes at start"});
  ToolRun rolled = ok(rollback);
  EXPECT_NE(rolled.out.find("withdraws 1.1.0 (" + withdrawn + ")\n"), std::string::npos) << rolled.out;
  plan = install("i3");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().mode, "rollback");
  EXPECT_EQ(plan->decision().version, "1.0.0");
  // A rollback lowers the version served but not the highest version seen. That is why the next
  // release is 1.2.0: it has to be above 1.1.0, not just above the 1.0.0 now served.
  EXPECT_EQ(plan->decision().highest_version, "1.1.0");
  EXPECT_EQ(plan->decision().manifest_sha256, first_manifest);

  // Re-issued daily as the same rollback; the withdrawn manifest stays retired.
  ok(stream_args("refresh"));
  plan = install("i4");
  ASSERT_EQ(failure_of(plan), "");
  // The refresh keeps the mode at rollback while the sequence goes up to 4. The retirement list
  // must still be there too, or clients would lose the record that 1.1.0 was withdrawn.
  EXPECT_EQ(plan->decision().mode, "rollback");
  EXPECT_EQ(plan->decision().sequence, 4u);
  ASSERT_TRUE(plan->decision().retirements);

  // A new version after all that carries every retirement forward, as clients demand.
  ok(release_args(path("v3"), "1.2.0"));
  plan = install("i5");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().version, "1.2.0");
  EXPECT_EQ(plan->decision().mode, "publish");
  // The retirement list is an object like an archive, stored under its own digest, which the
  // decision carries. Its content is compared as exact bytes: a JSON array with no spaces, here
  // with one digest.
  EXPECT_EQ(read_file(api() / "objects" / plan->decision().retirements->sha256), "[\"" + withdrawn + "\"]");
  EXPECT_EQ(read_file(path("i5/quilvane_launcher")), "#!/bin/sh\necho launcher 1.2.0\n");

  // Retiring 1.0.0 names it; the list keeps the withdrawn 1.1.0.
  std::vector<std::string> retire = stream_args("retire");
  retire.insert(retire.begin() + 2, first_manifest);
  ToolRun retired_run = ok(retire);
  // rfind with position 0 can match only at the start of the string, so this checks that the
  // output begins with the line, without scanning the rest.
  EXPECT_EQ(retired_run.out.rfind("retires 1.0.0 (" + first_manifest + ")\n", 0), 0u) << retired_run.out;
  plan = install("i6");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().sequence, 6u);
  // A retirement publishes no new version. It goes out as a decision of mode refresh with the next
  // sequence number and a longer list.
  EXPECT_EQ(plan->decision().mode, "refresh");
  auto list = read_file(api() / "objects" / plan->decision().retirements->sha256);
  // The list is sorted by digest, and which of the two comes first depends on the content of the
  // releases. The set puts them in order, so its first and last elements give the expected array
  // without a fixed assumption.
  std::set<std::string> retired = {withdrawn, first_manifest};
  EXPECT_EQ(list, "[\"" + *retired.begin() + "\",\"" + *retired.rbegin() + "\"]");

  // What clients would refuse is refused here, and the channel stays as it is.
  auto before = snapshot(repo_);
  std::vector<std::string> to_retired = stream_args("rollback");
  to_retired.insert(to_retired.end(), {"--to", "1.1.0", "--reason", "back"});
  EXPECT_EQ(run(to_retired).err, "--to 1.1.0: its manifest " + withdrawn + " is retired\n");
  std::vector<std::string> to_missing = stream_args("rollback");
  to_missing.insert(to_missing.end(), {"--to", "1.0.5", "--reason", "back"});
  EXPECT_EQ(run(to_missing).err, "--to 1.0.5: no manifest of that version in the repository\n");
  std::vector<std::string> current = stream_args("retire");
  current.insert(current.begin() + 2, plan->decision().manifest_sha256);
  EXPECT_EQ(run(current).err,
            plan->decision().manifest_sha256 + " is the channel's current manifest: retirement mismatch\n");
  // Only a manifest of the stream, once.
  const std::string not_ours =
      ": not a manifest of launcher/linux-x64 in the repository: retire takes the digest of "
      "a manifest released on the stream (the \"manifest\" line of release)\n";
  // The archive's digest names a file that does exist among the objects. It shows that retire
  // looks for a manifest of the stream and is not content with finding some file of that name.
  const std::string object = plan->manifest().archive->sha256;
  struct RetireCase {
    std::string digest;
    std::string failure;
  };
  const std::vector<RetireCase> refused = {
      {std::string(64, 'e'), std::string(64, 'e') + not_ours},
      {object, object + not_ours},  // an object, not a manifest
      {first_manifest, first_manifest + " (version 1.0.0) is already retired on this channel\n"},
      {withdrawn, withdrawn + " (version 1.1.0) is already retired on this channel\n"},
  };
  for (const RetireCase& c : refused) {
    std::vector<std::string> args = stream_args("retire");
    args.insert(args.begin() + 2, c.digest);
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.failure);
  }
  EXPECT_EQ(snapshot(repo_), before);
}

// A refresh re-signs only the channel document: the manifest, immutable, stays the file it was.
TEST_F(Repo, RefreshLeavesTheManifestAlone) {
  make_launcher_dir(path("dir"), "1");
  ok(release_args(path("dir"), "1.0.0"));
  auto s = served();
  ASSERT_TRUE(s);
  const fs::path manifest = api() / "manifests" / s->decision.manifest_sha256;
  struct stat before{};
  ASSERT_EQ(::stat(manifest.c_str(), &before), 0);
  ok(stream_args("refresh"));
  struct stat after{};
  ASSERT_EQ(::stat(manifest.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced by a rename
  // The inode check catches a replacement by rename; the modification time catches a rewrite in
  // place, which would keep the inode. Seconds and nanoseconds are both compared, since the two
  // runs may fall within the same second.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Shows that the refresh really took place. A verb that did nothing would also leave the
  // manifest alone.
  EXPECT_EQ(served()->decision.sequence, 2u);
}

TEST_F(RepoServed, RootRotationThenRefreshWithTheNewKeys) {
  make_launcher_dir(path("v1"), "1.0.0");
  ok(release_args(path("v1"), "1.0.0"));
  ASSERT_EQ(failure_of(install("i1")), "");
  ok({"keys", "new", path("keys2")});
  // The rotation is given the old and the new key set, and writes root 2. It does not touch the
  // channel document, which remains signed under root 1 until the stream is refreshed.
  ToolRun rotated = ok({"root", "rotate", "--repo", repo_, "--keys", keys_, "--new-keys", path("keys2")});
  EXPECT_EQ(rotated.out.rfind((api() / "roots/2").string() + ": root 2, valid until ", 0), 0u) << rotated.out;
  // chain() checks root 2 against root 1, so this is a verified step from one to the other and not
  // a mere look at the file's number.
  EXPECT_EQ(chain()->version, 2u);
  // Until it is refreshed, the stream serves a decision the rotated clients refuse.
  ToolRun stale = run({"status", repo_});
  EXPECT_EQ(stale.status, 3);
  EXPECT_NE(stale.out.find("ERROR: the decision of launcher/linux-x64/stable is signed under root 1; clients that "
                           "hold root 2 refuse it: refresh it\n"),
            std::string::npos)
      << stale.out;
  // After the rotation the old launcher key no longer belongs to the current root, so a refresh
  // with it is refused before it can sign. The words are then pointed at the new key set and the
  // same verb succeeds.
  ToolRun old_keys = run(stream_args("refresh"));
  EXPECT_EQ(old_keys.err, "--keys: the key set's launcher role is not that of the repository's root 2\n");
  std::vector<std::string> refresh = stream_args("refresh");
  *(std::find(refresh.begin(), refresh.end(), "--keys") + 1) = path("keys2");
  ok(refresh);
  auto plan = install("i2");
  ASSERT_EQ(failure_of(plan), "");
  // The client's store was filled under root 1 by the first install. Accepting a decision under
  // root 2 means it followed the chain by itself.
  EXPECT_EQ(plan->decision().root_version, 2u);
  EXPECT_EQ(plan->decision().mode, "refresh");
}

// ---- Interrupted runs leave the repository serving what it served -------------------------

// kill_after runs the tool and kills it with SIGKILL after `micros` microseconds.
int kill_after(const fs::path& scratch, const std::vector<std::string>& args, long micros) {
  // The words start with the tool's own path, because ChildProcess takes the program as the first
  // word. The other tests that start the tool without run() do the same.
  std::vector<std::string> words = {publish_testing::publish_path()};
  words.insert(words.end(), args.begin(), args.end());
  // Output and errors go to one file in the scratch directory, outside the repository and the
  // release directory, so neither the served tree nor the next archive picks it up.
  testing_support::ChildProcess child(words, {.output = testing_support::ChildStream::file(scratch / ".killed"),
                                              .error = testing_support::ChildStream::to_output()});
  EXPECT_TRUE(child.started());
  // The kill point, not a wait for anything: the run is cut wherever it has got to.
  timespec pause{micros / 1000000, micros % 1000000 * 1000};
  // The pause splits the microseconds: 1250000 becomes 1 second and 250000000 nanoseconds. No
  // remainder is asked for, as an early wake would just move the kill point a little.
  nanosleep(&pause, nullptr);
  child.kill_now();
  // Gives 0 when the tool finished before the kill came, and something else when it was cut. The
  // caller uses this to tell whether the series reached the end of a whole run.
  return child.wait();
}

TEST_F(Repo, KilledRunsLeaveAServableRepository) {
  make_launcher_dir(path("dir"), "0");
  ok(release_args(path("dir"), "1.0.0"));
  std::string version_served = "1.0.0";
  int finished = 0;
  int patch = 1;
  // Kill points spread over the whole run: starting, hashing, compressing, writing.
  for (long micros = 2000; micros < 1500000; micros = micros * 5 / 4) {
    SCOPED_TRACE(micros);
    // The notes follow the patch number, so a version keeps the same content however many times it
    // is tried. A cut run followed by another try of the same version therefore does not bind that
    // version to two manifests.
    write_file(path("dir/lib/notes.txt"), "edition " + std::to_string(patch) + "\n");
    const std::string version = "1.0." + std::to_string(patch);
    // The pause starts at 2 ms and grows by a quarter each time (2000, 2500, 3125, 3906 and so
    // on), which gives about thirty runs below the 1.5 s limit. Early phases are short, so the
    // points lie closer together there.
    int status = kill_after(dir_.path(), release_args(path("dir"), version), micros);
    auto s = served();
    ASSERT_TRUE(s) << "after a kill at " << micros << " us";
    // Served: the old release or the new one, whole, with its archive.
    EXPECT_TRUE(s->decision.version == version_served || s->decision.version == version) << s->decision.version;
    std::string archive = read_file(api() / "objects" / s->manifest.archive->sha256);
    EXPECT_EQ(distribution::sha256_hex(archive), s->manifest.archive->sha256);
    // A run may be killed after its channel document took its place, so what is served decides,
    // not the exit status. Once the new version is live the next try must use a higher one, or it
    // would be refused as a replay.
    if (s->decision.version == version) {
      version_served = version;
      ++patch;
    }
    if (status == 0) ++finished;
  }
  // The loop reached past the end of a whole run.
  EXPECT_GT(finished, 0);
  // The counter moves on only when a new version was seen served. Without this check, a series in
  // which nothing was ever published would pass.
  EXPECT_GT(patch, 1);
}

// Every durable call of a release in turn: killed there, the repository serves the old release
// or the new one, whole. A whole run replaces each file as write, fsync, rename, directory fsync,
// and nothing it names is unflushed when the channel document takes its place.
TEST_F(Repo, KilledAtEachDurableCallServesTheOldReleaseOrTheNew) {
  fs::create_directories(path("small"));
  write_exec(path("small/quilvane_launcher"), "#!/bin/sh\n");
  write_file(path("small/notes.txt"), "first\n");
  ok(release_args(path("small"), "1.0.0"));
  write_file(path("small/notes.txt"), "second\n");
  const fs::path pristine = path("pristine");
  // A copy from before the release. Each kill further down starts from it again, so the call
  // numbers found in the recorded run also hold for the killed ones.
  fs::copy(repo_, pristine, fs::copy_options::recursive);
  // The recorded calls are looked up by paths under the resolved repository path. The targets
  // below are built from scope and not from repo_, which could run through a symbolic link.
  const fs::path scope = fs::canonical(repo_);
  std::vector<std::string> command = release_args(path("small"), "1.1.0");
  command.insert(command.begin(), publish_testing::publish_path());

  // The first run under the shim kills nothing. It records the durable calls of a complete
  // release, and their number sets the range of the loop below.
  durability_testing::ShimSettings whole;
  whole.record = path("record");
  whole.scope = scope;
  ASSERT_EQ(durability_testing::run_with_shim(command, whole).status, 0);
  std::vector<durability_testing::Call> calls = durability_testing::read_record(whole.record);
  auto s = served();
  ASSERT_TRUE(s);
  const fs::path api_dir = scope / "api/v2";
  const fs::path channel = api_dir / "channels/launcher/linux-x64/stable";
  // The three files a release puts in place: the channel document, the manifest and the archive.
  // An empty answer means that the record shows no fault in how the file was replaced.
  for (const fs::path& target : {channel, api_dir / "manifests" / s->decision.manifest_sha256,
                                 api_dir / "objects" / s->manifest.archive->sha256}) {
    EXPECT_EQ(durability_testing::replace_faults(calls, target), "") << target;
  }
  // Calls are numbered from 1, and 0 means the call was not found, hence the assertion after it.
  // This rename is the moment the new release becomes the served one.
  const unsigned long channel_rename = durability_testing::first_call(calls, "rename", channel);
  ASSERT_GT(channel_rename, 0u);
  // Objects and manifests must be on disk before the channel document names them. If one were
  // still unflushed at the rename, a power loss could leave a decision that points to a missing or
  // empty file.
  EXPECT_EQ(durability_testing::unflushed_before(calls, channel_rename, api_dir / "objects"),
            std::vector<std::string>{});
  EXPECT_EQ(durability_testing::unflushed_before(calls, channel_rename, api_dir / "manifests"),
            std::vector<std::string>{});

  for (unsigned long k = 1; k <= calls.size(); ++k) {
    SCOPED_TRACE("killed at call " + std::to_string(k) + " of " + std::to_string(calls.size()));
    fs::remove_all(repo_);
    fs::copy(pristine, repo_, fs::copy_options::recursive);
    durability_testing::ShimSettings kill;
    kill.scope = scope;
    kill.kill_at = k;
    // A child killed by a signal reports 128 plus the signal's number, here 128 + 9 = 137. Another
    // value would mean that the run ended before it reached call k.
    EXPECT_EQ(durability_testing::run_with_shim(command, kill).status, 128 + SIGKILL);
    auto now_served = served();
    ASSERT_TRUE(now_served);
    // The kill comes before call k takes effect. If the channel rename is call 9, a kill at 9
    // still serves 1.0.0 and a kill at 10 serves 1.1.0, hence <= and not <.
    EXPECT_EQ(now_served->decision.version, k <= channel_rename ? "1.0.0" : "1.1.0");
    EXPECT_EQ(distribution::sha256_hex(read_file(api() / "objects" / now_served->manifest.archive->sha256)),
              now_served->manifest.archive->sha256);
  }
}

// noise64: `size` bytes (a multiple of 8) that do not compress, the same on every run.
std::string noise64(std::size_t size) {
  std::string noise(size, '\0');
  std::uint64_t x = 88172645463325252ull;
  // Fills the string eight bytes per step, which matters for blocks of tens of megabytes. With a
  // size that is not a multiple of 8, the last few bytes would stay zero.
  for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(noise.data() + i, &x, 8);
  }
  return noise;
}

// ---- Interrupted ------------------------------------------------------------------------

class InterruptedRelease : public Repo, public ::testing::WithParamInterface<int> {};

// Ctrl-C (or a service manager's SIGTERM) while the archive is being written: the tool removes
// its temporary file before it dies of the signal, and the repository is as it was.
TEST_P(InterruptedRelease, LeavesNoTemporaryFile) {
  make_launcher_dir(path("dir"), "1");
  ok(release_args(path("dir"), "1.0.0"));
  const auto before = snapshot(repo_);
  // 64 MiB that do not compress: the archive takes a while to write.
  write_file(path("dir/lib/blob.bin"), noise64(64 << 20));
  std::vector<std::string> words = release_args(path("dir"), "1.1.0");
  words.insert(words.begin(), publish_testing::publish_path());
  testing_support::ChildProcess child(
      words, {.output = testing_support::ChildStream::null(), .error = testing_support::ChildStream::null()});
  ASSERT_TRUE(child.started());
  // Gives the path of the first file below dir whose name starts with .tmp, or an empty string. It
  // is used twice: to see when the archive is being written, and to see that nothing is left
  // afterwards.
  auto temporary = [&](const fs::path& dir) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with(".tmp")) return entry.path().string();
    }
    return std::string();
  };
  // Until the archive's temporary file is there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string seen;
  while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
    // If the release ends before its temporary file was seen, the signal would have nothing to
    // interrupt. Failing here tells that case apart from a real cleanup problem.
    ASSERT_FALSE(child.try_wait()) << "the release ended before its archive was written";
    seen = temporary(api() / "objects");
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(seen, "");
  child.signal(GetParam());
  // The exit must show the signal itself: 128 + 2 = 130 for SIGINT and 128 + 15 = 143 for SIGTERM.
  // A tool that cleaned up and then exited with an ordinary code would hide from its caller that
  // it was interrupted.
  EXPECT_EQ(child.wait(), 128 + GetParam());
  EXPECT_EQ(temporary(repo_), "");
  EXPECT_TRUE(snapshot(repo_) == before);  // the whole tree would be printed
}

INSTANTIATE_TEST_SUITE_P(, InterruptedRelease, ::testing::Values(SIGINT, SIGTERM), [](const auto& p) {
  return p.param == SIGINT ? std::string("Sigint") : std::string("Sigterm");
});

// A release recorded under the durability shim, from a copy of the repository as it was before it.
struct RecordedRelease {
  // The three parts belong together: the calls apply to the tree in pristine, and kept is the
  // directory the shim was given to fill during the same run. The power-loss model needs all of
  // them from one recording.
  fs::path pristine;
  std::vector<durability_testing::Call> calls;
  fs::path kept;
};

class RepoDurability : public Repo {
 protected:
  // The base set-up must run first, since path() and the key set come from it. The release
  // directory has just two files, which keeps each run short; these tests run the tool once or
  // more per durable call.
  void SetUp() override {
    Repo::SetUp();
    fs::create_directories(path("small"));
    write_exec(path("small/quilvane_launcher"), "#!/bin/sh\n");
    write_file(path("small/notes.txt"), "first\n");
  }

  std::vector<std::string> command(const std::string& version) const {
    std::vector<std::string> words = release_args(path("small"), version);
    words.insert(words.begin(), publish_testing::publish_path());
    return words;
  }

  // record_release runs the release of `version` under the shim, over the whole repository.
  RecordedRelease record_release(const std::string& version, const std::string& name,
                                 durability_testing::ShimSettings settings = {}) {
    // All paths are derived from name, so each recording within a test needs a name of its own.
    // Otherwise the copy would meet the directory of an earlier one.
    RecordedRelease recorded{path(name + "-pristine"), {}, path(name + "-kept")};
    fs::copy(repo_, recorded.pristine, fs::copy_options::recursive);
    // The settings arrive by value. Whatever fault the caller asked for, such as fail_at, stays in
    // force, while the record, the scope and the keep directory are set here.
    settings.record = path(name + "-record");
    settings.scope = fs::canonical(repo_);
    settings.keep = recorded.kept;
    fs::create_directories(recorded.kept);
    // The status goes into a member because the function returns the recording. Callers must read
    // last_status_ before they record again, as the next run overwrites it.
    last_status_ = durability_testing::run_with_shim(command(version), settings).status;
    recorded.calls = durability_testing::read_record(settings.record);
    return recorded;
  }

  // serves_whole: the release the repository serves ("" for none yet), checked as a client checks
  // it, its archive included.
  std::string serves_whole() const {
    std::error_code ignored;
    // No channel document means that nothing has been released yet, which is a valid state before
    // and during the first release. It is therefore told apart from a document that is there but
    // does not verify.
    if (!fs::exists(api() / "channels/launcher/linux-x64/stable", ignored)) return "";
    auto now_served = served();
    if (!now_served) return "a release that does not verify";
    // The archive is hashed here because served() stops at the manifest. The texts returned for
    // damage can equal no version, so the caller's comparison fails and shows them.
    if (distribution::sha256_hex(read_file(api() / "objects" / now_served->manifest.archive->sha256)) !=
        now_served->manifest.archive->sha256) {
      return "a damaged archive";
    }
    return now_served->decision.version;
  }

  // Every state a power loss may leave during `release` and after it serves `before` or `after`
  // whole; after the last call, `after`. Gives the number of distinct states.
  std::size_t replay_power_losses(const RecordedRelease& release, const std::string& before, const std::string& after,
                                  bool ended) {
    const durability_testing::PowerLoss model(release.pristine, fs::canonical(repo_), release.calls, release.kept);
    // Calls the model could not follow would make its states incomplete, and the replay would then
    // prove less than it seems to. The list must be empty before the states mean anything.
    EXPECT_EQ(model.unfollowed(), std::vector<std::string>{});
    // The calls are numbered from 1, so the state before call size + 1 is the one after the last
    // call. Its signature marks the end state that is held to a stricter rule below.
    const std::string end = model.signature(model.states_before(release.calls.size() + 1).front());
    std::set<std::string> seen;
    for (unsigned long k = 1; k <= release.calls.size() + 1; ++k) {
      for (const durability_testing::LossState& state : model.states_before(k)) {
        // Many calls leave the disk in a state already tried. Building and verifying a tree is the
        // costly part, so a signature seen before is skipped; the size of the set is also the
        // number returned.
        if (!seen.insert(model.signature(state)).second) continue;
        SCOPED_TRACE("power lost before call " + std::to_string(k) + " of " + std::to_string(release.calls.size()) +
                     ", " + state.kind);
        fs::remove_all(repo_);
        // Builds the state at the fixture's own path, after removing what was there, so
        // serves_whole() reads it like any repository. After the replay repo_ holds the last state
        // tried, and callers restore it before they go on.
        model.build(state, repo_);
        const std::string version = serves_whole();
        EXPECT_TRUE(version == before || version == after) << version;
        // Once the tool has reported success, the end state must hold the new release. After a
        // failed run ended is false, and the old release is just as acceptable there.
        if (ended && model.signature(state) == end) {
          EXPECT_EQ(version, after);
        }
      }
    }
    return seen.size();
  }

  int last_status_ = -1;
};

// The first release and the next, with power lost before each durable call and after the last:
// every state the disk may then hold serves the old release (none, the first time) or the new one,
// whole, and the end serves the new one.
TEST_F(RepoDurability, PowerLostAtEachDurableCallServesTheOldReleaseOrTheNew) {
  // The second pair continues from the first: 1.1.0 is released onto the repository that already
  // holds 1.0.0. An empty first element stands for having no release yet, as serves_whole()
  // reports it.
  for (const auto& [before, after] : {std::pair{"", "1.0.0"}, std::pair{"1.0.0", "1.1.0"}}) {
    SCOPED_TRACE(after);
    const RecordedRelease release = record_release(after, after);
    ASSERT_EQ(last_status_, 0);
    const std::size_t tried = replay_power_losses(release, before, after, true);
    std::cout << "[ power loss ] release " << after << ": " << release.calls.size() << " durable calls, " << tried
              << " distinct states tried\n";
    // The repository as the release left it, for the next.
    fs::remove_all(repo_);
    // The replay left a simulated state behind. The tree from before the release is put back and
    // the release is run again with no fault, which gives the real starting point for the next
    // pair.
    fs::copy(path(std::string(after) + "-pristine"), repo_, fs::copy_options::recursive);
    ASSERT_EQ(durability_testing::run_with_shim(command(after), {}).status, 0);
    // Changes the content so that the next version gets an archive and a manifest of its own. With
    // the same bytes the object would already be in place, and fewer writes would be tested.
    write_file(path("small/notes.txt"), "second\n");
  }
}

// Each durable call of the first release and the next failing with EIO: the tool fails or
// succeeds, the tree serves the old release or the new one whole, and so does every state a power
// loss may then leave; a release that says it succeeded has made the new one durable.
TEST_F(RepoDurability, EachFailedDurableCallLeavesTheOldReleaseOrTheNew) {
  for (const auto& [before, after] : {std::pair{"", "1.0.0"}, std::pair{"1.0.0", "1.1.0"}}) {
    SCOPED_TRACE(after);
    const RecordedRelease whole = record_release(after, std::string(after) + "-whole");
    ASSERT_EQ(last_status_, 0);
    const fs::path done = path(std::string(after) + "-done");
    // Keeps the finished repository aside, because the loop below replaces repo_ over and over. It
    // is copied back at the end as the starting point of the next pair.
    fs::copy(repo_, done, fs::copy_options::recursive);
    std::size_t failed = 0;
    for (unsigned long k = 1; k <= whole.calls.size(); ++k) {
      SCOPED_TRACE("call " + std::to_string(k) + " fails: " + whole.calls[k - 1].name + " " + whole.calls[k - 1].path);
      fs::remove_all(repo_);
      fs::copy(whole.pristine, repo_, fs::copy_options::recursive);
      durability_testing::ShimSettings settings;
      // Makes call k fail. The failing run is recorded like a normal one, since its own calls,
      // including whatever it does after the error, decide what a later power loss can leave.
      settings.fail_at = k;
      const RecordedRelease release = record_release(after, std::string(after) + "-" + std::to_string(k), settings);
      if (last_status_ != 0) ++failed;
      // The tree as the tool left it is judged first: the replay that follows deletes and rebuilds
      // it.
      const std::string live = serves_whole();
      EXPECT_TRUE(live == before || live == after) << live;
      // Passing the exit status on is what ties the tool's word to the disk. A run that ended with
      // 0 although a call had failed must still have made the new release durable.
      replay_power_losses(release, before, after, last_status_ == 0);
      // Each turn leaves two directories behind, one pair per durable call. Removing them keeps
      // the temporary directory from growing with the number of calls.
      fs::remove_all(release.pristine);
      fs::remove_all(release.kept);
    }
    // A single failed call need not make the release fail, but some must. If none did, the errors
    // would not be reaching the tool and the loop would test nothing.
    EXPECT_GT(failed, 0u);
    fs::remove_all(repo_);
    fs::copy(done, repo_, fs::copy_options::recursive);
    write_file(path("small/notes.txt"), "second\n");
  }
}

// ---- status -----------------------------------------------------------------------------

TEST_F(Repo, StatusWarnsOfWhatExpiresSoon) {
  make_launcher_dir(path("dir"), "1");
  ok(release_args(path("dir"), "1.0.0"));
  auto s = served();
  ASSERT_TRUE(s);
  ToolRun fine = ok({"status", repo_});
  EXPECT_NE(fine.out.find("launcher/linux-x64/stable: publish 1.0.0, sequence 1, manifest " +
                          s->decision.manifest_sha256 + ", expires " + s->decision.expires_at + " (in "),
            std::string::npos)
      << fine.out;
  EXPECT_EQ(fine.out.rfind("root 1: expires " + chain()->expires_at, 0), 0u) << fine.out;
  // A release lasts seven days, so a warning span of 8 catches it on the day it was made. The
  // plain status before it shows that the default span does not.
  ToolRun soon = run({"status", repo_, "--warn-days", "8"});
  EXPECT_EQ(soon.status, 1);
  // Seven days, less the moments since the release.
  const std::string warning = "WARNING: the decision of launcher/linux-x64/stable expires at " + s->decision.expires_at;
  const std::size_t at = soon.out.find(warning);
  ASSERT_NE(at, std::string::npos) << soon.out;
  // Takes what stands between the known start of the warning and the end of its line. The two
  // accepted texts differ because the remaining time is cut to whole hours: one second after the
  // release it is already 6 d 23 h.
  const std::string rest = soon.out.substr(at + warning.size(), soon.out.find('\n', at) - at - warning.size());
  EXPECT_TRUE(rest == " (in 6 d 23 h): refresh it, or every client of the stream stops updating" ||
              rest == " (in 7 d 0 h): refresh it, or every client of the stream stops updating")
      << rest;
  EXPECT_EQ(soon.err, "something expires within 8 days: refresh or rotate it, as its WARNING line says\n");
  // The root has about 364 days left, so a span of 400 days brings it into the warnings as well.
  ToolRun root_soon = run({"status", repo_, "--warn-days", "400"});
  EXPECT_NE(root_soon.out.find("WARNING: root 1 expires at " + chain()->expires_at), std::string::npos);
  // What the decision names must be there to be served.
  fs::remove(api() / "objects" / s->manifest.archive->sha256);
  // With the archive gone the status rises from fine to 3, and the last line counts problems and
  // no longer speaks of expiry.
  ToolRun missing = run({"status", repo_});
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.err, "something is wrong: 1 problem (the ERROR lines)\n");
  EXPECT_NE(
      missing.out.find(
          "ERROR: launcher/linux-x64/stable: the archive " + s->manifest.archive->sha256 +
          " is missing: clients cannot install it; restore it from a copy of the repository, or release a new version\n"),
      std::string::npos)
      << missing.out;
}

// The --json output a script reads in place of the lines: one object of what was written.
TEST_F(Repo, JsonOutputOfTheStreamVerbs) {
  make_launcher_dir(path("v1"), "1");
  make_launcher_dir(path("v2"), "2");
  // Adds --json and goes through ok(), so the verb must succeed with nothing on standard error.
  // The output must be a single line. If it does not parse, an empty object is returned, and the
  // lookups below fail one by one without a crash.
  auto json_of = [&](std::vector<std::string> args) {
    args.push_back("--json");
    ToolRun r = ok(args);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one line: " << r.out;
    auto value = distribution::parse_json(r.out, 1 << 20);
    EXPECT_EQ(failure_of(value), "") << r.out;
    return value ? *value : distribution::JsonValue::object();
  };
  // Gives "(none)" when the member is missing or is not a string. No expected value below reads
  // like that, so the comparison fails and shows what happened.
  auto text = [](const distribution::JsonValue& v, std::string_view name) {
    const distribution::JsonValue* m = v.find(name);
    return m != nullptr && m->as_string() != nullptr ? *m->as_string() : std::string("(none)");
  };
  // A missing or wrongly typed number becomes 0. Sequences start at 1 and the sizes and file
  // counts checked here are above 0, so a missing member cannot pass for a right one.
  auto number = [](const distribution::JsonValue& v, std::string_view name) {
    const distribution::JsonValue* m = v.find(name);
    return m != nullptr && m->as_unsigned() != nullptr ? *m->as_unsigned() : 0u;
  };
  auto written = [](const distribution::JsonValue& v) {
    std::vector<std::string> paths;
    if (const distribution::JsonValue* w = v.find("written"); w != nullptr && w->as_array() != nullptr) {
      for (const auto& item : *w->as_array()) paths.push_back(*item.as_string());
    }
    return paths;
  };

  const distribution::JsonValue released = json_of(release_args(path("v1"), "1.0.0"));
  auto s = served();
  ASSERT_TRUE(s);
  EXPECT_EQ(text(released, "stream"), "launcher/linux-x64/stable");
  EXPECT_EQ(text(released, "mode"), "publish");
  EXPECT_EQ(text(released, "version"), "1.0.0");
  EXPECT_EQ(text(released, "expiresAt"), s->decision.expires_at);
  EXPECT_EQ(number(released, "sequence"), 1u);
  ASSERT_NE(released.find("manifest"), nullptr);
  EXPECT_EQ(text(*released.find("manifest"), "sha256"), s->decision.manifest_sha256);
  EXPECT_EQ(number(*released.find("manifest"), "size"), s->decision.manifest_size);
  ASSERT_NE(released.find("archive"), nullptr);
  EXPECT_EQ(text(*released.find("archive"), "sha256"), s->manifest.archive->sha256);
  EXPECT_EQ(number(*released.find("archive"), "size"), s->manifest.archive->size);
  EXPECT_EQ(number(*released.find("archive"), "files"), 5u);
  // The expected order is that of the paths: channels, manifests, objects. It is not the order of
  // writing, in which the channel document comes last.
  const std::vector<std::string> files = {(api() / "channels/launcher/linux-x64/stable").string(),
                                          (api() / "manifests" / s->decision.manifest_sha256).string(),
                                          (api() / "objects" / s->manifest.archive->sha256).string()};
  EXPECT_EQ(written(released), files);

  ok(release_args(path("v2"), "1.1.0"));
  std::vector<std::string> rollback = stream_args("rollback");
  rollback.insert(rollback.end(), {"--to", "1.0.0", "--reason", "crashes"});
  const distribution::JsonValue rolled = json_of(rollback);
  EXPECT_EQ(text(rolled, "mode"), "rollback");
  EXPECT_EQ(text(rolled, "highestVersion"), "1.1.0");
  ASSERT_NE(rolled.find("rollbackOf"), nullptr);
  EXPECT_EQ(text(*rolled.find("rollbackOf"), "version"), "1.1.0");
  EXPECT_EQ(text(*rolled.find("rollbackOf"), "reason"), "crashes");

  // The fourth decision on the stream, after two releases and the rollback. The release of 1.2.0
  // below is the fifth, and the retirement the sixth.
  EXPECT_EQ(number(json_of(stream_args("refresh")), "sequence"), 4u);
  // Only a manifest of the stream that is not retired yet can be retired: 1.0.0's, once 1.2.0 is out.
  const std::string first_manifest = s->decision.manifest_sha256;
  make_launcher_dir(path("v3"), "3");
  ok(release_args(path("v3"), "1.2.0"));
  std::vector<std::string> retire = stream_args("retire");
  retire.insert(retire.begin() + 2, first_manifest);
  const distribution::JsonValue retired = json_of(retire);
  EXPECT_EQ(number(retired, "sequence"), 6u);
  ASSERT_NE(retired.find("retirements"), nullptr);
  // The new retirement list is itself a written object. Its path sorts after the channel document,
  // so it is the last one in the list.
  EXPECT_EQ(written(retired).back(), (api() / "objects" / text(*retired.find("retirements"), "sha256")).string());
}

// A daily job refreshes what runs out soon and leaves the rest as it is.
TEST_F(Repo, RefreshAllThatExpireSoon) {
  make_launcher_dir(path("dir"), "1");
  ok(release_args(path("dir"), "1.0.0"));
  std::vector<std::string> beta = release_args(path("dir"), "1.0.0");
  // Index 6 is the value of --channel in the words of release_args(). Beta gets a life of one day
  // where stable has the usual seven, so a limit of two days falls between them.
  beta[6] = "beta";
  beta.insert(beta.end(), {"--expires-in", "1"});
  ok(beta);
  const std::string stable_before = read_file(api() / "channels/launcher/linux-x64/stable");
  ToolRun r = ok({"refresh", "--all", "--if-expiring", "2", "--repo", repo_, "--keys", keys_, "--json"});
  auto value = distribution::parse_json(r.out, 1 << 20);
  ASSERT_EQ(failure_of(value), "") << r.out;
  const auto& refreshed = *value->find("refreshed")->as_array();
  const auto& skipped = *value->find("skipped")->as_array();
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(*refreshed[0].find("stream")->as_string(), "launcher/linux-x64/beta");
  EXPECT_EQ(*refreshed[0].find("mode")->as_string(), "refresh");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(*skipped[0].find("stream")->as_string(), "launcher/linux-x64/stable");
  // A skipped stream must keep its document byte for byte. A fresh signature, even over the same
  // decision, would show up here.
  EXPECT_EQ(read_file(api() / "channels/launcher/linux-x64/stable"), stable_before);
  auto b = served({"launcher", "linux-x64", "beta"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->decision.sequence, 2u);
  EXPECT_EQ(b->decision.mode, "refresh");

  // Without --if-expiring each stream is refreshed, however long it has left. Stable goes from
  // sequence 1 to 2, and beta, refreshed once before, from 2 to 3.
  ToolRun every = ok({"refresh", "--all", "--repo", repo_, "--keys", keys_});
  EXPECT_NE(every.out.find("launcher/linux-x64/stable: refresh 1.0.0 (highest 1.0.0), sequence 2"), std::string::npos)
      << every.out;
  EXPECT_NE(every.out.find("launcher/linux-x64/beta: refresh 1.0.0 (highest 1.0.0), sequence 3"), std::string::npos)
      << every.out;

  struct Misuse {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Misuse> misuses = {
      {{"refresh", "--all", "launcher", "--repo", repo_, "--keys", keys_},
       "--all refreshes every stream: no COMPONENT, --platform or --channel with it"},
      {{"refresh", "--all", "--if-expiring", "x", "--repo", repo_, "--keys", keys_},
       "--if-expiring must be a number of days (0 to 3650)"},
      {{"refresh", "launcher", "--if-expiring", "2", "--platform", "linux-x64", "--channel", "stable", "--repo", repo_,
        "--keys", keys_},
       "--if-expiring goes with --all"},
      {{"refresh", "launcher", "--channel", "stable", "--repo", repo_, "--keys", keys_}, "missing option --platform"},
  };
  for (const Misuse& m : misuses) {
    ToolRun bad = run(m.args);
    EXPECT_EQ(bad.status, 2);
    // Wrong usage exits with 2, apart from the 1 of a refused operation. The first line alone is
    // compared, which leaves the tool free to print help after it.
    EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), m.message);
  }
}

// Exit status: 0 good, 1 expiring within the warning days, 3 wrong; a rollback only notes when
// it must be refreshed.
TEST_F(Repo, StatusExitTellsExpiringFromWrong) {
  make_launcher_dir(path("v1"), "1");
  make_launcher_dir(path("v2"), "2");
  ok(release_args(path("v1"), "1.0.0"));
  ok(release_args(path("v2"), "1.1.0"));
  std::vector<std::string> rollback = stream_args("rollback");
  rollback.insert(rollback.end(), {"--to", "1.0.0", "--reason", "crashes"});
  ok(rollback);
  auto s = served();
  ASSERT_TRUE(s);
  // ok() demands status 0 although the decision ends within a day. A rollback is short by design,
  // so its expiry is reported as a NOTE and must not make a monitoring job fail.
  ToolRun during = ok({"status", repo_});
  EXPECT_NE(during.out.find("NOTE: the decision of launcher/linux-x64/stable expires at " + s->decision.expires_at),
            std::string::npos)
      << during.out;
  EXPECT_NE(during.out.find(": a rollback lasts 1 day; refresh it before then, or publish a higher version\n"),
            std::string::npos)
      << during.out;
  EXPECT_EQ(during.out.find("WARNING"), std::string::npos) << during.out;

  ToolRun json = ok({"status", repo_, "--json"});
  auto value = distribution::parse_json(json.out, 1 << 20);
  ASSERT_EQ(failure_of(value), "") << json.out;
  // The JSON carries the exit status as a number, so a script that keeps just the output still
  // knows the verdict. It must agree with the status that ok() has checked.
  EXPECT_EQ(*value->find("exit")->as_unsigned(), 0u);
  EXPECT_EQ(value->find("notes")->as_array()->size(), 1u);
  EXPECT_EQ(*(*value->find("streams")->as_array())[0].find("mode")->as_string(), "rollback");

  ToolRun soon = run({"status", repo_, "--warn-days", "400"});
  EXPECT_EQ(soon.status, 1) << soon.out;
  EXPECT_EQ(soon.err, "something expires within 400 days: refresh or rotate it, as its WARNING line says\n");

  // Plants a file named like the tool's own temporary files. With the 400-day span the expiry
  // warnings hold as well, so the run shows which of the two decides: 3 wins over 1, and the last
  // line speaks of the problem.
  write_file(api() / "objects" / ".tmpAb12Cd", "half an archive");
  ToolRun leftover = run({"status", repo_, "--warn-days", "400"});
  EXPECT_EQ(leftover.status, 3);
  EXPECT_NE(leftover.out.find("ERROR: leftover temporary file " + (api() / "objects" / ".tmpAb12Cd").string() +
                              " (an interrupted write): remove it once no verb runs\n"),
            std::string::npos)
      << leftover.out;
  EXPECT_EQ(leftover.err, "something is wrong: 1 problem (the ERROR lines)\n");
  EXPECT_EQ(run({"status", path("nowhere")}).status, 3);
}

// On a terminal a long release shows its progress on standard error, in one line redrawn in
// place; elsewhere (every other test here) it prints nothing there.
TEST_F(Repo, ProgressOnATerminalOnly) {
  make_launcher_dir(path("big"), "big");
  // 48 MiB of noise keep the archive writer busy long enough for a progress line to appear. Noise
  // is used since data that compresses well would be written too fast.
  write_file(path("big") + "/lib/data/big.bin", noise64(48u << 20));
  int terminal = -1, side = -1;
  ASSERT_EQ(::openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
  std::vector<std::string> words = release_args(path("big"), "1.0.0");
  words.insert(words.begin(), publish_testing::publish_path());
  // Standard error alone is attached to the terminal; standard output goes to a file. The progress
  // must therefore depend on standard error being a terminal, whatever the other stream is.
  testing_support::ChildProcess child(words, {.output = testing_support::ChildStream::file(path("release.out")),
                                              .error = testing_support::ChildStream::descriptor(side)});
  ::close(side);
  ASSERT_TRUE(child.started());
  std::string seen;
  char buffer[4096];
  // Reads until the terminal's other side is closed everywhere. The test closed its own copy right
  // after the start, since the loop would otherwise never end. Reading all the time also matters
  // for the child: it would block once the terminal's buffer was full.
  for (;;) {
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed its side
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(terminal);
  EXPECT_EQ(child.wait(), 0) << seen;
  const std::size_t at = seen.find("\rarchiving: ");
  ASSERT_NE(at, std::string::npos) << seen;
  // Takes the text between two carriage returns, which is one drawing of the line. The +1 skips
  // the carriage return found at its start.
  const std::string line = seen.substr(at + 1, seen.find('\r', at + 1) - at - 1);
  // Six files: the four of the launcher directory, big.bin and the generated BUILD.json.
  EXPECT_NE(line.find(" of 6 files, "), std::string::npos) << line;
  EXPECT_NE(line.find(" MiB, "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" MiB/s")) << line;
  EXPECT_TRUE(seen.ends_with("\r")) << "the line is cleared at the end";
}

// Whatever is wrong now, the last line says so, not that something expires soon; each WARNING
// line says what to do.
TEST_F(Repo, StatusNamesWhatIsWrong) {
  make_launcher_dir(path("dir"), "1");
  ok(release_args(path("dir"), "1.0.0"));
  auto s = served();
  ASSERT_TRUE(s);
  const fs::path archive = api() / "objects" / s->manifest.archive->sha256;
  const fs::path channel = api() / "channels/launcher/linux-x64/stable";
  const std::string archive_bytes = read_file(archive);
  const std::string channel_bytes = read_file(channel);
  const std::string one = "something is wrong: 1 problem (the ERROR lines)\n";
  struct Case {
    const char* name;
    // A std::function, unlike the plain pointer in BadInput, because these cases capture the paths
    // and the saved bytes of this one repository.
    std::function<void()> spoil;
    std::string warning;
    // Used when the middle of the line varies, as with the parser's message for the cut-off
    // channel document. Left empty, the second search is skipped and warning alone covers the
    // line.
    std::string fix = "";  // later on the same line
  };
  const std::vector<Case> cases = {
      {"MissingArchive", [&] { fs::remove(archive); },
       "ERROR: launcher/linux-x64/stable: the archive " + s->manifest.archive->sha256 +
           " is missing: clients cannot install it; restore it from a copy of the repository, or release a new "
           "version\n"},
      {"CorruptChannelDocument", [&] { write_file(channel, channel_bytes.substr(0, channel_bytes.size() / 2)); },
       "ERROR: launcher/linux-x64/stable: " + channel.string() + ": ",
       ": clients of the stream refuse it; restore it from a copy of the repository (release and refresh need it to "
       "verify)\n"},
      {"LeftoverTemporaryFile", [&] { write_file(api() / "objects/.tmpAbC123", "half an archive"); },
       "ERROR: leftover temporary file " + (api() / "objects/.tmpAbC123").string() +
           " (an interrupted write): remove it once no verb runs\n"},
      {"DecisionUnderTheOldRoot",
       [&] { ok({"root", "rotate", "--repo", repo_, "--keys", keys_, "--new-keys", keys_}); },
       "ERROR: the decision of launcher/linux-x64/stable is signed under root 1; clients that hold root 2 refuse "
       "it: refresh it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    ToolRun r = run({"status", repo_});
    EXPECT_EQ(r.status, 3);
    const std::size_t at = r.out.find(c.warning);
    EXPECT_NE(at, std::string::npos) << r.out;
    if (!c.fix.empty() && at != std::string::npos) {
      EXPECT_NE(r.out.find(c.fix, at), std::string::npos) << r.out;
      // The fix ends with the line's newline. If the first newline after the warning is also the
      // last character of the fix, both stand on the same line and nothing follows the fix.
      EXPECT_EQ(r.out.find('\n', at), r.out.find(c.fix, at) + c.fix.size() - 1) << r.out;
    }
    EXPECT_EQ(r.err, one);
    // Puts the repository back after each case: both files are written again and the temporary
    // file is removed, which is no error when it is not there. A root rotation is not undone by
    // this, so that case has to stay last in the list.
    write_file(archive, archive_bytes);
    write_file(channel, channel_bytes);
    fs::remove(api() / "objects/.tmpAbC123");
  }
}

// A root that expires before the decision would: the decision ends with the root, and the tool
// says so; a root already expired signs nothing.
TEST_F(Repo, ADecisionNeverOutlivesItsRoot) {
  const std::string soon_keys = path("soon-keys");
  ok({"keys", "new", soon_keys});
  // Expires in three days.
  const std::int64_t issued = clock_now() - 362 * 86400;
  // Issued 362 days ago and valid for 365, this root has three days left, fewer than the seven a
  // release would normally last.
  ok({"root", "init", "--keys", soon_keys, "--issued", stamp(issued), "--expires", stamp(issued + 365 * 86400), "--out",
      path("soon.json")});
  const std::string soon = path("soon");
  ok({"repo", "init", soon, "--root", path("soon.json")});
  make_launcher_dir(path("dir"), "1");
  std::vector<std::string> release = release_args(path("dir"), "1.0.0", soon);
  *(std::find(release.begin(), release.end(), "--keys") + 1) = soon_keys;
  // The expected text gives the root's own expiry as that of the decision, and the reason on the
  // next line. The release and the refresh must both print it, since each signs a new decision
  // under the same root.
  const std::string capped = "valid until " + stamp(issued + 365 * 86400) +
                             "\n(expiry capped at that of root 1: a decision never outlives its root; rotate the "
                             "root to sign for longer)\n";
  ToolRun published = ok(release);
  EXPECT_NE(published.out.find(capped), std::string::npos) << published.out;
  ToolRun refreshed = ok(
      {"refresh", "launcher", "--platform", "linux-x64", "--channel", "stable", "--repo", soon, "--keys", soon_keys});
  EXPECT_NE(refreshed.out.find(capped), std::string::npos) << refreshed.out;
  // Under the fixture's root, a year away, a release lasts its seven days.
  ToolRun week = ok(release_args(path("dir"), "1.0.0"));
  EXPECT_EQ(week.out.find("capped"), std::string::npos) << week.out;

  // Expired a day ago (checked at its issue when made).
  const std::string old_keys = path("old-keys");
  ok({"keys", "new", old_keys});
  const std::int64_t old_issued = clock_now() - 366 * 86400;
  // Passing --now set to the time of issue lets the tool accept a root that has expired by today's
  // clock. The repository is initialised in the same way; the release after it runs on the real
  // clock and is refused.
  ok({"root", "init", "--keys", old_keys, "--issued", stamp(old_issued), "--expires", stamp(old_issued + 365 * 86400),
      "--now", stamp(old_issued), "--out", path("old.json")});
  const std::string old = path("old");
  ok({"repo", "init", old, "--root", path("old.json"), "--now", stamp(old_issued)});
  auto before = snapshot(old);
  std::vector<std::string> late = release_args(path("dir"), "1.0.0", old);
  *(std::find(late.begin(), late.end(), "--keys") + 1) = old_keys;
  ToolRun refused = run(late);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "new decision: clock or expiry: root 1 of the repository expired at " +
                             stamp(old_issued + 365 * 86400) +
                             ": rotate it (root rotate --repo REPO), then publish or refresh again\n");
  EXPECT_EQ(snapshot(old), before);
}

// ---- content and system -------------------------------------------------------------------

TEST_F(Repo, ContentReleaseWithBundles) {
  fs::create_directories(path("content/maps"));
  fs::create_directories(path("content/assets/characters"));
  write_file(path("content/maps/harbour.qvmap"), std::string(5000000, 'm'));  // two blocks
  write_file(path("content/assets/readme.md"), "# Maps\n");
  write_file(path("content/assets/characters/ada.json"), "{}");
  // Two ways to assign files: "assets/" with its slash takes all below that directory, while the
  // map is named by its full path. Every file of the release has to be taken by some bundle, as
  // the last part of the test shows.
  write_file(path("bundles.json"),
             "{\"bundles\":[{\"id\":\"core\",\"revision\":1,\"usage\":\"base\",\"files\":[\"assets/\"]},"
             "{\"id\":\"harbour\",\"revision\":2,\"usage\":\"optional\",\"dependsOn\":[\"core\"],"
             "\"mapFormat\":[\"QVMAP03\"],\"files\":[\"maps/harbour.qvmap\"]}]}");
  // The same release of the content tree, at a version of its own.
  const auto content_release = [&](const char* version) -> std::vector<std::string> {
    return {"release",
            "content",
            path("content"),
            "--platform",
            "common",
            "--channel",
            "beta",
            "--version",
            version,
            "--repo",
            repo_,
            "--keys",
            keys_,
            "--source",
            "maps=" + kRevision,
            "--requires",
            "contentApi=3",
            "--requires",
            "mapFormat=QVMAP03",
            "--bundles",
            path("bundles.json")};
  };
  ok(content_release("4.0.0"));
  auto s = served({"content", "common", "beta"});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->manifest.bundles.size(), 2u);
  EXPECT_EQ(s->manifest.bundles[1].map_format, std::vector<std::string>{"QVMAP03"});
  // Content is stored one object per file and not as an archive, so each file's object must exist
  // and hash to its own name.
  for (const distribution::FileEntry& file : s->manifest.files) {
    SCOPED_TRACE(file.path);
    EXPECT_EQ(distribution::sha256_hex(read_file(api() / "objects" / file.sha256)), file.sha256);
  }
  // In path order the files are assets/characters/ada.json, assets/readme.md and
  // maps/harbour.qvmap. The map at index 2 also shows that no BUILD.json was generated, since that
  // name would sort first.
  EXPECT_EQ(s->manifest.files[2].kind, "map");
  EXPECT_EQ(s->manifest.files[2].blocks.size(), 2u);
  // A file no bundle takes is refused by the rule, and nothing is written.
  auto before = snapshot(repo_);
  // Adds a file outside both bundles. The next run asks for 4.1.0, above the 4.0.0 released, so
  // the version rule has nothing to object to and the orphan is the reason given.
  write_file(path("content/maps/orphan.qvmap"), "m");
  ToolRun orphan = run(content_release("4.1.0"));
  EXPECT_EQ(orphan.err, "manifest: orphan file\n");
  EXPECT_EQ(snapshot(repo_), before);
}

TEST_F(Repo, SystemRelease) {
  fs::create_directories(path("sys"));
  write_exec(path("sys/quilvane_client"), "client");
  write_exec(path("sys/quilvane_server"), "server");
  // The directory has its own BUILD.json, which must be released unchanged. The count of three
  // files and the digest of the first show that none was generated beside it or over it.
  write_file(path("sys/BUILD.json"), "{\"build\":7}");
  std::vector<std::string> args = {"release",   "system", path("sys"), "--platform", "linux-x64",
                                   "--channel", "stable", "--version", "2.0.0",      "--repo",
                                   repo_,       "--keys", keys_,       "--requires", "launcherApi=1"};
  for (const char* name : {"quilvane-client", "quilvane-engine", "quilvane-game-server", "quilvane-maps"}) {
    args.insert(args.end(), {"--source", std::string(name) + "=" + kRevision});
  }
  // mapFormat takes several values separated by a comma, while the other two options carry one
  // each. The same option name is repeated for each NAME=VALUE pair.
  args.insert(args.end(), {"--provides", "contentApi=3", "--provides", "networkProtocol=qv-net.7", "--provides",
                           "mapFormat=QVMAP02,QVMAP03"});
  ok(args);
  auto s = served({"system", "linux-x64", "stable"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->manifest.provides.network_protocol, "qv-net.7");
  EXPECT_EQ(s->manifest.files.size(), 3u);  // the directory's own BUILD.json
  EXPECT_EQ(s->manifest.files[0].sha256, distribution::sha256_hex("{\"build\":7}"));
}

// ---- Drafts: signed one key at a time, anywhere, then promoted ---------------------------

// without_keys drops "--keys KEYS" from a verb's arguments: the publishing machine holds none.
std::vector<std::string> without_keys(std::vector<std::string> args) {
  auto at = std::find(args.begin(), args.end(), "--keys");
  // Erases the option together with the word after it. Arguments that have no --keys come back
  // unchanged, so the function can be applied to any verb's words.
  if (at != args.end()) args.erase(at, at + 2);
  return args;
}

// Works on a copy of the arguments, so calls can be nested around release_args() and stream_args()
// without touching a list that is used again.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// holder makes a "machine" that keeps only the given key files of the key set.
std::string holder(const TempDir& dir, const std::string& keys, const std::string& name,
                   const std::vector<std::string>& files) {
  const fs::path machine = dir.path() / name;
  fs::create_directories(machine);
  for (const std::string& file : files) {
    fs::copy_file(fs::path(keys) / file, machine / file);
    // Sets the copies to 0600, the same mode the tool gives to the key files it makes.
    fs::permissions(machine / file, fs::perms::owner_read | fs::perms::owner_write);
  }
  return machine.string();
}

// carry copies a draft from one machine to another, as a file would travel.
std::string carry(const std::string& draft, const std::string& machine) {
  const fs::path to = fs::path(machine) / fs::path(draft).filename();
  // Keeps the file name and overwrites a copy already there, so a draft can come back to a machine
  // it has visited. The source stays where it is: a signature added on one machine is not on the
  // others until the file is carried on.
  fs::copy_file(draft, to, fs::copy_options::overwrite_existing);
  return to.string();
}

fs::path channel_file(const fs::path& api) { return api / "channels/launcher/linux-x64/stable"; }

TEST_F(RepoServed, ReleaseDraftedWithoutKeysSignedElsewhereAndPromoted) {
  make_launcher_dir(path("v1"), "1.0.0");
  make_launcher_dir(path("v2"), "1.1.0");
  ok(release_args(path("v1"), "1.0.0"));
  const std::string signer = holder(dir_, keys_, "signer", {"launcher.key"});

  // Drafting takes no keys at all. The install that follows still finds 1.0.0, so making a draft
  // leaves the channel untouched.
  ToolRun drafted = ok(with(without_keys(release_args(path("v2"), "1.1.0")), {"--draft", path("1.1.0.draft")}));
  EXPECT_NE(drafted.out.find("draft " + path("1.1.0.draft") + " written, unsigned"), std::string::npos) << drafted.out;
  auto plan = install("before");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().version, "1.0.0");  // nothing live until promoted

  const std::string there = carry(path("1.1.0.draft"), signer);
  // The signature is added to the draft file itself, which is then carried back. --yes skips the
  // question that sign would ask on a terminal.
  ToolRun signed_there = ok({"sign", there, "--key", signer + "/launcher.key", "--yes"});
  EXPECT_NE(signed_there.out.find("launcher/linux-x64/stable: publish 1.1.0 (highest 1.1.0), sequence 2, root 1\n"),
            std::string::npos)
      << signed_there.out;
  EXPECT_NE(signed_there.out.find("(1 of 1 launcher)\n"), std::string::npos) << signed_there.out;
  fs::create_directories(path("back"));
  ToolRun promoted = ok({"promote", carry(there, path("back")), "--repo", repo_});
  EXPECT_NE(promoted.out.find("live: " + channel_file(api()).string() + "\n"), std::string::npos) << promoted.out;
  plan = install("after");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().version, "1.1.0");
  EXPECT_EQ(plan->decision().sequence, 2u);
  EXPECT_EQ(read_file(path("after/quilvane_launcher")), "#!/bin/sh\necho launcher 1.1.0\n");
}

TEST_F(RepoServed, RollbackCoSignedByRecoveryKeysHeldApart) {
  make_launcher_dir(path("v1"), "1.0.0");
  make_launcher_dir(path("v2"), "1.1.0");
  ok(release_args(path("v1"), "1.0.0"));
  ok(release_args(path("v2"), "1.1.0"));
  const std::string draft = path("rollback.draft");
  // A rollback needs more than the launcher key: two recovery keys must sign as well. The keys are
  // spread over two machines so that neither can complete the rollback alone.
  ok(with(without_keys(stream_args("rollback")), {"--to", "1.0.0", "--reason", "crashes at start", "--draft", draft}));
  const std::string first = holder(dir_, keys_, "first", {"launcher.key", "recovery-1.key"});
  const std::string second = holder(dir_, keys_, "second", {"recovery-3.key"});
  std::string moving = carry(draft, first);
  ok({"sign", moving, "--key", first + "/launcher.key", "--yes"});
  ToolRun one = ok({"sign", moving, "--key", first + "/recovery-1.key", "--yes"});
  EXPECT_NE(one.out.find("(1 of 1 launcher, 1 of 2 recovery)"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("rolls back from 1.1.0 (sequence 2, manifest "), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("), reason: crashes at start\n"), std::string::npos) << one.out;

  // One recovery key is not enough: the client's threshold refuses it, and nothing is written.
  const auto before = snapshot(repo_);
  // The draft has the launcher signature and one of the two recovery signatures. It is promoted
  // early on purpose, to show that promote applies the client's threshold and does not leave the
  // failure to the clients.
  ToolRun short_of_one = run({"promote", moving, "--repo", repo_});
  EXPECT_EQ(short_of_one.status, 1);
  EXPECT_EQ(short_of_one.err, moving + ": launcher/linux-x64/stable: clients would refuse it: signature threshold\n");
  EXPECT_EQ(snapshot(repo_), before);

  // Carries the draft with its two signatures on to the second machine, where the third is added.
  // Signatures gather in the file, so the machines need no contact with each other or with the
  // repository.
  moving = carry(moving, second);
  ok({"sign", moving, "--key", second + "/recovery-3.key", "--yes"});
  ok({"promote", moving, "--repo", repo_});
  auto plan = install("rolled");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().mode, "rollback");
  EXPECT_EQ(plan->decision().version, "1.0.0");
  EXPECT_EQ(plan->decision().sequence, 3u);
}

TEST_F(RepoServed, RootRotationAndEveryStreamGoLiveTogether) {
  make_launcher_dir(path("v1"), "1.0.0");
  ok(release_args(path("v1"), "1.0.0"));
  auto plan = install("old");  // this store now holds root 1
  ASSERT_EQ(failure_of(plan), "");
  ok({"keys", "new", path("new-keys")});
  const std::string draft = path("rotation.draft");
  ToolRun drafted = ok({"root", "rotate", "--repo", repo_, "--new-keys", path("new-keys"), "--draft", draft});
  EXPECT_NE(drafted.out.find("root 2: issued "), std::string::npos) << drafted.out;
  EXPECT_NE(drafted.out.find("launcher/linux-x64/stable: refresh 1.0.0 (highest 1.0.0), sequence 2, root 2\n"),
            std::string::npos)
      << drafted.out;
  // The draft already holds root 2 and the refreshed stream, yet the repository shows no sign of
  // it. Until the promotion, clients go on with root 1.
  EXPECT_FALSE(fs::exists(api() / "roots/2"));
  // Two keys of the old root, two of the new one, and the new launcher key for the stream's
  // refreshed decision. The old root's holders vouch for the change, and the new ones show that
  // they hold their keys.
  for (const std::string& key : {keys_ + "/root-1.key", keys_ + "/root-3.key", path("new-keys/root-2.key"),
                                 path("new-keys/root-3.key"), path("new-keys/launcher.key")}) {
    ok({"sign", draft, "--key", key, "--yes"});
  }
  // One promotion puts the root and the refreshed stream in place. A separate rotation leaves a
  // gap in which clients holding root 2 refuse the stream; the installs below show that there is
  // none here.
  ok({"promote", draft, "--repo", repo_});
  EXPECT_TRUE(fs::exists(api() / "roots/2"));

  // The store that held root 1 advances; a fresh one installs at once.
  plan = install("advanced");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().root_version, 2u);
  // The fixture's server helper is told to forget the store before its directory is deleted, so
  // the next install starts from nothing, like a new client.
  served_.forget_store();
  fs::remove_all(path("store"));
  plan = install("fresh");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().root_version, 2u);
  EXPECT_EQ(plan->decision().sequence, 2u);
}

TEST_F(Repo, DryRunWritesNothing) {
  make_launcher_dir(path("v1"), "1.0.0");
  ok(release_args(path("v1"), "1.0.0"));
  make_launcher_dir(path("v2"), "1.1.0");
  const auto before = snapshot(repo_);
  // A dry run needs no keys, since nothing is signed. It still prints the decision it would make,
  // with the next sequence number.
  ToolRun dry = ok(with(without_keys(release_args(path("v2"), "1.1.0")), {"--dry-run"}));
  EXPECT_NE(dry.out.find("launcher/linux-x64/stable: publish 1.1.0 (highest 1.1.0), sequence 2, root 1\n"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("dry run: nothing was written\n"), std::string::npos) << dry.out;
  ToolRun dry_refresh = ok(with(stream_args("refresh"), {"--dry-run"}));
  EXPECT_NE(dry_refresh.out.find("refresh 1.0.0"), std::string::npos) << dry_refresh.out;
  ok({"keys", "new", path("new-keys")});
  ToolRun dry_rotate = ok({"root", "rotate", "--repo", repo_, "--new-keys", path("new-keys"), "--dry-run"});
  EXPECT_NE(dry_rotate.out.find("launcher/linux-x64/stable: refresh 1.0.0 (highest 1.0.0), sequence 2, root 2\n"),
            std::string::npos)
      << dry_rotate.out;
  // One comparison covers the dry release, the dry refresh and the dry rotation. The new key set
  // was made outside the repository, so it does not disturb it.
  EXPECT_EQ(snapshot(repo_), before);
  ToolRun dry_init = ok({"repo", "init", path("new-repo"), "--root", path("anchor.json"), "--dry-run"});
  EXPECT_EQ(dry_init.out, path("new-repo") + ": repository with anchor root 1\ndry run: nothing was written\n");
  EXPECT_FALSE(fs::exists(path("new-repo")));
  // Without keys a writing verb must be told to draft or to do nothing.
  ToolRun usage = run(without_keys(stream_args("refresh")));
  EXPECT_EQ(usage.status, 2);
  EXPECT_TRUE(usage.err.starts_with("missing option --keys (or --draft FILE, to sign elsewhere)\n")) << usage.err;
}

// A key set outlives a power cut once the tool has said it is made: its directory's entry too.
TEST_F(Repo, KeyDirectoriesAreDurableInTheirParent) {
  const fs::path scope = fs::canonical(dir_.path());
  // The two forms make their directories in different ways of calling, a whole set or a single
  // role, and both have to be durable. The directory's name stands at index 2 in each.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"keys", "new", path("set")}, {"keys", "new", path("one"), "--role", "launcher"}}) {
    SCOPED_TRACE(args[2]);
    durability_testing::ShimSettings settings;
    settings.record = path("keys.record");
    settings.scope = scope;
    std::vector<std::string> words = args;
    words.insert(words.begin(), publish_testing::publish_path());
    ASSERT_EQ(durability_testing::run_with_shim(words, settings).status, 0);
    const auto calls = durability_testing::read_record(settings.record);
    // Asking for the state before call size + 1 means after the last call. The scope is the parent
    // of the new directory, so a missing flush of the parent would show up here even if the key
    // files themselves were flushed.
    EXPECT_EQ(durability_testing::unflushed_before(calls, calls.size() + 1, scope), std::vector<std::string>{});
    // Removes the record so that the next turn reads the calls of its own run alone.
    fs::remove(settings.record);
  }
}

TEST_F(Repo, SingleKeysMadeWhereTheyLive) {
  ToolRun made = ok({"keys", "new", path("one"), "--role", "recovery"});
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(path("one"))) {
    // The directory also holds public-keys.json, so the key is picked out by its extension. Its
    // file name carries the role in front and a part that is not known beforehand.
    if (entry.path().extension() == ".key") files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  // The last word of the output, cut at 44 characters so that the line end stays out of the
  // search, must also stand in public-keys.json. That ties what the user reads on the screen to
  // the file that is handed on.
  EXPECT_NE(read_file(path("one/public-keys.json")).find(made.out.substr(made.out.rfind(' ') + 1, 44)),
            std::string::npos);
  EXPECT_TRUE(files[0].filename().string().starts_with("recovery-")) << files[0];
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(made.out.starts_with(files[0].filename().string() + " ")) << made.out;
  EXPECT_EQ(run({"keys", "new", path("two"), "--role", "admin"}).err,
            "--role admin: not a role (root, launcher, system, content or recovery)\n");

  // A key the root does not list has no role in any draft of this repository.
  make_launcher_dir(path("v1"), "1.0.0");
  const std::string draft = path("1.0.0.draft");
  ok(with(without_keys(release_args(path("v1"), "1.0.0")), {"--draft", draft}));
  // The key is well formed and its role exists, but the draft needs a launcher key and the root
  // does not list this one. The refusal names the roles that would do.
  ToolRun stranger = run({"sign", draft, "--key", files[0].string(), "--yes"});
  EXPECT_EQ(stranger.status, 1);
  EXPECT_TRUE(stranger.err.ends_with("(role recovery) has no role in this draft, which needs keys of: launcher\n"))
      << stranger.err;
}

// Each draft that must not go live is refused with what is wrong, and the served tree stays.
TEST_F(Repo, DraftsThatMustNotGoLive) {
  make_launcher_dir(path("v1"), "1.0.0");
  make_launcher_dir(path("v2"), "1.1.0");
  ok(release_args(path("v1"), "1.0.0"));
  const std::string draft = path("1.1.0.draft");
  ok(with(without_keys(release_args(path("v2"), "1.1.0")), {"--draft", draft}));
  // The unsigned text of the draft. The blocks below share one draft file and edit it, and reset()
  // brings it back to this state. Some blocks build on the signatures left by the one before, so
  // their order matters.
  const std::string clean = read_file(draft);
  auto reset = [&] { write_file(draft, clean); };
  auto sign = [&](const std::string& key) { return run({"sign", draft, "--key", keys_ + "/" + key, "--yes"}); };
  auto promote = [&](const std::string& repo) { return run({"promote", draft, "--repo", repo}); };
  const auto served_before = snapshot(api() / "channels");
  // Checks the status, the whole message and the channels directory, which decides what clients
  // are served. The rest of the tree is not part of the comparison.
  auto expect_refused = [&](const ToolRun& r, const std::string& failure) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failure + "\n");
    EXPECT_EQ(snapshot(api() / "channels"), served_before);
  };

  {
    SCOPED_TRACE("unsigned");
    expect_refused(promote(repo_), draft + ": launcher/linux-x64/stable: clients would refuse it: signature threshold");
  }
  {
    SCOPED_TRACE("a key with no role in it");
    ToolRun r = sign("root-1.key");
    EXPECT_TRUE(r.err.ends_with("(role root) has no role in this draft, which needs keys of: launcher\n")) << r.err;
  }
  {
    SCOPED_TRACE("signed twice by one key");
    EXPECT_EQ(sign("launcher.key").status, 0);
    // The second signature by the same key is refused and not counted, so one holder cannot fill a
    // threshold by signing repeatedly.
    ToolRun r = sign("launcher.key");
    EXPECT_TRUE(r.err.ends_with(" signed this draft already\n")) << r.err;
  }
  {
    SCOPED_TRACE("summary edited");
    std::string text = read_file(draft);
    const std::size_t at = text.find("publish 1.1.0 (highest");
    ASSERT_NE(at, std::string::npos);
    // Overwrites 13 characters, the length of "publish 1.1.0", in the readable summary. The signed
    // document inside the draft stays as it was, so a signer would read one version and sign
    // another. Both promote and sign must notice.
    text.replace(at, 13, "publish 1.0.9");
    write_file(draft, text);
    expect_refused(promote(repo_), draft +
                                       ": the draft's summary is not what its documents sign: it was edited; make "
                                       "the draft again");
    EXPECT_EQ(sign("launcher.key").err, draft +
                                            ": the draft's summary is not what its documents sign: it was edited; "
                                            "make the draft again\n");
  }
  {
    SCOPED_TRACE("document edited after it was signed, summary to match");
    reset();
    EXPECT_EQ(sign("launcher.key").status, 0);
    std::string text = read_file(draft);
    const std::string expiry = "\"expiresAt\":\"";
    const std::size_t at = text.find(expiry);
    ASSERT_NE(at, std::string::npos);
    // A timestamp takes 20 characters, from the year to the final Z. The new one is an hour
    // earlier and has the same length.
    const std::string old_time = text.substr(at + expiry.size(), 20);
    const std::string new_time = stamp(distribution::parse_timestamp(old_time).value_or(0) - 3600);
    // Replaces each occurrence, in the document as well as in the summary, so the two still agree
    // and the check on the summary passes. What is left to catch the edit is the signature. The
    // loop ends because the new time differs from the old.
    for (std::size_t p; (p = text.find(old_time)) != std::string::npos;) text.replace(p, old_time.size(), new_time);
    write_file(draft, text);
    expect_refused(promote(repo_),
                   draft + ": launcher/linux-x64/stable: clients would refuse it: signature verification");
    ToolRun r = run({"sign", draft, "--key", keys_ + "/launcher.key", "--yes"});
    EXPECT_TRUE(r.err.ends_with(" does not sign it as it is: the draft was edited\n")) << r.err;
  }
  {
    SCOPED_TRACE("another repository");
    reset();
    EXPECT_EQ(sign("launcher.key").status, 0);
    ok({"keys", "new", path("other-keys")});
    const std::int64_t issued = clock_now() - 86400;
    ok({"root", "init", "--keys", path("other-keys"), "--issued", stamp(issued), "--expires",
        stamp(issued + 365 * 86400), "--out", path("other.json")});
    // A second repository with its own keys and anchor. The draft is complete and signed, so its
    // origin is the one thing wrong with it.
    ok({"repo", "init", path("other"), "--root", path("other.json")});
    ToolRun r = promote(path("other"));
    EXPECT_EQ(r.err, draft + ": the draft was made for another repository (another anchor root)\n");
    EXPECT_FALSE(fs::exists(channel_file(fs::path(path("other")) / "api/v2")));
  }
  {
    SCOPED_TRACE("promoted twice");
    // Uses the draft as the previous block left it: reset, signed, and refused by the other
    // repository. That refusal must not have spoiled it for its own.
    EXPECT_EQ(promote(repo_).status, 0);
    const auto live = snapshot(api() / "channels");
    ToolRun r = promote(repo_);
    EXPECT_EQ(r.err, draft + ": the draft is live already\n");
    EXPECT_EQ(snapshot(api() / "channels"), live);
  }
  {
    SCOPED_TRACE("the channel moved since the draft was made");
    make_launcher_dir(path("v3"), "1.2.0");
    const std::string later = path("1.2.0.draft");
    ok(with(without_keys(release_args(path("v3"), "1.2.0")), {"--draft", later}));
    ok({"sign", later, "--key", keys_ + "/launcher.key", "--yes"});
    // The draft of 1.2.0 was made for the sequence number that follows 1.1.0. The refresh takes
    // that number first, so the signed draft no longer fits the channel and cannot be renumbered
    // without signing again.
    ok(stream_args("refresh"));
    const auto live = snapshot(api() / "channels");
    ToolRun r = run({"promote", later, "--repo", repo_});
    EXPECT_EQ(r.err, later +
                         ": the channel launcher/linux-x64/stable moved since the draft was made: make the draft "
                         "again\n");
    EXPECT_EQ(snapshot(api() / "channels"), live);
  }
}

// only_file gives the one file of `dir` whose name starts with `prefix`.
std::string only_file(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().string());
  }
  // Finding none or several is recorded as a failure with the directory and the prefix. The
  // function still returns a path or an empty string, so the test goes on to a readable error.
  EXPECT_EQ(found.size(), 1u) << dir << " " << prefix;
  return found.empty() ? "" : found.front();
}

// No machine ever holds two root keys: each holder makes its keys, the anchor is drafted from
// their public keys, two holders sign it, and releases are signed by a key kept alone.
TEST_F(Repo, AnchorAndReleasesFromKeysHeldApart) {
  std::vector<std::string> publics;
  // Each holder makes a root key and a recovery key in one directory. The second call adds to the
  // same public-keys.json, so one --public per holder hands over both.
  for (const std::string holder : {"h1", "h2", "h3"}) {
    ok({"keys", "new", path(holder), "--role", "root"});
    ok({"keys", "new", path(holder), "--role", "recovery"});
    publics.insert(publics.end(), {"--public", path(holder + "/public-keys.json")});
  }
  for (const std::string role : {"launcher", "system", "content"}) ok({"keys", "new", path("ops"), "--role", role});
  publics.insert(publics.end(), {"--public", path("ops/public-keys.json")});
  const std::int64_t issued = clock_now() - 86400;
  std::vector<std::string> init = {"root",      "init",
                                   "--issued",  stamp(issued),
                                   "--expires", stamp(issued + 365 * 86400),
                                   "--draft",   path("anchor.draft")};
  // The public keys go last, and those of the ops machine at the very end. Dropping the last two
  // words thus removes that one file, which holds the launcher, system and content keys, and gives
  // the refused case.
  init.insert(init.end(), publics.begin(), publics.end());

  // Too few keys for a root is refused before anything is written.
  std::vector<std::string> short_init(init.begin(), init.end() - 2);
  ToolRun refused = run(short_init);
  EXPECT_EQ(refused.err,
            "--public: the public keys given hold 0 launcher key(s); a root names exactly 1 (1 of them "
            "sign)\n");
  EXPECT_FALSE(fs::exists(path("anchor.draft")));

  ToolRun drafted = ok(init);
  EXPECT_NE(drafted.out.find("root (2 of 3): "), std::string::npos) << drafted.out;
  ok({"sign", path("anchor.draft"), "--key", only_file(path("h1"), "root-"), "--yes"});
  // One of the three root holders has signed and two are needed. The promotion is refused, and the
  // same draft can still be completed afterwards.
  EXPECT_EQ(run({"promote", path("anchor.draft"), "--out", path("team-root.json")}).err,
            path("anchor.draft") + ": anchor root 1: clients would refuse it: signature threshold\n");
  ok({"sign", path("anchor.draft"), "--key", only_file(path("h3"), "root-"), "--yes"});
  // The third holder comes after the threshold was met by the first and third key sets. Sign
  // refuses a signature that is not needed and points to the next step.
  EXPECT_TRUE(run({"sign", path("anchor.draft"), "--key", only_file(path("h2"), "root-"), "--yes"})
                  .err.ends_with(": the anchor has its 2 signatures already: promote it\n"));
  ok({"promote", path("anchor.draft"), "--out", path("team-root.json")});
  ok({"root", "verify", "--anchor", path("team-root.json")});

  // From here on the helpers work on the repository built from the shared anchor. The fixture's
  // own keys_ belongs to another root, so the release is drafted without keys and signed with the
  // ops key.
  repo_ = path("team-repo");
  ok({"repo", "init", repo_, "--root", path("team-root.json")});
  make_launcher_dir(path("v1"), "1.0.0");
  ok(with(without_keys(release_args(path("v1"), "1.0.0")), {"--draft", path("1.0.0.draft")}));
  ok({"sign", path("1.0.0.draft"), "--key", only_file(path("ops"), "launcher-"), "--yes"});
  ok({"promote", path("1.0.0.draft"), "--repo", repo_});
  auto s = served();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->decision.version, "1.0.0");
}

// On a terminal, sign shows what is signed and asks; only "y" or "yes" signs.
TEST_F(Repo, SignAsksOnATerminal) {
  make_launcher_dir(path("v1"), "1.0.0");
  const std::string draft = path("1.0.0.draft");
  ok(with(without_keys(release_args(path("v1"), "1.0.0")), {"--draft", draft}));
  // The refusal comes first: it must leave the draft unsigned, and the second turn then signs the
  // same file. In the other order the second run would meet a draft that this key has signed
  // already.
  for (const auto& [answer, status] : std::vector<std::pair<std::string, int>>{{"n\n", 1}, {"yes\n", 0}}) {
    SCOPED_TRACE(answer);
    // Opens a pseudo-terminal by hand. O_NOCTTY keeps it from becoming the controlling terminal of
    // the test process. grantpt and unlockpt must come before the other side can be opened.
    int controller = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(controller, 0);
    ASSERT_EQ(::grantpt(controller), 0);
    ASSERT_EQ(::unlockpt(controller), 0);
    int terminal = ::open(::ptsname(controller), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    // Standard input is the terminal, which is what makes the tool ask. The summary goes to a file
    // and the question to a pipe, so each can be read separately.
    testing_support::ChildProcess child(
        {publish_testing::publish_path(), "sign", draft, "--key", keys_ + "/launcher.key"},
        {.input = testing_support::ChildStream::descriptor(terminal),
         .output = testing_support::ChildStream::file(path("sign.out")),
         .error = testing_support::ChildStream::pipe()});
    ::close(terminal);
    // The question is the last thing written before the tool waits for the answer.
    std::string asked;
    // The question is read one character at a time and the loop stops exactly at its end, or when
    // the pipe closes. Waiting for more would block both sides, as the tool is then waiting for
    // the answer.
    char c = 0;
    while (asked.find("? [y/N] ") == std::string::npos && ::read(child.pipe_fd(), &c, 1) == 1) asked += c;
    EXPECT_TRUE(asked.starts_with("Sign the above with ")) << asked;
    ASSERT_EQ(::write(controller, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    EXPECT_EQ(child.wait(), status);
    ::close(controller);
    // The summary must have been shown in both turns, the refused one included: the user has to
    // see what is to be signed before answering.
    EXPECT_NE(read_file(path("sign.out")).find("launcher/linux-x64/stable: publish 1.0.0 (highest 1.0.0)"),
              std::string::npos);
  }
}

}  // namespace
