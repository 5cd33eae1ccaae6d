// A repository served by Debian's nginx with the configuration of quilvane-publish nginx-config,
// read by the client's own service and download code: every answer must pass the checks the
// bootstrap makes, and the faults a stale configuration can cause must be refused, not accepted.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "distribution/download.hpp"
#include "distribution/protocol.hpp"
#include "distribution/service.hpp"
#include "e2e/nginx_server.hpp"
#include "support/failure.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace {

namespace fs = std::filesystem;
using distribution::DownloadError;
using distribution::Object;
using distribution::sha256_hex;
using testing_support::failure_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Relative to /api/v2, so it serves both as a path behind the base URL and as a path inside the
// repository.
constexpr const char* kChannel = "channels/launcher/linux-x64/stable";
constexpr std::uint64_t kBlock = distribution::kBlockSize;

// An object of two full blocks and a short third one, every block different.
std::string object_bytes() {
  std::string bytes(2 * kBlock + 12345, '\0');
  // A xorshift generator with a fixed seed: every run gets the same bytes. The seed must not be 0,
  // from which the shifts and XORs would yield zeros for ever.
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// substr clips at the end of the text, so the last digest covers only what is left: for
// object_bytes() that makes three digests, the third over 12345 bytes.
Object describe(const std::string& bytes) {
  Object object{bytes.size(), sha256_hex(bytes), {}, "zip"};
  for (std::uint64_t at = 0; at < bytes.size(); at += kBlock)
    object.blocks.push_back(sha256_hex(bytes.substr(at, kBlock)));
  return object;
}

// Repository, certificates and nginx are made once and shared by the suite, while each test opens
// its own store and service. A test that changes a shared file must put it back.
class NginxService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new Suite();
    Suite& s = *suite_;
    s.published = e2e::make_published_repository(s.dir.path() / "published");
    // Not a real manifest: the tests only look at how its bytes are served. It and the object are
    // written straight into the repository under their digests, without the tool.
    s.manifest = R"({"manifest":true})";
    s.object = object_bytes();
    fs::path api = s.published.repo / "api" / "v2";
    // Kept as the expected body, and to restore the file after a test has overwritten it.
    s.channel = read_file(api / kChannel);
    s.root = read_file(api / "roots" / "1");
    write_file(api / "manifests" / sha256_hex(s.manifest), s.manifest);
    write_file(api / "objects" / sha256_hex(s.object), s.object);
    s.server.emplace(s.published.repo, e2e::make_loopback_tls(s.dir.path()), s.dir.path() / "nginx");
    // Only recorded here; SetUp asserts it, so each test fails with a clear cause instead of
    // running against no server.
    s.started = s.server->start();
  }
  static void TearDownTestSuite() {
    // Deleting the suite also stops nginx, through the destructor of `server`.
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(suite_->started);
    auto opened = distribution::open_store(store_dir_.path(), testing_support::test_keys().root_draft().sign());
    ASSERT_TRUE(opened) << distribution::failure_text(opened.error());
    store_.emplace(std::move(opened).value());
    // The client trusts the authority made for this suite, whose certificate is read from ca.pem;
    // the server certificate was issued by it.
    auto service = distribution::open_service({suite_->server->url(), read_file(suite_->dir.path() / "ca.pem")});
    ASSERT_TRUE(service) << distribution::failure_text(service.error());
    service_.emplace(std::move(service).value());
  }

  const distribution::Store& store() const { return *store_; }
  const distribution::Service& service() const { return *service_; }
  static fs::path repo_file(const std::string& path) { return suite_->published.repo / "api" / "v2" / path; }

  struct Suite {
    TempDir dir;
    e2e::PublishedRepository published;
    std::string channel, manifest, root, object;
    // Declared after `dir`, hence destroyed before it: nginx has stopped by the time its directory
    // is removed.
    std::optional<e2e::NginxServer> server;
    bool started = false;
  };
  static Suite* suite_;

  // Declared before store_, so the store is closed before its directory goes.
  TempDir store_dir_;
  std::optional<distribution::Store> store_;
  std::optional<distribution::Service> service_;
};

NginxService::Suite* NginxService::suite_ = nullptr;

TEST_F(NginxService, MetadataPassesTheClientsChecks) {
  struct Case {
    std::string path;
    std::optional<std::string> body;  // nullopt: absent (404)
  };
  // Well formed as a digest, but no document has it; the case after it drops one digit of a real
  // digest, leaving 63.
  const std::string other = std::string(64, 'a');
  const std::vector<Case> cases = {
      {kChannel, suite_->channel},
      {"channels/launcher/linux-x64/beta", std::nullopt},
      {"channels/system/linux-x64/stable", std::nullopt},
      {"roots/1", suite_->root},
      {"roots/2", std::nullopt},
      {"roots/01", std::nullopt},
      {"manifests/" + sha256_hex(suite_->manifest), suite_->manifest},
      {"manifests/" + other, std::nullopt},
      {"manifests/" + sha256_hex(suite_->manifest).substr(1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto fetched = distribution::fetch_metadata(service(), c.path, 65536);
    // An absent document is no error: the fetch succeeds and holds nullopt, which the comparison
    // below tells from a body.
    ASSERT_TRUE(fetched) << distribution::failure_text(fetched.error());
    EXPECT_EQ(*fetched, c.body);
  }
}

TEST_F(NginxService, ChannelDigestAndCacheHeaders) {
  // The client offers gzip on purpose. The answer must still carry no Content-Encoding, since the
  // ETag is the digest of the plain bytes.
  std::array headers = {distribution::HttpHeader{"Accept-Encoding", "gzip"}};
  auto response = service().http().get(service().base_url() + "/" + kChannel, headers);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 200);
  // Comparing the whole list also catches a header sent twice. The string_view points into a
  // temporary that lives until the comparison ends; a list kept in a variable would dangle.
  EXPECT_EQ(response->header_values("ETag"), std::vector<std::string_view>{"\"" + sha256_hex(suite_->channel) + "\""});
  EXPECT_EQ(response->header_values("Cache-Control"), std::vector<std::string_view>{"no-store"});
  EXPECT_EQ(response->header_values("Content-Encoding"), std::vector<std::string_view>{});
  EXPECT_EQ(response->header_values("Content-Type"), std::vector<std::string_view>{"application/json"});
}

TEST_F(NginxService, DigestNamedDocumentsAreImmutable) {
  const std::vector<std::string> paths = {"objects/" + sha256_hex(suite_->object),
                                          "manifests/" + sha256_hex(suite_->manifest)};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto response = service().http().get(service().base_url() + "/" + path, {});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), 200);
    // The expected tag is the file name itself: for "objects/ab..." the part after the slash, in
    // quotes.
    EXPECT_EQ(response->header_values("ETag"),
              std::vector<std::string_view>{"\"" + path.substr(path.find('/') + 1) + "\""});
    EXPECT_EQ(response->header_values("Cache-Control"),
              std::vector<std::string_view>{"public, max-age=31536000, immutable"});
  }
}

TEST_F(NginxService, RangesOfAnObject) {
  const Object object = describe(suite_->object);
  struct Case {
    const char* name;
    std::uint64_t first, last;
  };
  // Both ends are inclusive, as in HTTP: 0 to kBlock - 1 is one whole block, 2 * kBlock to size -
  // 1 is the 12345 bytes of the last one, and equal ends ask for a single byte.
  const std::array cases = {Case{"FirstBlock", 0, kBlock - 1}, Case{"LastShortBlock", 2 * kBlock, object.size - 1},
                            Case{"WholeObject", 0, object.size - 1}, Case{"OneByte", kBlock, kBlock}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto range = distribution::fetch_range(service(), object, c.first, c.last);
    ASSERT_TRUE(range) << distribution::failure_text(distribution::failure_error(range.error()));
    // Holds for WholeObject too: a range that covers everything is still answered as a range.
    EXPECT_FALSE(range->full);
    std::string body;
    std::vector<char> buffer(131072);
    // A read may give fewer bytes than the buffer holds, so the loop goes on until one gives 0.
    for (;;) {
      auto n = range->body.read(buffer);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      body.append(buffer.data(), *n);
    }
    // EXPECT_TRUE on a comparison, unlike EXPECT_EQ, does not print the binary bodies when they
    // differ.
    EXPECT_TRUE(body == suite_->object.substr(c.first, c.last - c.first + 1));
  }
}

TEST_F(NginxService, IfRangeOnAnotherTagSendsTheWholeObject) {
  const std::string url = service().base_url() + "/objects/" + sha256_hex(suite_->object);
  // By the HTTP rules a range counts only if the If-Range tag matches the current one. This tag
  // cannot, so the ten-byte range is ignored: status 200, full length, no Content-Range.
  std::array headers = {distribution::HttpHeader{"Range", "bytes=0-9"},
                        distribution::HttpHeader{"If-Range", "\"" + std::string(64, 'b') + "\""}};
  auto response = service().http().get(url, headers);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header_values("Content-Length"),
            std::vector<std::string_view>{std::to_string(suite_->object.size())});
  EXPECT_EQ(response->header_values("Content-Range"), std::vector<std::string_view>{});
}

TEST_F(NginxService, RefusedObjectRequests) {
  Object missing = describe(suite_->object);
  // The description is otherwise right, but no file bears this digest, so the request finds
  // nothing. The client turns that into a `recheck`, not into a verdict on the object.
  missing.sha256 = std::string(64, 'c');
  auto gone = distribution::fetch_range(service(), missing, 0, kBlock - 1);
  ASSERT_FALSE(gone);
  const auto* download = std::get_if<DownloadError>(&gone.error());
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(download->kind, DownloadError::Kind::recheck);

  // Asked past its end, the object is refused as unsatisfiable for the size nginx knows.
  Object longer = describe(suite_->object);
  // Keeps the description consistent: one block more in size and a fourth digest. The 11 bytes
  // asked for at 3 * kBlock then lie inside the described object, but past the real end at 2 *
  // kBlock + 12345, so it is nginx that refuses them.
  longer.size += kBlock;
  longer.blocks.push_back(std::string(64, 'd'));
  auto past = distribution::fetch_range(service(), longer, 3 * kBlock, 3 * kBlock + 10);
  ASSERT_FALSE(past);
  EXPECT_EQ(distribution::failure_text(distribution::failure_error(past.error())), "BAD_OBJECT");
}

TEST_F(NginxService, DownloadEngineAssemblesTheObject) {
  const Object object = describe(suite_->object);
  std::atomic<bool> cancel = false;
  // Goes through the whole path a client takes, from the ranges to the finished file in the store;
  // the progress callback ignores its numbers and `cancel` stays false.
  auto path = distribution::fetch_object(store(), service(), {}, object, cancel, [](std::uint64_t, std::uint64_t) {});
  ASSERT_TRUE(path) << distribution::failure_text(path.error());
  EXPECT_TRUE(read_file(*path) == suite_->object);
}

// A channel document written behind the tool's back is not served: nginx answers the pinned copy
// with its own digest, which the client accepts.
TEST_F(NginxService, ChannelWrittenBehindThePinsIsNotServed) {
  // Has no signatures, so a client could not accept it if nginx did serve it.
  write_file(repo_file(kChannel), R"({"signed":{"channel":"stable","sequence":2},"signatures":[]})");
  auto fetched = distribution::fetch_metadata(service(), kChannel, 65536);
  // Restored before the first assertion: ASSERT_TRUE leaves the test at once, and the tests that
  // follow share this file.
  write_file(repo_file(kChannel), suite_->channel);
  ASSERT_TRUE(fetched) << distribution::failure_text(fetched.error());
  EXPECT_EQ(*fetched, suite_->channel);
}

// The reload after a publication, with a fresh client fetching at once: what nginx answers is the
// new document, each answer with its own digest.
class NginxPublication : public ::testing::Test {
 protected:
  // The server is made but not started, because reload_with and config_options only count before
  // start.
  void SetUp() override {
    published_ = e2e::make_published_repository(dir_.path() / "published");
    server_.emplace(published_.repo, e2e::make_loopback_tls(dir_.path()), dir_.path() / "nginx");
  }
  // Opens a new service for each call, so no connection kept by an older worker is reused. Gives
  // nullopt both for a failed fetch, which is also recorded as a failure, and for an absent
  // document.
  std::optional<std::string> fetch_channel() {
    auto service = distribution::open_service({server_->url(), read_file(dir_.path() / "ca.pem")});
    EXPECT_TRUE(service) << distribution::failure_text(service.error());
    if (!service) return std::nullopt;
    auto fetched = distribution::fetch_metadata(*service, kChannel, 65536);
    EXPECT_TRUE(fetched) << distribution::failure_text(fetched.error());
    return fetched ? *fetched : std::nullopt;
  }
  std::string channel_file() const { return read_file(published_.repo / "api" / "v2" / kChannel); }

  TempDir dir_;
  e2e::PublishedRepository published_;
  std::optional<e2e::NginxServer> server_;
};

TEST_F(NginxPublication, EachReleaseIsServedWhenTheVerbReturns) {
  // With the real reload command, release must return only when the new pins are in force; the
  // fetch right after it does not wait or retry.
  server_->reload_with(server_->reload_nginx());
  ASSERT_TRUE(server_->start());
  for (const char* version : {"1.1.0", "1.2.0", "1.3.0"}) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(published_.release(version));
    EXPECT_EQ(fetch_channel(), channel_file());
  }
  // Only the copies the current pins and the previous ones name are kept.
  std::size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(published_.repo / "nginx" / "channels")) {
    copies += entry.is_regular_file() ? 1u : 0u;
  }
  // Four documents were pinned in turn, those of 1.0.0 to 1.3.0; the copies for 1.2.0 and 1.3.0
  // remain.
  EXPECT_EQ(copies, 2u);
}

// A worker that has not read the new pins (here: no reload at all) answers the previous document
// with the previous digest: the client takes it, and the next reload brings the new one.
TEST_F(NginxPublication, WorkerOnThePreviousPinsServesThePreviousDocument) {
  // `true` succeeds without touching nginx. The pid file named next does not exist, so the verb
  // has no master whose workers it could watch; with the default pid file the release would fail,
  // as AReloadThatStartsNoWorkerIsReported shows.
  server_->reload_with("true");
  server_->config_options({"--pid", (dir_.path() / "no-such.pid").string()});
  ASSERT_TRUE(server_->start());
  const std::string before = channel_file();
  ASSERT_TRUE(published_.release("1.1.0"));
  // Without a real difference between the two documents, the next check would prove nothing.
  ASSERT_NE(channel_file(), before);
  EXPECT_EQ(fetch_channel(), before);
  // reload_nginx gives one command line, so it takes a shell to split it.
  ASSERT_EQ(e2e::run_program({"/bin/sh", "-c", server_->reload_nginx()}, dir_.path() / "reload.log"), 0)
      << read_file(dir_.path() / "reload.log");
  // A worker from before the reload may still answer once; every answer passes the client's checks.
  for (;;) {
    std::optional<std::string> now = fetch_channel();
    // A failed fetch gives nullopt, which equals neither document, so it ends the test here
    // instead of looping on.
    ASSERT_TRUE(now == before || now == channel_file());
    if (now == channel_file()) break;
  }
}

TEST_F(NginxPublication, AReloadThatStartsNoWorkerIsReported) {
  // Here the default pid file is in place, so the verb can see that no new worker follows the
  // reload. The test takes the 10 seconds the verb waits.
  server_->reload_with("true");
  ASSERT_TRUE(server_->start());
  // Calls publish and not release, since release would record the expected refusal as a test
  // failure.
  EXPECT_EQ(published_.publish({"refresh", "launcher", "--platform", "linux-x64", "--channel", "stable", "--repo",
                                published_.repo, "--keys", published_.keys}),
            1);
  EXPECT_NE(read_file(published_.log).find("started no new worker within 10 s of the reload"), std::string::npos)
      << read_file(published_.log);
}

TEST_F(NginxPublication, AFailedReloadIsReported) {
  // The verb exits with 1 whatever the command's own status was; the 3 appears only in the
  // message.
  server_->reload_with("echo reload refused; exit 3");
  ASSERT_TRUE(server_->start());
  EXPECT_EQ(published_.publish({"refresh", "launcher", "--platform", "linux-x64", "--channel", "stable", "--repo",
                                published_.repo, "--keys", published_.keys}),
            1);
  // The command writes to the same log as the tool, so its own words come first and the tool's
  // explanation follows.
  EXPECT_EQ(read_file(published_.log),
            "reload refused\n"
            "the channel document is written, but nginx may still serve the previous one: the reload command `echo "
            "reload refused; exit 3` exited with status 3\n");
}

// Tests start their nginx servers side by side, each on a port the kernel named free a moment
// earlier; a server must not take another listener on its port for itself.
TEST(NginxServerStart, PortHeldByAnotherListenerIsReportedTaken) {
  TempDir dir;
  const e2e::PublishedRepository published = e2e::make_published_repository(dir.path() / "published");
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // sin_port is 0, so the kernel picks the port; getsockname below writes it back into `address`.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The holder stays open until the end of the test, so nginx finds the port in use when it binds.
  ASSERT_EQ(::listen(holder, 16), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

  e2e::NginxServer server(published.repo, e2e::make_loopback_tls(dir.path()), dir.path() / "nginx");
  bool taken = false;
  // Calls start_on directly, because start would move on to another port and succeed. A taken port
  // records no failure of its own, so the test can pass.
  EXPECT_FALSE(server.start_on(ntohs(address.sin_port), taken));
  EXPECT_TRUE(taken);
  ::close(holder);
}

}  // namespace
