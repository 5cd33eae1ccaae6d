// quilvane-publish nginx-config on repositories it must refuse or describe; what nginx makes of a
// good configuration is the business of nginx_service_test.

#include <gtest/gtest.h>
#include <unistd.h>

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

struct ToolOutput {
  int status = -1;
  std::string text;  // standard output and error
};

// Every test gets its own repository with launcher 1.0.0 on stable. No nginx is started here; the
// tests read what the tool prints and the files it leaves in the repository.
class NginxConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    published_ = e2e::make_published_repository(dir_ / "published");
    // Plain words will do for both files: the tool is expected to exit 0 with them, and no nginx
    // loads them here.
    write_file(dir_ / "cert.pem", "certificate");
    write_file(dir_ / "key.pem", "key");
  }
  fs::path repo() const { return published_.repo; }

  // `extra` goes behind the fixed options. The output is read back once the tool has ended, with
  // standard output and error in one text, so a test comparing `text` as a whole also proves that
  // nothing else was printed.
  ToolOutput run(const fs::path& repo_path, const std::string& listen = "127.0.0.1:8443",
                 std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {std::string(QUILVANE_BIN_DIR) + "/quilvane-publish",
                                     "nginx-config",
                                     repo_path,
                                     "--listen",
                                     listen,
                                     "--cert",
                                     dir_ / "cert.pem",
                                     "--key",
                                     dir_ / "key.pem"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ToolOutput out;
    out.status = e2e::run_program(argv, dir_ / "tool.log");
    out.text = read_file(dir_ / "tool.log");
    return out;
  }

  TempDir dir_;
  e2e::PublishedRepository published_;
};

// Without a newline, find gives npos and substr returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// What the client's own checks say of a channel document altered in one byte, and of one moved
// to another stream's path.
const std::string kCorrupt = "signature verification";
// Both constants are compared as the exact end of the tool's message, not searched for as
// fragments.
const std::string kOtherStream = "decision identity";

TEST_F(NginxConfig, ListenAddressMustBeAnAddressAndPort) {
  struct Case {
    const char* listen;
    bool accepted;
  };
  // The cases sit on the edges of the rule: 65535 passes while 0 and 65536 do not, an IPv6 address
  // needs its brackets, and a host name, a leading zero or a space in the port is refused.
  const std::vector<Case> cases = {{"127.0.0.1:8443", true},  {"[::1]:443", true},        {"127.0.0.1:65535", true},
                                   {"127.0.0.1", false},      {"127.0.0.1:0", false},     {"127.0.0.1:65536", false},
                                   {"localhost:8443", false}, {"127.0.0.1:08443", false}, {"::1:443", false},
                                   {"127.0.0.1:84 43", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    ToolOutput out = run(repo(), c.listen);
    if (c.accepted) {
      EXPECT_EQ(out.status, 0) << out.text;
      // The address must reach the listen directive spelled as it was given, brackets included.
      EXPECT_NE(out.text.find("    listen " + std::string(c.listen) + " ssl;\n"), std::string::npos);
    } else {
      // A bad option exits with 2, while a refused repository exits with 1 (RefusedRepositories).
      EXPECT_EQ(out.status, 2);
      EXPECT_EQ(first_line(out.text), "--listen " + std::string(c.listen) +
                                          ": expected ADDRESS:PORT, an IP address and a port from 1 to 65535");
    }
  }
}

TEST_F(NginxConfig, RefusedRepositories) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  // changes the repository, gives the path to pass
    // Gets the path from before `make` changed anything. For DollarInPath that is ".../repo", and
    // the message adds the "$x" itself.
    std::function<std::string(const fs::path&)> failure;
  };
  const std::string channels = "api/v2/channels/launcher/linux-x64/";
  const std::vector<Case> cases = {
      {"NoApiDirectory",
       [](const fs::path& r) {
         fs::remove_all(r / "api");
         return r;
       },
       [](const fs::path& r) { return r.string() + ": not a repository (no api/v2 directory)"; }},
      {"DollarInPath",
       [](const fs::path& r) {
         fs::rename(r, r.string() + "$x");
         return fs::path(r.string() + "$x");
       },
       [](const fs::path& r) {
         return r.string() +
                "$x: a path holding a quote, backslash, dollar sign or control character cannot go "
                "into an nginx configuration";
       }},
      {"SymbolicLinkChannel",
       [&](const fs::path& r) {
         // The target is relative to the link's own directory, so beta leads to an existing, valid
         // document. It is refused for being a link, not for being broken.
         fs::create_symlink("stable", r / (channels + "beta"));
         return r;
       },
       [&](const fs::path& r) {
         return "unexpected entry " + (r / (channels + "beta")).string() + " in the channel tree";
       }},
      {"NameNoStreamHolds",
       [&](const fs::path& r) {
         // "{}" would not verify either; the expected message shows that the name is judged before
         // the content.
         write_file(r / (channels + "be ta"), "{}");
         return r;
       },
       [&](const fs::path& r) {
         return "unexpected entry " + (r / (channels + "be ta")).string() + " in the channel tree";
       }},
      {"OversizedChannel",
       [&](const fs::path& r) {
         // One byte over the limit of 32768. Spaces are no document at all, so this message can
         // only come if the size is checked before the content.
         write_file(r / (channels + "stable"), std::string(32769, ' '));
         return r;
       },
       [&](const fs::path& r) { return (r / (channels + "stable")).string() + ": channel document over 32768 bytes"; }},
      {"CorruptChannel",
       [&](const fs::path& r) {
         std::string bytes = read_file(r / (channels + "stable"));
         // The searched text is 12 characters long and so is its replacement: one byte changes,
         // the JSON stays well formed and only the signature stops matching. If the text were
         // missing, replace would throw std::out_of_range.
         bytes.replace(bytes.find("\"sequence\":1"), 12, "\"sequence\":2");
         write_file(r / (channels + "stable"), bytes);
         return r;
       },
       [&](const fs::path& r) {
         return "refusing to pin a channel document that does not verify: " + (r / (channels + "stable")).string() +
                ": " + kCorrupt;
       }},
      {"DocumentOfAnotherStream",
       [&](const fs::path& r) {
         // The bytes are untouched, so the signature still holds; what is wrong is that a document
         // signed for stable lies at the path of beta.
         fs::copy_file(r / (channels + "stable"), r / (channels + "beta"));
         return r;
       },
       [&](const fs::path& r) {
         return "refusing to pin a channel document that does not verify: " + (r / (channels + "beta")).string() +
                ": " + kOtherStream;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    fs::path r = scratch.path() / "repo";
    // Each case damages a copy of its own, so neither the fixture's repository nor the next case
    // sees the change.
    fs::copy(repo(), r, fs::copy_options::recursive);
    fs::path given = c.make(r);
    ToolOutput out = run(given);
    EXPECT_EQ(out.status, 1);
    // Compares the whole output: a refusal prints its one message and no part of a configuration.
    EXPECT_EQ(out.text, c.failure(r) + "\n");
  }
}

TEST_F(NginxConfig, EveryChannelPinnedToItsDigest) {
  ASSERT_TRUE(published_.release("1.0.0", "beta"));
  // A dot file as an interrupted write could leave it. It must be passed over, unlike the
  // unexpected entries of RefusedRepositories, which stop the tool.
  write_file(repo() / "api/v2/channels/launcher/linux-x64/.tmpAb12Cd", "half written");
  ToolOutput out = run(repo());
  ASSERT_EQ(out.status, 0) << out.text;
  // The tool writes resolved paths, so the expected ones are resolved too; otherwise a symbolic
  // link in the temporary directory's path would break the comparison.
  const fs::path real_repo = fs::canonical(repo());
  const fs::path pins = real_repo / "nginx/channels.conf";
  EXPECT_NE(out.text.find("\n    include \"" + pins.string() + "\";\n"), std::string::npos) << out.text;
  EXPECT_TRUE(out.text.starts_with("server {\n")) << "without --run-dir only the server block";
  const std::string text = read_file(pins);
  std::vector<std::string> found;
  for (std::size_t at = text.find("location = "); at != std::string::npos; at = text.find("location = ", at + 1)) {
    // Skips the 7 characters of `alias "`, then takes the directory with its trailing slash plus
    // 64 hex digits, which is the full length of a copy's path.
    const std::string alias =
        text.substr(text.find("alias \"", at) + 7, 64 + (real_repo / "nginx/channels/").string().size());
    // The pins file holds the tag as `ETag "\"` followed by the digest; those 8 characters are
    // skipped and 64 hex digits taken.
    const std::string etag = text.substr(text.find("ETag \"\\\"", at) + 8, 64);
    // 11 is the length of "location = ". An entry then reads like
    // "/api/v2/channels/launcher/linux-x64/beta { " followed by the digest.
    found.push_back(first_line(text.substr(at + 11)) + " " + etag);
    EXPECT_EQ(alias, (real_repo / "nginx/channels" / etag).string());
    EXPECT_EQ(distribution::sha256_hex(read_file(alias)), etag) << "the copy holds the bytes of its digest";
  }
  const std::string channels = "api/v2/channels/launcher/linux-x64/";
  const std::vector<std::string> expected = {
      "/api/v2/channels/launcher/linux-x64/beta { " + distribution::sha256_hex(read_file(repo() / (channels + "beta"))),
      "/api/v2/channels/launcher/linux-x64/stable { " +
          distribution::sha256_hex(read_file(repo() / (channels + "stable"))),
  };
  // Equal vectors also fix the order, beta before stable, and show that the half-written file got
  // no location.
  EXPECT_EQ(found, expected);
}

TEST_F(NginxConfig, SettingsAreKeptInTheRepository) {
  fs::create_directories(dir_ / "run");
  fs::create_directories(dir_ / "etc");
  // No --pid is given here, so the pid path expected below, nginx.pid in the run directory,
  // follows from --run-dir.
  ToolOutput out = run(
      repo(), "127.0.0.1:8443",
      {"--run-dir", dir_ / "run", "--reload", "systemctl reload nginx", "--channel-pins", dir_ / "etc" / "pins.conf"});
  ASSERT_EQ(out.status, 0) << out.text;
  const std::string etc = fs::canonical(dir_ / "etc").string();
  const std::string run_dir = fs::canonical(dir_ / "run").string();
  EXPECT_EQ(read_file(repo() / "nginx/settings.json"), "{\"pid\":\"" + run_dir + "/nginx.pid\",\"pins\":\"" + etc +
                                                           "/pins.conf\",\"reload\":\"systemctl reload nginx\"}\n");
  EXPECT_NE(read_file(dir_ / "etc" / "pins.conf").find("location = /api/v2/channels/launcher/linux-x64/stable {"),
            std::string::npos);
  // With --channel-pins the pins go to that file alone; the default place in the repository stays
  // empty.
  EXPECT_FALSE(fs::exists(repo() / "nginx/channels.conf"));

  // Neither --reload nor --channel-pins is repeated: the reload key must vanish and the pins path
  // fall back to the repository, rather than keep the values of the first run.
  out = run(repo(), "127.0.0.1:8443", {"--pid", "/run/nginx.pid"});
  ASSERT_EQ(out.status, 0) << out.text;
  EXPECT_EQ(read_file(repo() / "nginx/settings.json"),
            "{\"pid\":\"/run/nginx.pid\",\"pins\":\"" + fs::canonical(repo()).string() + "/nginx/channels.conf\"}\n")
      << "running it again replaces every setting";
}

TEST_F(NginxConfig, RunDirectoryGivesAWholeConfiguration) {
  fs::create_directories(dir_ / "run");
  ToolOutput out = run(repo(), "127.0.0.1:8443", {"--run-dir", dir_ / "run"});
  ASSERT_EQ(out.status, 0) << out.text;
  const fs::path run_dir = fs::canonical(dir_ / "run");
  // With --run-dir the server block is nested, hence its four spaces of indent; without it,
  // "server {" opens the output at the margin, as EveryChannelPinnedToItsDigest checks.
  for (const std::string& line :
       std::vector<std::string>{"pid \"" + (run_dir / "nginx.pid").string() + "\";", "    server {",
                                "    client_body_temp_path \"" + (run_dir / "client_body").string() + "\";"}) {
    EXPECT_NE(out.text.find("\n" + line + "\n"), std::string::npos) << line;
  }
  // nginx heeds the user directive only when its master runs as root, so the line must appear
  // exactly then.
  EXPECT_EQ(out.text.find("\nuser ") != std::string::npos, ::geteuid() == 0);
}

}  // namespace
