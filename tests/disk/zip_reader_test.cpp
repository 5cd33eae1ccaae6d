/*
 * Checks the zip reader against libzip, against damaged archives and under interleaved or threaded
 * use. Archives come either from LibzipWriter, which has libzip write them, or from a ZipLayout
 * that build_zip turns into bytes, so that single fields can be made to disagree. Most tests write
 * the archive to a temporary directory, open it through open_archive and read entries to their
 * end. For sound archives the facts and data are compared with what libzip reports; for damaged
 * ones the first error text must match exactly. The last tests keep several readers of one archive
 * active and compare the bytes they return with the original contents.
 */
#include "disk/zip_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using disk::ZipArchive;
using disk_test::build_zip;
using disk_test::entry;
using disk_test::failure_of;
using disk_test::zip_of;
using disk_test::ZipEntryLayout;
using disk_test::ZipLayout;
using testing_support::TempDir;
using testing_support::write_file;

// Passes the descriptor straight on, without looking at the result of ::open, so a path that
// cannot be opened shows up as an error from ZipArchive::open.
distribution::Result<ZipArchive> open_archive(const fs::path& path) {
  return ZipArchive::open(distribution::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

// Reads one entry until read returns 0, which marks its end, so an empty entry gives an empty
// string. An error from opening or reading goes to the caller through TRY, and the bytes gathered
// so far are dropped.
distribution::Result<std::string> read_entry(ZipArchive& archive, std::size_t index) {
  auto reader = TRY(archive.open_entry(index));
  std::string data;
  std::vector<unsigned char> chunk(131072);
  for (;;) {
    std::size_t n = TRY(reader.read(chunk));
    if (n == 0) return data;
    data.append(reinterpret_cast<const char*>(chunk.data()), n);
  }
}

// read_all: "" when the archive opens and every entry reads to its end, else the first error.
std::string read_all(const fs::path& path) {
  auto archive = open_archive(path);
  if (!archive) return failure_of(archive);
  // Entries are read in directory order, so with several damaged entries the error is that of the
  // first.
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    auto data = read_entry(*archive, i);
    if (!data) return failure_of(data);
  }
  return "";
}

// The same size and seed give the same text: the standard fixes the output of mt19937, and the
// plain remainder avoids the distribution classes, whose results differ between implementations.
// The letters run from a to g.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  // Few distinct letters: compressible, yet not to nothing.
  for (char& c : text) c = static_cast<char>('a' + random() % 7);
  return text;
}

// ---- Agreement with libzip -------------------------------------------------------------------

struct LibzipFacts {
  // `name` is the name as libzip decodes it, `raw_name` the bytes it returns when asked for no
  // conversion, and `data` the content after decompression.
  std::string name, raw_name, data;
  std::uint64_t size = 0, compressed = 0;
  std::uint32_t crc = 0, attributes = 0;
  std::uint16_t method = 0;
  std::uint8_t host = 0;
  bool encrypted = false;
};

// Collects libzip's view of an archive, in directory order. ZIP_CHECKCONS asks libzip for stricter
// consistency checks on opening, so a badly built fixture is noticed here instead of being blamed
// on the reader.
std::vector<LibzipFacts> read_with_libzip(const fs::path& path) {
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (za == nullptr) {
    // ASSERT macros need a void function, so the failure is recorded by hand and an empty list
    // returned; the caller's entry count then differs for any archive that has entries.
    ADD_FAILURE() << "libzip cannot open " << path << ": " << error;
    return {};
  }
  std::vector<LibzipFacts> facts;
  // libzip returns a signed count, with -1 for no archive. Clamping it to 0 before the cast keeps
  // a negative value from becoming a huge loop bound.
  const auto entries = static_cast<zip_uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(za, 0), 0));
  for (zip_uint64_t i = 0; i < entries; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat_index(za, i, 0, &st), 0);
    LibzipFacts f;
    // The name pointers belong to the archive, so they are copied into strings before zip_discard
    // ends their life.
    f.name = st.name;
    f.raw_name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    f.size = st.size;
    f.compressed = st.comp_size;
    f.crc = st.crc;
    f.method = static_cast<std::uint16_t>(st.comp_method);
    f.encrypted = st.encryption_method != ZIP_EM_NONE;
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    EXPECT_EQ(zip_file_get_external_attributes(za, i, 0, &host, &attributes), 0);
    f.host = host;
    f.attributes = attributes;
    // If the entry cannot be opened, its data stays empty, and the later comparison fails for an
    // entry that has content.
    if (zip_file_t* file = zip_fopen_index(za, i, 0)) {
      std::vector<char> chunk(65536);
      zip_int64_t n;
      // zip_fread gives 0 at the end and -1 on an error. Both end the loop, so the check after it
      // tells a complete read from a broken one.
      while ((n = zip_fread(file, chunk.data(), chunk.size())) > 0)
        f.data.append(chunk.data(), static_cast<std::size_t>(n));
      EXPECT_EQ(n, 0) << zip_file_strerror(file);
      zip_fclose(file);
    }
    facts.push_back(std::move(f));
  }
  // Closes the archive without writing anything back, which suits an archive that was opened just
  // for reading.
  zip_discard(za);
  return facts;
}

// libzip reports a Unicode path extra's name even for ZIP_FL_ENC_RAW, so raw names are compared
// only where there is none.
void expect_same_facts(const fs::path& path, bool compare_raw_names = true) {
  std::vector<LibzipFacts> expected = read_with_libzip(path);
  auto archive = open_archive(path);
  ASSERT_TRUE(archive) << failure_of(archive);
  // The loop below indexes both lists by the same number, so the counts must agree first. It also
  // means that the two sides have to list the entries in the same order.
  ASSERT_EQ(archive->entries().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const disk::ZipEntry& entry = archive->entries()[i];
    EXPECT_EQ(entry.name, expected[i].name);
    if (compare_raw_names) {
      EXPECT_EQ(entry.raw_name, expected[i].raw_name);
    }
    EXPECT_EQ(entry.uncompressed_size, expected[i].size);
    EXPECT_EQ(entry.compressed_size, expected[i].compressed);
    EXPECT_EQ(entry.crc32, expected[i].crc);
    EXPECT_EQ(entry.method, expected[i].method);
    EXPECT_EQ(entry.encrypted, expected[i].encrypted);
    EXPECT_EQ(entry.host_system, expected[i].host);
    EXPECT_EQ(entry.external_attributes, expected[i].attributes);
    auto data = read_entry(*archive, i);
    // A read error ends the comparison here, before the missing value could be dereferenced.
    ASSERT_TRUE(data) << failure_of(data);
    EXPECT_EQ(*data, expected[i].data);
  }
}

// LibzipWriter writes a fixture archive with libzip itself, an independent writer.
class LibzipWriter {
 public:
  // A constructor cannot contain a fatal ASSERT, so a failed open is recorded and construction
  // goes on.
  explicit LibzipWriter(const fs::path& path) {
    int error = 0;
    za_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(za_, nullptr);
  }
  // Queues one entry; libzip writes it out in close(). The default attributes put the Unix mode of
  // a regular file, 0644, into the high 16 bits, which is where Unix hosts keep it.
  void add(const std::string& name, std::string data, zip_int32_t method, zip_uint8_t host = ZIP_OPSYS_UNIX,
           zip_uint32_t attributes = 0100644u << 16) {
    // libzip reads the buffer not here but in zip_close, so the data must outlive this call. The
    // string sits behind a pointer because growing the vector would move a short string's bytes.
    contents_.push_back(std::make_unique<std::string>(std::move(data)));
    // The final 0 tells libzip not to free the buffer, which contents_ owns.
    zip_source_t* source = zip_source_buffer(za_, contents_.back()->data(), contents_.back()->size(), 0);
    zip_int64_t index = zip_file_add(za_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << zip_strerror(za_);
    const auto added = static_cast<zip_uint64_t>(index);
    ASSERT_EQ(zip_set_file_compression(za_, added, method, 9), 0);
    ASSERT_EQ(zip_file_set_external_attributes(za_, added, 0, host, attributes), 0);
  }
  // libzip stores a directory as an entry whose name ends in a slash and adds the slash when the
  // name lacks one.
  void add_directory(const std::string& name) { ASSERT_GE(zip_dir_add(za_, name.c_str(), 0), 0); }
  void comment(const std::string& text) {
    // The format keeps the comment's length in 16 bits, so at most 65535 bytes fit through this
    // cast.
    ASSERT_EQ(zip_set_archive_comment(za_, text.data(), static_cast<zip_uint16_t>(text.size())), 0);
  }
  // Here libzip reads the queued buffers and writes the file. A successful zip_close also frees
  // the handle, so nothing may be added afterwards, and the archive cannot be opened for reading
  // before this call.
  void close() { ASSERT_EQ(zip_close(za_), 0) << zip_strerror(za_); }

 private:
  zip_t* za_ = nullptr;
  // Owns the bytes that libzip still points to until close() has run.
  std::vector<std::unique_ptr<std::string>> contents_;
};

// Puts stored, deflated, empty and directory entries into one archive. The two large ones exceed
// the 131072-byte chunk of read_entry and so take several reads. The DOS entry carries its
// attributes in the low bits, not as a Unix mode in the high ones.
TEST(ZipReaderAgreesWithLibzip, MixedEntriesWrittenByLibzip) {
  TempDir dir;
  LibzipWriter writer(dir / "a.zip");
  writer.add("BUILD.json", "{\"build\":1}", ZIP_CM_STORE);
  writer.add("quilvane_launcher", noise(1 << 20, 1), ZIP_CM_DEFLATE, ZIP_OPSYS_UNIX, 0100755u << 16);
  writer.add("lib/big.bin", noise(600000, 2), ZIP_CM_STORE);
  writer.add("dos.txt", "read-only", ZIP_CM_DEFLATE, ZIP_OPSYS_DOS, 0x21);
  writer.add("empty", "", ZIP_CM_DEFLATE);
  writer.add_directory("lib/sub");
  // The comment follows the end record and contains the two letters that zip signatures begin
  // with, so a backward search must not take them for a record.
  writer.comment("release comment PK");
  writer.close();
  expect_same_facts(dir / "a.zip");
}

TEST(ZipReaderAgreesWithLibzip, DirectoryLargerThanTheReadBuffer) {
  TempDir dir;
  LibzipWriter writer(dir / "many.zip");
  // A central directory record has 46 fixed bytes plus the name, here at least 11, so 1500 records
  // take more than 85000 bytes. Records of varying length then fall across the boundaries of any
  // smaller buffer.
  for (int i = 0; i < 1500; ++i) {
    writer.add("dir" + std::to_string(i % 13) + "/file-" + std::to_string(i), std::to_string(i * 7919),
               i % 2 == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE);
  }
  writer.close();
  expect_same_facts(dir / "many.zip");
}

// Covers forms that are set field by field with build_zip: zip64 sizes, data descriptors, a name
// in CP437 and a name given by a Unicode path extra field.
TEST(ZipReaderAgreesWithLibzip, HandBuiltForms) {
  const std::string cp437_name = "caf\x82.txt";  // CP437 e-acute, not UTF-8
  ZipLayout zip64 = zip_of({entry("a", noise(50000, 3), 8, [](ZipEntryLayout& e) { e.zip64 = true; }),
                            entry("b", "stored", 0, [](ZipEntryLayout& e) { e.zip64 = true; })});
  // The entries carry zip64 records of their own; this adds the archive-level zip64 end record as
  // well.
  zip64.zip64_end = true;
  const std::vector<std::pair<const char*, ZipLayout>> archives = {
      {"zip64", zip64},
      {"descriptor", zip_of({entry("a", noise(9000, 4), 8, [](ZipEntryLayout& e) { e.descriptor = true; }),
                             entry("b", "x", 0, [](ZipEntryLayout& e) { e.descriptor = true; })})},
      {"cp437", zip_of({entry(cp437_name, "x", 0)})},
      {"unicode extra", zip_of({entry("raw", "x", 0,
                                      [](ZipEntryLayout& e) {
                                        // The name bytes are plain "raw", while the extra field
                                        // gives the name in UTF-8. Local and central header get
                                        // the same field, because the reader refuses an entry
                                        // whose two headers decode to different names.
                                        e.central_extra = disk_test::unicode_path_extra("raw", "d\xc3\xa9j\xc3\xa0");
                                        e.local_extra = e.central_extra;
                                      })})},
  };
  for (const auto& [name, layout] : archives) {
    SCOPED_TRACE(name);
    TempDir dir;
    write_file(dir / "a.zip", build_zip(layout));
    // `name` is a char pointer, so it is wrapped in a string_view to compare the text and not the
    // addresses.
    expect_same_facts(dir / "a.zip", std::string_view(name) != "unicode extra");
  }
}

TEST(ZipReader, DecodedNamesKeepTheRawBytes) {
  TempDir dir;
  // Covers two ways of getting a name. Byte 0x82 is e-acute in CP437 and becomes c3 a9 in UTF-8,
  // and a Unicode path extra field replaces "evil" by "good". The extra field is in the central
  // header alone, which is enough here because the test just looks at the entry list.
  write_file(dir / "a.zip", build_zip(zip_of({entry("caf\x82", "x", 0), entry("evil", "y", 0, [](ZipEntryLayout& e) {
                                                e.central_extra = disk_test::unicode_path_extra("evil", "good");
                                              })})));
  auto archive = open_archive(dir / "a.zip");
  ASSERT_TRUE(archive) << failure_of(archive);
  EXPECT_EQ(archive->entries()[0].name, "caf\xc3\xa9");
  EXPECT_EQ(archive->entries()[0].raw_name, "caf\x82");
  EXPECT_EQ(archive->entries()[1].name, "good");
  EXPECT_EQ(archive->entries()[1].raw_name, "evil");
}

TEST(ZipReader, GivesTheLocalDataStart) {
  TempDir dir;
  write_file(dir / "a.zip", build_zip(zip_of({entry("abc", "1", 0), entry("de", "2", 0, [](ZipEntryLayout& e) {
                                                // Five bytes: a two-byte id, a two-byte length of 1
                                                // and one byte of data. The explicit length is
                                                // needed because the literal contains a zero byte.
                                                e.local_extra = std::string("\x99\x99\x01\x00z", 5);
                                              })})));
  auto archive = open_archive(dir / "a.zip");
  ASSERT_TRUE(archive) << failure_of(archive);
  // A local header has 30 fixed bytes, then the name and the extra field, so the first entry's
  // data starts at 30 + 3 = 33. Its single byte ends at 34, where the second header begins, and 34
  // + 30 + 2 + 5 = 71. An error turns into 0, which matches neither.
  EXPECT_EQ(archive->data_start(0).value_or(0), 30u + 3);
  EXPECT_EQ(archive->data_start(1).value_or(0), 34u + 30 + 2 + 5);
}

// ---- Malformed archives ----------------------------------------------------------------------

ZipLayout two_entries() { return zip_of({entry("a.txt", noise(3000, 5)), entry("b.txt", "plain", 0)}); }

// The end record is the last structure in the archive, so the search runs backwards; the directory
// begins at the first central header, so that search runs forwards.
std::size_t end_record_at(const std::string& bytes) { return bytes.rfind(std::string("PK\x05\x06", 4)); }
std::size_t directory_at(const std::string& bytes) { return bytes.find(std::string("PK\x01\x02", 4)); }

struct ReaderCase {
  const char* name;
  // Edits the description before the bytes are built, so the builder still works out whatever the
  // case does not override.
  std::function<void(ZipLayout&)> change;
  // Edits the finished bytes, for damage that the layout has no field for. Either function may be
  // null.
  std::function<void(std::string&)> corrupt;
  const char* failure;
};
void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

class ReaderRefuses : public ::testing::TestWithParam<ReaderCase> {};

// Expects an exact text from the whole path of opening the archive and reading its entries, so a
// case passes whichever of those steps finds the damage, as long as it is the first error.
TEST_P(ReaderRefuses, Cases) {
  ZipLayout layout = two_entries();
  if (GetParam().change) GetParam().change(layout);
  std::string bytes = build_zip(layout);
  if (GetParam().corrupt) GetParam().corrupt(bytes);
  TempDir dir;
  write_file(dir / "a.zip", bytes);
  EXPECT_EQ(read_all(dir / "a.zip"), GetParam().failure);
}

// The first cases and DataShorterThanRecorded expect success, which shows that the base and these
// forms are accepted. Fixed offsets follow the zip format: byte 4 of the end record begins the
// disk number, and byte 34 of a central header the disk its entry starts on. Inserting or erasing
// a byte leaves the recorded size and offset of the directory untouched, so they no longer fit the
// file.
INSTANTIATE_TEST_SUITE_P(
    , ReaderRefuses,
    ::testing::Values(
        ReaderCase{"Valid", nullptr, nullptr, ""},
        ReaderCase{"Zip64", [](ZipLayout& s) { s.zip64_end = true; s.entries[0].zip64 = true; }, nullptr, ""},
        ReaderCase{"DataDescriptor", [](ZipLayout& s) { s.entries[0].descriptor = true; }, nullptr, ""},
        ReaderCase{"Empty", nullptr, [](std::string& b) { b.clear(); }, "Not a zip archive"},
        ReaderCase{"ByteAfterEndRecord", nullptr, [](std::string& b) { b += 'x'; }, "Not a zip archive"},
        ReaderCase{"CutInsideEndRecord", nullptr, [](std::string& b) { b.pop_back(); }, "Not a zip archive"},
        ReaderCase{"CountBelowEntries", [](ZipLayout& s) { s.count = 1; }, nullptr, "Zip archive inconsistent"},
        ReaderCase{"CountAboveEntries", [](ZipLayout& s) { s.count = 3; }, nullptr, "Zip archive inconsistent"},
        ReaderCase{"HugeCount", [](ZipLayout& s) { s.count = 0xfffe; }, nullptr, "Zip archive inconsistent"},
        ReaderCase{"ByteCutFromDirectory", nullptr,
                   [](std::string& b) { b.erase(directory_at(b) + 10, 1); }, "Zip archive inconsistent"},
        ReaderCase{"ByteAddedBeforeDirectory", nullptr,
                   [](std::string& b) { b.insert(directory_at(b), "x"); }, "Zip archive inconsistent"},
        ReaderCase{"DirectoryCutShort", nullptr,
                   [](std::string& b) {
                     // The end record claims a directory 10 bytes shorter than the one written.
                     std::size_t end = end_record_at(b);
                     // Size and offset change by the same 10 in opposite directions, so the
                     // directory still ends where the end record begins. The sums agree, and the
                     // fault shows up when the first header is read 10 bytes too far in.
                     b[end + 12] = static_cast<char>(static_cast<unsigned char>(b[end + 12]) - 10);
                     b[end + 16] = static_cast<char>(static_cast<unsigned char>(b[end + 16]) + 10);
                   },
                   "Invalid central directory header"},
        ReaderCase{"CentralSignature", nullptr, [](std::string& b) { b[directory_at(b) + 3] = 9; },
                   "Invalid central directory header"},
        ReaderCase{"MultiDisk", nullptr, [](std::string& b) { b[end_record_at(b) + 4] = 1; },
                   "Multi-disk zip archives not supported"},
        ReaderCase{"EntryOnOtherDisk", nullptr, [](std::string& b) { b[directory_at(b) + 34] = 1; },
                   "Multi-disk zip archives not supported"},
        ReaderCase{"ExtraFieldCut", [](ZipLayout& s) { s.entries[1].central_extra = "\x01\x02\x03"; }, nullptr,
                   "Invalid extra field"},
        ReaderCase{"ExtraFieldTooLong",
                   [](ZipLayout& s) { s.entries[1].central_extra = std::string("\x55\x55\x09\x00zz", 6); },
                   nullptr, "Invalid extra field"},
        ReaderCase{"TwoZip64Records",
                   [](ZipLayout& s) {
                     // The flag makes the builder write one zip64 record, and the line below adds
                     // a second, empty one with the same id. Two of them would leave open which
                     // sizes count.
                     s.entries[0].zip64 = true;
                     s.entries[0].central_extra = std::string("\x01\x00\x00\x00", 4);
                   },
                   nullptr, "Invalid extra field"},
        ReaderCase{"Zip64RecordSignature", [](ZipLayout& s) { s.zip64_end = true; },
                   [](std::string& b) { b[b.rfind(std::string("PK\x06\x06", 4)) + 3] = 0; },
                   "Zip archive inconsistent"},
        ReaderCase{"LocalSignature", nullptr, [](std::string& b) { b[0] = 'Q'; }, "Invalid local file header"},
        ReaderCase{"LocalNameDiffers", [](ZipLayout& s) { s.entries[1].local_name = "c.txt"; }, nullptr,
                   "Local file header does not match central directory"},
        ReaderCase{"LocalMethodDiffers", [](ZipLayout& s) { s.entries[0].local_method = 0; }, nullptr,
                   "Local file header does not match central directory"},
        ReaderCase{"LocalSizeDiffers",
                   [](ZipLayout& s) {
                     // The central header claims one byte less than the compressed data has, while
                     // the local header keeps the real length.
                     s.entries[0].central_compressed = disk_test::deflate_raw(s.entries[0].data).size() - 1;
                   },
                   nullptr,
                   "Local file header does not match central directory"},
        ReaderCase{"LocalUnicodeNameDiffers",
                   [](ZipLayout& s) {
                     // The raw name is b.txt in both headers, so a comparison of raw bytes passes;
                     // the difference lies in the decoded names.
                     s.entries[1].central_extra = disk_test::unicode_path_extra("b.txt", "c.txt");
                     s.entries[1].local_extra = disk_test::unicode_path_extra("b.txt", "d.txt");
                   },
                   nullptr, "Local file header does not match central directory"},
        ReaderCase{"LocalUtf8FlagDiffers",
                   [](ZipLayout& s) {
                     s.entries[1].name = "b\xe9.txt";  // not UTF-8: CP437 without the flag
                     // 0x800 marks the name as UTF-8 in both headers. The byte edit then clears it
                     // in the local one: the name's first occurrence minus 30 is the start of that
                     // header, and byte 7 is the high half of its flags. The name bytes stay
                     // equal, yet the headers disagree on how to decode them.
                     s.entries[1].flags = 0x800;
                   },
                   [](std::string& b) { b[b.find("b\xe9.txt") - 30 + 7] = 0; },
                   "Local file header does not match central directory"},
        ReaderCase{"LocalEncryptionFlagDiffers", nullptr,
                   [](std::string& b) { b[6] = 1; },  // the first local header only
                   "Local file header does not match central directory"},
        ReaderCase{"DataRunsIntoDirectory", [](ZipLayout& s) { s.entries[1].central_compressed = 4000; },
                   nullptr, "Zip archive inconsistent"},
        ReaderCase{"StoredSizesDiffer",
                   [](ZipLayout& s) { s.entries[1].uncompressed = 6; }, nullptr, "Zip archive inconsistent"},
        ReaderCase{"CrcMismatch", [](ZipLayout& s) { s.entries[0].crc = 12345; }, nullptr, "CRC error"},
        ReaderCase{"StoredCrcMismatch", [](ZipLayout& s) { s.entries[1].crc = 12345; }, nullptr, "CRC error"},
        ReaderCase{"DeflateCutShort",
                   [](ZipLayout& s) {
                     std::string payload = disk_test::deflate_raw(s.entries[0].data);
                     // Without its last three bytes the stream has no proper end, so decompression
                     // runs out of input. That is reported as bad data, not as a short entry.
                     payload.resize(payload.size() - 3);
                     s.entries[0].payload = payload;
                   },
                   nullptr, "Compressed data invalid"},
        ReaderCase{"BytesAfterDeflateStream",
                   [](ZipLayout& s) { s.entries[0].payload = disk_test::deflate_raw(s.entries[0].data) + "zz"; },
                   nullptr, "Zip archive inconsistent"},
        ReaderCase{"DeflateGarbage", [](ZipLayout& s) { s.entries[0].payload = "\xff\xff\xff\xff\xff"; }, nullptr,
                   "Compressed data invalid"},
        // Fewer bytes with a matching CRC-32 end cleanly: the caller compares with its own size.
        ReaderCase{"DataShorterThanRecorded",
                   [](ZipLayout& s) { s.entries[0].uncompressed = s.entries[0].data.size() + 1; }, nullptr, ""},
        ReaderCase{"DataLongerThanRecorded",
                   [](ZipLayout& s) { s.entries[0].uncompressed = s.entries[0].data.size() - 1; }, nullptr,
                   "Zip archive inconsistent"},
        ReaderCase{"Encrypted", [](ZipLayout& s) { s.entries[1].flags = 1; }, nullptr, "No password provided"},
        ReaderCase{"StrongEncryption", [](ZipLayout& s) { s.entries[1].flags = 0x41; }, nullptr,
                   "No password provided"},
        ReaderCase{"Bzip2", [](ZipLayout& s) { s.entries[1].method = 12; }, nullptr,
                   "Compression method not supported"}),
    [](const auto& p) { return std::string(p.param.name); });

// inspect_entry reports what open_entry would refuse to decode, yet still checks the local header.
TEST(ZipReader, InspectLeavesEncryptionAndMethodToTheCaller) {
  TempDir dir;
  ZipLayout layout = two_entries();
  // Method 12 and the encryption bit are facts about an entry, so opening and inspecting succeed
  // and the caller can read both from the entry list. Decoding is what fails.
  layout.entries[0].method = 12;
  layout.entries[1].flags = 1;
  write_file(dir / "a.zip", build_zip(layout));
  auto archive = open_archive(dir / "a.zip");
  ASSERT_TRUE(archive) << failure_of(archive);
  EXPECT_EQ(failure_of(archive->inspect_entry(0)), "");
  EXPECT_EQ(failure_of(archive->inspect_entry(1)), "");
  EXPECT_EQ(archive->entries()[0].method, 12);
  EXPECT_TRUE(archive->entries()[1].encrypted);
  EXPECT_EQ(failure_of(archive->open_entry(0)), "Compression method not supported");
  EXPECT_EQ(failure_of(archive->open_entry(1)), "No password provided");

  std::string bytes = build_zip(two_entries());
  bytes[6] = 1;  // the first local header claims encryption the central directory does not
  write_file(dir / "b.zip", bytes);
  auto mismatched = open_archive(dir / "b.zip");
  // Opening succeeds although a local header disagrees, so such a mismatch comes to light when the
  // entry is inspected or opened, not before.
  ASSERT_TRUE(mismatched) << failure_of(mismatched);
  EXPECT_EQ(failure_of(mismatched->inspect_entry(0)), "Local file header does not match central directory");
}

// ---- Readers at once -------------------------------------------------------------------------

// Stored and deflated entries, each many read buffers long.
ZipLayout many_entries(std::vector<std::string>& contents) {
  ZipLayout layout;
  // Even entries are deflated and odd ones stored, from 60000 to 75000 bytes, each with a seed of
  // its own so that mixed-up bytes are noticed. The contents are appended to the caller's vector,
  // which must be empty at the start for its index to equal the entry's index.
  for (int i = 0; i < 16; ++i) {
    contents.push_back(noise(60000 + 1000 * static_cast<std::size_t>(i), static_cast<unsigned>(40 + i)));
    std::string name = "e";
    name += std::to_string(i);
    layout.entries.push_back(entry(name, contents.back(), i % 2 == 0 ? 8 : 0));
  }
  return layout;
}

// Readers opened together and read in turns, a little each time: none sees another's bytes.
TEST(ZipReader, ReadersInTurnShareNothing) {
  TempDir dir;
  std::vector<std::string> contents;
  write_file(dir / "a.zip", build_zip(many_entries(contents)));
  auto archive = open_archive(dir / "a.zip");
  ASSERT_TRUE(archive) << failure_of(archive);
  // Holds a reader for each entry at the same time, so any buffer or file position common to two
  // of them would be disturbed by the turns below.
  std::vector<disk::ZipEntryReader> readers;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    auto reader = archive->open_entry(i);
    ASSERT_TRUE(reader) << failure_of(reader);
    readers.push_back(std::move(*reader));
  }
  std::vector<std::string> read(contents.size());
  std::vector<unsigned char> chunk(3000);
  // Goes round until a whole round brings no bytes. At 3000 bytes a turn the shortest entry needs
  // at least 20 rounds, and readers that finish early are read again, so read must keep returning
  // 0 after the end.
  for (bool any = true; any;) {
    any = false;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      auto n = readers[i].read(chunk);
      ASSERT_TRUE(n) << i << ": " << failure_of(n);
      read[i].append(reinterpret_cast<const char*>(chunk.data()), *n);
      any = any || *n > 0;
    }
  }
  // Compares inside EXPECT_TRUE, so a mismatch prints the index and not two texts of 60000 bytes
  // or more.
  for (std::size_t i = 0; i < contents.size(); ++i) EXPECT_TRUE(read[i] == contents[i]) << i;
}

// Threads opening, inspecting and reading entries of one archive at once (the thread sanitizer
// build finds any state they share).
TEST(ZipReader, ThreadsReadOneArchiveAtOnce) {
  TempDir dir;
  std::vector<std::string> contents;
  write_file(dir / "a.zip", build_zip(many_entries(contents)));
  auto archive = open_archive(dir / "a.zip");
  ASSERT_TRUE(archive) << failure_of(archive);
  // The threads go through a const reference, so they can call just the const members of the
  // archive.
  const ZipArchive& shared = *archive;
  constexpr unsigned kThreads = 8;
  // Sized in full before the threads start: each thread writes to its own row, and no vector of
  // rows or strings grows, so the results need no lock.
  std::vector<std::vector<std::string>> read(kThreads, std::vector<std::string>(contents.size()));
  {
    // The jthreads join when this scope ends, so the comparison below starts after the last write.
    std::vector<std::jthread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        // Every thread reads every entry, starting at a different one.
        for (std::size_t k = 0; k < contents.size(); ++k) {
          // Thread t starts at entry 2t and wraps round: with 16 entries, thread 3 begins at 6 and
          // reaches entry 0 at k = 10.
          const std::size_t i = (k + t * 2) % contents.size();
          // A failure leaves this thread's string empty or short. No entry is empty, so the
          // comparison after the join reports it from the main thread.
          if (!shared.inspect_entry(i) || !shared.data_start(i)) continue;
          auto reader = shared.open_entry(i);
          if (!reader) continue;
          // Chunk sizes run from 5000 to 5700 bytes, so the threads do not step through an entry
          // in equal strides.
          std::vector<unsigned char> chunk(5000 + 100 * t);
          for (;;) {
            auto n = reader->read(chunk);
            if (!n || *n == 0) break;
            read[t][i].append(reinterpret_cast<const char*>(chunk.data()), *n);
          }
        }
      });
    }
  }
  for (unsigned t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < contents.size(); ++i) EXPECT_TRUE(read[t][i] == contents[i]) << t << " " << i;
  }
}

TEST(ZipReader, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "d");
  // Opening a directory with O_RDONLY succeeds, so the descriptor is valid and the refusal has to
  // come from ZipArchive::open.
  auto archive = ZipArchive::open(distribution::UniqueFd(::open((dir / "d").c_str(), O_RDONLY | O_CLOEXEC)));
  EXPECT_EQ(failure_of(archive), "Not a zip archive");
}

TEST(ZipReader, FindsTheEndRecordBehindTheLongestComment) {
  TempDir dir;
  ZipLayout layout = two_entries();
  // The longest comment that the 16-bit length field can describe. The end record has 22 fixed
  // bytes, so it begins 22 + 65535 = 65557 bytes before the end of the file, the farthest back
  // that the search has to reach.
  layout.comment = std::string(65535, 'c');
  write_file(dir / "a.zip", build_zip(layout));
  EXPECT_EQ(read_all(dir / "a.zip"), "");
}

}  // namespace
