// quilvane-publish edge-config on arguments it must refuse or write down; what Traffic Server makes
// of a good configuration is the business of edge_test.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/nginx_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The result of one tool run. The status starts at -1, so an object that run has not filled in
// does not look like a success.
struct ToolOutput {
  int status = -1;
  std::string text;  // standard output and error
};

// With no newline in the text, find returns npos and substr gives the whole text back.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Each test gets a new fixture with its own directory: a bare repository, an empty run directory
// and two placeholder files. A test calls run with the arguments it wants to vary, then checks the
// captured output and, through written, the configuration left under the run directory.
class EdgeConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "repo" / "api" / "v2");
    fs::create_directories(dir_ / "run");
    // Plain words, not PEM data. Tests below expect status 0 with these files, so edge-config has
    // to accept them without parsing them.
    write_file(dir_ / "cert.pem", "certificate");
    write_file(dir_ / "key.pem", "key");
  }
  // Canonical because the tool's output and files are expected to name resolved paths. The
  // comparison would otherwise break where the temporary directory is reached through a symbolic
  // link. The directory must exist, or canonical throws.
  fs::path run_dir() const { return fs::canonical(dir_ / "run"); }

  // The defaults form an accepted command line, so a test names only the member it changes, as in
  // run({.listen = "[::1]:443"}).
  struct Args {
    std::string origin = "https://origin.example.com/api/v2";
    std::string listen = "127.0.0.1:8443";
    // Empty means the run directory made by SetUp.
    fs::path run_dir = {};
    std::vector<std::string> extra = {};
  };
  ToolOutput run(const Args& a) const {
    // The paths go in as they are, not canonical, so resolving them is left to the tool.
    std::vector<std::string> argv = {std::string(QUILVANE_BIN_DIR) + "/quilvane-publish",
                                     "edge-config",
                                     dir_ / "repo",
                                     "--origin",
                                     a.origin,
                                     "--listen",
                                     a.listen,
                                     "--cert",
                                     dir_ / "cert.pem",
                                     "--key",
                                     dir_ / "key.pem",
                                     "--run-dir",
                                     a.run_dir.empty() ? dir_ / "run" : a.run_dir};
    argv.insert(argv.end(), a.extra.begin(), a.extra.end());
    ToolOutput out;
    // Every run of a fixture logs to the same file, and the tests compare the log from its start,
    // so it must hold the latest run's output alone.
    out.status = e2e::run_program(argv, dir_ / "tool.log");
    out.text = read_file(dir_ / "tool.log");
    return out;
  }
  // Looks in the default run directory, even after a run that was given another one.
  std::string written(const std::string& name) const { return read_file(run_dir() / "etc" / name); }

  TempDir dir_;
};

TEST_F(EdgeConfig, OriginMustBeAnHttpsServiceUrl) {
  struct Case {
    const char* origin;
    const char* mapped;  // the origin as the rules name it; nullptr: refused
  };
  // The second case shows the trailing slash being dropped: ".../api/v2/" is mapped as
  // ".../api/v2", so the rule reads ".../api/v2/objects/" and not ".../api/v2//objects/".
  const std::vector<Case> cases = {
      {"https://origin.example.com/api/v2", "https://origin.example.com/api/v2"},
      {"https://origin.example.com:8443/api/v2/", "https://origin.example.com:8443/api/v2"},
      {"https://127.0.0.1:8443/updates/api/v2", "https://127.0.0.1:8443/updates/api/v2"},
      {"https://[::1]:8443/api/v2", "https://[::1]:8443/api/v2"},
      {"http://origin.example.com/api/v2", nullptr},
      {"https://origin.example.com", nullptr},
      {"https://origin.example.com/api/v1", nullptr},
      {"https://origin.example.com:0/api/v2", nullptr},
      {"https://origin.example.com:65536/api/v2", nullptr},
      {"https://user@origin.example.com/api/v2", nullptr},
      {"https://origin.example.com/api/v2?x=1", nullptr},
      {"https://origin.example.com//api/v2", nullptr},
      {"https://origin example.com/api/v2", nullptr},
      {"https:///api/v2", nullptr},
  };
  // All cases share one run directory, so each accepted origin must replace the previous
  // remap.config. The four accepted origins differ, so a leftover file would not satisfy the
  // search.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    ToolOutput out = run({.origin = c.origin});
    if (c.mapped != nullptr) {
      ASSERT_EQ(out.status, 0) << out.text;
      EXPECT_NE(written("remap.config").find("map /api/v2/objects/ " + std::string(c.mapped) + "/objects/ "),
                std::string::npos)
          << written("remap.config");
    } else {
      // Status 2 marks an argument that is malformed in itself; RefusedArguments covers status 1,
      // for well-formed arguments that the file system or the configuration format rules out.
      EXPECT_EQ(out.status, 2);
      EXPECT_TRUE(first_line(out.text).starts_with("--origin " + std::string(c.origin) + ": expected")) << out.text;
    }
  }
}

TEST_F(EdgeConfig, ListensWithTlsOnExactlyTheAddressGiven) {
  struct Case {
    const char* listen;
    const char* ports;  // the value of proxy.config.http.server_ports
  };
  // An IPv6 address keeps its brackets and needs the extra ipv6 word before ip-in.
  const std::vector<Case> cases = {{"127.0.0.1:8443", "8443:ssl:ip-in=127.0.0.1"},
                                   {"[::1]:443", "443:ssl:ipv6:ip-in=[::1]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    ToolOutput out = run({.listen = c.listen});
    ASSERT_EQ(out.status, 0) << out.text;
    // The newlines on both sides make this a whole-line match, so a longer port list would not
    // pass.
    EXPECT_NE(
        written("records.config").find("\nCONFIG proxy.config.http.server_ports STRING " + std::string(c.ports) + "\n"),
        std::string::npos);
  }
  // A host name is refused even though it would resolve.
  ToolOutput bad = run({.listen = "localhost:8443"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(first_line(bad.text),
            "--listen localhost:8443: expected ADDRESS:PORT, an IP address and a port from 1 to 65535");
}

TEST_F(EdgeConfig, WritesARunRootAndPrintsHowToStartIt) {
  ToolOutput out = run({.extra = {"--origin-cacert", (dir_ / "cert.pem").string()}});
  ASSERT_EQ(out.status, 0) << out.text;
  const fs::path dir = run_dir();
  // Compares the whole output, so a successful run may print nothing but this line.
  EXPECT_EQ(out.text, "run: /usr/bin/traffic_server --run-root=" + (dir / "runroot.yaml").string() + "\n");
  for (const char* sub : {"etc", "log", "run", "cache"}) EXPECT_TRUE(fs::is_directory(dir / sub)) << sub;
  const std::string layout = read_file(dir / "runroot.yaml");
  for (const std::string& line : {"sysconfdir: " + (dir / "etc").string(), "logdir: " + (dir / "log").string(),
                                  "runtimedir: " + (dir / "run").string(), "cachedir: " + (dir / "cache").string()}) {
    EXPECT_NE(layout.find(line + "\n"), std::string::npos) << line;
  }
  EXPECT_EQ(written("ssl_multicert.config"), "dest_ip=* ssl_cert_name=" + fs::canonical(dir_ / "cert.pem").string() +
                                                 " ssl_key_name=" + fs::canonical(dir_ / "key.pem").string() + "\n");
  const std::string records = written("records.config");
  // The explicit std::string makes all elements one type, which the loop needs to deduce the list.
  for (const std::string& line :
       {std::string("CONFIG proxy.config.ssl.client.verify.server.policy STRING ENFORCED"),
        "CONFIG proxy.config.ssl.client.CA.cert.filename STRING " + fs::canonical(dir_ / "cert.pem").string(),
        std::string("CONFIG proxy.config.url_remap.remap_required INT 1")}) {
    EXPECT_NE(records.find("\n" + line + "\n"), std::string::npos) << line;
  }
  // The space ends the path; what follows it on the line is left unchecked.
  EXPECT_NE(written("storage.config").find("\n" + (dir / "cache").string() + " "), std::string::npos);
}

// Each area of the repository has its rule; nothing else is mapped, so the edge answers 404.
TEST_F(EdgeConfig, CachesDigestNamedDocumentsAndNeverChannelsOrRoots) {
  ToolOutput out = run({});
  ASSERT_EQ(out.status, 0) << out.text;
  std::vector<std::string> rules;
  const std::string remap = written("remap.config");
  for (std::size_t at = 0; at < remap.size();) {
    const std::size_t end = remap.find('\n', at);
    const std::string line = remap.substr(at, end - at);
    // Only comment lines are skipped. A blank line would count as a rule and fail the comparison
    // below.
    if (!line.starts_with("#")) rules.push_back(line);
    at = end + 1;
  }
  const std::string o = "https://origin.example.com/api/v2";
  const std::string immutable = " @plugin=conf_remap.so @pparam=proxy.config.http.cache.when_to_revalidate=3";
  const std::string never = " @plugin=conf_remap.so @pparam=proxy.config.http.cache.http=0";
  // Order and number matter too: an added, missing or moved rule fails. Only the objects rule has
  // the range plugin, placed ahead of conf_remap.
  EXPECT_EQ(rules, (std::vector<std::string>{
                       "map /api/v2/objects/ " + o + "/objects/ @plugin=cache_range_requests.so" + immutable,
                       "map /api/v2/manifests/ " + o + "/manifests/" + immutable,
                       "map /api/v2/channels/ " + o + "/channels/" + never,
                       "map /api/v2/roots/ " + o + "/roots/" + never,
                   }));
  // No global plugin: nothing compresses or rewrites headers.
  std::istringstream plugins(written("plugin.config"));
  for (std::string line; std::getline(plugins, line);) EXPECT_TRUE(line.starts_with("#")) << line;
}

TEST_F(EdgeConfig, RefusedArguments) {
  // The directory has to exist, so that the blank in its name is the sole reason for refusal and
  // canonical can resolve it below.
  fs::create_directories(dir_ / "run dir");
  ToolOutput blank = run({.run_dir = dir_ / "run dir"});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.text, fs::canonical(dir_ / "run dir").string() +
                            ": a path holding a blank, quote, backslash, number sign or control character cannot go "
                            "into a Traffic Server configuration\n");
  ToolOutput missing = run({.run_dir = dir_ / "nowhere"});
  EXPECT_EQ(missing.status, 1);
  // A path that does not exist cannot be resolved, so it is expected back as it was given.
  EXPECT_EQ(missing.text, (dir_ / "nowhere").string() + ": No such file or directory (os error 2)\n");
  // Comes last because it breaks the repository for any later run. The repo directory itself
  // stays, so the message is about the missing api/v2.
  fs::remove_all(dir_ / "repo" / "api");
  ToolOutput no_repo = run({});
  EXPECT_EQ(no_repo.status, 1);
  EXPECT_EQ(no_repo.text, fs::canonical(dir_ / "repo").string() + ": not a repository (no api/v2 directory)\n");
}

}  // namespace
