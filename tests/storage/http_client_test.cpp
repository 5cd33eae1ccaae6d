/*
 * Runs HttpClient against a TLS service on loopback and checks both ends: what the caller gets
 * from get, header_values and read, and what the service recorded as requests and connections.
 * HttpClientTest pairs a service with a client that trusts its certificate authority; a test puts
 * a route, may script a fault for it, then calls get and drains the body with read_all. Byte-exact
 * answers go through the RawCase table. Where the process environment or inherited descriptors
 * matter, storage_helper runs as a child and its output lines are compared. Failures are compared
 * as text, with "" standing for success.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "distribution/service.hpp"
#include "distribution/storage.hpp"
#include "support/loopback_https.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

// The array's bound is unknown here, so sizeof cannot give its length; the size has to come from
// the second symbol.
extern const unsigned char quilvane_ca_bundle[];
extern const std::size_t quilvane_ca_bundle_size;

namespace {

namespace fs = std::filesystem;
using namespace distribution;
using testing_support::failure_of;
using testing_support::Fault;
using testing_support::LoopbackHttps;
using testing_support::Route;

// read_all pulls the body in pieces of `piece` bytes.
Result<std::string> read_all(HttpResponse& response, std::size_t piece = 65536) {
  // A read of 0 bytes marks the end of the body. A failed read leaves through TRY with its error,
  // and the bytes gathered so far are dropped, so a truncated body cannot pass for a complete one.
  std::string body;
  std::vector<char> buffer(piece);
  while (true) {
    std::size_t n = TRY(response.read(buffer));
    if (n == 0) return body;
    body.append(buffer.data(), n);
  }
}

// Each byte depends on its absolute offset alone, so the service can generate the body in blocks
// of whatever size and still match pattern_bytes. The at / 4096 term breaks the 256-byte period of
// at * 7: offset 0 gives 0, while offset 4096 gives 28672 + 1, whose low byte is 1. A block
// delivered twice or out of order therefore shows up as a difference.
void pattern(std::uint64_t offset, char* out, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    std::uint64_t at = offset + i;
    out[i] = static_cast<char>((at * 7 + at / 4096) & 0xff);
  }
}

std::string pattern_bytes(std::uint64_t size) {
  std::string bytes(size, '\0');
  pattern(0, bytes.data(), size);
  return bytes;
}

// Sets environment variables for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. An
  // unset variable is kept as nullopt, distinct from one set to the empty string, so that the
  // destructor can unset it again.
  void set(const char* name, const std::string& value) {
    const char* old = getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Newest first, so that a name set twice ends at its original value: going from a to b to c
    // saves a, then b, and undoing restores b, then a.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // One entry per call of set, in call order; the same name may occur more than once.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A plain TCP listener on 127.0.0.1 that only counts who knocks.
class Listener {
 public:
  Listener() {
    // Non-blocking, so that accept in knocked returns at once when nobody has connected. Binding
    // to port 0 lets the kernel pick a free port, which getsockname reads back.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // An ASSERT macro returns from the enclosing function and cannot be used in a constructor,
      // so the failure is recorded and construction goes on.
      ADD_FAILURE() << "listener";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The kernel completes a connection into the listen queue without waiting for accept, so a
  // client that came and went before this call is still noticed. Each call takes one connection
  // off the queue, so asking again reports on the next one, not the same one.
  bool knocked() const {
    int c = accept(fd_, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Members are destroyed in reverse order: the client goes first and closes its connection while
// the service still exists. Keep service_ declared before client_.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = HttpClient::create(service_.ca_pem());
    ASSERT_EQ(failure_of(made), "");
    client_ = std::move(*made);
  }
  // The service's base URL already carries the path prefix: "roots/2" is requested as
  // /api/v2/roots/2.
  std::string url(const std::string& resource) const { return service_.url() + "/" + resource; }
  LoopbackHttps service_;
  std::unique_ptr<HttpClient> client_;
};

// No Accept header is passed in, yet exactly one must arrive, so the client adds it itself.
// User-Agent must be missing altogether, not merely empty, which is why its count is checked.
// Looking up "content-type" in lower case also shows that header names match regardless of case.
TEST_F(HttpClientTest, SendsFixedAndGivenHeadersOverHttp11) {
  service_.put("roots/2", Route::metadata("{\"root\":2}"));
  const std::vector<HttpHeader> headers{{"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}};
  auto response = client_->get(url("roots/2"), headers);
  ASSERT_EQ(failure_of(response), "");
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(read_all(*response).value_or("<failed>"), "{\"root\":2}");
  auto values = response->header_values("content-type");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0], "application/json");

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.target, "/api/v2/roots/2");
  EXPECT_EQ(r.header_count("Accept"), 1u);
  EXPECT_EQ(r.header("Accept").value_or(""), "*/*");
  EXPECT_EQ(r.header_count("User-Agent"), 0u);
  EXPECT_EQ(r.header("Accept-Encoding").value_or(""), "identity");
  EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-cache");
  EXPECT_EQ(r.header_count("Cookie"), 0u);
  EXPECT_EQ(r.header_count("Proxy-Authorization"), 0u);
}

TEST_F(HttpClientTest, ReusesOneConnectionForSuccessiveRequests) {
  service_.put("a", Route::metadata("first"));
  service_.put("b", Route::metadata("second"));
  for (const char* resource : {"a", "b", "a"}) {
    auto response = client_->get(url(resource), {});
    ASSERT_EQ(failure_of(response), "");
    ASSERT_TRUE(read_all(*response).has_value());
  }
  EXPECT_EQ(service_.connections(), 1u);
  EXPECT_EQ(client_->connections_opened(), 1);
}

// The client holds back at most a bounded amount while the caller is slow to read;
// the body must still arrive whole and in order, framed by length or by chunks.
TEST_F(HttpClientTest, LargeBodiesArriveWholeWhenReadInSmallPieces) {
  // 6291579 bytes is not a multiple of the 1000-byte buffer, so at least one read must return less
  // than a full piece.
  const std::uint64_t size = 6 * 1024 * 1024 + 123;
  const std::string expected = pattern_bytes(size);
  service_.put("big", Route::generated_object(size, testing_support::sha256_hex_of(expected), pattern));
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "length");
    Fault framing;
    framing.chunked = chunked;
    service_.script("big", {framing});
    auto response = client_->get(url("big"), {});
    ASSERT_EQ(failure_of(response), "");
    auto body = read_all(*response, 1000);
    ASSERT_EQ(failure_of(body), "");
    // Compared inside EXPECT_TRUE so that a mismatch prints the received size instead of two
    // bodies of six megabytes.
    EXPECT_TRUE(*body == expected) << body->size();
    // Confirms that the scripted framing was really used; otherwise both rounds could pass on the
    // same kind of answer.
    EXPECT_EQ(response->header_values("Transfer-Encoding").size(), chunked ? 1u : 0u);
  }
}

// A client serves one response at a time. While the first response is alive with most of its 8 MiB
// unread, a second get is refused as busy; leaving the inner block destroys that response, and the
// same client must then work again.
TEST_F(HttpClientTest, AbandonedBodyLeavesTheClientUsable) {
  const std::uint64_t size = 8 * 1024 * 1024;
  service_.put("big", Route::generated_object(size, testing_support::sha256_hex_of(pattern_bytes(size)), pattern));
  service_.put("small", Route::metadata("ok"));
  {
    auto response = client_->get(url("big"), {});
    ASSERT_EQ(failure_of(response), "");
    char piece[10];
    ASSERT_EQ(response->read(piece).value_or(0), 10u);
    EXPECT_EQ(failure_of(client_->get(url("small"), {})), "HTTP client busy");
  }
  auto response = client_->get(url("small"), {});
  ASSERT_EQ(failure_of(response), "");
  EXPECT_EQ(read_all(*response).value_or("<failed>"), "ok");
}

// The route supplies an ETag of its own, the quoted SHA-256 of the content, and the fault adds a
// second. Both must come back in order of arrival rather than merged or overwritten. Blanks around
// a value are stripped: "  spaced\t" is read as "spaced".
TEST_F(HttpClientTest, RepeatedHeadersStaySeparate) {
  service_.put("c", Route::channel("{}"));
  Fault twice;
  twice.add_headers = {{"ETag", "\"other\""}, {"X-Note", "  spaced\t"}};
  service_.script("c", {twice});
  auto response = client_->get(url("c"), {});
  ASSERT_EQ(failure_of(response), "");
  auto etags = response->header_values("etag");
  ASSERT_EQ(etags.size(), 2u);
  EXPECT_EQ(etags[0], "\"" + testing_support::sha256_hex_of("{}") + "\"");
  EXPECT_EQ(etags[1], "\"other\"");
  ASSERT_EQ(response->header_values("X-NOTE").size(), 1u);
  EXPECT_EQ(response->header_values("X-NOTE")[0], "spaced");
}

// One scripted answer and what the client must make of it. When failure is not empty the test
// stops after get, so the remaining fields are not looked at.
struct RawCase {
  const char* name;
  const char* raw;      // the whole answer
  const char* failure;  // of get(), "" on success
  int status;
  const char* header;  // a header to look up, nullptr: none
  // Expected values in order of arrival; an empty list means the header must not be found.
  std::vector<std::string> values;
  const char* body;  // what read_all gives, nullptr: a read error
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's contents.
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class RawAnswers : public ::testing::TestWithParam<RawCase> {};

// The scripted raw bytes replace the route's own answer, so "unused" never reaches the client.
// Errors may surface at two points: a bad header fails get itself, while a bad body leaves get
// successful and fails in read_all.
TEST_P(RawAnswers, Cases) {
  const RawCase& c = GetParam();
  LoopbackHttps service;
  service.put("x", Route::metadata("unused"));
  Fault fault;
  fault.raw = c.raw;
  service.script("x", {fault});
  auto client = HttpClient::create(service.ca_pem());
  ASSERT_EQ(failure_of(client), "");
  auto response = (*client)->get(service.url() + "/x", {});
  ASSERT_EQ(failure_of(response), c.failure);
  if (!response) return;
  EXPECT_EQ(response->status(), c.status);
  if (c.header != nullptr) {
    auto got = response->header_values(c.header);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.values);
  }
  auto body = read_all(*response);
  if (c.body == nullptr) {
    EXPECT_FALSE(body.has_value());
  } else {
    EXPECT_EQ(body.value_or("<failed>"), c.body);
  }
}

// Some cases turn on what must be absent. The Link header of the 103 answer must not show up among
// those of the final 200, hence its empty list. The 302 points at another port, and status 302
// with an empty body shows that it was not followed. BodyShorterThanItsLength delivers 5 of 10
// announced bytes, so get succeeds and the read reports the error. The folded X-A line is joined
// with a single space into "one two".
INSTANTIATE_TEST_SUITE_P(
    , RawAnswers,
    ::testing::Values(
        RawCase{"TwoContentLengths",
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
                "",
                200,
                "Content-Length",
                {"2", "2"},
                "ok"},
        RawCase{"RedirectIsAnOrdinaryStatus",
                "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n",
                "",
                302,
                "Location",
                {"https://127.0.0.1:1/elsewhere"},
                ""},
        RawCase{"InterimResponseIsSkipped",
                "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                "",
                200,
                "Link",
                {},
                "ok"},
        RawCase{"FoldedLineContinuesTheValue",
                "HTTP/1.1 200 OK\r\nX-A: one\r\n  two\r\nContent-Length: 0\r\n\r\n",
                "",
                200,
                "X-A",
                {"one two"},
                ""},
        RawCase{"ValueBytesArePassedOn",
                "HTTP/1.1 200 OK\r\nX-A: \x01\x7f\xc3\xa9\r\nContent-Length: 0\r\n\r\n",
                "",
                200,
                "X-A",
                {"\x01\x7f\xc3\xa9"},
                ""},
        // libcurl refuses this line itself, before it reaches the client's own check.
        RawCase{"LineWithoutColon",
                "HTTP/1.1 200 OK\r\nNoColonHere\r\nContent-Length: 0\r\n\r\n",
                "Header without colon",
                0,
                nullptr,
                {},
                ""},
        RawCase{"SpaceBeforeColon",
                "HTTP/1.1 200 OK\r\nX-A : b\r\nContent-Length: 0\r\n\r\n",
                "malformed response header",
                0,
                nullptr,
                {},
                ""},
        RawCase{"BodyShorterThanItsLength",
                "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
                "",
                200,
                nullptr,
                {},
                nullptr},
        RawCase{"ContentEncodingIsNotUndone",
                "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nnot!",
                "",
                200,
                "Content-Encoding",
                {"gzip"},
                "not!"}),
    [](const auto& p) { return std::string(p.param.name); });

// The cut comes after 5000 of 100000 body bytes, when status and headers have long arrived, so get
// succeeds and the failure belongs to read.
TEST_F(HttpClientTest, CutConnectionIsAReadError) {
  service_.put("o", Route::object(std::string(100000, 'x')));
  Fault cut;
  cut.cut_after = 5000;
  service_.script("o", {cut});
  auto response = client_->get(url("o"), {});
  ASSERT_EQ(failure_of(response), "");
  auto body = read_all(*response);
  ASSERT_FALSE(body.has_value());
  EXPECT_NE(failure_text(body.error()), "");
  // The error stays: a later read does not pretend the body ended.
  char piece[10];
  EXPECT_FALSE(response->read(piece).has_value());
}

// A CR LF inside a name or value would put an extra header line on the wire. The last value is
// built with an explicit length because a plain literal would end at the NUL and leave the valid
// value "a".
TEST_F(HttpClientTest, RequestHeadersCannotSmuggleLines) {
  for (const HttpHeader& bad : std::vector<HttpHeader>{{"X-A", "b\r\nX-B: c"},
                                                       {"X-A\r\nX-B", "c"},
                                                       {"", "v"},
                                                       {"X A", "v"},
                                                       {"X-A:", "v"},
                                                       {"X-A", std::string("a\0b", 3)}}) {
    SCOPED_TRACE(bad.name + "=" + bad.value);
    std::vector<HttpHeader> headers{bad};
    EXPECT_EQ(failure_of(client_->get(url("x"), headers)), "HTTP request header");
  }
  // The refusal has to come before anything is sent, not from the service's answer.
  EXPECT_TRUE(service_.requests().empty());
}

// The error text is left open; what counts is that the listener saw no connection, so the scheme
// was refused before the client dialled.
TEST_F(HttpClientTest, OnlyHttpsUrls) {
  Listener plain;
  EXPECT_NE(failure_of(client_->get(plain.url() + "/x", {})), "");
  EXPECT_FALSE(plain.knocked());
}

TEST_F(HttpClientTest, ProxyVariablesAreIgnored) {
  Listener proxy;
  ScopedEnv env;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    env.set(name, proxy.url());
  }
  env.set("NO_PROXY", "");
  env.set("no_proxy", "");
  service_.put("r", Route::metadata("direct"));
  auto response = client_->get(url("r"), {});
  ASSERT_EQ(failure_of(response), "");
  EXPECT_EQ(read_all(*response).value_or("<failed>"), "direct");
  EXPECT_FALSE(proxy.knocked());
}

TEST_F(HttpClientTest, TrustsOnlyTheGivenAuthorities) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "ca.pem", service_.ca_pem());
  ScopedEnv env;
  // Were the system's certificate settings consulted, these would make the service trusted.
  env.set("SSL_CERT_FILE", (dir / "ca.pem").string());
  env.set("SSL_CERT_DIR", dir.path().string());
  env.set("CURL_CA_BUNDLE", (dir / "ca.pem").string());
  // Created after the variables are set, with a freshly made authority that did not sign the
  // service's certificate. The handshake must fail, so no request is recorded.
  auto stranger = HttpClient::create(LoopbackHttps::make_test_ca().first);
  ASSERT_EQ(failure_of(stranger), "");
  service_.put("r", Route::metadata("x"));
  EXPECT_EQ(failure_of((*stranger)->get(url("r"), {})),
            "SSL certificate problem: unable to get local issuer certificate");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HttpClientTest, NoKeyLogWhateverTheEnvironmentSays) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "ca.pem", service_.ca_pem());
  service_.put("r", Route::metadata("x"));
  // Lies in the temporary directory, so the file can exist only if this run's child wrote it. The
  // "status 200" line proves that a TLS session took place, without which a missing file would
  // mean nothing.
  const fs::path keylog = dir / "keys.log";
  // A fresh process: libcurl reads the variable once, when it starts.
  storage_test::Child child({storage_test::helper_path(), "get", url("r"), (dir / "ca.pem").string()},
                            {"SSLKEYLOGFILE=" + keylog.string()});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.read_line().value_or("<none>"), "status 200");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_FALSE(fs::exists(keylog));
}

// Hidden from libcurl only: after the store is open and a request made, the environment the
// launcher would inherit holds the variable exactly as it was, and no key was logged.
struct KeyLogCase {
  const char* name;
  std::optional<std::string> value;  // relative to the test directory when not empty
};
void PrintTo(const KeyLogCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface adds the parameter to the existing fixture; TestWithParam would bring in a
// second ::testing::Test base.
class KeyLogVariable : public HttpClientTest, public ::testing::WithParamInterface<KeyLogCase> {};

TEST_P(KeyLogVariable, IsRestoredAfterTheStoreOpens) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "ca.pem", service_.ca_pem());
  service_.put("r", Route::metadata("x"));
  std::vector<std::string> env;
  std::string expected = "SSLKEYLOGFILE absent";
  if (GetParam().value) {
    // The empty case must stay empty: joining "" to dir would give the directory's own path with a
    // trailing slash instead.
    const std::string value = GetParam().value->empty() ? "" : (dir / *GetParam().value).string();
    env.push_back("SSLKEYLOGFILE=" + value);
    expected = "SSLKEYLOGFILE=" + value;
  }
  // Child replaces the variables it is given; an absent one must be removed, not inherited.
  ASSERT_EQ(unsetenv("SSLKEYLOGFILE"), 0);
  storage_test::Child child(
      {storage_test::helper_path(), "keylog", (dir / "store").string(), url("r"), (dir / "ca.pem").string()}, env);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.read_line().value_or("<none>"), "status 200");
  EXPECT_EQ(child.read_line().value_or("<none>"), expected);
  EXPECT_EQ(child.wait(), 0);
  // With "keys.log" as the value, a written key log would appear here as a third name. Sorting is
  // needed because directory_iterator promises no order.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ca.pem", "store"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyLogVariable,
                         ::testing::Values(KeyLogCase{"Set", "keys.log"}, KeyLogCase{"Empty", ""},
                                           KeyLogCase{"Absent", std::nullopt}),
                         [](const auto& p) { return std::string(p.param.name); });

// The launcher is started while the store is open: it must not inherit the
// client's sockets (its connection, libcurl's own wake-up pair).
TEST_F(HttpClientTest, LeavesNoInheritableDescriptor) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "ca.pem", service_.ca_pem());
  service_.put("r", Route::metadata("x"));
  storage_test::Child child({storage_test::helper_path(), "descriptors", url("r"), (dir / "ca.pem").string()});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.read_line().value_or("<none>"), "inheritable");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(service_.connections(), 1u);
}

// The compiled-in set loads (a broken set would fail with a CA-file error instead)
// and, holding only public authorities, does not vouch for the test service.
TEST_F(HttpClientTest, CompiledInAuthoritiesLoadAndRefuseTheTestService) {
  // The size is passed explicitly, so the bundle need not end in a NUL.
  std::string bundle(reinterpret_cast<const char*>(quilvane_ca_bundle), quilvane_ca_bundle_size);
  ASSERT_TRUE(bundle.starts_with("-----BEGIN CERTIFICATE-----"));
  auto public_roots = HttpClient::create(bundle);
  ASSERT_EQ(failure_of(public_roots), "");
  service_.put("r", Route::metadata("x"));
  EXPECT_EQ(failure_of((*public_roots)->get(url("r"), {})),
            "SSL certificate problem: unable to get local issuer certificate");
}

// Needs no service: nothing is expected to listen on port 1, so the connection fails before
// certificates play a part and the authority given merely lets create succeed.
TEST(HttpClientUnreachable, RefusedConnectionIsAnError) {
  auto client = HttpClient::create(LoopbackHttps::make_test_ca().first);
  ASSERT_EQ(failure_of(client), "");
  EXPECT_NE(failure_of((*client)->get("https://127.0.0.1:1/x", {})), "");
}

}  // namespace
