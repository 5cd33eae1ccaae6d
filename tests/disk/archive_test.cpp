/*
 * Builds zip archives with chosen defects, extracts them with a signed manifest and compares the
 * failure text, where an empty string means success. A Files map gives both the ZipLayout that
 * becomes the archive bytes and the manifest that describes it, so a case breaks a rule by
 * changing one side or both. Later tests give several entries faults at once and expect the
 * verdict of the lowest one, whichever thread finishes first. For flush errors the program defines
 * its own fsync, steered by the globals of late_failing_flush, which are filled in before `armed`
 * is set and left alone until it is cleared.
 */
#include "disk/archive.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace late_failing_flush {

// Set only while disarmed.
std::atomic<bool> armed{false};
// Plain strings, read by whichever thread calls fsync. Storing true in `armed` publishes them, and
// fsync loads `armed` before it looks at them.
std::string failing;  // the file whose flush fails
std::string after;    // ... once this one exists

// Asks /proc for the name behind a descriptor. The kernel answers with an absolute path free of
// symbolic links, so a path to compare with it has to be canonical too. Gives an empty string when
// the link cannot be read.
std::string path_of(int fd) {
  char link[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace late_failing_flush

// This test program's own fsync, in front of the C library's (nothing else makes fsync fail
// for a test running as root): while armed, the flush of one file waits until a second file
// exists, then fails with EIO; every other call reaches the C library.
extern "C" int fsync(int fd) {
  using namespace late_failing_flush;
  // The order of the two tests matters: while disarmed, neither `failing` nor /proc is read.
  if (armed.load() && path_of(fd) == failing) {
    // Waits in steps of 1 ms, at least 10 seconds in all, so a second file that never appears
    // delays the test but cannot hang it. The flush fails in either case.
    for (int i = 0; i < 10000 && !std::filesystem::exists(after); ++i) ::usleep(1000);
    // Set after the loop, because the calls in it may change errno themselves.
    errno = EIO;
    return -1;
  }
  using Fsync = int (*)(int);
  // RTLD_NEXT looks past this program for the next definition of the name; calling fsync by name
  // here would recurse for ever. The static is initialised once, even when several threads arrive
  // together.
  static const Fsync next = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  // Without a next definition the call reports an error rather than a flush that did not happen.
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd);
}

namespace {

namespace fs = std::filesystem;
using disk_test::build_zip;
using disk_test::entry;
using disk_test::failure_of;
using disk_test::Files;
using disk_test::permissions_of;
using disk_test::ZipEntryLayout;
using disk_test::ZipLayout;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Repeatable filler of the letters 'a' to 'k'. The same size and seed give the same bytes, since
// the generator's sequence is fixed by the standard and the plain modulo avoids library-specific
// distributions. Eleven random letters carry about 3.5 bits each, so DEFLATE shrinks the text
// somewhat but stays far from the ratios that the size rule refuses.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>('a' + random() % 11);
  return text;
}

// 1000 zero bytes as one fixed-Huffman DEFLATE block of exactly 10 bytes: a literal, three
// 258-byte matches and one of 225, all at distance 1.
std::string thousand_zeros_in_ten_bytes() {
  // The output is 1 + 3 * 258 + 225 = 1000 bytes. The input is 3 header bits, 8 for the literal, 3
  // * 13 for the long matches, 18 for the last match and 7 for the end: 75 bits, which is nine
  // full bytes and 3 bits over.
  std::string out;
  unsigned bits = 0, count = 0;
  // Fills `bits` from its lowest bit and moves it to `out` once eight bits are in. `count` stays
  // between 0 and 7 between calls.
  auto put = [&](unsigned value, unsigned n) {  // LSB first
    for (unsigned i = 0; i < n; ++i) {
      bits |= ((value >> i) & 1u) << count;
      if (++count == 8) {
        out += static_cast<char>(bits);
        bits = count = 0;
      }
    }
  };
  auto code = [&](unsigned value, unsigned n) {  // Huffman codes go MSB first
    for (unsigned i = n; i-- > 0;) put((value >> i) & 1u, 1);
  };
  put(1, 1);      // final block
  put(1, 2);      // fixed Huffman
  code(0x30, 8);  // literal 0
  for (int i = 0; i < 3; ++i) {
    // In the fixed table, symbols 280 to 287 have the codes 0xc0 to 0xc7, so 285 is 0xc5. This
    // length takes no extra bits, and the distance code follows directly.
    code(0xc5, 8);  // length 258 (symbol 285)
    code(0, 5);     // distance 1
  }
  code(0xc3, 8);  // symbol 283: lengths 195-226
  // Extra bits are a plain number and not a Huffman code, so they go through `put`, lowest bit
  // first.
  put(30, 5);     // 195 + 30 = 225
  code(0, 5);
  code(0, 7);  // end of block
  // The 3 bits left over go out as a tenth byte, padded with zeros.
  if (count > 0) out += static_cast<char>(bits);
  return out;
}

// The release every case starts from, with its archive in manifest order.
Files release_files() {
  // Cases address these by position as well as by name: 0 is BUILD.json, 1 the table, 2
  // lib/libcore.so and 3 the launcher. A file added here or renamed can shift the indexes used in
  // the case table. The 300000 bytes of the library take more than two chunks of 131072.
  return Files{{"BUILD.json", "{\"build\":7}"},
               {"lib/data/table.bin", "0123456789"},
               {"lib/libcore.so", noise(300000, 1)},
               {"quilvane_launcher", "#!/bin/sh\nexit 0\n"}};
}

// Lays the files out in the order of the map. Contents over 64 bytes are deflated (method 8) and
// the others stored (method 0), so of the release files just lib/libcore.so is compressed.
ZipLayout spec_of(const Files& files) {
  ZipLayout layout;
  for (const auto& [path, content] : files) layout.entries.push_back(entry(path, content, content.size() > 64 ? 8 : 0));
  return layout;
}

// Finds an entry by the name it has now. A case that renames an entry must therefore make its
// other changes first, or keep the reference; looking up the old name again throws.
ZipEntryLayout& named(ZipLayout& layout, std::string_view name) {
  for (ZipEntryLayout& e : layout.entries) {
    if (e.name == name) return e;
  }
  throw std::runtime_error("no entry " + std::string(name));
}

// Each test gets its own temporary directory, with the archive as release.zip beside the
// destination `out`. The destination exists, empty, before the test body starts.
class Extraction : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(out()); }
  fs::path archive() const { return dir_ / "release.zip"; }
  fs::path out() const { return dir_ / "out"; }
  // write writes the archive of `layout` and gives the manifest of `files` that signs it.
  distribution::Manifest write(const Files& files, const ZipLayout& layout) {
    // The manifest's file list comes from `files`, while its archive description comes from the
    // bytes of `layout`. Where the two disagree, the archive itself still matches its description,
    // and extraction gets past the outer checks to the rule being tested.
    std::string bytes = build_zip(layout);
    write_file(archive(), bytes);
    distribution::Manifest manifest = disk_test::manifest_of(files);
    disk_test::describe_archive(manifest, bytes);
    return manifest;
  }
  // Turns the result into text: empty for success, otherwise the failure message.
  std::string extract(const distribution::Manifest& manifest) {
    return failure_of(disk::verify_and_extract_archive(archive(), manifest, out()));
  }
  TempDir dir_;
};

// ---- Rules, in their order -------------------------------------------------------------------

struct ArchiveCase {
  // Becomes part of the test's name, so it must be unique within the table and made of letters and
  // digits.
  const char* name;
  std::function<void(Files&, ZipLayout&)> change;                    // the signed files and the archive written
  std::function<void(distribution::Manifest&, std::string&)> after;  // the manifest, the bytes on disk
  const char* failure;
};
// GoogleTest finds this by argument lookup and prints the case name in its messages; otherwise it
// would dump the raw bytes of the struct.
void PrintTo(const ArchiveCase& c, std::ostream* out) { *out << c.name; }

class ArchiveRules : public Extraction, public ::testing::WithParamInterface<ArchiveCase> {};

// `change` acts before the archive is built and `after` acts on the finished manifest and bytes; a
// null one is skipped. An `after` that alters the bytes without `resign` leaves the old
// description in place, which is how the wrong size and wrong content cases arise.
TEST_P(ArchiveRules, Cases) {
  Files files = release_files();
  ZipLayout layout = spec_of(files);
  if (GetParam().change) GetParam().change(files, layout);
  std::string bytes = build_zip(layout);
  distribution::Manifest manifest = disk_test::manifest_of(files);
  disk_test::describe_archive(manifest, bytes);
  if (GetParam().after) {
    // Runs after describe_archive, so what it changes in the manifest is not overwritten, unless
    // it asks for a new description.
    GetParam().after(manifest, bytes);
    write_file(archive(), bytes);
    // Unless a case says otherwise, the changed bytes are the signed ones.
    if (manifest.archive && manifest.archive->sha256 == "resign") disk_test::describe_archive(manifest, bytes);
  } else {
    write_file(archive(), bytes);
  }
  EXPECT_EQ(extract(manifest), GetParam().failure);
}

// An entry added to both the archive and the signed list.
void add_signed(Files& files, ZipLayout& layout, ZipEntryLayout e) {
  // The name and data are copied into the signed list before the entry is moved from. The entry
  // goes last in the archive, whatever place its name takes in the map.
  files[e.name] = e.data;
  layout.entries.push_back(std::move(e));
}
// Leaves a marker in place of the digest. The test sees it after `after` has returned and
// describes the final bytes, so a case may call this before or after changing them. The manifest
// must still have its archive.
void resign(distribution::Manifest& m) { m.archive->sha256 = "resign"; }
// A Unix host keeps the file mode, type bits included, in the upper 16 bits of the external
// attributes.
auto with_mode(std::uint32_t mode) {
  return [mode](Files&, ZipLayout& s) { named(s, "BUILD.json").external = mode << 16; };
}
// The high byte of `made_by` names the host system. With 20 it is 0, the DOS family, so the low
// attribute bits are what counts: 0x10 marks a directory and 0x01 a read-only file.
auto with_dos(std::uint32_t attributes) {
  return [attributes](Files&, ZipLayout& s) {
    named(s, "BUILD.json").made_by = 20;
    named(s, "BUILD.json").external = attributes;
  };
}
// Adds a one-byte stored entry under `path` to both sides, so neither the entry count nor the
// signed list can refuse it before the path rules do.
auto with_path(std::string path) {
  return [path](Files& f, ZipLayout& s) { add_signed(f, s, entry(path, "x", 0)); };
}

// Cases that break two rules at once pin which one is reported: an unsigned name comes before
// encryption, a forbidden type before an unknown method, and an unknown method before a wrong
// size. Reordering the checks in the extractor changes these verdicts.
INSTANTIATE_TEST_SUITE_P(
    , ArchiveRules,
    ::testing::Values(
        ArchiveCase{"Valid", nullptr, nullptr, ""},
        ArchiveCase{"NoArchive", nullptr, [](distribution::Manifest& m, std::string&) { m.archive.reset(); },
                    "Archive manquante"},
        ArchiveCase{"OneByteShort", nullptr, [](distribution::Manifest&, std::string& b) { b.pop_back(); },
                    "Taille incorrecte"},
        ArchiveCase{"OtherBytesSameSize", nullptr, [](distribution::Manifest&, std::string& b) { b[40] ^= 1; },
                    "Contenu altéré"},
        ArchiveCase{"SignedButNotZip", nullptr,
                    [](distribution::Manifest& m, std::string& b) {
                      // Signing the replaced bytes gets them past the size and digest checks, so
                      // the zip reader is what refuses them.
                      b = "not an archive at all, but signed";
                      resign(m);
                    },
                    "Not a zip archive"},
        ArchiveCase{"TruncatedCentralDirectory", nullptr,
                    [](distribution::Manifest& m, std::string& b) {
                      // rfind lands on the last central directory header, and 20 bytes into it the
                      // compressed size begins. Removing one byte there shifts the fields behind
                      // it and leaves the directory a byte shorter than the end record says.
                      b.erase(b.rfind(std::string("PK\x01\x02", 4)) + 20, 1);
                      resign(m);
                    },
                    "Zip archive inconsistent"},
        ArchiveCase{"ExtraDirectoryEntry",
                    [](Files&, ZipLayout& s) {
                      // Five entries stand against four signed files. The directory entry is
                      // refused as a surplus one, before its type matters.
                      s.entries.push_back(entry("lib/", "", 0, [](ZipEntryLayout& e) { e.external = 040755u << 16; }));
                    },
                    nullptr, "Inventaire ZIP divergent"},
        ArchiveCase{"MissingEntry", [](Files&, ZipLayout& s) { s.entries.pop_back(); }, nullptr,
                    "Inventaire ZIP divergent"},
        ArchiveCase{"UnsignedExtraFile", [](Files&, ZipLayout& s) { s.entries.push_back(entry("extra", "x", 0)); },
                    nullptr, "Inventaire ZIP divergent"},
        ArchiveCase{"SharedLocalHeader",
                    [](Files& f, ZipLayout& s) {
                      // The new entry points at the local header of entry 2, lib/libcore.so, and
                      // is signed with that file's content. Its name, size and digest are
                      // therefore right, and the shared data is the one thing left to refuse.
                      add_signed(f, s,
                                 entry("alias.so", f["lib/libcore.so"], 8, [](ZipEntryLayout& e) { e.header_of = 2; }));
                    },
                    nullptr, "Blocs d'archive superposés"},
        ArchiveCase{"DataTouchingTheNextEntry",
                    [](Files&, ZipLayout& s) {
                      // The first entry's data claims to run up to where the second entry's data starts.
                      s.entries[0].central_compressed = s.entries[0].data.size() + 30 + s.entries[1].name.size();
                    },
                    nullptr, "Blocs d'archive superposés"},
        ArchiveCase{"DataEndingOneByteBeforeTheNext",
                    [](Files&, ZipLayout& s) {
                      // The fixed part of a local header is 30 bytes. With 11 bytes of data and an
                      // 18-byte next name, the second entry's data starts 11 + 30 + 18 = 59 bytes
                      // after the first one's. A claim of 59 touches it and is refused as an
                      // overlap; this claim of 58 is not.
                      s.entries[0].central_compressed = s.entries[0].data.size() + 30 + s.entries[1].name.size() - 1;
                    },
                    // Past the overlap rule; the stored entry's sizes then disagree.
                    nullptr, "Zip archive inconsistent"},
        ArchiveCase{"OtherLetterCase", [](Files&, ZipLayout& s) { named(s, "BUILD.json").name = "build.json"; }, nullptr,
                    "Entrée absente de la liste signée"},
        ArchiveCase{"NameNotSigned", [](Files&, ZipLayout& s) { named(s, "BUILD.json").name = "BUILD.txt"; }, nullptr,
                    "Entrée absente de la liste signée"},
        ArchiveCase{"DuplicateName", [](Files&, ZipLayout& s) { s.entries[1].name = s.entries[0].name; }, nullptr,
                    "Entrée absente de la liste signée"},
        // The next cases sign hostile names too, as if the manifest had not been validated.
        ArchiveCase{"DotDot", with_path("../escape"), nullptr, "path segment"},
        ArchiveCase{"DotDotInside", with_path("lib/../../escape"), nullptr, "path segment"},
        ArchiveCase{"Absolute", with_path("/etc/escape"), nullptr, "path segment"},
        ArchiveCase{"Backslash", with_path("lib\\escape"), nullptr, "path segment"},
        ArchiveCase{"TrailingSlash", with_path("lib/sub/"), nullptr, "path segment"},
        ArchiveCase{"ReservedName", with_path("lib/aux.txt"), nullptr, "reserved name"},
        ArchiveCase{"PathTooLong", with_path(std::string(201, 'a')), nullptr, "path length"},
        ArchiveCase{"NamesEqualInLowerCase",
                    [](Files& f, ZipLayout& s) {
                      // Both spellings are signed and distinct, so the signed list accepts each;
                      // they meet once letter case is ignored.
                      add_signed(f, s, entry("Readme", "x", 0));
                      add_signed(f, s, entry("readme", "y", 0));
                    },
                    nullptr, "Collision de noms"},
        ArchiveCase{"UnicodeExtraRenamesEntry",
                    [](Files&, ZipLayout& s) {
                      // The raw name is not in the signed list, but the name in the Unicode extra
                      // field is. The expected verdict is a name collision and not an absent
                      // entry.
                      ZipEntryLayout& e = named(s, "BUILD.json");
                      e.name = "BUILD.jso\xee";
                      // The field carries a checksum of the raw name, so it has to be built after
                      // the name has changed.
                      e.central_extra = disk_test::unicode_path_extra(e.name, "BUILD.json");
                      e.local_extra = e.central_extra;
                    },
                    nullptr, "Collision de noms"},
        ArchiveCase{"SymbolicLink", with_mode(0120777), nullptr, "Type interdit dans l’archive"},
        ArchiveCase{"Directory", with_mode(040755), nullptr, "Type interdit dans l’archive"},
        ArchiveCase{"Fifo", with_mode(010644), nullptr, "Type interdit dans l’archive"},
        ArchiveCase{"CharacterDevice", with_mode(020644), nullptr, "Type interdit dans l’archive"},
        ArchiveCase{"BlockDevice", with_mode(060644), nullptr, "Type interdit dans l’archive"},
        ArchiveCase{"Socket", with_mode(0140755), nullptr, "Type interdit dans l’archive"},
        ArchiveCase{"PermissionsOnly", with_mode(0644), nullptr, ""},
        ArchiveCase{"NoAttributes", with_mode(0), nullptr, ""},
        ArchiveCase{"DosDirectory", with_dos(0x10), nullptr, "Type interdit dans l’archive"},
        ArchiveCase{"DosReadOnly", with_dos(0x01), nullptr, ""},
        ArchiveCase{"DosReadOnlyClearsTheType", with_dos(0x11), nullptr, ""},
        ArchiveCase{"OtherHostIsNotInterpreted",
                    [](Files&, ZipLayout& s) {
                      // The high byte is 10, neither Unix (3) nor DOS (0). The attributes would
                      // mean a symbolic link on a Unix host, and here they must not count.
                      named(s, "BUILD.json").made_by = (10 << 8) | 20;
                      named(s, "BUILD.json").external = 0120777u << 16;
                    },
                    nullptr, ""},
        ArchiveCase{"Encrypted", [](Files&, ZipLayout& s) { named(s, "BUILD.json").flags = 1; }, nullptr,
                    "Type interdit dans l’archive"},
        ArchiveCase{"EncryptedStoredWithItsHeader",
                    [](Files&, ZipLayout& s) {
                      ZipEntryLayout& e = named(s, "BUILD.json");
                      e.flags = 1;
                      // Traditional zip encryption puts a 12-byte header before the data, so the
                      // 11 bytes of BUILD.json take 23 in the archive.
                      e.payload = std::string(12, '\x5a') + e.data;
                    },
                    nullptr, "Type interdit dans l’archive"},
        ArchiveCase{"StrongEncryptionUnderAnUnknownMethod",
                    [](Files&, ZipLayout& s) {
                      // 0x41 sets bit 0, encrypted, and bit 6, strong encryption. The refusal has
                      // to be about the type, although the method would be refused as well.
                      named(s, "BUILD.json").flags = 0x41;
                      named(s, "BUILD.json").method = 99;
                    },
                    nullptr, "Type interdit dans l’archive"},
        ArchiveCase{"EncryptedButNotSigned",
                    [](Files&, ZipLayout& s) {
                      // The flag goes first, because after the rename `named` no longer finds
                      // BUILD.json.
                      named(s, "BUILD.json").flags = 1;
                      named(s, "BUILD.json").name = "BUILD.txt";
                    },
                    nullptr, "Entrée absente de la liste signée"},
        ArchiveCase{"Bzip2", [](Files&, ZipLayout& s) { named(s, "BUILD.json").method = 12; }, nullptr,
                    "Méthode ZIP interdite"},
        ArchiveCase{"UnknownMethodOfALink",
                    [](Files&, ZipLayout& s) {
                      named(s, "BUILD.json").method = 1234;
                      named(s, "BUILD.json").external = 0120777u << 16;
                    },
                    nullptr, "Type interdit dans l’archive"},
        ArchiveCase{"UnknownMethodAndWrongSize",
                    [](Files&, ZipLayout& s) { named(s, "BUILD.json").method = 1234; },
                    [](distribution::Manifest& m, std::string&) { m.files[0].size = 1; },
                    "Méthode ZIP interdite"},
        ArchiveCase{"SignedSizeDiffers", nullptr,
                    [](distribution::Manifest& m, std::string&) { m.files[1].size = 11; }, "Taille ZIP invalide"},
        ArchiveCase{"StoredTenBytes",
                    [](Files& f, ZipLayout& s) { add_signed(f, s, entry("ten", "0123456789", 0)); }, nullptr, ""},
        ArchiveCase{"ThousandBytesInTen",
                    [](Files& f, ZipLayout& s) {
                      // 1000 bytes from 10 is a ratio of exactly 100, the largest that this table
                      // shows being accepted.
                      add_signed(f, s, entry("zeros", std::string(1000, '\0'), 8,
                                             [](ZipEntryLayout& e) { e.payload = thousand_zeros_in_ten_bytes(); }));
                    },
                    nullptr, ""},
        ArchiveCase{"ThousandBytesInNine",
                    [](Files& f, ZipLayout& s) {
                      // One byte less gives a ratio of about 111. The sizes alone settle it, so it
                      // does not matter that the cut stream has lost part of its end-of-block
                      // code.
                      add_signed(f, s, entry("zeros", std::string(1000, '\0'), 8, [](ZipEntryLayout& e) {
                                   e.payload = thousand_zeros_in_ten_bytes().substr(0, 9);
                                 }));
                    },
                    nullptr, "Taille ZIP invalide"},
        ArchiveCase{"ZipBomb",
                    [](Files& f, ZipLayout& s) { add_signed(f, s, entry("bomb", std::string(20 << 20, '\0'))); },
                    nullptr, "Taille ZIP invalide"},
        ArchiveCase{"DataShorterThanSigned",
                    // The CRC-32 matches the bytes there are; only the count can tell.
                    [](Files&, ZipLayout& s) { named(s, "lib/libcore.so").uncompressed = 300001; },
                    [](distribution::Manifest& m, std::string&) { m.files[2].size = 300001; },
                    "Contenu altéré"},
        ArchiveCase{"CrcMismatch", [](Files&, ZipLayout& s) { named(s, "lib/libcore.so").crc = 1; }, nullptr,
                    "CRC error"},
        ArchiveCase{"SignedDigestDiffers", nullptr,
                    [](distribution::Manifest& m, std::string&) {
                      // The archive keeps the right bytes and the right CRC-32, so the signed
                      // digest is the one check that can fail.
                      m.files[2].sha256 = distribution::sha256_hex("other");
                    },
                    "Contenu altéré"},
        ArchiveCase{"Zip64",
                    [](Files&, ZipLayout& s) {
                      s.zip64_end = true;
                      for (ZipEntryLayout& e : s.entries) e.zip64 = true;
                    },
                    nullptr, ""},
        ArchiveCase{"DataDescriptors",
                    [](Files&, ZipLayout& s) {
                      for (ZipEntryLayout& e : s.entries) e.descriptor = true;
                    },
                    nullptr, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- What extraction leaves ------------------------------------------------------------------

TEST_F(Extraction, WritesEverySignedFile) {
  // Fixes the umask, because the modes expected below depend on it: 022 turns 0777 into 0755 for
  // directories and 0666 into 0644 for plain files.
  disk_test::UmaskScope umask(022);
  Files files = release_files();
  ASSERT_EQ(extract(write(files, spec_of(files))), "");
  for (const auto& [path, content] : files) EXPECT_EQ(read_file(out() / path), content) << path;
  EXPECT_EQ(permissions_of(out() / "lib"), 0755u);
  EXPECT_EQ(permissions_of(out() / "lib/data"), 0755u);
  EXPECT_EQ(permissions_of(out() / "lib/libcore.so"), 0644u);
  EXPECT_EQ(permissions_of(out() / "quilvane_launcher"), 0755u);
}

TEST_F(Extraction, ExecutablesGetExactly0755WhateverTheUmask) {
  // Under 077 a plain file gets 0600 and a directory 0700, so a 0755 cannot come from the umask
  // and has to be set explicitly.
  disk_test::UmaskScope umask(077);
  Files files{{"BUILD.json", "{}"},        {"bin/quilvane_launcher", "nested"},
              {"quilvane-bootstrap", "b"}, {"quilvane-launcher", "l"},
              {"quilvane_client", "c"},    {"quilvane_launcher", "L"},
              {"quilvane_server", "s"},    {"quilvane_launcher.sh", "not one"}};
  ASSERT_EQ(extract(write(files, spec_of(files))), "");
  for (const char* path :
       {"quilvane-bootstrap", "quilvane-launcher", "quilvane_client", "quilvane_launcher", "quilvane_server"}) {
    EXPECT_EQ(permissions_of(out() / path), 0755u) << path;
  }
  // The executable names are matched as whole paths: the same name in a subdirectory, or with a
  // suffix, gives an ordinary file.
  EXPECT_EQ(permissions_of(out() / "bin/quilvane_launcher"), 0600u);
  EXPECT_EQ(permissions_of(out() / "quilvane_launcher.sh"), 0600u);
  EXPECT_EQ(permissions_of(out() / "BUILD.json"), 0600u);
  EXPECT_EQ(permissions_of(out() / "bin"), 0700u);
}

TEST_F(Extraction, StopsAtTheFirstChunkPastTheSignedSize) {
  // Sizes in the archive and the signed list agree, but the data runs on past them.
  const std::string data = noise(300000, 2);
  const std::string signed_part = data.substr(0, 200000);
  Files files{{"big.bin", signed_part}};
  ZipLayout layout;
  // The entry claims 200000 bytes, as the manifest does, while its stream inflates to 300000. The
  // size comparison before extraction sees nothing wrong, and the count kept while writing has to
  // catch it.
  layout.entries.push_back(entry("big.bin", data, 8, [](ZipEntryLayout& e) { e.uncompressed = 200000; }));
  EXPECT_EQ(extract(write(files, layout)), "Taille supérieure à la taille signée");
  // The partial file is the caller's to remove: one whole chunk, nothing of the next.
  EXPECT_EQ(fs::file_size(out() / "big.bin"), 131072u);
}

TEST_F(Extraction, RefusesAParentThatIsALinkInsideTheDestination) {
  fs::create_directory(out() / "real");
  // The link's target lies inside the destination too, so it is refused for being a link and not
  // for leading outside.
  fs::create_directory_symlink(out() / "real", out() / "lib");
  Files files = release_files();
  EXPECT_EQ(extract(write(files, spec_of(files))), "Chemin inattendu");
  EXPECT_TRUE(fs::is_empty(out() / "real"));
}

TEST_F(Extraction, NeverWritesThroughAnExistingName) {
  Files files = release_files();
  distribution::Manifest manifest = write(files, spec_of(files));
  // The link dangles. Opening it for creation without O_EXCL would follow it and make `victim`,
  // which the last check rules out.
  fs::create_symlink(dir_ / "victim", out() / "BUILD.json");
  EXPECT_EQ(extract(manifest), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(dir_ / "victim"));
}

TEST_F(Extraction, ArchiveMustBeALoneRegularFile) {
  Files files = release_files();
  distribution::Manifest manifest = write(files, spec_of(files));
  // The signed bytes stay intact under another name, so both refusals below concern how the
  // archive is reached and not what it holds.
  fs::rename(archive(), dir_ / "real.zip");
  fs::create_symlink(dir_ / "real.zip", archive());
  EXPECT_EQ(extract(manifest), "Chemin inattendu");
  fs::remove(archive());
  // The archive is a regular file again, but with two names, so its link count is 2.
  fs::create_hard_link(dir_ / "real.zip", archive());
  EXPECT_EQ(extract(manifest), "Lien physique interdit");
}

// A file's flush that fails while a later entry is being refused still ends the extraction
// with its own error: the flush of "a" fails only once "b" is being written, after the
// check for earlier failures that came before "b".
TEST_F(Extraction, FlushFailureWinsOverALaterEntrysError) {
  Files files{{"a", "first file"}, {"b", "second file"}};
  distribution::Manifest manifest = write(files, spec_of(files));
  // Gives "b" an error of its own, to compete with the flush error of "a".
  manifest.files[1].sha256 = distribution::sha256_hex("other");
  // Canonical, because fsync compares this text with the path that /proc reports.
  late_failing_flush::failing = (fs::canonical(out()) / "a").string();
  late_failing_flush::after = (fs::canonical(out()) / "b").string();
  late_failing_flush::armed.store(true);
  const std::string failure = extract(manifest);
  // Disarmed before the check, so that no later flush in this process is held up.
  late_failing_flush::armed.store(false);
  EXPECT_EQ(failure, "Input/output error (os error 5)");
}

// ---- Several threads, the verdict of directory order -----------------------------------------

// Forty files, each in its own directory; the first is by far the largest, so it finishes last.
Files forty_files() {
  // The names are padded to two digits, so alphabetical order is numeric order and index i in the
  // manifest is entry i of the archive. The first file has 4 MiB and the others between 1100 and
  // 4900 bytes.
  Files files;
  for (int i = 0; i < 40; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "d%02d/f", i);
    files[name] = noise(i == 0 ? 4 << 20 : 1000 + 100 * static_cast<std::size_t>(i), static_cast<unsigned>(i));
  }
  return files;
}

// The numbers are entry indexes from 0 to 39. An index should not be in both `existing` and
// `linked`, since each makes the same directory name in the destination.
struct OrderCase {
  const char* name;
  std::vector<int> other_digest;  // signed digest of other bytes: "Contenu altéré" at the end
  std::vector<int> existing;      // the file's name already taken: refused at once
  std::vector<int> linked;        // the file's directory a symbolic link: refused at once
  const char* failure;
};
void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class ExtractionOrder : public Extraction, public ::testing::WithParamInterface<OrderCase> {};

// Prepares the faults before extraction, in the manifest or in the destination, and then expects
// the message of the lowest faulty index. The quick refusals of later entries must not hide an
// early error that is found only at the end of its data.
TEST_P(ExtractionOrder, FirstFailureInDirectoryOrderWins) {
  const Files files = forty_files();
  distribution::Manifest manifest = write(files, spec_of(files));
  auto dir_of = [](int i) {
    char name[8];
    std::snprintf(name, sizeof name, "d%02d", i);
    return std::string(name);
  };
  for (int i : GetParam().other_digest) {
    manifest.files[static_cast<std::size_t>(i)].sha256 = distribution::sha256_hex("x");
  }
  for (int i : GetParam().existing) {
    fs::create_directory(out() / dir_of(i));
    write_file(out() / dir_of(i) / "f", "taken");
  }
  // Outside the destination, so a file written through one of the links would show up here.
  fs::create_directory(dir_ / "elsewhere");
  for (int i : GetParam().linked) fs::create_directory_symlink(dir_ / "elsewhere", out() / dir_of(i));
  EXPECT_EQ(extract(manifest), GetParam().failure);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  // Just the case that expects success has a whole tree to compare.
  if (*GetParam().failure == '\0') {
    for (const auto& [path, content] : files) EXPECT_EQ(read_file(out() / path), content) << path;
  }
}

// In SlowFirstFileFailsLast entry 0 shows its wrong digest after 4 MiB, while 5, 9 and 17 are
// refused at once, and entry 0 still decides. In LinkedDirectoryFirst the link at 4 comes before
// the taken name at 5.
INSTANTIATE_TEST_SUITE_P(
    , ExtractionOrder,
    ::testing::Values(OrderCase{"Intact", {}, {}, {}, ""},
                      OrderCase{"SlowFirstFileFailsLast", {0}, {5, 17}, {9}, "Contenu altéré"},
                      OrderCase{"ExistingNameFirst", {10, 39}, {2, 3}, {20}, "File exists (os error 17)"},
                      OrderCase{"LinkedDirectoryFirst", {30}, {5}, {4, 6}, "Chemin inattendu"},
                      OrderCase{"OnlyTheLastFile", {39}, {}, {}, "Contenu altéré"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Faults several threads could bring ------------------------------------------------------

enum class Fault {
  kDigest,      // signed digest of other bytes: "Contenu altéré" once the data is written
  kCrc,         // CRC-32 of the directory wrong: the reader's "CRC error" at the entry's end
  kOverlong,    // data running past the signed size: refused at the first chunk
  kBadDeflate,  // a reserved block type: the reader's error at once
  kFlush,       // the file's flush fails with EIO once the `flush_after` entry's file exists
};

// Pairs entry indexes, 0 to 11, with faults. A case can hold one kFlush at most, because `failing`
// has room for a single path.
struct FaultCase {
  const char* name;
  std::vector<std::pair<int, Fault>> faults;
  std::vector<int> big;  // entries of 8 MiB, still being written while the small ones are done
  int flush_after;       // the entry a failing flush waits for, -1: none
  const char* failure;
};
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class ParallelFaults : public Extraction, public ::testing::WithParamInterface<FaultCase> {};

// Faults go in at two stages: those of the zip data into the layout before the archive is built,
// and those of digests and flushes into the manifest and the fsync globals afterwards. Extraction
// runs between arming and disarming.
TEST_P(ParallelFaults, VerdictOfTheLowestFailingEntry) {
  constexpr int kEntries = 12;
  auto name_of = [](int i) {
    char name[16];
    // Two digits keep alphabetical order and index order the same, which lets the manifest be
    // indexed by entry number. All entries share the directory "p".
    std::snprintf(name, sizeof name, "p/e%02d", i);
    return std::string(name);
  };
  auto is_big = [](int i) { return std::ranges::find(GetParam().big, i) != GetParam().big.end(); };
  Files files;
  ZipLayout layout;
  for (int i = 0; i < kEntries; ++i) {
    const std::string content = noise(is_big(i) ? 8 << 20 : 2000, static_cast<unsigned>(100 + i));
    files[name_of(i)] = content;
    // Big entries stored, small ones deflated: both readers are in play. (A stored entry that
    // runs over its size is refused before any is extracted, so kOverlong goes on small ones.)
    layout.entries.push_back(entry(name_of(i), content, is_big(i) ? 0 : 8));
  }
  // Kept aside, because these need the manifest, which does not exist until the archive has been
  // built.
  std::vector<std::pair<int, Fault>> signed_faults;
  for (const auto& [i, fault] : GetParam().faults) {
    ZipEntryLayout& e = layout.entries[static_cast<std::size_t>(i)];
    if (fault == Fault::kCrc) e.crc = 1;
    if (fault == Fault::kOverlong) {
      // `files` already holds the signed content, so the 14 added bytes go into the archive alone:
      // 2014 bytes of data under a claimed size of 2000.
      e.data += "ten more bytes";
      e.uncompressed = files[e.name].size();
    }
    // With every bit set, the first block announces type 3, which DEFLATE reserves, so the reader
    // fails at the first block header.
    if (fault == Fault::kBadDeflate) e.payload = std::string(64, '\xff');
    if (fault == Fault::kDigest || fault == Fault::kFlush) signed_faults.emplace_back(i, fault);
  }
  distribution::Manifest manifest = write(files, layout);
  const fs::path root = fs::canonical(out());
  // An earlier case in the same process may have left a path here.
  late_failing_flush::failing.clear();
  // The archive exists already, so unless a case names another entry the flush fails without
  // waiting.
  late_failing_flush::after = archive().string();
  if (GetParam().flush_after >= 0) late_failing_flush::after = (root / name_of(GetParam().flush_after)).string();
  for (const auto& [i, fault] : signed_faults) {
    if (fault == Fault::kDigest) manifest.files[static_cast<std::size_t>(i)].sha256 = distribution::sha256_hex("x");
    if (fault == Fault::kFlush) late_failing_flush::failing = (root / name_of(i)).string();
  }
  // Armed only with a path to match. path_of gives an empty string on failure, which would equal
  // an empty `failing`.
  late_failing_flush::armed.store(!late_failing_flush::failing.empty());
  const std::string failure = extract(manifest);
  late_failing_flush::armed.store(false);
  EXPECT_EQ(failure, GetParam().failure);
  // Every entry before the failing one is whole, as extracting in order would leave it.
  for (int i = 0; i < kEntries; ++i) {
    // True from the lowest faulty index onwards. With faults at 3 and 7, entries 0 to 2 are
    // compared and the loop stops at 3.
    const bool faulty = std::ranges::any_of(GetParam().faults, [i](const auto& f) { return f.first <= i; });
    if (faulty) break;
    EXPECT_EQ(read_file(out() / name_of(i)), files[name_of(i)]) << i;
  }
}

constexpr Fault kDigest = Fault::kDigest;
constexpr Fault kCrc = Fault::kCrc;
constexpr Fault kOverlong = Fault::kOverlong;
constexpr Fault kBadDeflate = Fault::kBadDeflate;
constexpr Fault kFlush = Fault::kFlush;

// The pairs put the slow and the quick fault on either side. In EarlyFlushAfterALaterDigest the
// flush of entry 2 is held until entry 7's file exists, and its error still wins. In
// LateFlushAfterAnEarlierDigest entry 1 needs 8 MiB to show its digest error and still comes
// before the flush of entry 9.
INSTANTIATE_TEST_SUITE_P(
    , ParallelFaults,
    ::testing::Values(
        FaultCase{"Intact", {}, {0, 5}, -1, ""},
        FaultCase{"ThreeAndSevenDigestFirst", {{3, kDigest}, {7, kCrc}}, {}, -1, "Contenu altéré"},
        FaultCase{"ThreeAndSevenCrcFirst", {{3, kCrc}, {7, kDigest}}, {}, -1, "CRC error"},
        FaultCase{"BigEarlyIntactSmallLateBroken", {{9, kCrc}}, {0, 1}, -1, "CRC error"},
        FaultCase{"BigEarlyBrokenSmallLateBroken", {{0, kDigest}, {9, kCrc}}, {0, 1}, -1, "Contenu altéré"},
        FaultCase{"EarlyRunsOverLateReaderError",
                  {{1, kOverlong}, {10, kBadDeflate}},
                  {0},
                  -1,
                  "Taille supérieure à la taille signée"},
        FaultCase{"EarlyReaderErrorLateDigest", {{2, kBadDeflate}, {10, kDigest}}, {}, -1, "Compressed data invalid"},
        FaultCase{"OnlyTheLastOverlong", {{11, kOverlong}}, {0}, -1, "Taille supérieure à la taille signée"},
        FaultCase{"OnlyAFlush", {{5, kFlush}}, {}, -1, "Input/output error (os error 5)"},
        FaultCase{"EarlyFlushAfterALaterDigest", {{2, kFlush}, {7, kDigest}}, {}, 7, "Input/output error (os error 5)"},
        FaultCase{"BigEarlyFlushAfterALaterCrc", {{0, kFlush}, {8, kCrc}}, {0}, 8, "Input/output error (os error 5)"},
        FaultCase{"LateFlushAfterAnEarlierDigest", {{1, kDigest}, {9, kFlush}}, {1}, -1, "Contenu altéré"}),
    [](const auto& p) { return std::string(p.param.name); });

// Paths of `count` levels below which each directory holds `fanout` directories and files.
Files nested_tree(int levels, int fanout) {
  // Works level by level: `directories` holds the prefixes of the current level, starting with the
  // empty one for the root. Each prefix gets `fanout` files and as many subdirectories, named by
  // letters, so `fanout` must not exceed 26. The deepest directories then receive `fanout` files
  // each.
  Files files;
  std::vector<std::string> directories{""};
  unsigned seed = 0;
  for (int level = 0; level < levels; ++level) {
    std::vector<std::string> next;
    for (const std::string& parent : directories) {
      for (int k = 0; k < fanout; ++k) {
        const std::string stem = parent + static_cast<char>('a' + k);
        // Every third file is empty, stored or deflated.
        files[stem + ".bin"] = seed % 3 == 0 ? std::string() : noise(100 + 37 * seed, seed);
        ++seed;
        next.push_back(stem + "/");
      }
    }
    directories = std::move(next);
  }
  for (const std::string& leaf : directories) {
    for (int k = 0; k < fanout; ++k) {
      files[leaf + "f" + std::to_string(k)] = seed % 3 == 0 ? std::string() : noise(50 + seed, seed);
      ++seed;
    }
  }
  return files;
}

// What a tree holds: each path below `root` with its kind, permissions and bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // Modes are written in decimal, so 0755 reads as 493; an expected map has to be built with
  // std::to_string as well.
  std::map<std::string, std::string> seen;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    const std::string path = e.path().lexically_relative(root).string();
    const std::string mode = std::to_string(permissions_of(e.path()));
    // Asked before is_directory, which follows links and would report a link to a directory as a
    // directory.
    if (e.is_symlink()) {
      seen[path] = "link";
    } else if (e.is_directory()) {
      seen[path] = "dir " + mode;
    } else {
      seen[path] = "file " + mode + " " + read_file(e.path());
    }
  }
  return seen;
}

// Many small files whose threads make the same directories at once: the tree comes out exactly,
// whatever order the archive lists them in.
TEST_F(Extraction, ManySmallFilesSharingDirectoriesComeOutExactly) {
  disk_test::UmaskScope umask(077);
  Files files = nested_tree(3, 4);  // 4 + 16 + 64 files on the way, 256 in the leaves
  // Replaces nothing in the tree: the two top-level names are executables, one of them empty, and
  // the nested one is an ordinary file.
  files["quilvane_launcher"] = "";
  files["quilvane-bootstrap"] = "#!/bin/sh\n";
  files["a/quilvane_client"] = "nested, so not an executable";
  std::map<std::string, std::string> expected;
  for (const auto& [path, content] : files) {
    const bool executable = path == "quilvane_launcher" || path == "quilvane-bootstrap";
    expected[path] = "file " + std::to_string(executable ? 0755 : 0600) + " " + content;
    // Each slash ends the name of one parent: "a/b/a.bin" gives "a" and "a/b". Parents shared by
    // several files are simply set again.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      expected[path.substr(0, slash)] = "dir " + std::to_string(0700);
    }
  }
  ZipLayout sorted;
  int n = 0;
  // Alternates stored and deflated entries by position, so empty files occur with both methods.
  for (const auto& [path, content] : files) sorted.entries.push_back(entry(path, content, n++ % 2 == 0 ? 0 : 8));
  ZipLayout reversed = sorted;
  std::ranges::reverse(reversed.entries);
  ZipLayout shuffled = sorted;
  // The fixed seed keeps the order the same from run to run.
  std::shuffle(shuffled.entries.begin(), shuffled.entries.end(), std::mt19937(7));
  for (const ZipLayout* layout : {&sorted, &reversed, &shuffled}) {
    fs::remove_all(out());
    fs::create_directory(out());
    ASSERT_EQ(extract(write(files, *layout)), "");
    // Compares whole maps, so a surplus file or directory fails as surely as a missing one.
    EXPECT_EQ(tree_of(out()), expected);
  }
}

// A signed list with a file where another file needs a directory: which entry fails must not
// depend on which thread makes the name first. (A validated manifest never has one.)
struct ClashCase {
  const char* name;
  std::vector<std::string> paths;  // in archive order
  const char* failure;
};
void PrintTo(const ClashCase& c, std::ostream* out) { *out << c.name; }

class FileWhereADirectoryGoes : public Extraction, public ::testing::WithParamInterface<ClashCase> {};

// The manifest is written once and extracted into a fresh destination 100 times, since a verdict
// that depended on thread timing could come out right in a single run. The first wrong round ends
// the test and is named in the message.
TEST_P(FileWhereADirectoryGoes, VerdictOfDirectoryOrder) {
  Files files;
  ZipLayout layout;
  for (const std::string& path : GetParam().paths) {
    files[path] = "x";
    layout.entries.push_back(entry(path, "x", 0));
  }
  const distribution::Manifest manifest = write(files, layout);
  for (int round = 0; round < 100; ++round) {
    fs::remove_all(out());
    fs::create_directory(out());
    ASSERT_EQ(extract(manifest), GetParam().failure) << "round " << round;
  }
}

std::vector<std::string> file_then_children(const std::string& file, int children) {
  // "a" is listed as a file while "a/0", "a/1" and so on need it as a directory.
  std::vector<std::string> paths{file};
  for (int i = 0; i < children; ++i) paths.push_back("a/" + std::to_string(i));
  return paths;
}

// With the file first, "a" is taken when the first child needs a parent, so the child's path is
// refused. With the file last, the children have made the directory and the file's own name
// already exists.
INSTANTIATE_TEST_SUITE_P(, FileWhereADirectoryGoes,
                         ::testing::Values(ClashCase{"FileFirst", file_then_children("a", 30), "Chemin inattendu"},
                                           ClashCase{"FileLast",
                                                     [] {
                                                       auto paths = file_then_children("a", 3);
                                                       // Moves "a" behind its children: "a/0", "a/1",
                                                       // "a/2", "a".
                                                       std::ranges::rotate(paths, paths.begin() + 1);
                                                       return paths;
                                                     }(),
                                                     "File exists (os error 17)"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(CheckZipEntryRanges, EmptyEntriesTakeNoRange) {
  TempDir dir;
  ZipLayout layout;
  layout.entries.push_back(entry("a", "", 0));
  // Shares the local header of "a". With data this would be an overlap, but an empty entry covers
  // no bytes that another could claim.
  layout.entries.push_back(entry("b", "", 0, [](ZipEntryLayout& e) { e.header_of = 0; }));
  layout.entries.push_back(entry("c", "data", 0));
  write_file(dir / "a.zip", build_zip(layout));
  auto archive = disk::ZipArchive::open(distribution::UniqueFd(::open((dir / "a.zip").c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_TRUE(archive) << failure_of(archive);
  auto overlap = disk::check_zip_entry_ranges(*archive);
  // An error and an overlap are different results: the first check is that the ranges could be
  // read at all, the second that none overlap.
  ASSERT_TRUE(overlap) << failure_of(overlap);
  EXPECT_FALSE(*overlap);
}

TEST(CheckZipEntryRanges, ComparesWithEveryEarlierEntry) {
  // The third entry reuses the first one's header: a check of neighbours only would miss it.
  TempDir dir;
  ZipLayout layout;
  layout.entries.push_back(entry("a", "first", 0));
  layout.entries.push_back(entry("b", "second", 0));
  layout.entries.push_back(entry("c", "first", 0, [](ZipEntryLayout& e) { e.header_of = 0; }));
  write_file(dir / "a.zip", build_zip(layout));
  auto archive = disk::ZipArchive::open(distribution::UniqueFd(::open((dir / "a.zip").c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_TRUE(archive) << failure_of(archive);
  // An error counts as false here, so the test passes only on a successful check that found the
  // overlap.
  EXPECT_EQ(disk::check_zip_entry_ranges(*archive).value_or(false), true);
}

}  // namespace
