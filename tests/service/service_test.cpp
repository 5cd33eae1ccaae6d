/*
 * Runs the metadata and range fetches against a loopback HTTPS server, and the Retry-After and
 * HTTP date parsers on plain strings without any server. A fetch test puts a route on the server,
 * may script a fault for the next request to it, calls the fetch and compares what comes back. The
 * route has to match the path the client asks for, and for objects that path contains the SHA-256
 * of the content the client expects. Small helpers turn a body, an absence or a failure into one
 * string, so that table rows can state their expected outcome as text. The tables cover single
 * responses, while the separate tests cover sequences of requests, sent headers, transport
 * failures and bodies that break off.
 */
#include "distribution/service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "service/store_fixture.hpp"

namespace {

using namespace distribution;
using namespace testing_support;
using namespace std::chrono_literals;

// Exactly 7 bytes long. The limit cases with 6 and 7 and the raw response with "Content-Length:
// 7x" depend on that length, so changing the text means changing those rows too.
const std::string kDocument = "{\"a\":1}";
constexpr const char* kChannelPath = "channels/launcher/linux-x64/stable";

// ---- fetch_metadata -----------------------------------------------------------

struct MetadataCase {
  // Becomes the last part of the GoogleTest name, so it has to be unique within the table and made
  // of letters, digits and underscores only.
  const char* name;
  const char* path;  // resource fetched; a route with kDocument is put there
  bool channel;      // serve it with the channel headers
  // Describes how the one response departs from the normal one. An empty {} leaves the route's
  // response as it is.
  Fault fault;
  // Largest accepted body in bytes, inclusive: a 7-byte body passes with 7 and fails with 6.
  std::size_t limit;
  const char* outcome;  // the body, "absent", or the failure text
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const MetadataCase& c, std::ostream* os) { *os << c.name; }

// Folds the three possible results into one string: failure, success without a document, and
// success with a body. The outer test must come first, because the optional exists only on
// success. A body that reads "absent" would look the same as a missing document, so no row may use
// that text.
std::string metadata_outcome(const Result<std::optional<std::string>>& r) {
  if (!r) return failure_text(r.error());
  return r->has_value() ? **r : "absent";
}

// Takes WithParamInterface and not TestWithParam, because the latter would bring in a second
// ::testing::Test base next to the one from StoreFixture.
class FetchMetadata : public StoreFixture, public ::testing::WithParamInterface<MetadataCase> {};

TEST_P(FetchMetadata, Cases) {
  const MetadataCase& c = GetParam();
  // The route is put even for the cases that expect "absent" or a failure, so those outcomes come
  // from the scripted fault and not from an unknown path.
  server.put(c.path, c.channel ? Route::channel(kDocument) : Route::metadata(kDocument));
  server.script(c.path, {c.fault});
  // The left side is a std::string, so the const char* outcome is compared as text and not by
  // address.
  EXPECT_EQ(metadata_outcome(fetch_metadata(service(), c.path, c.limit)), c.outcome);
}

const std::string kBody = kDocument;
const std::size_t kLimit = kDocument.size();
// Has the quotes and the 64 characters of a proper tag, so the case that uses it differs from a
// good response in the digest alone.
const std::string kBadDigestEtag = "\"" + std::string(64, '0') + "\"";

// The size rows cover both ways to learn a length: with limit 6 the 7-byte body fails whether its
// length is announced or it arrives chunked. SIZE_MAX is there because a limit plus one would wrap
// to 0. Header rows show that values are parsed, not searched: "multipart/mixed" inside a
// parameter is harmless, "no-store" counts in any letter case and with blanks or tabs around it,
// but "no-store-please" does not count. The last row serves a path outside the channels without
// the channel headers and still expects the body.
INSTANTIATE_TEST_SUITE_P(
    , FetchMetadata,
    ::testing::Values(
        MetadataCase{"Plain", "roots/2", false, {}, 100, "{\"a\":1}"},
        MetadataCase{"Missing", "roots/2", false, {.status = 404}, 100, "absent"},
        MetadataCase{"Redirect",
                     "roots/2",
                     false,
                     {.status = 302, .add_headers = {{"Location", "https://127.0.0.1:1/"}}},
                     100,
                     "NETWORK"},
        MetadataCase{"ServerError", "roots/2", false, {.status = 500}, 100, "NETWORK"},
        MetadataCase{"NotModified", "roots/2", false, {.status = 304}, 100, "NETWORK"},
        MetadataCase{"Gzip", "roots/2", false, {.gzip = true}, 100, "unexpected encoding"},
        MetadataCase{
            "IdentityAnyCase", "roots/2", false, {.add_headers = {{"Content-Encoding", "IDENTITY"}}}, 100, "{\"a\":1}"},
        MetadataCase{"EncodingTwice",
                     "roots/2",
                     false,
                     {.add_headers = {{"Content-Encoding", "identity"}, {"content-encoding", "identity"}}},
                     100,
                     "duplicate header"},
        MetadataCase{"Multipart", "roots/2", false, {.multipart = true}, 100, "multipart"},
        MetadataCase{"MultipartUpperCase",
                     "roots/2",
                     false,
                     {.set_headers = {{"Content-Type", "Multipart/Mixed; boundary=x"}}},
                     100,
                     "multipart"},
        MetadataCase{"MultipartWordInParameter",
                     "roots/2",
                     false,
                     {.set_headers = {{"Content-Type", "text/plain; x=multipart/mixed"}}},
                     100,
                     "{\"a\":1}"},
        MetadataCase{"ExactlyTheLimit", "roots/2", false, {}, 7, "{\"a\":1}"},
        MetadataCase{"LargestLimit", "roots/2", false, {}, SIZE_MAX, "{\"a\":1}"},
        MetadataCase{"OneOverAnnounced", "roots/2", false, {}, 6, "metadata size"},
        MetadataCase{"OneOverChunked", "roots/2", false, {.chunked = true}, 6, "metadata size"},
        MetadataCase{"ChunkedWithinLimit", "roots/2", false, {.chunked = true}, 7, "{\"a\":1}"},
        MetadataCase{"LengthNotANumber",
                     "roots/2",
                     false,
                     {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 7x\r\n\r\n{\"a\":1}"},
                     100,
                     "metadata size"},
        MetadataCase{
            "LengthTwice", "roots/2", false, {.add_headers = {{"Content-Length", "7"}}}, 100, "duplicate header"},
        MetadataCase{"HeaderValueNotAscii",
                     "roots/2",
                     false,
                     {.set_headers = {{"Content-Type", "text/\x80"}}},
                     100,
                     "header value"},
        MetadataCase{"Channel", kChannelPath, true, {}, 100, "{\"a\":1}"},
        MetadataCase{"ChannelPrivateNoStore",
                     kChannelPath,
                     true,
                     {.set_headers = {{"Cache-Control", "private, No-Store"}}},
                     100,
                     "{\"a\":1}"},
        MetadataCase{"ChannelNoStoreWithBlanks",
                     kChannelPath,
                     true,
                     {.set_headers = {{"Cache-Control", "max-age=0 ,\tno-store\t, private"}}},
                     100,
                     "{\"a\":1}"},
        MetadataCase{"ChannelNoCacheOnly",
                     kChannelPath,
                     true,
                     {.set_headers = {{"Cache-Control", "no-cache"}}},
                     100,
                     "channel cache"},
        MetadataCase{"ChannelNoStoreAsPrefix",
                     kChannelPath,
                     true,
                     {.set_headers = {{"Cache-Control", "no-store-please"}}},
                     100,
                     "channel cache"},
        MetadataCase{
            "ChannelCacheMissing", kChannelPath, true, {.remove_headers = {"Cache-Control"}}, 100, "missing header"},
        MetadataCase{"ChannelCacheTwice",
                     kChannelPath,
                     true,
                     {.add_headers = {{"Cache-Control", "no-store"}}},
                     100,
                     "duplicate header"},
        MetadataCase{"ChannelEtagUnquoted",
                     kChannelPath,
                     true,
                     {.set_headers = {{"ETag", sha256_hex_of(kDocument)}}},
                     100,
                     "channel ETag"},
        MetadataCase{"ChannelEtagWeak",
                     kChannelPath,
                     true,
                     {.set_headers = {{"ETag", "W/\"" + sha256_hex_of(kDocument) + "\""}}},
                     100,
                     "channel ETag"},
        MetadataCase{"ChannelEtagOtherDigest",
                     kChannelPath,
                     true,
                     {.set_headers = {{"ETag", kBadDigestEtag}}},
                     100,
                     "channel ETag"},
        MetadataCase{"ChannelEtagMissing", kChannelPath, true, {.remove_headers = {"ETag"}}, 100, "missing header"},
        MetadataCase{"ChannelEtagTwice",
                     kChannelPath,
                     true,
                     {.add_headers = {{"ETag", "\"" + sha256_hex_of(kDocument) + "\""}}},
                     100,
                     "duplicate header"},
        MetadataCase{"ChannelRulesOnlyOnChannels", "manifests/x", false, {}, 100, "{\"a\":1}"}),
    [](const auto& p) { return std::string(p.param.name); });

class Metadata : public StoreFixture {};

TEST_F(Metadata, SendsIdentityAndNoCacheOnOneConnection) {
  server.put("roots/2", Route::metadata(kDocument));
  ASSERT_EQ(metadata_outcome(fetch_metadata(service(), "roots/2", 100)), kDocument);
  // Nothing was put at roots/3, so this request gets a 404. It stands between two good fetches to
  // show that an error response does not cost the connection.
  ASSERT_EQ(metadata_outcome(fetch_metadata(service(), "roots/3", 100)), "absent");
  ASSERT_EQ(metadata_outcome(fetch_metadata(service(), "roots/2", 100)), kDocument);
  auto requests = server.requests();
  // Has to be an ASSERT, since requests[0] below would be out of bounds on an empty list.
  ASSERT_EQ(requests.size(), 3u);
  const Request& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  // The client adds the "/api/v2/" prefix. The paths given to put and fetch_metadata leave it out.
  EXPECT_EQ(r.target, "/api/v2/roots/2");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.header("Accept-Encoding"), "identity");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.header("Accept"), "*/*");
  // Counting tells a header that was not sent from one sent with an empty value.
  EXPECT_EQ(r.header_count("User-Agent"), 0u);
  EXPECT_EQ(r.header_count("Range"), 0u);
  // The 404 is read to its end, so every request shares the first connection.
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(Metadata, TransportFailuresAreNetwork) {
  // The body of 100000 bytes stays below the limit of 200000 used here, so a failure can't be the
  // size check and must come from the broken transfer.
  server.put("roots/2", Route::metadata(std::string(100000, 'x')));
  server.script("roots/2", {Fault{.cut_after = 1000}});
  auto cut = fetch_metadata(service(), "roots/2", 200000);
  // Stops the test on an unexpected success, because error() is meaningful only on a failed
  // result.
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "NETWORK");
  ASSERT_NE(cut.error().cause, nullptr);

  // A body shorter than its Content-Length, the connection then closed.
  server.script("roots/2", {Fault{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"a\":1}"}});
  // The head promises 20 bytes and 7 arrive. The 7 bytes are a complete document, so accepting
  // them would hide the truncation.
  auto short_body = fetch_metadata(service(), "roots/2", 200000);
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error().message, "NETWORK");
  EXPECT_NE(short_body.error().cause, nullptr);

  // This fault breaks the head itself: a header line without a colon makes the response
  // unparsable, which counts as a transport failure with a cause and not as a bad document.
  server.script("roots/2", {Fault{.raw = "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n"}});
  auto malformed = fetch_metadata(service(), "roots/2", 200000);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message, "NETWORK");
  EXPECT_NE(malformed.error().cause, nullptr);
}

TEST_F(Metadata, EndlessBodyStopsPastTheLimit) {
  Route endless;
  // 2 to the power of 40 bytes, or 1 TiB. The shift needs the 64-bit type, as it would be
  // undefined on a 32-bit int.
  endless.size = std::uint64_t{1} << 40;
  // Fills each requested piece on demand, so the huge body never exists in memory. The offset is
  // ignored because every byte is the same.
  endless.generate = [](std::uint64_t, char* out, std::size_t n) { std::memset(out, 'x', n); };
  server.put("roots/2", endless);
  // Chunked transfer announces no length, so the client can only notice the excess by counting
  // what it reads. The fault covers one request, and the second fetch below gets the normal
  // response with its Content-Length.
  server.script("roots/2", {Fault{.chunked = true}});
  EXPECT_EQ(metadata_outcome(fetch_metadata(service(), "roots/2", 65536)), "metadata size");
  // Announced, it is refused before the body is read.
  EXPECT_EQ(metadata_outcome(fetch_metadata(service(), "roots/2", 65536)), "metadata size");
  // Replaces the endless route. The fetch that follows shows that the service object still works
  // after it has abandoned two responses.
  server.put("roots/2", Route::metadata(kDocument));
  EXPECT_EQ(metadata_outcome(fetch_metadata(service(), "roots/2", 65536)), kDocument);
}

TEST_F(Metadata, HeaderFlood) {
  Fault flood;
  // Adds up to about 559,000 bytes of names and values. The number in each name keeps the names
  // distinct, so the flood does not consist of duplicates of one header.
  for (int i = 0; i < 5000; ++i) flood.add_headers.emplace_back("X-Flood-" + std::to_string(i), std::string(100, 'f'));
  server.put("roots/2", Route::metadata(kDocument));
  server.script("roots/2", {flood});
  // Past libcurl's bound on a response head the transfer fails instead of growing.
  auto r = fetch_metadata(service(), "roots/2", 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "NETWORK");
  EXPECT_NE(r.error().cause, nullptr);
  // The flood was scripted for one request only, so the same service must now get the document as
  // usual.
  EXPECT_EQ(metadata_outcome(fetch_metadata(service(), "roots/2", 100)), kDocument);
}

TEST(MetadataOffline, NoServiceIsNetwork) {
  std::string url;
  std::string ca;
  {
    // The server lives only inside this block. Its URL and CA are stored in the outer strings
    // first, so that after the closing brace they name a service that no longer runs.
    LoopbackHttps gone;
    url = gone.url();
    ca = gone.ca_pem();
  }
  auto service = open_service(ServiceSettings{url, ca});
  // Opening succeeds although nobody answers at the URL, so the missing service first shows up in
  // the fetch.
  ASSERT_TRUE(service);
  auto r = fetch_metadata(*service, "roots/2", 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "NETWORK");
  ASSERT_NE(r.error().cause, nullptr);
  EXPECT_FALSE(r.error().cause->message.empty());
}

TEST(MetadataOffline, UntrustedCertificateIsNetwork) {
  LoopbackHttps server;
  LoopbackHttps other;  // its CA did not sign `server`'s certificate
  // The document is available, which leaves the certificate as the only reason for the fetch to
  // fail.
  server.put("roots/2", Route::metadata(kDocument));
  auto service = open_service(ServiceSettings{server.url(), other.ca_pem()});
  ASSERT_TRUE(service);
  auto r = fetch_metadata(*service, "roots/2", 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "NETWORK");
  // The server recorded no request, so the client gave up during the TLS handshake, before it sent
  // a path or any headers.
  EXPECT_TRUE(server.requests().empty());
}

// ---- fetch_range ------------------------------------------------------------------

std::string object_bytes(std::size_t n) {
  std::string s(n, '\0');
  // Since 7 and 26 have no common factor, the letters run through all 26 values before repeating:
  // a, h, o, v, c and so on. Neighbouring bytes differ, so a slice that is off by one does not
  // compare equal. A shift by a multiple of 26 would go unnoticed.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

const std::string kObjectBytes = object_bytes(1000);

// Gives each failure a short text for the tables. A network failure also shows its delay in whole
// seconds, with nanoseconds dropped, and "(transport)" if it has a cause. That suffix separates a
// broken connection from a status such as 503, which reads "Network 0".
std::string describe(const FetchFailure& failure) {
  if (const auto* d = std::get_if<DownloadError>(&failure)) {
    switch (d->kind) {
      case DownloadError::Kind::network:
        return "Network " + std::to_string(d->delay.seconds) + (d->cause != nullptr ? " (transport)" : "");
      case DownloadError::Kind::recheck:
        return "Recheck";
      case DownloadError::Kind::range:
        return "Range";
      case DownloadError::Kind::block:
        return "Block";
    }
  }
  // Reached for the Error alternative. A new DownloadError kind needs its own case above, because
  // leaving the switch without returning would bring it here, where std::get throws.
  return failure_text(std::get<Error>(failure));
}

// read_all gives the body, or "read error: TEXT".
std::string read_all(HttpResponse& body) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = body.read(buffer);
    // Bytes collected before the error are dropped, so a body that breaks off can't be mistaken
    // for a short but complete one.
    if (!n) return "read error: " + failure_text(n.error());
    // A read of zero bytes marks the regular end of the body.
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

struct RangeCase {
  const char* name;
  Fault fault;
  // Both ends are inclusive, as in the HTTP Range header: 10 to 19 asks for 10 bytes.
  std::uint64_t first;
  std::uint64_t last;
  const char* outcome;  // "206 LENGTH", "200 LENGTH", a DownloadError kind or the failure text
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class ObjectFixture : public StoreFixture {
 protected:
  // Builds what the client expects, independently of what the server holds: the size, the digest
  // of the content, and a list with that same digest as its one entry. Tests can therefore serve
  // something else under this object's name.
  Object object() const {
    return Object{kObjectBytes.size(), sha256_hex_of(kObjectBytes), {sha256_hex_of(kObjectBytes)}, std::nullopt};
  }
};

class FetchRange : public ObjectFixture, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(FetchRange, Cases) {
  const RangeCase& c = GetParam();
  // put_object returns the digest, which is also the last part of the path. It equals the digest
  // in object(), so the scripted fault meets the request that fetch_range sends.
  std::string digest = server.put_object(kObjectBytes);
  server.script("objects/" + digest, {c.fault});
  auto r = fetch_range(service(), object(), c.first, c.last);
  if (!r) {
    EXPECT_EQ(describe(r.error()), c.outcome);
    return;
  }
  // The prefix reflects which kind of answer came, not how much was asked for: a request for bytes
  // 0 to 999 of 1000 still gives "206 1000".
  EXPECT_EQ((r->full ? "200 " : "206 ") + std::to_string(r->length), c.outcome);
  std::string body = read_all(r->body);
  // On a full answer the caller receives the object from byte 0, not the range it asked for, and
  // has to look at the flag before using the bytes. For 10 to 19 the count is 19 - 10 + 1 = 10.
  EXPECT_EQ(body, r->full ? kObjectBytes : kObjectBytes.substr(c.first, c.last - c.first + 1));
}

// A correctly quoted digest of other content, so the tag is wrong in value and not in form.
const std::string kWrongEtag = "\"" + sha256_hex_of("something else") + "\"";

// The rows fix which failure each response turns into. 404 and any ETag that is missing, doubled,
// unquoted or different give "Recheck"; 416 gives "Range", but only if its Content-Range is
// present once and names the right size. 429, 503 and 599 are network failures, while 600, 403 and
// redirects are BAD_OBJECT. A doubled Retry-After is not an error and just leaves the delay at 0.
// Lengths must be plain digits without a leading zero, so "010" and "+10" fail although both could
// be read as 10.
INSTANTIATE_TEST_SUITE_P(
    , FetchRange,
    ::testing::Values(
        RangeCase{"Partial", {}, 10, 19, "206 10"}, RangeCase{"WholeAsked", {}, 0, 999, "206 1000"},
        RangeCase{"ServerIgnoresRange", {.ignore_range = true}, 10, 19, "200 1000"},
        RangeCase{"FullWithContentRange",
                  {.ignore_range = true, .add_headers = {{"Content-Range", "bytes 0-999/1000"}}},
                  10,
                  19,
                  "BAD_OBJECT"},
        RangeCase{"OtherTotalSize", {.set_headers = {{"Content-Range", "bytes 10-19/1001"}}}, 10, 19, "BAD_OBJECT"},
        RangeCase{"OtherRange", {.set_headers = {{"Content-Range", "bytes 11-20/1000"}}}, 10, 19, "BAD_OBJECT"},
        RangeCase{"RangeWithBlank", {.set_headers = {{"Content-Range", "bytes  10-19/1000"}}}, 10, 19, "BAD_OBJECT"},
        RangeCase{"RangeMissing", {.remove_headers = {"Content-Range"}}, 10, 19, "missing header"},
        RangeCase{"RangeTwice", {.add_headers = {{"Content-Range", "bytes 10-19/1000"}}}, 10, 19, "duplicate header"},
        RangeCase{
            "RangeNotVisible", {.set_headers = {{"Content-Range", "bytes 10-19/1000\x7f"}}}, 10, 19, "header value"},
        RangeCase{"NotFound", {.status = 404}, 10, 19, "Recheck"},
        RangeCase{"Unsatisfiable", {.status = 416}, 10, 19, "Range"},
        RangeCase{"UnsatisfiableOtherSize",
                  {.status = 416, .set_headers = {{"Content-Range", "bytes */999"}}},
                  10,
                  19,
                  "BAD_OBJECT"},
        RangeCase{
            "UnsatisfiableNoRange", {.status = 416, .remove_headers = {"Content-Range"}}, 10, 19, "missing header"},
        RangeCase{"UnsatisfiableRangeTwice",
                  {.status = 416, .add_headers = {{"Content-Range", "bytes */1000"}}},
                  10,
                  19,
                  "duplicate header"},
        RangeCase{"TooMany", {.status = 429}, 10, 19, "Network 0"},
        RangeCase{"Unavailable", {.status = 503}, 10, 19, "Network 0"},
        RangeCase{
            "UnavailableRetryAfter", {.status = 503, .add_headers = {{"Retry-After", "120"}}}, 10, 19, "Network 120"},
        RangeCase{"RetryAfterTwice",
                  {.status = 503, .add_headers = {{"Retry-After", "120"}, {"Retry-After", "5"}}},
                  10,
                  19,
                  "Network 0"},
        RangeCase{"Status599", {.status = 599}, 10, 19, "Network 0"},
        RangeCase{"Status600", {.status = 600}, 10, 19, "BAD_OBJECT"},
        RangeCase{"Redirect", {.status = 302, .add_headers = {{"Location", "/elsewhere"}}}, 10, 19, "BAD_OBJECT"},
        RangeCase{"NotModified", {.status = 304}, 10, 19, "BAD_OBJECT"},
        RangeCase{"Forbidden", {.status = 403}, 10, 19, "BAD_OBJECT"},
        RangeCase{"Gzip", {.gzip = true}, 10, 19, "BAD_OBJECT: unexpected encoding"},
        RangeCase{"IdentityEncoding", {.add_headers = {{"Content-Encoding", "Identity"}}}, 10, 19, "206 10"},
        RangeCase{"Multipart", {.multipart = true}, 10, 19, "BAD_OBJECT: multipart"},
        RangeCase{"WrongEtag", {.set_headers = {{"ETag", kWrongEtag}}}, 10, 19, "Recheck"},
        RangeCase{"UnquotedEtag", {.set_headers = {{"ETag", sha256_hex_of(kObjectBytes)}}}, 10, 19, "Recheck"},
        RangeCase{"MissingEtag", {.remove_headers = {"ETag"}}, 10, 19, "Recheck"},
        RangeCase{
            "EtagTwice", {.add_headers = {{"ETag", "\"" + sha256_hex_of(kObjectBytes) + "\""}}}, 10, 19, "Recheck"},
        RangeCase{"Chunked", {.chunked = true}, 10, 19, "BAD_OBJECT"},
        RangeCase{"LengthLeadingZero", {.set_headers = {{"Content-Length", "010"}}}, 10, 19, "BAD_OBJECT"},
        RangeCase{"LengthPlus", {.set_headers = {{"Content-Length", "+10"}}}, 10, 19, "BAD_OBJECT"},
        RangeCase{"LengthMissing", {.remove_headers = {"Content-Length"}}, 10, 19, "missing header"},
        RangeCase{"LengthTwice", {.add_headers = {{"Content-Length", "10"}}}, 10, 19, "duplicate header"},
        RangeCase{"LengthOfFullOnRange",
                  {.ignore_range = true, .set_headers = {{"Content-Length", "10"}}},
                  10,
                  19,
                  "BAD_OBJECT"}),
    [](const auto& p) { return std::string(p.param.name); });

class Range : public ObjectFixture {};

TEST_F(Range, SendsRangeIfRangeAndIdentity) {
  std::string digest = server.put_object(kObjectBytes);
  auto r = fetch_range(service(), object(), 4, 8);
  ASSERT_TRUE(r);
  // Bytes 4 to 8 inclusive are five bytes, hence the count of 5.
  EXPECT_EQ(read_all(r->body), kObjectBytes.substr(4, 5));
  auto requests = server.requests_for("objects/" + digest);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=4-8");
  // If-Range carries the expected digest as a quoted tag. A server whose object still has that tag
  // sends the part, otherwise it sends the whole current object.
  EXPECT_EQ(requests[0].header("If-Range"), "\"" + digest + "\"");
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
  // Metadata requests send "no-cache", object requests must not.
  EXPECT_EQ(requests[0].header_count("Cache-Control"), 0u);
}

TEST_F(Range, DifferentObjectBehindTheNameIsRecheck) {
  // The service's object changed: its If-Range test fails, so it sends its whole
  // new object with its own ETag.
  Object expected = object();
  // Stores other content under the path made from the expected digest, which put_object would not
  // do.
  server.put("objects/" + expected.sha256, Route::object("a different object"));
  auto r = fetch_range(service(), expected, 0, 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(describe(r.error()), "Recheck");
  // Confirms that the server answered with a 200, so the "Recheck" comes from the differing ETag
  // and not from an error status.
  EXPECT_EQ(server.requests()[0].status, 200);
}

TEST_F(Range, TransportFailureIsNetworkWithCause) {
  std::string digest = server.put_object(kObjectBytes);
  // The connection ends in the middle of the status line, so there is no usable status or header
  // to judge.
  server.script("objects/" + digest, {Fault{.raw = "HTTP/1.1 206 Partial"}});
  auto r = fetch_range(service(), object(), 0, 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(describe(r.error()), "Network 0 (transport)");
  // failure_error reduces either kind of fetch failure to a plain Error, here with the same
  // message that a failed metadata fetch has.
  EXPECT_EQ(failure_error(r.error()).message, "NETWORK");
}

TEST_F(Range, CutBodyIsAReadError) {
  std::string digest = server.put_object(kObjectBytes);
  // The head is complete and 100 of the 1000 body bytes follow.
  server.script("objects/" + digest, {Fault{.cut_after = 100}});
  auto r = fetch_range(service(), object(), 0, 999);
  // The fetch itself succeeds, because it returns before the body has been read. A caller can't
  // treat the range as received until reading has reached the end without an error.
  ASSERT_TRUE(r);
  EXPECT_TRUE(read_all(r->body).starts_with("read error: ")) << "the body must not end cleanly";
}

// ---- Retry-After and HTTP dates ----------------------------------------------------

constexpr std::int64_t kDateNow = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

struct RetryCase {
  const char* name;
  const char* value;
  std::int64_t now_offset_ms;  // now = kDateNow - 100 s + this
  std::uint64_t seconds;
  std::uint32_t nanoseconds;
};
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class RetryAfter : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryAfter, Cases) {
  const RetryCase& c = GetParam();
  // Puts the clock 100 seconds before the date used in the table, so that date gives a delay of
  // 100 s. With an offset of 250 ms, 99.75 s remain, which is 99 seconds and 750000000
  // nanoseconds.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kDateNow - 100)) +
             std::chrono::milliseconds(c.now_offset_ms);
  // The extra parentheses keep the comma inside the braces from splitting the macro argument.
  EXPECT_EQ(retry_after_value(c.value, now), (Delay{c.seconds, c.nanoseconds}));
}

// Unusable values give a zero delay and no error. The largest 64-bit number is kept, while one
// more gives 0 and is not capped. DatePast puts the clock 1 ms after the date, where an unsigned
// difference would wrap to a huge delay, and expects 0.
INSTANTIATE_TEST_SUITE_P(
    , RetryAfter,
    ::testing::Values(RetryCase{"Seconds", "120", 0, 120, 0}, RetryCase{"Plus", "+400", 0, 400, 0},
                      RetryCase{"Zero", "0", 0, 0, 0}, RetryCase{"LeadingZeros", "007", 0, 7, 0},
                      RetryCase{"Largest", "18446744073709551615", 0, UINT64_MAX, 0},
                      RetryCase{"PastSixtyFourBits", "18446744073709551616", 0, 0, 0}, RetryCase{"Empty", "", 0, 0, 0},
                      RetryCase{"PlusOnly", "+", 0, 0, 0}, RetryCase{"Negative", "-5", 0, 0, 0},
                      RetryCase{"Fraction", "1.5", 0, 0, 0}, RetryCase{"Blank", "1 2", 0, 0, 0},
                      RetryCase{"ImfDate", "Sun, 06 Nov 1994 08:49:37 GMT", 0, 100, 0},
                      RetryCase{"ImfDateFractionalNow", "Sun, 06 Nov 1994 08:49:37 GMT", 250, 99, 750000000},
                      RetryCase{"Rfc850Date", "Sunday, 06-Nov-94 08:49:37 GMT", 0, 100, 0},
                      RetryCase{"AsctimeDate", "Sun Nov  6 08:49:37 1994", 0, 100, 0},
                      RetryCase{"DateNow", "Sun, 06 Nov 1994 08:49:37 GMT", 100000, 0, 0},
                      RetryCase{"DatePast", "Sun, 06 Nov 1994 08:49:37 GMT", 100001, 0, 0},
                      RetryCase{"WrongWeekday", "Mon, 06 Nov 1994 08:49:37 GMT", 0, 0, 0},
                      RetryCase{"OtherZone", "Sun, 06 Nov 1994 08:49:37 PST", 0, 0, 0}),
    [](const auto& p) { return std::string(p.param.name); });

struct DateCase {
  const char* name;
  const char* text;
  // Matters for the form with a two-digit year, where the century has to be chosen relative to the
  // current year.
  std::int64_t now_year;
  // Unix time in seconds, or nullopt if the text must be rejected.
  std::optional<std::int64_t> seconds;
};
void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }

class HttpDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(HttpDate, Cases) { EXPECT_EQ(parse_http_date(GetParam().text, GetParam().now_year), GetParam().seconds); }

// With 94 as the year, 2094 is 68 years after 2026, so 1994 is chosen; seen from 2050 it is 44
// years ahead, and 2094 stands, a Saturday. Second 60 is accepted and counts as the next midnight:
// the end of 2026 becomes 1798761600, the start of 2027. The forms are matched strictly, including
// letter case, blanks, digit counts and the weekday. The asctime form takes its day as two
// characters, " 6" or "06", but not as a lone "6".
INSTANTIATE_TEST_SUITE_P(
    , HttpDate,
    ::testing::Values(DateCase{"Imf", "Sun, 06 Nov 1994 08:49:37 GMT", 2026, 784111777},
                      DateCase{"ImfEpoch", "Thu, 01 Jan 1970 00:00:00 GMT", 2026, 0},
                      DateCase{"ImfLeapDay", "Tue, 29 Feb 2028 00:00:00 GMT", 2026, 1835395200},
                      DateCase{"ImfLeapSecond", "Thu, 31 Dec 2026 23:59:60 GMT", 2026, 1798761600},
                      DateCase{"ImfNoLeapDay", "Thu, 29 Feb 2027 00:00:00 GMT", 2026, std::nullopt},
                      DateCase{"ImfFebruary31", "Tue, 31 Feb 2026 00:00:00 GMT", 2026, std::nullopt},
                      DateCase{"ImfDayZero", "Sun, 00 Nov 1994 08:49:37 GMT", 2026, std::nullopt},
                      DateCase{"ImfHour24", "Sun, 06 Nov 1994 24:00:00 GMT", 2026, std::nullopt},
                      DateCase{"ImfMinute60", "Sun, 06 Nov 1994 08:60:00 GMT", 2026, std::nullopt},
                      DateCase{"ImfSecond61", "Sun, 06 Nov 1994 08:49:61 GMT", 2026, std::nullopt},
                      DateCase{"ImfWrongWeekday", "Mon, 06 Nov 1994 08:49:37 GMT", 2026, std::nullopt},
                      DateCase{"ImfLowerCaseDay", "sun, 06 Nov 1994 08:49:37 GMT", 2026, std::nullopt},
                      DateCase{"ImfLowerCaseMonth", "Sun, 06 nov 1994 08:49:37 GMT", 2026, std::nullopt},
                      DateCase{"ImfLowerCaseZone", "Sun, 06 Nov 1994 08:49:37 gmt", 2026, std::nullopt},
                      DateCase{"ImfUtc", "Sun, 06 Nov 1994 08:49:37 UTC", 2026, std::nullopt},
                      DateCase{"ImfOffset", "Sun, 06 Nov 1994 08:49:37 +0000", 2026, std::nullopt},
                      DateCase{"ImfOneDigitDay", "Sun, 6 Nov 1994 08:49:37 GMT", 2026, std::nullopt},
                      DateCase{"ImfTwoDigitYear", "Sun, 06 Nov 94 08:49:37 GMT", 2026, std::nullopt},
                      DateCase{"ImfLongDayName", "Sunday, 06 Nov 1994 08:49:37 GMT", 2026, std::nullopt},
                      DateCase{"ImfTrailingBlank", "Sun, 06 Nov 1994 08:49:37 GMT ", 2026, std::nullopt},
                      DateCase{"ImfDoubleBlank", "Sun,  06 Nov 1994 08:49:37 GMT", 2026, std::nullopt},
                      DateCase{"ImfOneDigitHour", "Sun, 06 Nov 1994 8:49:37 GMT", 2026, std::nullopt},
                      DateCase{"Rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", 2026, 784111777},
                      DateCase{"Rfc850NearFuture", "Saturday, 06-Nov-94 00:00:00 GMT", 2050, 3939840000},
                      DateCase{"Rfc850ShortDayName", "Sun, 06-Nov-94 08:49:37 GMT", 2026, std::nullopt},
                      DateCase{"Rfc850FourDigitYear", "Sunday, 06-Nov-1994 08:49:37 GMT", 2026, std::nullopt},
                      DateCase{"Asctime", "Sun Nov  6 08:49:37 1994", 2026, 784111777},
                      DateCase{"AsctimeTwoDigitDay", "Sun Nov 06 08:49:37 1994", 2026, 784111777},
                      DateCase{"AsctimeUnpaddedDay", "Sun Nov 6 08:49:37 1994", 2026, std::nullopt},
                      DateCase{"AsctimeWithZone", "Sun Nov  6 08:49:37 1994 GMT", 2026, std::nullopt},
                      DateCase{"Empty", "", 2026, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
