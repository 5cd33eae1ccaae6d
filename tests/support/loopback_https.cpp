#include "support/loopback_https.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

constexpr std::string_view kApiPrefix = "/api/v2/";
// Upper bound for one body write. It also bounds the send buffer, so a large generated route is
// streamed without being held in memory.
constexpr std::size_t kSendPiece = 256 * 1024;
// 1 MiB. A client that sends more than this without ending its head loses the connection.
constexpr std::size_t kMaxHead = 1 << 20;

// ASCII case is ignored because HTTP header names are case-insensitive. The cast to unsigned char
// is needed: std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

[[noreturn]] void die(const char* what) { throw std::runtime_error(std::string("LoopbackHttps: ") + what); }

// Frees an OpenSSL object at scope end, also when die() throws halfway. Free must return void,
// which is why Bio uses BIO_free_all and not BIO_free.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  explicit Owned(T* q = nullptr) : p(q) {}
  ~Owned() {
    if (p != nullptr) Free(p);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  // Gives ownership to the caller; the destructor then finds nullptr and frees nothing.
  T* release() { return std::exchange(p, nullptr); }
};
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Bio = Owned<BIO, BIO_free_all>;

// Copies the text out, since the memory belongs to the BIO and goes away with it.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(bio.p, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) die("key PEM");
  return bio_text(bio.p);
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.p, cert) != 1) die("certificate PEM");
  return bio_text(bio.p);
}

// `issuer` is the certificate that the key identifiers of an authority extension are read from;
// for a self-signed certificate it is `cert` itself.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) die("certificate extension");
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// make_certificate signs a certificate for `key`; issuer == nullptr makes it self-signed.
X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                       long serial) {
  // The caller owns the returned certificate. For a self-signed one, `issuer_key` must be `key`
  // itself, as make_test_ca passes it.
  Cert cert(X509_new());
  // X.509 counts versions from zero: 2 means v3, the version that allows extensions.
  X509_set_version(cert.p, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.p), serial);
  // Validity starts a day in the past, so a small clock difference does not make the certificate
  // "not yet valid", and runs for 3650 days.
  X509_gmtime_adj(X509_getm_notBefore(cert.p), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.p), 86400L * 3650);
  X509_set_pubkey(cert.p, key);
  X509_NAME* name = X509_get_subject_name(cert.p);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quilvane tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.p;
  X509_set_issuer_name(cert.p, X509_get_subject_name(signer));
  // "hash" is computed from the public key, so the key has to be set before this. On the CA it
  // also provides the identifier that "keyid" copies into the server certificate below.
  add_extension(cert.p, signer, NID_subject_key_identifier, "hash");
  if (ca) {
    add_extension(cert.p, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.p, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.p, signer, NID_authority_key_identifier, "keyid");
    add_extension(cert.p, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.p, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.p, signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.p, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers the names, dates and extensions set above.
  if (X509_sign(cert.p, issuer_key, EVP_sha256()) == 0) die("signing");
  return cert.release();
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // 15 is the largest window (32 KiB); adding 16 makes zlib write a gzip header and trailer in
  // place of the zlib ones.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
  // The output has room for the worst case, so a single deflate call with Z_FINISH can complete
  // the stream.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // The stream is released before the result is checked, so the throw below does not leak it.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) die("deflate");
  return out;
}

// Gives the first match, or nullptr. The pointer refers into `headers` and is invalid once that
// vector changes.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

void erase_header(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

// Accepts decimal digits only, over the whole text: "12" passes, while "", "-1", "12x" and a
// number beyond 64 bits fail. `out` may already be written when a text such as "12x" is refused.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// One answer being prepared: a status, headers and a body that is either a
// literal or a slice of a route.
struct Answer {
  // When `literal` is set it is the body, and the route slice given by offset and length is
  // ignored.
  int status = 200;
  Headers headers;
  std::shared_ptr<const Route> route;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::string> literal;
  std::uint64_t range_first = 0;  // for multipart parts
  std::uint64_t range_last = 0;

  std::uint64_t body_length() const { return literal ? literal->size() : length; }
};

}  // namespace

// ---- Route ------------------------------------------------------------------

std::string sha256_hex_of(std::string_view bytes) {
  // Writes the high half of each byte first: 0xaf becomes "af".
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// There is no bounds check here: the caller keeps offset + n within the route's length. A
// generator, when set, takes precedence over stored bytes.
void Route::read(std::uint64_t offset, char* out, std::size_t n) const {
  if (generate) {
    generate(offset, out, n);
  } else {
    std::memcpy(out, bytes.data() + offset, n);
  }
}

Route Route::metadata(std::string body) {
  Route r;
  r.bytes = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// The ETag is derived from the body, so two channel documents with the same bytes share an ETag
// and any edit changes it.
Route Route::channel(std::string body) {
  Route r = metadata(std::move(body));
  r.headers.emplace_back("ETag", "\"" + sha256_hex_of(r.bytes) + "\"");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Route Route::object(std::string body) {
  Route r;
  r.bytes = std::move(body);
  r.headers = {{"Content-Type", "application/octet-stream"},
               {"ETag", "\"" + sha256_hex_of(r.bytes) + "\""},
               {"Accept-Ranges", "bytes"}};
  return r;
}

// The body is made on demand, so a huge object costs no memory. `sha256` only feeds the ETag here;
// it is not compared with what `generate` produces.
Route Route::generated_object(std::uint64_t size, std::string sha256,
                              std::function<void(std::uint64_t, char*, std::size_t)> generate) {
  Route r;
  r.size = size;
  r.generate = std::move(generate);
  r.headers = {
      {"Content-Type", "application/octet-stream"}, {"ETag", "\"" + sha256 + "\""}, {"Accept-Ranges", "bytes"}};
  return r;
}

// Gives the first header of that name; nullopt means absent, which differs from present with an
// empty value. header_count tells whether a name was sent more than once.
std::optional<std::string> Request::header(std::string_view name) const {
  const std::string* v = find_header(headers, name);
  return v != nullptr ? std::optional<std::string>(*v) : std::nullopt;
}

std::size_t Request::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

// ---- Service state ------------------------------------------------------------

namespace {
// Declared ahead because State::answer takes one by reference; the definition comes after State.
struct Connection;
}  // namespace

struct LoopbackHttps::State {
  // Guards the fields from `stopping` to `workers`. The ones from `ctx` to `ca_pem` are set before
  // the acceptor thread starts and are read without the lock.
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable recorded;
  bool stopping = false;
  // Routes are shared and const: an answer under way keeps the route it looked up even if put() or
  // remove() changes the map.
  std::map<std::string, std::shared_ptr<const Route>> routes;
  std::map<std::string, std::deque<Fault>> scripts;
  std::map<std::string, Fault> always;
  std::vector<Request> requests;
  std::uint64_t connections = 0;
  // Sockets of running workers, kept so that the destructor can shut them down and unblock reads.
  std::set<int> open_fds;
  // Finished threads stay here too; they are joined in the destructor.
  std::vector<std::thread> workers;

  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  // A byte written to [1] makes [0] readable, which gets the acceptor out of a poll without a
  // timeout.
  int wake_pipe[2] = {-1, -1};
  std::uint16_t port = 0;
  std::string ca_pem;
  std::thread acceptor;

  // Runs after a normal stop and also when the constructor throws midway, hence the checks for
  // parts not yet opened.
  ~State() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    for (int fd : {listen_fd, wake_pipe[0], wake_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // wait_for sleeps up to `d`; false when the service is stopping.
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, d, [&] { return stopping; });
  }

  // One request uses up one scripted fault. The resource's own queue is tried first, then the
  // queue under the empty key, and only when both are exhausted does the standing fault for this
  // resource apply. With two scripted faults and a standing one, the third request and later ones
  // get the standing one.
  Fault take_fault(const std::string& resource) {
    std::lock_guard lock(mutex);
    for (const std::string& key : {resource, std::string()}) {
      auto it = scripts.find(key);
      if (it != scripts.end() && !it->second.empty()) {
        Fault f = std::move(it->second.front());
        it->second.pop_front();
        return f;
      }
    }
    auto it = always.find(resource);
    return it != always.end() ? it->second : Fault{};
  }

  std::shared_ptr<const Route> route(const std::string& resource) {
    std::lock_guard lock(mutex);
    auto it = routes.find(resource);
    return it != routes.end() ? it->second : nullptr;
  }

  // Returns the position of the request, which set_status uses later to fill in the status.
  std::size_t record(Request request) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      index = requests.size();
      requests.push_back(std::move(request));
    }
    recorded.notify_all();
    return index;
  }

  void set_status(std::size_t index, int status) {
    std::lock_guard lock(mutex);
    // clear_requests may have emptied the list since record() gave out this index, so it can lie
    // past the end.
    if (index < requests.size()) requests[index].status = status;
  }

  // What follows an answer: the next request, a clean close, or a hang-up without close_notify.
  enum class Next { more, close, hang_up };

  void accept_loop();
  void serve(int fd, std::uint64_t id);
  Next answer(Connection& c, const std::string& head, std::uint64_t id);
};

namespace {

struct Connection {
  SSL* ssl;
  int fd;
  std::string pending;  // bytes read past the last request head
};

bool send_all(Connection& c, const char* data, std::size_t n) {
  while (n > 0) {
    // SSL_write takes its length as an int; larger buffers go out in steps of at most 1 GiB.
    int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
    int w = SSL_write(c.ssl, data, chunk);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Gives the next request head, or nullopt when the client closes, the read fails or the head grows
// past kMaxHead.
std::optional<std::string> read_head(Connection& c) {
  char buffer[16384];
  for (;;) {
    auto end = c.pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Keeps the line break of the last header but drops the blank line, so parse_head can rely
      // on "\r\n" after each line. For "GET /a HTTP/1.1\r\nHost: h\r\n\r\n" the head ends after
      // "Host: h\r\n". Whatever follows stays in `pending` for the next call.
      std::string head = c.pending.substr(0, end + 2);
      c.pending.erase(0, end + 4);
      return head;
    }
    if (c.pending.size() > kMaxHead) return std::nullopt;
    int r = SSL_read(c.ssl, buffer, sizeof buffer);
    if (r <= 0) return std::nullopt;
    c.pending.append(buffer, static_cast<std::size_t>(r));
  }
}

// Splits "METHOD target version" at the first and last space, so spaces inside the target stay in
// it. False means a request line with fewer than two spaces or a header without a colon, and the
// caller hangs up.
bool parse_head(const std::string& head, Request& request) {
  std::string_view rest = head;
  auto line_end = rest.find("\r\n");
  std::string_view line = rest.substr(0, line_end);
  rest.remove_prefix(line_end + 2);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  request.version = line.substr(sp2 + 1);
  while (!rest.empty()) {
    line_end = rest.find("\r\n");
    line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  // `resource` is the target without the prefix: "/api/v2/objects/x" gives "objects/x". Other
  // targets leave it untouched.
  if (request.target.starts_with(kApiPrefix)) request.resource = request.target.substr(kApiPrefix.size());
  return true;
}

// range_of reads a single "bytes=" range against `size`: nullopt when the header
// should be ignored (malformed or several ranges), {1, 0} when unsatisfiable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> range_of(std::string_view value, std::uint64_t size,
                                                                bool& unsatisfiable) {
  // This flag is what tells a 416 from a header to ignore, since both give nullopt.
  unsatisfiable = false;
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = trim(value.substr(0, dash));
  std::string_view b = trim(value.substr(dash + 1));
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  // Suffix form, the last N bytes: with size 200, "-50" gives 150 to 199 and "-500" gives the
  // whole 0 to 199.
  if (a.empty()) {
    std::uint64_t suffix = 0;
    if (!parse_u64(b, suffix)) return std::nullopt;
    if (suffix == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    first = suffix >= size ? 0 : size - suffix;
    return std::pair{first, size - 1};
  }
  if (!parse_u64(a, first)) return std::nullopt;
  // Open form, up to the end: with size 200, "150-" gives 150 to 199. The zero case avoids
  // wrapping around on size - 1.
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!parse_u64(b, last) || last < first) {
    return std::nullopt;
  }
  // With size 200, a start of 199 is the last one that works; 200 is unsatisfiable. An empty
  // resource has no satisfiable start at all.
  if (first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  // An end past the resource is clamped: "150-999" of 200 bytes gives 150 to 199.
  return std::pair{first, std::min(last, size - 1)};
}

// What a well-behaved server would send, before a fault alters it. Of the fault, only ignore_range
// matters here, because it decides between the whole body and a slice.
Answer natural_answer(const Request& request, const std::shared_ptr<const Route>& route, const Fault& fault) {
  Answer a;
  if (request.method != "GET") {
    a.status = 405;
    a.literal = "";
    return a;
  }
  if (route == nullptr) {
    a.status = 404;
    a.literal = "";
    return a;
  }
  const std::uint64_t size = route->length();
  a.route = route;
  a.headers = route->headers;
  a.status = 200;
  a.length = size;
  a.range_last = size == 0 ? 0 : size - 1;
  auto range = request.header("Range");
  if (!range || !route->ranges || fault.ignore_range) return a;
  auto if_range = request.header("If-Range");
  const std::string* etag = find_header(route->headers, "ETag");
  // The range holds only if the client's copy is still current; a different ETag, or none on the
  // route, yields the full body with 200 so the client starts over.
  if (if_range && (etag == nullptr || *if_range != *etag)) return a;
  bool unsatisfiable = false;
  auto r = range_of(*range, size, unsatisfiable);
  if (unsatisfiable) {
    a.status = 416;
    a.route = nullptr;
    a.literal = "";
    // Replaces the route's headers and states the full size, so the client can learn the real
    // length.
    a.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
    return a;
  }
  if (!r) return a;
  a.status = 206;
  a.offset = r->first;
  // Both ends are inclusive: "bytes=100-149" of 200 gives offset 100, length 50 and "bytes
  // 100-149/200".
  a.length = r->second - r->first + 1;
  a.range_first = r->first;
  a.range_last = r->second;
  a.headers.emplace_back("Content-Range", "bytes " + std::to_string(r->first) + "-" + std::to_string(r->second) + "/" +
                                              std::to_string(size));
  return a;
}

// Builds the whole body in memory, for transformations that cannot be done piece by piece.
// Untransformed route bodies go through send_body's streaming instead.
std::string materialize(const Answer& a, const Fault& fault) {
  std::string out;
  if (a.literal) {
    out = *a.literal;
  } else {
    out.resize(a.length);
    if (a.length > 0) a.route->read(a.offset, out.data(), out.size());
  }
  if (fault.corrupt_at) {
    // A route slice is corrupted at a resource offset, a literal body at its own offset.
    std::uint64_t at = *fault.corrupt_at;
    std::uint64_t base = a.literal ? 0 : a.offset;
    // A slice that starts at 100 with corrupt_at 120 changes index 20. A position outside the
    // slice changes nothing. XOR with a nonzero value guarantees that the byte differs.
    if (at >= base && at - base < out.size()) out[at - base] = static_cast<char>(out[at - base] ^ 0x5a);
  }
  return out;
}

}  // namespace

// ---- Serving ---------------------------------------------------------------------

void LoopbackHttps::State::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so a stop request wins over waiting connections.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex);
    // `stopping` is tested under the same lock that adds the worker. A connection accepted during
    // shutdown is therefore either closed here or already in open_fds when the destructor walks
    // it.
    if (stopping) {
      ::close(fd);
      return;
    }
    open_fds.insert(fd);
    // Connection ids start at 1; requests with the same id came over the same connection.
    std::uint64_t id = ++connections;
    workers.emplace_back([this, fd, id] { serve(fd, id); });
  }
}

namespace {

// faulted_answer applies what a fault changes in the answer itself: another status (an error
// answer replaces the natural one), another body, and a body rewritten as gzip, multipart or
// with a flipped byte.
Answer faulted_answer(Answer a, const Fault& fault, const Route* route) {
  // 200 and 206 only relabel the natural answer, so a test can pair a range body with status 200.
  // Other codes drop its headers and body altogether.
  if (fault.status != 0 && fault.status != 200 && fault.status != 206) {
    std::uint64_t size = route != nullptr ? route->length() : 0;
    a = Answer{};
    a.status = fault.status;
    a.literal = fault.body.value_or("");
    if (fault.status == 416 && route != nullptr) {
      a.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
    }
  } else {
    if (fault.status != 0) a.status = fault.status;
    if (fault.body) a.literal = *fault.body;
  }
  // Corrupting a plain route slice is left to send_body, which can do it while streaming.
  bool transform = fault.gzip || fault.multipart || (fault.corrupt_at && a.literal);
  if (!transform) return a;
  // The byte is flipped before wrapping and compression, so the damage is in the content and the
  // multipart and gzip layers stay well formed.
  std::string body = materialize(a, fault);
  // Uses the range kept from natural_answer; without one it names the whole resource.
  if (fault.multipart) {
    std::string range = "bytes " + std::to_string(a.range_first) + "-" + std::to_string(a.range_last) + "/" +
                        std::to_string(route != nullptr ? route->length() : 0);
    body = "--QVBOUNDARY\r\nContent-Type: application/octet-stream\r\nContent-Range: " + range + "\r\n\r\n" + body +
           "\r\n--QVBOUNDARY--\r\n";
    erase_header(a.headers, "Content-Type");
    a.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=QVBOUNDARY");
  }
  if (fault.gzip) {
    body = gzip(body);
    a.headers.emplace_back("Content-Encoding", "gzip");
  }
  // From here on the body is a literal, so its new length goes into Content-Length and send_body
  // does not corrupt it a second time.
  a.literal = std::move(body);
  a.route = nullptr;
  return a;
}

bool is_framing(const std::string& name) {
  return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding");
}

// frame_headers adds the framing header and the fault's header edits; true when the fault
// changed the framing (the connection then closes after the answer).
bool frame_headers(Answer& a, const Fault& fault) {
  // The regular framing header goes in before the edits, so a fault can remove, replace or
  // duplicate it.
  if (fault.chunked) {
    a.headers.emplace_back("Transfer-Encoding", "chunked");
  } else {
    a.headers.emplace_back("Content-Length", std::to_string(a.body_length()));
  }
  // A cut leaves Content-Length at the full size while fewer bytes follow, so the connection
  // cannot be reused.
  bool framing_changed = fault.cut_after.has_value();
  for (const auto& name : fault.remove_headers) {
    framing_changed |= is_framing(name);
    erase_header(a.headers, name);
  }
  // Replaces the value in each header of that name and adds one only if there was none;
  // add_headers below appends regardless and can thus create duplicates.
  for (const auto& [name, value] : fault.set_headers) {
    framing_changed |= is_framing(name);
    bool found = false;
    for (auto& h : a.headers) {
      if (iequals(h.first, name)) {
        h.second = value;
        found = true;
      }
    }
    if (!found) a.headers.emplace_back(name, value);
  }
  for (const auto& h : fault.add_headers) {
    framing_changed |= is_framing(h.first);
    a.headers.push_back(h);
  }
  return framing_changed;
}

bool send_head(Connection& c, const Answer& a) {
  std::string text = "HTTP/1.1 " + std::to_string(a.status) + " " + reason_phrase(a.status) + "\r\n";
  for (const auto& [name, value] : a.headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  return send_all(c, text.data(), text.size());
}

// send_body sends the body in pieces of kSendPiece (or the drip size), cut and corrupted as
// asked, waiting between drips with `wait`; true when all of it went out.
bool send_body(Connection& c, const Answer& a, const Fault& fault,
               const std::function<bool(std::chrono::milliseconds)>& wait) {
  const bool corrupt_stream = fault.corrupt_at.has_value() && !a.literal;
  const std::uint64_t total = a.body_length();
  // A cut beyond the end has no effect. With 1000 bytes, cut_after 600 and drips of 250, the
  // pieces are 250, 250 and 100, and the result is false.
  const std::uint64_t limit = std::min(total, fault.cut_after.value_or(total));
  std::size_t piece = fault.drip_bytes > 0 ? fault.drip_bytes : kSendPiece;
  // No larger than the bytes to send, but at least one byte, so an empty body does not give an
  // empty buffer.
  std::vector<char> buffer(std::min<std::uint64_t>(piece, std::max<std::uint64_t>(limit, 1)));
  bool ok = true;
  for (std::uint64_t sent = 0; ok && sent < limit;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - sent));
    if (a.literal) {
      std::memcpy(buffer.data(), a.literal->data() + sent, n);
    } else {
      a.route->read(a.offset + sent, buffer.data(), n);
      // Only the piece that contains the position is touched. For a slice from 100 with 50 bytes
      // sent, corrupt_at 160 falls on index 10 of the current buffer.
      if (corrupt_stream && *fault.corrupt_at >= a.offset + sent && *fault.corrupt_at < a.offset + sent + n) {
        char& b = buffer[*fault.corrupt_at - a.offset - sent];
        b = static_cast<char>(b ^ 0x5a);
      }
    }
    if (fault.chunked) {
      char size_line[32];
      // Chunk sizes are hexadecimal: a full piece of 262144 bytes is announced as "40000".
      int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      ok = send_all(c, size_line, static_cast<std::size_t>(len)) && send_all(c, buffer.data(), n) &&
           send_all(c, "\r\n", 2);
    } else {
      ok = send_all(c, buffer.data(), n);
    }
    sent += n;
    // No wait after the last piece. When the service stops, `wait` gives false and the body ends
    // early.
    if (ok && fault.drip_delay.count() > 0 && sent < limit) ok = wait(fault.drip_delay);
  }
  if (!ok || limit < total) return false;  // a cut: hang up without close_notify
  // The zero-length chunk marks the end of a chunked body; a cut returns earlier, so the client
  // misses it.
  return !fault.chunked || send_all(c, "0\r\n\r\n", 5);
}

}  // namespace

// Handles one request from its head to the last body byte and says what happens to the connection
// next.
LoopbackHttps::State::Next LoopbackHttps::State::answer(Connection& c, const std::string& head, std::uint64_t id) {
  Request request;
  request.connection = id;
  if (!parse_head(head, request)) return Next::hang_up;
  // Recorded on arrival, so a test can see a request whose answer is delayed.
  const std::size_t index = record(request);
  // Taken before the delay and used up even if the exchange then fails. The route is looked up at
  // this time as well, so a put() during the delay affects later requests only.
  Fault fault = take_fault(request.resource);
  auto route = this->route(request.resource);
  if (fault.delay.count() > 0 && !wait_for(fault.delay)) return Next::hang_up;
  // Raw bytes replace the whole response, status line included, so the recorded status is left as
  // it was.
  if (fault.raw) {
    send_all(c, fault.raw->data(), fault.raw->size());
    return Next::hang_up;
  }
  Answer a = faulted_answer(natural_answer(request, route, fault), fault, route.get());
  const bool framing_changed = frame_headers(a, fault);
  auto connection_header = request.header("Connection");
  bool keep = !fault.close && !framing_changed && request.version == "HTTP/1.1" &&
              !(connection_header && iequals(*connection_header, "close"));
  // Set before anything is sent, so a test that has received the answer can already read its
  // status.
  set_status(index, a.status);
  if (!send_head(c, a)) return Next::hang_up;
  if (request.method == "HEAD") return Next::more;
  if (!send_body(c, a, fault, [this](std::chrono::milliseconds d) { return wait_for(d); })) return Next::hang_up;
  return keep ? Next::more : Next::close;
}

// Thread body of one connection; it owns `fd` and closes it on the way out.
void LoopbackHttps::State::serve(int fd, std::uint64_t id) {
  // A client that hangs up must not kill the test process with SIGPIPE.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);

  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  Connection c{ssl, fd, {}};
  Next next = Next::hang_up;
  if (SSL_accept(ssl) == 1) {
    next = Next::more;
    while (next == Next::more) {
      auto head = read_head(c);
      // No further head, for example because the client has finished, leads to an orderly close.
      next = head ? answer(c, *head, id) : Next::close;
    }
  }
  // Sends close_notify. After a hang-up it is left out, which lets a client tell a truncated
  // stream from a finished one.
  if (next == Next::close) SSL_shutdown(ssl);
  SSL_free(ssl);
  {
    std::lock_guard lock(mutex);
    // Must happen before the close: the kernel may reuse the number at once, and the destructor
    // could then shut down an unrelated socket.
    open_fds.erase(fd);
  }
  ::close(fd);
}

// ---- LoopbackHttps ---------------------------------------------------------------

std::pair<std::string, std::string> LoopbackHttps::make_test_ca() {
  Key key(EVP_EC_gen("P-256"));
  if (key.p == nullptr) die("CA key");
  Cert cert(make_certificate(key.p, "Quilvane test CA", nullptr, key.p, true, 1));
  return {cert_pem(cert.p), key_pem(key.p)};
}

LoopbackHttps::LoopbackHttps() : LoopbackHttps(Options{}) {}

LoopbackHttps::LoopbackHttps(Options options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  // An empty certificate selects a fresh CA for this instance, and a key passed alongside it is
  // overwritten.
  if (options.ca_cert_pem.empty()) std::tie(options.ca_cert_pem, options.ca_key_pem) = make_test_ca();
  s.ca_pem = options.ca_cert_pem;

  // These BIOs read straight from the strings without copying, so `options` must stay unchanged
  // until both are parsed.
  Bio cert_bio(BIO_new_mem_buf(options.ca_cert_pem.data(), static_cast<int>(options.ca_cert_pem.size())));
  Bio key_bio(BIO_new_mem_buf(options.ca_key_pem.data(), static_cast<int>(options.ca_key_pem.size())));
  Cert ca(PEM_read_bio_X509(cert_bio.p, nullptr, nullptr, nullptr));
  Key ca_key(PEM_read_bio_PrivateKey(key_bio.p, nullptr, nullptr, nullptr));
  if (ca.p == nullptr || ca_key.p == nullptr) die("CA PEM");
  Key key(EVP_EC_gen("P-256"));
  if (key.p == nullptr) die("server key");
  Cert cert(make_certificate(key.p, "127.0.0.1", ca.p, ca_key.p, false, 2));

  s.ctx = SSL_CTX_new(TLS_server_method());
  if (s.ctx == nullptr) die("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION);
  // Turns off TLS 1.3 session tickets, so the server sends none after the handshake.
  SSL_CTX_set_num_tickets(s.ctx, 0);
  // The context takes its own references, so `cert` and `key` may be freed when the constructor
  // ends.
  if (SSL_CTX_use_certificate(s.ctx, cert.p) != 1 || SSL_CTX_use_PrivateKey(s.ctx, key.p) != 1) die("certificate");

  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) die("socket");
  // Lets a fixed port be bound again while connections of an earlier server are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(s.listen_fd, 64) != 0) die("listen");
  // Port 0 lets the kernel choose; the real number is read back here for port() and url().
  socklen_t len = sizeof addr;
  ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.sin_port);
  if (::pipe2(s.wake_pipe, O_CLOEXEC) != 0) die("pipe");
  // Started last: a failure above throws with no thread running. The socket already listens, so
  // clients may connect as soon as the constructor returns. The thread's copy of the pointer keeps
  // State alive while it runs.
  s.acceptor = std::thread([state = state_] { state->accept_loop(); });
}

LoopbackHttps::~LoopbackHttps() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    // shutdown only unblocks the workers' socket calls; closing stays with the worker that owns
    // the descriptor.
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes workers sleeping in a fault's delay or between drips; without it the joins would wait
  // for those to run out.
  s.wake.notify_all();
  char byte = 1;
  [[maybe_unused]] auto w = ::write(s.wake_pipe[1], &byte, 1);
  s.acceptor.join();
  // No new worker can start now; join outside the lock, since workers take it.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.mutex);
    workers.swap(s.workers);
  }
  for (auto& t : workers) t.join();
}

std::uint16_t LoopbackHttps::port() const { return state_->port; }

// Has no trailing slash; "/" plus a resource name completes a target that parse_head recognizes.
std::string LoopbackHttps::url() const { return "https://127.0.0.1:" + std::to_string(state_->port) + "/api/v2"; }

const std::string& LoopbackHttps::ca_pem() const { return state_->ca_pem; }

void LoopbackHttps::put(std::string resource, Route route) {
  std::lock_guard lock(state_->mutex);
  state_->routes[std::move(resource)] = std::make_shared<const Route>(std::move(route));
}

void LoopbackHttps::remove(const std::string& resource) {
  std::lock_guard lock(state_->mutex);
  state_->routes.erase(resource);
}

// Returns the digest under which the object is served, as "objects/<digest>". It is computed
// before the bytes are moved away.
std::string LoopbackHttps::put_object(std::string bytes) {
  std::string digest = sha256_hex_of(bytes);
  put("objects/" + digest, Route::object(std::move(bytes)));
  return digest;
}

// Adds to faults still queued for the resource; it does not replace them.
void LoopbackHttps::script(std::string resource, std::vector<Fault> faults) {
  std::lock_guard lock(state_->mutex);
  auto& queue = state_->scripts[std::move(resource)];
  for (auto& f : faults) queue.push_back(std::move(f));
}

void LoopbackHttps::always(std::string resource, Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->always[std::move(resource)] = std::move(fault);
}

// Affects requests yet to come; an answer in progress works on its own copy of the fault.
void LoopbackHttps::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->scripts.clear();
  state_->always.clear();
}

// Returns a copy, so the result stays fixed while workers go on recording.
std::vector<Request> LoopbackHttps::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<Request> LoopbackHttps::requests_for(std::string_view resource) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Request> out;
  for (const auto& r : state_->requests) {
    if (r.resource == resource) out.push_back(r);
  }
  return out;
}

void LoopbackHttps::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

// Counts since the last clear_requests, not since this call, so it returns at once if enough are
// recorded. False means the timeout passed first. Requests count on arrival, before their answers
// are sent.
bool LoopbackHttps::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->recorded.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

std::uint64_t LoopbackHttps::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

}  // namespace testing_support
