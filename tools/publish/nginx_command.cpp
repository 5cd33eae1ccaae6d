// nginx-config: the nginx configuration that serves a repository exactly as the client checks it.
//
// Objects and manifests are named by their digest, so their ETag comes from the URL and they may be
// cached for good. A channel document changes in place; its ETag must be the digest of the bytes
// served, which nginx cannot compute, so the server block includes the pins file that every
// publication rewrites (serving.hpp).

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.hpp"
#include "repository.hpp"
#include "serving.hpp"

namespace publish {

// Builds nginx configuration text by plain concatenation and leaves the matching pins file and
// settings in the repository. run_nginx_config drives it: parse_listen vets the address, the paths
// are made absolute and passed through config_safe, and the channel documents are verified. Only
// then are the pins and settings written and the text printed. server_block always supplies the
// server part; main_config wraps it into a whole nginx.conf when a run directory is given. Nothing
// is escaped while the text is put together, so a path has to pass config_safe before it gets
// there.
[[nodiscard]] Result<std::string> parse_listen(std::string_view text) {
  const std::string message = "--listen " + std::string(text) +
                              ": expected ADDRESS:PORT, an IP address and a port "
                              "from 1 to 65535";
  // The last colon splits, so "[::1]:8443" gives host "[::1]" and port "8443". An unbracketed
  // "::1:443" gives host "::1", which fails both address checks below.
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

// Digest-named documents never change: any cache may keep them for a year.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

std::string server_block(const std::string& listen, const std::string& cert, const std::string& key,
                         const std::string& repo, const std::string& pins) {
  std::string t;
  t += "server {\n";
  t += "    listen " + listen + " ssl;\n";
  t += "    ssl_certificate \"" + cert + "\";\n";
  t += "    ssl_certificate_key \"" + key + "\";\n";
  t += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  t += "    server_tokens off;\n";
  t += "    root \"" + repo + "\";\n";
  // nginx denies a file when any component of its path is a symbolic link. That covers the
  // components of root too, so the repository path put there must be free of links.
  t += "    disable_symlinks on;\n";
  t += "    autoindex off;\n";
  t += "    # Clients refuse any content encoding and any multipart answer.\n";
  t += "    gzip off;\n";
  t += "    gzip_static off;\n";
  // A request for two ranges then gets the whole file as an ordinary answer instead of a multipart
  // one.
  t += "    max_ranges 1;\n";
  t += "    # nginx's own ETag is not a digest; each location below sets the one clients check.\n";
  t += "    etag off;\n";
  // Emptying the extension map leaves the content type to default_type in each location.
  t += "    types { }\n";
  t += "    charset off;\n";
  t += "\n";
  // A prefix location loses to a matching regular expression, so this answers only what no other
  // location takes.
  t += "    location / {\n        return 404;\n    }\n";
  // The pattern is quoted because its braces would otherwise open a block. The capture is the
  // digest in the URL, reused as the ETag; an uppercase or 63-digit name does not match and ends
  // in the 404 above.
  t += "    location ~ \"^/api/v2/objects/(?<qv_digest>[0-9a-f]{64})$\" {\n";
  t += "        default_type application/octet-stream;\n";
  t += "        add_header ETag \"\\\"$qv_digest\\\"\";\n";
  // Without "always", add_header applies only to success and redirect answers, so a 404 for an
  // object not yet published is not marked cacheable for a year.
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
  // "always" puts the header on the 404 as well, which is the answer that matters most here.
  t += "        add_header Cache-Control \"no-cache\" always;\n";
  t += "        log_not_found off;\n";
  t += "    }\n";
  t += "    # Each channel document with the digest of its bytes, rewritten by every publication.\n";
  // nginx refuses to start when an included file is missing, so the pins file must exist before
  // this configuration is loaded.
  t += "    include \"" + pins + "\";\n";
  t += "}\n";
  return t;
}

// user_line keeps the workers under the account that starts nginx; without it a master started by
// root hands them to "nobody", who may not read the tree.
[[nodiscard]] Result<std::string> user_line() {
  // Only a master started by root can switch accounts; for anyone else the empty string leaves the
  // directive out.
  if (::geteuid() != 0) return std::string();
  const passwd* user = ::getpwuid(::geteuid());
  const group* grp = ::getgrgid(::getegid());
  if (user == nullptr || grp == nullptr) return fail("cannot name the current user and group");
  return "user " + std::string(user->pw_name) + " " + grp->gr_name + ";\n";
}

[[nodiscard]] Result<std::string> main_config(const std::string& run_dir, const std::string& server) {
  std::string t;
  t += "# Runs as the user who starts it; everything it writes stays under " + run_dir + ".\n";
  // nginx opens an error log before it reads the configuration; -e keeps that early log under the
  // run directory too.
  t += "# Start: nginx -e " + run_dir + "/error.log -c THIS_FILE   Stop: nginx -e ... -c THIS_FILE -s quit\n";
  t += TRY(user_line());
  t += "worker_processes 1;\n";
  t += "pid \"" + run_dir + "/nginx.pid\";\n";
  t += "error_log \"" + run_dir + "/error.log\" warn;\n";
  t += "events {\n    worker_connections 256;\n}\n";
  t += "http {\n";
  t += "    access_log \"" + run_dir + "/access.log\";\n";
  // nginx creates these directories at start even when the features go unused, and their defaults
  // may lie where an ordinary user cannot write.
  for (std::string_view temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    t += "    " + std::string(temp) + "_temp_path \"" + run_dir + "/" + std::string(temp) + "\";\n";
  }
  // Indents the block line by line. Each pass needs a newline to find, so the text must end with
  // one, as server_block's does: for "a\nb\n" start goes 0, 2, 4 and stops at the size.
  for (std::size_t start = 0; start < server.size();) {
    std::size_t end = server.find('\n', start);
    t += "    " + server.substr(start, end - start + 1);
    start = end + 1;
  }
  t += "}\n";
  return t;
}

// pins_option: --channel-pins FILE, else REPO/nginx/channels.conf; its directory must exist or be
// REPO/nginx, which is made.
[[nodiscard]] Result<std::string> pins_option(const ParsedArgs& args, const std::string& repo) {
  if (auto given = args.value("channel-pins")) {
    const std::string text(*given);
    const std::size_t slash = text.rfind('/');
    // Only the directory must exist, since the file may not have been written yet. The slash stays
    // in the substring so that "/pins.conf" yields "/" and not an empty path.
    const std::string dir = TRY(absolute_existing(slash == std::string::npos ? "." : text.substr(0, slash + 1)));
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return fail("--channel-pins " + text + ": not a file name");
    return dir + "/" + name;
  }
  return repo + "/nginx/channels.conf";
}

// The options and the repository are checked before anything is written, and printing comes last,
// so a run that fails earlier prints no configuration.
Outcome run_nginx_config(const ParsedArgs& args) {
  auto listen = parse_listen(*args.value("listen"));
  if (!listen) return usage_error(listen.error().message);
  std::string repo = TRY(absolute_existing(args.positionals.front()));
  std::string cert = TRY(absolute_existing(*args.value("cert")));
  std::string key = TRY(absolute_existing(*args.value("key")));
  for (const std::string* path : {&repo, &cert, &key}) TRY(config_safe(*path));
  fs::path api = fs::path(repo) / "api" / "v2";
  std::error_code ec;
  // symlink_status does not follow a link, so an api/v2 that is itself a link is refused here, in
  // line with disable_symlinks. A status that cannot be read also counts as no directory.
  if (!fs::is_directory(fs::symlink_status(api, ec))) return fail(repo + ": not a repository (no api/v2 directory)");
  std::optional<std::string> run_dir;
  if (auto given = args.value("run-dir")) {
    run_dir = TRY(absolute_existing(*given));
    TRY(config_safe(*run_dir));
  }
  ServeSettings settings;
  settings.pins = TRY(pins_option(args, repo));
  TRY(config_safe(settings.pins));
  settings.reload = std::string(args.value("reload").value_or(""));
  // An explicit --pid wins. Otherwise the path is the one main_config writes into its pid
  // directive, and the two must stay the same.
  if (auto pid = args.value("pid")) {
    settings.pid = std::string(*pid);
  } else if (run_dir) {
    settings.pid = *run_dir + "/nginx.pid";
  }
  // Every channel document is verified as clients verify it before its digest is pinned.
  Repository opened = TRY(Repository::open(repo, now_seconds()));
  // A failure here returns before write_pins, so the pins and settings of an earlier run stay as
  // they were.
  std::vector<PinnedChannel> channels = TRY(verified_channels(opened));
  TRY(write_pins(repo, settings, channels));
  TRY(write_serve_settings(repo, settings));
  std::string server = server_block(*listen, cert, key, repo, settings.pins);
  TRY(print(run_dir ? TRY(main_config(*run_dir, server)) : server));
  return {};
}

// run_nginx_config dereferences listen, cert and key without a check; it relies on required being
// set for these three.
constexpr std::array kOptions = {
    OptionSpec{.name = "listen", .required = true},
    OptionSpec{.name = "cert", .required = true},
    OptionSpec{.name = "key", .required = true},
    OptionSpec{.name = "run-dir"},
    OptionSpec{.name = "channel-pins"},
    OptionSpec{.name = "reload"},
    OptionSpec{.name = "pid"},
};

constexpr std::array<Verb, 1> kVerbs = {{
    {.name = "nginx-config",
     .usage = "REPO --listen ADDRESS:PORT --cert FILE --key FILE [--run-dir DIR] [--channel-pins FILE] "
              "[--reload COMMAND] [--pid FILE]",
     .help = "Prints an nginx server block that serves the repository REPO over HTTPS as clients\n"
             "check it: digest ETags on objects and manifests (cached for a year, immutable), on\n"
             "each channel document the digest of its bytes and no-store, single ranges with\n"
             "If-Range, no compression, 404 for anything else.\n"
             "The block includes the pins file FILE (default REPO/nginx/channels.conf), which names\n"
             "each channel document's digest; it verifies every channel document as clients do and\n"
             "refuses one that does not verify. release, refresh, rollback and retire rewrite the\n"
             "pins file and then run COMMAND (e.g. \"nginx -s reload\" or \"systemctl reload nginx\"),\n"
             "waiting for the workers of the nginx whose pid file is --pid to be replaced. A worker\n"
             "still on the previous pins answers the previous document with its own digest.\n"
             "The settings are kept in REPO/nginx/settings.json; running nginx-config again replaces\n"
             "them. With --run-dir DIR (an existing directory) it prints a whole nginx.conf that runs\n"
             "as the current user with its pid (the default --pid), logs and temporary files under DIR.\n",
     .options = kOptions,
     .positionals = kOneArgument,
     .run = run_nginx_config},
}};

}  // namespace

const Command kNginxCommand{"", kVerbs};

}  // namespace publish
