// quilvane-publish status --url against Debian's nginx: the configuration nginx-config makes
// passes, and each header a proxy could drop or rewrite is reported where it goes wrong.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "distribution/protocol.hpp"
#include "e2e/nginx_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Stops when `from` is absent, so an edit that no longer matches the generated configuration fails
// instead of testing nothing. ASSERT_NE returns only from this function: the file is then left
// unwritten and the caller goes on.
void replace_all(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = read_file(file);
  ASSERT_NE(text.find(from), std::string::npos) << from << " in " << file;
  // The search resumes behind the inserted text, so a `to` that contains `from` cannot loop. With
  // "max_ranges 1;" found at 100, the next search starts at 113.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  write_file(file, text);
}

class LiveStatus : public ::testing::Test {
 protected:
  void SetUp() override { published_ = e2e::make_published_repository(dir_.path() / "published"); }

  struct Status {
    int status = -1;
    std::string out;
  };
  // Needs ca.pem in dir_, so make_loopback_tls must have run on that directory first. The log is
  // read after publish returns, when the tool has ended.
  Status status(const e2e::NginxServer& server, std::vector<std::string> more) const {
    std::vector<std::string> args = {"status", "--url", server.url(), "--cacert", (dir_.path() / "ca.pem").string()};
    args.insert(args.end(), more.begin(), more.end());
    Status s;
    s.status = published_.publish(args);
    s.out = read_file(published_.log);
    return s;
  }

  TempDir dir_;
  e2e::PublishedRepository published_;
};

TEST_F(LiveStatus, WhatNginxConfigMakesPasses) {
  e2e::NginxServer server(published_.repo, e2e::make_loopback_tls(dir_.path()), dir_.path() / "nginx");
  ASSERT_TRUE(server.start());
  // The first run names the repository as well as the URL, the second the URL alone; both must
  // count the same four answers.
  Status with_repo = status(server, {published_.repo.string()});
  EXPECT_EQ(with_repo.status, 0) << with_repo.out;
  // roots/1, the channel document, its manifest and its archive.
  EXPECT_NE(with_repo.out.find(server.url() + ": 4 of 4 answers as clients need them, streams 1\n"), std::string::npos)
      << with_repo.out;
  Status alone = status(server, {"--json"});
  EXPECT_EQ(alone.status, 0) << alone.out;
  EXPECT_EQ(alone.out,
            "{\"exit\":0,\"faults\":[],\"live\":{\"answers\":4,\"problems\":[],\"streams\":[\"launcher/"
            "linux-x64/stable\"],\"url\":\"" +
                server.url() + "\"},\"notes\":[],\"warnings\":[]}\n");
}

TEST_F(LiveStatus, ServiceBehindTheRepositoryIsReported) {
  e2e::NginxServer server(published_.repo, e2e::make_loopback_tls(dir_.path()), dir_.path() / "nginx");
  // Nothing creates none.pid and no reload command is set, so release can succeed while nginx
  // keeps its old pins. nginx still writes nginx.pid in its run directory, which start waits for.
  server.config_options({"--pid", (dir_.path() / "none.pid").string()});
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(published_.release("1.1.0"));  // no reload command: nginx still serves 1.0.0
  Status s = status(server, {published_.repo.string()});
  EXPECT_EQ(s.status, 3);
  EXPECT_NE(s.out.find("ERROR: " + server.url() +
                       "/channels/launcher/linux-x64/stable: serves another document than the repository's "
                       "(sequence 2): not yet copied or reloaded?\n"),
            std::string::npos)
      << s.out;
}

TEST_F(LiveStatus, HeaderAProxyGetsWrongIsReported) {
  const std::string kImmutable = "public, max-age=31536000, immutable";
  struct Case {
    const char* name;
    std::function<void(const fs::path& config, const fs::path& pins)> edit;
    // Matched as a prefix: "manifests/" and "objects/" stop before the digest, which differs from
    // run to run.
    std::string path;     // where the fault shows, after the base URL
    // Also a fragment of the line, so the ETag case can end at the opening quote of a digest.
    std::string problem;  // what status says of it
  };
  const std::string channel = "channels/launcher/linux-x64/stable";
  const std::vector<Case> cases = {
      {"ChannelCachedForAMinute",
       [](const fs::path&, const fs::path& pins) {
         replace_all(pins, "Cache-Control \"no-store\"", "Cache-Control \"max-age=60\"");
       },
       channel, "Cache-Control \"max-age=60\", not \"no-store\""},
      {"ChannelETagDropped",
       [](const fs::path&, const fs::path& pins) { replace_all(pins, "add_header ETag", "add_header X-Was-ETag"); },
       channel, "ETag none, not the SHA-256 of the body \""},
      {"DigestNamedNotImmutable",
       [&](const fs::path& config, const fs::path&) { replace_all(config, kImmutable, "no-cache"); }, "manifests/",
       "Cache-Control \"no-cache\", not \"public, max-age=31536000, immutable\""},
      {"RangesIgnored",
       [](const fs::path& config, const fs::path&) { replace_all(config, "max_ranges 1;", "max_ranges 0;"); },
       "objects/", "answers 200, not 206"},
      {"Compressed",
       [](const fs::path& config, const fs::path&) {
         // By default nginx compresses only text/html and skips very short bodies; the two extra
         // directives make it compress the JSON documents too.
         replace_all(config, "gzip off;", "gzip on; gzip_types *; gzip_min_length 1;");
       },
       "roots/1", "compressed (Content-Encoding \"gzip\"): clients refuse it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    e2e::NginxServer server(published_.repo, e2e::make_loopback_tls(dir_.path()), run.path() / "nginx");
    // The edit runs inside start, after nginx-config has written both files. The repository is
    // shared by all cases, so each start must write channels.conf afresh: with the max-age=60 of
    // the first case left in it, the second would report two problems.
    server.before_start([&](const fs::path& config) { c.edit(config, published_.repo / "nginx" / "channels.conf"); });
    ASSERT_TRUE(server.start());
    Status s = status(server, {});
    EXPECT_EQ(s.status, 3) << s.out;
    const std::string line = "ERROR: " + server.url() + "/" + c.path;
    const std::size_t at = s.out.find(line);
    ASSERT_NE(at, std::string::npos) << s.out;
    // Cut at the line's end, so the problem has to stand on the same line as the path and not on a
    // later ERROR line.
    const std::string rest = s.out.substr(at, s.out.find('\n', at) - at);
    EXPECT_NE(rest.find(": " + c.problem), std::string::npos) << rest;
    // Exactly one problem: the edit must show at the path it concerns and nowhere else.
    EXPECT_NE(s.out.find("something is wrong: 1 problem (the ERROR lines)\n"), std::string::npos) << s.out;
  }
}

}  // namespace
