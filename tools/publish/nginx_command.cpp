// nginx-config: the nginx configuration that serves a repository exactly as the client checks it.
//
// Objects and manifests are named by their digest, so their ETag comes from the URL and they may be
// cached for good. A channel document changes in place; its ETag must be the digest of the bytes
// served, which nginx cannot compute, so the configuration pins the digest of each channel document
// as it is now: after every publication the configuration is made again and nginx reloaded. A stale
// configuration fails safe: clients refuse the document ("channel ETag") and keep what they have.

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.hpp"
#include "distribution/protocol.hpp"

namespace publish {

[[nodiscard]] Result<std::string> absolute_existing(std::string_view path) {
  std::string text(path);
  char resolved[PATH_MAX];
  if (::realpath(text.c_str(), resolved) == nullptr) {
    return std::unexpected(distribution::wrap(text, distribution::os_error_value(errno)));
  }
  return std::string(resolved);
}

[[nodiscard]] Result<std::string> parse_listen(std::string_view text) {
  const std::string message = "--listen " + std::string(text) +
                              ": expected ADDRESS:PORT, an IP address and a port "
                              "from 1 to 65535";
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(message);
  std::string host(text.substr(0, colon));
  auto port = parse_count(text.substr(colon + 1));
  if (!port || *port == 0 || *port > 65535) return fail(message);
  std::array<unsigned char, 16> address{};
  bool v6 = host.size() > 2 && host.front() == '[' && host.back() == ']' &&
            ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address.data()) == 1;
  if (!v6 && ::inet_pton(AF_INET, host.c_str(), address.data()) != 1) return fail(message);
  return host + ":" + std::to_string(*port);
}

namespace {

namespace fs = std::filesystem;

struct ChannelDocument {
  std::string key;     // component/platform/channel
  std::string digest;  // sha256_hex of the document as it is now
};

// config_safe: the text goes between double quotes, where nginx reads "$" as a variable and "\" as
// an escape; neither has a meaning in a path, so such a path is refused rather than escaped.
[[nodiscard]] Result<> config_safe(const std::string& text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '$') {
      return fail(text +
                  ": a path holding a quote, backslash, dollar sign or control character cannot go "
                  "into an nginx configuration");
    }
  }
  return {};
}

bool is_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// sorted_names lists the names in `dir`, refusing any name a stream key cannot hold.
[[nodiscard]] Result<std::vector<std::string>> sorted_names(const fs::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_name(name)) return fail("unexpected entry " + it->path().string() + " in the channel tree");
    names.push_back(std::move(name));
  }
  if (ec) return std::unexpected(distribution::wrap(dir.string(), distribution::os_error_value(ec.value())));
  std::sort(names.begin(), names.end());
  return names;
}

// file_type_is checks what `path` is, without following a symbolic link.
[[nodiscard]] Result<> file_type_is(const fs::path& path, fs::file_type wanted) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(distribution::wrap(path.string(), distribution::os_error_value(ec.value())));
  if (status.type() != wanted) return fail("unexpected entry " + path.string() + " in the channel tree");
  return {};
}

// channel_documents reads every channels/COMPONENT/PLATFORM/CHANNEL document of the repository.
[[nodiscard]] Result<std::vector<ChannelDocument>> channel_documents(const fs::path& api) {
  std::vector<ChannelDocument> documents;
  fs::path channels = api / "channels";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(channels, ec))) return documents;
  TRY(file_type_is(channels, fs::file_type::directory));
  for (const std::string& component : TRY(sorted_names(channels))) {
    TRY(file_type_is(channels / component, fs::file_type::directory));
    for (const std::string& platform : TRY(sorted_names(channels / component))) {
      fs::path platform_dir = channels / component / platform;
      TRY(file_type_is(platform_dir, fs::file_type::directory));
      for (const std::string& channel : TRY(sorted_names(platform_dir))) {
        if (channel.starts_with(".tmp")) continue;  // an interrupted write, never served
        fs::path file = platform_dir / channel;
        TRY(file_type_is(file, fs::file_type::regular));
        std::string bytes = TRY(read_document(file.string(), distribution::kMaxDecisionBytes));
        if (bytes.size() > distribution::kMaxDecisionBytes) {
          return fail(file.string() + ": channel document over " + std::to_string(distribution::kMaxDecisionBytes) +
                      " bytes");
        }
        documents.push_back({component + "/" + platform + "/" + channel, distribution::sha256_hex(bytes)});
      }
    }
  }
  return documents;
}

// Digest-named documents never change: any cache may keep them for a year.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

std::string server_block(const std::string& listen, const std::string& cert, const std::string& key,
                         const std::string& repo, const std::vector<ChannelDocument>& channels) {
  std::string t;
  t += "server {\n";
  t += "    listen " + listen + " ssl;\n";
  t += "    ssl_certificate \"" + cert + "\";\n";
  t += "    ssl_certificate_key \"" + key + "\";\n";
  t += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  t += "    server_tokens off;\n";
  t += "    root \"" + repo + "\";\n";
  t += "    disable_symlinks on;\n";
  t += "    autoindex off;\n";
  t += "    # Clients refuse any content encoding and any multipart answer.\n";
  t += "    gzip off;\n";
  t += "    gzip_static off;\n";
  t += "    max_ranges 1;\n";
  t += "    # nginx's own ETag is not a digest; each location below sets the one clients check.\n";
  t += "    etag off;\n";
  t += "    types { }\n";
  t += "    charset off;\n";
  t += "\n";
  t += "    location / {\n        return 404;\n    }\n";
  t += "    location ~ \"^/api/v2/objects/(?<qv_digest>[0-9a-f]{64})$\" {\n";
  t += "        default_type application/octet-stream;\n";
  t += "        add_header ETag \"\\\"$qv_digest\\\"\";\n";
  t += "        add_header Cache-Control \"" + std::string(kImmutable) + "\";\n";
  t += "    }\n";
  t += "    location ~ \"^/api/v2/manifests/(?<qv_digest>[0-9a-f]{64})$\" {\n";
  t += "        default_type application/json;\n";
  t += "        add_header ETag \"\\\"$qv_digest\\\"\";\n";
  t += "        add_header Cache-Control \"" + std::string(kImmutable) + "\";\n";
  t += "    }\n";
  t += "    # A missing root is the answer \"no newer root\": no cache may keep it.\n";
  t += "    location ~ \"^/api/v2/roots/[1-9][0-9]{0,18}$\" {\n";
  t += "        default_type application/json;\n";
  t += "        add_header Cache-Control \"no-cache\" always;\n";
  t += "        log_not_found off;\n";
  t += "    }\n";
  for (const ChannelDocument& channel : channels) {
    t += "    location = /api/v2/channels/" + channel.key + " {\n";
    t += "        default_type application/json;\n";
    t += "        add_header ETag \"\\\"" + channel.digest + "\\\"\";\n";
    t += "        add_header Cache-Control \"no-store\" always;\n";
    t += "    }\n";
  }
  t += "}\n";
  return t;
}

// user_line keeps the workers under the account that starts nginx; without it a master started by
// root hands them to "nobody", who may not read the tree.
[[nodiscard]] Result<std::string> user_line() {
  if (::geteuid() != 0) return std::string();
  const passwd* user = ::getpwuid(::geteuid());
  const group* grp = ::getgrgid(::getegid());
  if (user == nullptr || grp == nullptr) return fail("cannot name the current user and group");
  return "user " + std::string(user->pw_name) + " " + grp->gr_name + ";\n";
}

[[nodiscard]] Result<std::string> main_config(const std::string& run_dir, const std::string& server) {
  std::string t;
  t += "# Runs as the user who starts it; everything it writes stays under " + run_dir + ".\n";
  t += "# Start: nginx -e " + run_dir + "/error.log -c THIS_FILE   Stop: nginx -e ... -c THIS_FILE -s quit\n";
  t += TRY(user_line());
  t += "worker_processes 1;\n";
  t += "pid \"" + run_dir + "/nginx.pid\";\n";
  t += "error_log \"" + run_dir + "/error.log\" warn;\n";
  t += "events {\n    worker_connections 256;\n}\n";
  t += "http {\n";
  t += "    access_log \"" + run_dir + "/access.log\";\n";
  for (std::string_view temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    t += "    " + std::string(temp) + "_temp_path \"" + run_dir + "/" + std::string(temp) + "\";\n";
  }
  for (std::size_t start = 0; start < server.size();) {
    std::size_t end = server.find('\n', start);
    t += "    " + server.substr(start, end - start + 1);
    start = end + 1;
  }
  t += "}\n";
  return t;
}

Outcome run_nginx_config(const ParsedArgs& args) {
  auto listen = parse_listen(*args.value("listen"));
  if (!listen) return usage_error(listen.error().message);
  std::string repo = TRY(absolute_existing(args.positionals.front()));
  std::string cert = TRY(absolute_existing(*args.value("cert")));
  std::string key = TRY(absolute_existing(*args.value("key")));
  for (const std::string* path : {&repo, &cert, &key}) TRY(config_safe(*path));
  fs::path api = fs::path(repo) / "api" / "v2";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(api, ec))) return fail(repo + ": not a repository (no api/v2 directory)");
  auto channels = TRY(channel_documents(api));
  std::string server = server_block(*listen, cert, key, repo, channels);
  if (auto run_dir = args.value("run-dir")) {
    std::string dir = TRY(absolute_existing(*run_dir));
    TRY(config_safe(dir));
    TRY(print(TRY(main_config(dir, server))));
  } else {
    TRY(print(server));
  }
  return {};
}

constexpr std::array kOptions = {
    OptionSpec{.name = "listen", .required = true},
    OptionSpec{.name = "cert", .required = true},
    OptionSpec{.name = "key", .required = true},
    OptionSpec{.name = "run-dir"},
};

constexpr std::array<Verb, 1> kVerbs = {{
    {.name = "nginx-config",
     .usage = "REPO --listen ADDRESS:PORT --cert FILE --key FILE [--run-dir DIR]",
     .help = "Prints an nginx server block that serves the repository REPO over HTTPS as clients\n"
             "check it: digest ETags on objects and manifests (cached for a year, immutable), on\n"
             "each channel document the digest of its current bytes and no-store, single ranges\n"
             "with If-Range, no compression, 404 for anything else. The channel digests are read\n"
             "now: make the configuration again and reload nginx after every publication.\n"
             "With --run-dir DIR (an existing directory) it prints a whole nginx.conf that runs\n"
             "as the current user with its pid, logs and temporary files under DIR.\n",
     .options = kOptions,
     .positionals = kOneArgument,
     .run = run_nginx_config},
}};

}  // namespace

const Command kNginxCommand{"", kVerbs};

}  // namespace publish
