// edge-config: an Apache Traffic Server edge in front of the origin that serves a repository.
//
// Clients fetch objects only in ranges, and Traffic Server passes every range to the origin unless
// its cache_range_requests plugin stores each range as an object of its own; with it a release
// fetched by many players leaves the origin once. Channel documents and roots go to the origin on
// every request: a channel document from a cache is stale the moment a release is published, and
// the client refuses it as a replay or takes the channel for frozen. The edge passes every header
// through as the origin sent it (the client checks the ETags), compresses nothing, and serves
// nothing but the repository's four areas.

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "repository.hpp"
#include "serving.hpp"

namespace publish {
namespace {

constexpr std::string_view kTrafficServer = "/usr/bin/traffic_server";
constexpr std::string_view kBodyFactory = "/etc/trafficserver/body_factory";
// Traffic Server creates its cache as one file of this size, sparse until it fills.
constexpr std::string_view kCacheSize = "1G";

// edge_safe: Traffic Server's files split their lines at blanks and start comments at "#", and
// none of them quotes; a path holding such characters is refused rather than mangled.
[[nodiscard]] Result<> edge_safe(const std::string& text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '#') {
      return fail(text +
                  ": a path holding a blank, quote, backslash, number sign or control character cannot go "
                  "into a Traffic Server configuration");
    }
  }
  return {};
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool path_char(char c) { return host_char(c) || c == '_' || c == '~' || c == '/'; }

// parse_origin reads --origin: the origin's service URL as clients would use it,
// https://HOST[:PORT]/PATH/api/v2. Given back without a trailing slash.
[[nodiscard]] Result<std::string> parse_origin(std::string_view text) {
  const std::string message = "--origin " + std::string(text) +
                              ": expected the origin's service URL, https://HOST[:PORT]/api/v2 (a host name or "
                              "IP address, a port from 1 to 65535, a path ending in /api/v2)";
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme)) return fail(message);
  std::string_view rest = text.substr(kScheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail(message);
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash);
  if (!path.ends_with("/api/v2") || !std::all_of(path.begin(), path.end(), path_char) ||
      path.find("//") != std::string_view::npos) {
    return fail(message);
  }
  std::string_view host = authority;
  const std::size_t close = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    auto port = parse_count(authority.substr(colon + 1));
    if (!port || *port == 0 || *port > 65535) return fail(message);
    host = authority.substr(0, colon);
  }
  const bool v6 =
      host.size() > 2 && host.front() == '[' && host.back() == ']' &&
      std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
      });
  if (!v6 && (host.empty() || !std::all_of(host.begin(), host.end(), host_char))) return fail(message);
  return std::string(kScheme) + std::string(rest);
}

// port_descriptor: the TLS port on exactly the address --listen names.
std::string port_descriptor(const std::string& listen) {
  const std::size_t colon = listen.rfind(':');
  const std::string host = listen.substr(0, colon);
  std::string descriptor = listen.substr(colon + 1) + ":ssl";
  if (host.front() == '[') descriptor += ":ipv6";
  return descriptor + ":ip-in=" + host;
}

// user_line keeps Traffic Server under the account that starts it. Under its own name it refuses
// to run as root; "#-1" (keep the user) is the one way to serve as root, as nginx-config allows.
[[nodiscard]] Result<std::string> user_line() {
  if (::geteuid() == 0) {
    return std::string(
        "# Started by root, it stays root: better start it as an unprivileged user owning this directory.\n"
        "CONFIG proxy.config.admin.user_id STRING #-1\n");
  }
  const passwd* user = ::getpwuid(::geteuid());
  if (user == nullptr) return fail("cannot name the current user");
  return "# Runs as the user who starts it, the owner of this directory.\nCONFIG proxy.config.admin.user_id STRING " +
         std::string(user->pw_name) + "\n";
}

struct EdgeSettings {
  std::string listen, origin, cert, key, run_dir;
  std::optional<std::string> origin_ca;
};

[[nodiscard]] Result<std::string> records_config(const EdgeSettings& s) {
  std::string t;
  t += "# The edge of a Quilvane update service: only the settings it needs, each saying why; the rest\n";
  t += "# are Traffic Server's defaults. Paths come from ../runroot.yaml.\n\n";
  t += TRY(user_line()) + "\n";
  t += "# Clients speak TLS only, to this address alone (ssl_multicert.config holds the certificate).\n";
  t += "CONFIG proxy.config.http.server_ports STRING " + port_descriptor(s.listen) + "\n\n";
  t += "# A reverse proxy for the paths remap.config maps, and for nothing else: no open proxy.\n";
  t += "CONFIG proxy.config.reverse_proxy.enabled INT 1\n";
  t += "CONFIG proxy.config.url_remap.remap_required INT 1\n";
  t += "# The origin sees its own name in Host and SNI, which its certificate is checked against.\n";
  t += "CONFIG proxy.config.url_remap.pristine_host_hdr INT 0\n\n";
  t += "# The origin's certificate is checked, chain and name; a connection that fails the check is\n";
  t += "# refused, never used.\n";
  t += "CONFIG proxy.config.ssl.client.verify.server.policy STRING ENFORCED\n";
  t += "CONFIG proxy.config.ssl.client.verify.server.properties STRING ALL\n";
  if (s.origin_ca) {
    t += "CONFIG proxy.config.ssl.client.CA.cert.filename STRING " + *s.origin_ca + "\n";
  } else {
    t += "# The origin's certificate is checked against the system's certification authorities.\n";
  }
  t += "\n# Only an answer with an explicit lifetime (max-age) is stored, and no-store is honoured: the\n";
  t += "# origin's no-store on channel documents holds here as well as in remap.config.\n";
  t += "CONFIG proxy.config.http.cache.required_headers INT 2\n";
  t += "CONFIG proxy.config.http.cache.ignore_server_no_cache INT 0\n\n";
  t += "# Headers pass as the origin sent them: no Server or Via added, and the client's\n";
  t += "# Accept-Encoding (identity) reaches the origin unchanged.\n";
  t += "CONFIG proxy.config.http.response_server_enabled INT 0\n";
  t += "CONFIG proxy.config.http.insert_response_via_str INT 0\n";
  t += "CONFIG proxy.config.http.normalize_ae INT 0\n\n";
  t += "# When a release is published every player asks for the same ranges at once: a request that\n";
  t += "# finds another one filling the same range waits for it instead of going to the origin.\n";
  t += "CONFIG proxy.config.http.cache.max_open_read_retries INT 10\n";
  t += "CONFIG proxy.config.http.cache.open_read_retry_time INT 50\n\n";
  t += "# The access log (log/access.log, see logging.yaml) is written a second late at most.\n";
  t += "CONFIG proxy.config.log.max_secs_per_buffer INT 1\n";
  t += "CONFIG proxy.config.log.periodic_tasks_interval INT 1\n\n";
  t += "# Error pages (the 404 of a path outside the repository) from the package.\n";
  t += "CONFIG proxy.config.body_factory.template_sets_dir STRING " + std::string(kBodyFactory) + "\n";
  return t;
}

// remap_config: one rule per area of the repository; anything else is answered 404 by the edge.
std::string remap_config(const std::string& origin) {
  constexpr std::string_view kNeverCache = " @plugin=conf_remap.so @pparam=proxy.config.http.cache.http=0";
  constexpr std::string_view kImmutable = " @plugin=conf_remap.so @pparam=proxy.config.http.cache.when_to_revalidate=3";
  std::string t;
  t += "# Rules without a host match the edge's requests whatever name the CDN serves them under.\n";
  t += "# Objects and manifests are named by their digest: once stored, never revalidated. Clients ask\n";
  t += "# for objects only in ranges, so each range is stored as an object of its own.\n";
  t += "map /api/v2/objects/ " + origin + "/objects/ @plugin=cache_range_requests.so" + std::string(kImmutable) + "\n";
  t += "map /api/v2/manifests/ " + origin + "/manifests/" + std::string(kImmutable) + "\n";
  t += "# A channel document changes in place and a missing root means \"no newer root\": both come\n";
  t += "# from the origin on every request, never from the cache.\n";
  t += "map /api/v2/channels/ " + origin + "/channels/" + std::string(kNeverCache) + "\n";
  t += "map /api/v2/roots/ " + origin + "/roots/" + std::string(kNeverCache) + "\n";
  return t;
}

std::string runroot_yaml(const std::string& dir) {
  std::string t;
  t += "# The layout of this edge: Debian's programs and plugins, everything written under this directory.\n";
  t += "prefix: /usr\nexec_prefix: /usr\nbindir: /usr/bin\nsbindir: /usr/sbin\nincludedir: /usr/include\n";
  t += "libdir: /usr/lib/trafficserver\nlibexecdir: /usr/lib/trafficserver/modules\n";
  t += "sysconfdir: " + dir + "/etc\n";
  t += "localstatedir: " + dir + "\n";
  t += "runtimedir: " + dir + "/run\n";
  t += "logdir: " + dir + "/log\n";
  t += "cachedir: " + dir + "/cache\n";
  t += "datadir: " + dir + "/cache\n";
  return t;
}

constexpr std::string_view kLogging =
    "# One line per request: what was asked (with its range), what was answered, and whether the\n"
    "# cache served it (TCP_HIT) or the origin did (TCP_MISS). Written in batches, a second late.\n"
    "logging:\n"
    "  formats:\n"
    "    - name: edge\n"
    "      format: '%<chi> [%<cqtn>] \"%<cqtx>\" range=%<{Range}cqh> %<pssc> %<crc> %<pscl>'\n"
    "  logs:\n"
    "    - filename: access\n"
    "      format: edge\n"
    "      mode: ascii\n";

constexpr std::string_view kIpAllow =
    "# Anyone may read; nothing else is allowed.\n"
    "ip_allow:\n"
    "  - apply: in\n"
    "    ip_addrs: 0/0\n"
    "    action: allow\n"
    "    methods: [GET, HEAD]\n"
    "  - apply: in\n"
    "    ip_addrs: ::/0\n"
    "    action: allow\n"
    "    methods: [GET, HEAD]\n";

constexpr std::string_view kPlugins =
    "# No global plugin: nothing compresses answers or rewrites their headers. The per-rule plugins\n"
    "# are in remap.config.\n";

Outcome run_edge_config(const ParsedArgs& args) {
  auto listen = parse_listen(*args.value("listen"));
  if (!listen) return usage_error(listen.error().message);
  auto origin = parse_origin(*args.value("origin"));
  if (!origin) return usage_error(origin.error().message);
  std::string repo = TRY(absolute_existing(args.positionals.front()));
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(repo + "/api/v2", ec))) {
    return fail(repo + ": not a repository (no api/v2 directory)");
  }
  // Each value is read before the settings are built: an early return from inside the
  // initializer would leak the members already made.
  std::string cert = TRY(absolute_existing(*args.value("cert")));
  std::string key = TRY(absolute_existing(*args.value("key")));
  std::string run_dir = TRY(absolute_existing(*args.value("run-dir")));
  std::optional<std::string> origin_ca;
  if (auto ca = args.value("origin-cacert")) origin_ca = TRY(absolute_existing(*ca));
  const EdgeSettings s{.listen = *listen,
                       .origin = *origin,
                       .cert = std::move(cert),
                       .key = std::move(key),
                       .run_dir = std::move(run_dir),
                       .origin_ca = std::move(origin_ca)};
  for (const std::string* path : {&s.cert, &s.key, &s.run_dir}) TRY(edge_safe(*path));
  if (s.origin_ca) TRY(edge_safe(*s.origin_ca));

  const std::string etc = s.run_dir + "/etc";
  for (const char* sub : {"/etc", "/run", "/log", "/cache"}) TRY(ensure_directories(s.run_dir + sub));
  TRY(write_output(etc + "/records.config", TRY(records_config(s))));
  TRY(write_output(etc + "/remap.config", remap_config(s.origin)));
  TRY(write_output(etc + "/ssl_multicert.config",
                   "dest_ip=* ssl_cert_name=" + s.cert + " ssl_key_name=" + s.key + "\n"));
  TRY(write_output(etc + "/storage.config", "# The cache: one file of this size in this directory.\n" + s.run_dir +
                                                "/cache " + std::string(kCacheSize) + "\n"));
  TRY(write_output(etc + "/plugin.config", kPlugins));
  TRY(write_output(etc + "/logging.yaml", kLogging));
  TRY(write_output(etc + "/ip_allow.yaml", kIpAllow));
  TRY(write_output(s.run_dir + "/runroot.yaml", runroot_yaml(s.run_dir)));
  TRY(print("run: " + std::string(kTrafficServer) + " --run-root=" + s.run_dir + "/runroot.yaml\n"));
  return {};
}

constexpr std::array kOptions = {
    OptionSpec{.name = "origin", .required = true},
    OptionSpec{.name = "listen", .required = true},
    OptionSpec{.name = "cert", .required = true},
    OptionSpec{.name = "key", .required = true},
    OptionSpec{.name = "origin-cacert"},
    OptionSpec{.name = "run-dir", .required = true},
};

constexpr std::array<Verb, 1> kVerbs = {{
    {.name = "edge-config",
     .usage = "REPO --origin URL --listen ADDRESS:PORT --cert FILE --key FILE [--origin-cacert FILE] --run-dir DIR",
     .help = "Writes into DIR (an existing directory) an Apache Traffic Server configuration for an\n"
             "edge in front of the origin that serves REPO at URL (its service URL, ending in\n"
             "/api/v2): HTTPS on ADDRESS:PORT with the certificate FILE and key FILE, the origin's\n"
             "certificate checked (against --origin-cacert, else the system's authorities), each\n"
             "range of an object cached on its own, objects and manifests never revalidated,\n"
             "channel documents and roots never cached, headers passed through, no compression.\n"
             "It runs as the current user with its logs (DIR/log/access.log), cache and state\n"
             "under DIR, and prints the command that starts it (\"run: ...\").\n",
     .options = kOptions,
     .positionals = kOneArgument,
     .run = run_edge_config},
}};

}  // namespace

const Command kEdgeCommand{"", kVerbs};

}  // namespace publish
