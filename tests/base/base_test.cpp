// The bottom layer: the SHA-256 stream and the read-and-hash loop, temporary names, the write
// loop and ASCII text. The file-access rules and durable writes are tested with the store.

#include "distribution/base.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "support/failure.hpp"
#include "support/temp_dir.hpp"

namespace {

using distribution::Result;
using distribution::Sha256Stream;
using distribution::TempFile;
using distribution::UniqueFd;
using testing_support::failure_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The SHA-256 of no bytes at all. It is expected wherever nothing, or only empty pieces, went into
// a stream.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// ---- SHA-256 ------------------------------------------------------------------

struct DigestCase {
  const char* name;
  std::vector<std::string> pieces;
  const char* digest;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages, not a dump of the struct, whose pieces may hold binary bytes.
void PrintTo(const DigestCase& c, std::ostream* out) { *out << c.name; }

class Sha256Digest : public ::testing::TestWithParam<DigestCase> {};

// The digest depends on the joined bytes alone, not on how they were cut: "a", "" and "bc" must
// give the digest of "abc", and an empty piece changes nothing.
TEST_P(Sha256Digest, OfThePiecesInOrder) {
  Sha256Stream sha;
  for (const std::string& piece : GetParam().pieces) sha.update(piece);
  auto hex = sha.hex();
  ASSERT_EQ(failure_of(hex), "");
  EXPECT_EQ(*hex, GetParam().digest);
}

// The explicit length 2 in the Binary case keeps the NUL; built from a plain C string the piece
// would end before its first byte. The last argument turns each case name into the test's suffix,
// so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Streams, Sha256Digest,
    ::testing::Values(DigestCase{"Nothing", {}, kEmptyDigest}, DigestCase{"EmptyPieces", {"", ""}, kEmptyDigest},
                      DigestCase{"Whole", {"abc"}, kAbcDigest}, DigestCase{"Split", {"a", "", "bc"}, kAbcDigest},
                      DigestCase{"Binary",
                                 {std::string("\0\xff", 2)},
                                 "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"}),
    [](const auto& p) { return std::string(p.param.name); });

// A digest is given once: a second hex(), or one from a stream moved away, fails instead of
// passing off some other value as the digest.
TEST(Sha256Stream, FailsClosedOnceEndedOrMovedFrom) {
  Sha256Stream sha;
  sha.update("abc");
  ASSERT_EQ(failure_of(sha.hex()), "");
  EXPECT_EQ(failure_of(sha.hex()), "SHA-256");

  Sha256Stream from;
  from.update("a");
  Sha256Stream to(std::move(from));
  to.update("bc");
  // This update must not reach the state that now belongs to `to`. If the two still shared it,
  // `to` would hash "abcbc" and miss the digest expected below.
  from.update("bc");
  EXPECT_EQ(failure_of(from.hex()), "SHA-256");
  EXPECT_EQ(to.hex().value_or(""), kAbcDigest);

  Sha256Stream assigned;
  // The assignment must replace the target's own state as well: had `assigned` kept its fresh one,
  // hex() would succeed with the digest of nothing.
  assigned = std::move(to);
  EXPECT_EQ(failure_of(assigned.hex()), "SHA-256");  // `to` had already ended
}

TEST(Sha256Stream, FreshAfterAssignment) {
  Sha256Stream sha;
  sha.update("abc");
  // Assigning a new stream drops the "abc" taken in so far, so a stream can be used again this
  // way.
  sha = Sha256Stream();
  EXPECT_EQ(sha.hex().value_or(""), kEmptyDigest);
}

// ---- The read-and-hash loop -------------------------------------------------------

class FileSha256 : public ::testing::Test {
 protected:
  // Each call rewrites the same file and opens it at offset 0. A failed open is not reported here;
  // the descriptor is then invalid, and the caller's next check shows it.
  UniqueFd open_file(const std::string& bytes) {
    write_file(dir_ / "file", bytes);
    return UniqueFd(::open((dir_ / "file").c_str(), O_RDONLY | O_CLOEXEC));
  }
  TempDir dir_;
};

TEST_F(FileSha256, HashesFromTheOffsetToTheEnd) {
  UniqueFd fd = open_file("xxabc");
  ASSERT_TRUE(fd.valid());
  // Skipping two of the five bytes leaves "abc", exactly the limit of 3. So the limit is inclusive
  // and counts the bytes read from here on, not the size of the file.
  ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);
  auto read = distribution::file_sha256(fd.get(), 3);
  ASSERT_EQ(failure_of(read), "");
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->size, 3u);
  EXPECT_EQ((*read)->sha256, kAbcDigest);
}

TEST_F(FileSha256, MoreThanTheLimitGivesNothing) {
  // Past one read chunk, so the limit is met in the middle of the loop.
  const std::string bytes(300000, 'z');
  UniqueFd fd = open_file(bytes);
  auto over = distribution::file_sha256(fd.get(), bytes.size() - 1);
  // Going over the limit is not an error: the Result succeeds and holds an empty optional. Callers
  // have to test both levels before they use the digest.
  ASSERT_EQ(failure_of(over), "");
  EXPECT_FALSE(over->has_value());
  // The call above moved the file offset. Without the rewind the second read would start where the
  // first stopped, and its size would fall short.
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  auto exact = distribution::file_sha256(fd.get(), bytes.size());
  ASSERT_EQ(failure_of(exact), "");
  ASSERT_TRUE(exact->has_value());
  EXPECT_EQ((*exact)->size, bytes.size());
}

TEST_F(FileSha256, StopsWithTheErrorOfKeepGoing) {
  UniqueFd fd = open_file(std::string(300000, 'z'));
  int asked = 0;
  // The limit lies far above the 300000 bytes, so only the callback can end this loop. It agrees
  // once and refuses the second time, and a count of exactly 2 shows that it is not asked again
  // after its error.
  auto read = distribution::file_sha256(fd.get(), 1000000, [&]() -> Result<> {
    if (++asked == 2) return distribution::fail("CANCELLED");
    return {};
  });
  EXPECT_EQ(failure_of(read), "CANCELLED");
  EXPECT_EQ(asked, 2);
}

TEST_F(FileSha256, ReadErrorIsTheOsError) {
  // Linux lets a directory be opened for reading but refuses read() on it with EISDIR, number 21,
  // which gives a read error without any special device.
  UniqueFd fd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(failure_of(distribution::file_sha256(fd.get(), 10)), "Is a directory (os error 21)");
}

// ---- Temporary files and the write loop -----------------------------------------------

TEST(RandomSuffix, SixLettersOrDigits) {
  for (int i = 0; i < 100; ++i) {
    const std::string suffix = distribution::random_suffix();
    ASSERT_EQ(suffix.size(), 6u);
    // The cast matters because isalnum is undefined for a negative char.
    for (char c : suffix) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << suffix;
  }
}

TEST(TempFile, TakenNamesAreDrawnAgainThenFailWithEexist) {
  TempDir dir;
  // A temporary name is ".tmp" and the drawn suffix, so this file takes the one name the callback
  // below can offer, and each attempt collides until the limit of 65536 draws.
  write_file(dir / ".tmpAAAAAA", "");
  int draws = 0;
  auto temp = TempFile::create_in(dir.path(), [&] {
    ++draws;
    return std::string("AAAAAA");
  });
  ASSERT_FALSE(temp);
  EXPECT_EQ(temp.error().os_errno, EEXIST);
  EXPECT_EQ(draws, 65536);

  auto next = TempFile::create_in(dir.path(), [&] { return ++draws % 2 == 0 ? "AAAAAA" : "BBBBBB"; });
  ASSERT_EQ(failure_of(next), "");
  EXPECT_EQ(next->path(), dir / ".tmpBBBBBB");
}

TEST(TempFile, ClosedThenPersistedKeepsItsBytes) {
  TempDir dir;
  auto temp = TempFile::create_in(dir.path());
  ASSERT_EQ(failure_of(temp), "");
  ASSERT_EQ(failure_of(temp->write_all("kept")), "");
  ASSERT_EQ(failure_of(temp->close()), "");
  // The descriptor is closed by now, so moving the file onto its target must work without it.
  ASSERT_EQ(failure_of(temp->persist_replace(dir / "target")), "");
  EXPECT_EQ(read_file(dir / "target"), "kept");
}

TEST(WriteAll, WritesEveryByteOrGivesTheOsError) {
  TempDir dir;
  UniqueFd fd(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  const std::string bytes(1 << 20, 'w');
  ASSERT_EQ(failure_of(distribution::write_all(fd.get(), bytes)), "");
  EXPECT_EQ(read_file(dir / "out"), bytes);

  // The descriptor is valid but open for reading only, so write() itself answers EBADF, number 9.
  UniqueFd read_only(::open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(failure_of(distribution::write_all(read_only.get(), "x")), "Bad file descriptor (os error 9)");
  EXPECT_EQ(failure_of(distribution::write_all(read_only.get(), "")), "");  // nothing to write, no call
}

TEST(PwriteAll, WritesAtTheOffsetAndLeavesTheFileOffset) {
  TempDir dir;
  write_file(dir / "out", "0123456789");
  UniqueFd fd(::open((dir / "out").c_str(), O_RDWR | O_CLOEXEC));
  // "ab" at 3 turns "0123456789" into "012ab56789". "yz" at 12 then leaves bytes 10 and 11
  // unwritten; they read as zeros, and the file is 14 bytes long.
  ASSERT_EQ(failure_of(distribution::pwrite_all(fd.get(), "ab", 3)), "");
  ASSERT_EQ(failure_of(distribution::pwrite_all(fd.get(), "yz", 12)), "");  // past the end: a hole between
  // A seek of 0 from the current position only reports the offset, which positioned writes must
  // leave at 0.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
  EXPECT_EQ(read_file(dir / "out"), std::string("012ab56789\0\0yz", 14));
}

TEST(UniqueFd, CloseReportsItsFailure) {
  TempDir dir;
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(failure_of(fd.close()), "");
  EXPECT_FALSE(fd.valid());
  // The first close gave up the number, so the second cannot close a descriptor that has since
  // been opened under the same number.
  EXPECT_EQ(failure_of(fd.close()), "Bad file descriptor (os error 9)");  // nothing left to close
}

// ---- ASCII text ----------------------------------------------------------------

struct IequalCase {
  const char* name;
  std::string a;
  std::string b;
  bool equal;
};
void PrintTo(const IequalCase& c, std::ostream* out) { *out << c.name; }

class AsciiIequal : public ::testing::TestWithParam<IequalCase> {};

TEST_P(AsciiIequal, Cases) { EXPECT_EQ(distribution::ascii_iequal(GetParam().a, GetParam().b), GetParam().equal); }

// Upper and lower case letters differ only in bit 0x20, but so do '@' and '`', '[' and '{', and
// the UTF-8 bytes 0x89 and 0xA9. A comparison that merely ignored that bit would call these pairs
// equal.
INSTANTIATE_TEST_SUITE_P(
    Texts, AsciiIequal,
    ::testing::Values(IequalCase{"SameCase", "etag", "etag", true},
                      IequalCase{"MixedCase", "Content-Type", "cONTENT-tYPE", true}, IequalCase{"Empty", "", "", true},
                      IequalCase{"Longer", "ETag", "ETags", false},
                      // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a', and UTF-8 bytes stay.
                      IequalCase{"NeighboursOfLetters", "@[", "`{", false},
                      IequalCase{"Utf8", "\xc3\x89", "\xc3\xa9", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AsciiLower, LowersOnlyAsciiLetters) {
  // '@' and '[' are the neighbours of 'A' and 'Z', so they catch a range that is one too wide at
  // either end.
  EXPECT_EQ(distribution::to_ascii_lower("Multipart/MIXED@Z[\xc3\x89"), "multipart/mixed@z[\xc3\x89");
  EXPECT_EQ(distribution::trim_blanks(" \t no-store \t"), "no-store");
}

}  // namespace
