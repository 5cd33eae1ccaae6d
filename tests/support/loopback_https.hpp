#pragma once
// LoopbackHttps: an HTTPS update service on 127.0.0.1 for tests and benchmarks.
//
// Start one per test: the constructor binds a port chosen by the kernel (or the one
// given in Options), makes a test certification authority and a server certificate
// for 127.0.0.1 and "localhost" in memory, and starts serving. ca_pem() is the CA
// certificate a client must trust; url() is the service base URL ".../api/v2". The
// destructor stops the service and joins every thread; a delayed answer is cut short.
//
// Routes. A test builds the repository by putting routes: a resource path relative
// to the base URL ("roots/2", "channels/launcher/linux-x64/stable", "objects/<hex>")
// and a Route (bytes, or a generated body of any size, plus headers). Route::metadata,
// Route::channel and Route::object give each kind the headers a correct service
// sends (ETag, Cache-Control, Content-Type). Paths without a route answer 404.
//
// Ranges. GET with "Range: bytes=a-b" (also "a-" and "-n") on a route that allows
// ranges answers 206 with Content-Range, or 416 with "Content-Range: bytes */SIZE"
// when unsatisfiable. An If-Range that differs from the route's ETag, or a list of
// several ranges, gets the whole resource with 200.
//
// Faults. script(path, faults) queues faults for the next requests of one path (""
// for any path); each request takes the first queued fault of its path, else the
// first of "", else the one set by always(path, fault), else none. A Fault can
// replace the status, add (possibly duplicate), replace or remove headers, replace
// the body, cut the connection after N body bytes, corrupt one byte, delay or drip
// the answer, answer 200 to a range request, gzip the body, wrap it in a multipart
// body, send it chunked, or send raw scripted bytes in place of an answer (for
// malformed protocol faults: lying framing, broken status lines, header floods).
//
// Records. Every request is recorded (method, target, headers, the connection it
// came on) as it arrives, and the status of its answer before the answer is sent,
// so once a client call returns, its requests are visible through requests();
// wait_for_requests lets a test wait for a request whose answer is delayed.
//
// Connections are kept alive (HTTP/1.1) unless the client asks otherwise or a fault
// breaks the framing (cut, raw bytes, a changed Content-Length or Transfer-Encoding).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Lower-case hex SHA-256, for building routes without the library under test.
std::string sha256_hex_of(std::string_view bytes);

// Route: one resource. Either `bytes`, or `size` bytes produced by `generate`
// (called with an offset and a buffer to fill; it must be deterministic).
struct Route {
  std::string bytes{};
  std::uint64_t size = 0;
  std::function<void(std::uint64_t offset, char* out, std::size_t length)> generate{};
  Headers headers{};  // sent with every 200 and 206 answer of this route
  bool ranges = true;

  std::uint64_t length() const { return generate ? size : bytes.size(); }
  void read(std::uint64_t offset, char* out, std::size_t length) const;

  // A roots/ or manifests/ document: Content-Type application/json.
  static Route metadata(std::string body);
  // A channel decision: adds ETag "<sha256 of body>" and Cache-Control no-store.
  static Route channel(std::string body);
  // An object: ETag "<sha256>", Content-Type application/octet-stream.
  static Route object(std::string body);
  // A generated object of `size` bytes whose digest the caller has computed.
  static Route generated_object(std::uint64_t size, std::string sha256,
                                std::function<void(std::uint64_t, char*, std::size_t)> generate);
};

// Fault: how to spoil one answer. Fields left at their defaults change nothing.
struct Fault {
  // Non-zero: answer with this status instead, with only the headers below, the body
  // `body` (empty if absent) and its Content-Length; 416 also gets
  // "Content-Range: bytes */SIZE" of the route. 200 and 206 keep the normal answer
  // and only change the status line.
  int status = 0;
  bool ignore_range = false;                  // answer a range request with 200 and the whole resource
  std::optional<std::string> body{};          // replaces the body; Content-Length follows it
  Headers add_headers{};                      // appended: a name already present appears twice
  Headers set_headers{};                      // replace the value of a header, or add it
  std::vector<std::string> remove_headers{};  // drop these headers (any case)
  std::optional<std::uint64_t> cut_after{};   // close the connection after N body bytes
  std::optional<std::uint64_t> corrupt_at{};  // flip a byte at this offset of the resource
  std::chrono::milliseconds delay{0};         // wait before the status line
  std::size_t drip_bytes = 0;                 // with drip_delay: send the body in pieces
  std::chrono::milliseconds drip_delay{0};
  bool gzip = false;                 // gzip the body, "Content-Encoding: gzip"
  bool multipart = false;            // one-part multipart/byteranges body
  bool chunked = false;              // Transfer-Encoding: chunked, no Content-Length
  std::optional<std::string> raw{};  // send exactly these bytes, then close
  bool close = false;                // close the connection after the answer
};

struct Request {
  std::string method{};
  std::string target{};          // as sent: "/api/v2/objects/..."
  std::string resource{};        // target without "/api/v2/", or "" outside the API
  std::string version{};         // "HTTP/1.1"
  Headers headers{};             // in arrival order, names as sent
  std::uint64_t connection = 0;  // 1 for the first connection accepted, and so on
  int status = 0;                // the status answered (0 for raw bytes, or before the answer)

  // The first value of a header (names compared ignoring case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

class LoopbackHttps {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: chosen by the kernel
    // A fixed CA (PEM certificate and private key); empty: a fresh CA is made.
    std::string ca_cert_pem{};
    std::string ca_key_pem{};
  };

  LoopbackHttps();
  explicit LoopbackHttps(Options options);
  ~LoopbackHttps();
  LoopbackHttps(const LoopbackHttps&) = delete;
  LoopbackHttps& operator=(const LoopbackHttps&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "https://127.0.0.1:PORT/api/v2"
  const std::string& ca_pem() const;

  void put(std::string resource, Route route);
  void remove(const std::string& resource);
  // put_object serves `bytes` at objects/<sha256> and returns the digest.
  std::string put_object(std::string bytes);

  void script(std::string resource, std::vector<Fault> faults);
  void always(std::string resource, Fault fault);
  void clear_faults();

  std::vector<Request> requests() const;
  std::vector<Request> requests_for(std::string_view resource) const;
  void clear_requests();
  // wait_for_requests waits until at least `count` requests are recorded (true), or
  // `timeout` has passed (false).
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  std::uint64_t connections() const;  // connections accepted so far

  // make_test_ca makes a CA certificate and key (PEM), e.g. to compile into a test build.
  static std::pair<std::string, std::string> make_test_ca();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testing_support
