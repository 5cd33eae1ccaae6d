#pragma once
// Update service endpoints: metadata fetched whole with a size limit, objects
// fetched by byte ranges, and the header rules every response must pass before
// its content is looked at (no content encoding, no multipart, no chunked object,
// exact lengths, one value per header, digest ETags, exact Content-Range).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "distribution/base.hpp"
#include "distribution/error.hpp"
#include "distribution/protocol.hpp"

namespace distribution {

// ---- HTTPS client -----------------------------------------------------------

// Where the update service is and which certification authorities the client
// trusts. The bootstrap passes its compiled-in values (the QUILVANE_SERVICE_URL
// setting and the bytes of the `quilvane_ca_bundle` library); tests pass a
// loopback service and a test CA.
inline constexpr std::chrono::milliseconds kRequestTimeout{45000};

struct ServiceSettings {
  std::string base_url;  // "https://host/api/v2", no trailing "/"
  std::string ca_pem;    // PEM certificates; the only ones trusted, never the system store
  // The longest wait for a response, and for each piece of its body. Only tests shorten it.
  std::chrono::milliseconds request_timeout = kRequestTimeout;
};

// One header line, name and value as received (value stripped of surrounding
// spaces and tabs, bytes otherwise unchanged and unchecked).
struct HttpHeader {
  std::string name;
  std::string value;
};

class HttpClient;

// HttpResponse is one GET exchange of the client, available once the status and
// headers of the final response have arrived; the body is pulled with read().
// It borrows the client: destroy it before the next get() and before the Service.
// Destroying it before the body's end abandons the transfer (that connection is
// closed, the client stays usable).
class HttpResponse {
 public:
  HttpResponse(HttpResponse&& other) noexcept : client_(other.client_) { other.client_ = nullptr; }
  HttpResponse& operator=(HttpResponse&& other) noexcept;  // abandons this one's transfer first
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  ~HttpResponse();

  // The status code of the final (non-1xx) response.
  int status() const;
  // Every header line of that response in the order received: duplicates stay
  // separate entries, so callers can refuse a repeated Content-Length or ETag.
  const std::vector<HttpHeader>& headers() const;
  // header_values gives every value of the header `name` (ASCII case ignored), in order.
  std::vector<std::string_view> header_values(std::string_view name) const;

  // read copies the next body bytes into `buffer` and gives their count, at least
  // 1 unless the body has ended (0; every later call gives 0 again). The body is
  // the bytes as sent, after the de-chunking of HTTP/1.1 only: no content decoding.
  // Errors (time-out, connection cut, a body shorter than its Content-Length, TLS
  // failure) are the transport's text and repeat on every later call. An empty
  // `buffer` gives 0 without reading.
  [[nodiscard]] Result<std::size_t> read(std::span<char> buffer);

 private:
  friend class HttpClient;
  explicit HttpResponse(HttpClient* client) : client_(client) {}
  HttpClient* client_;
};

// HttpClient is the one libcurl handle of a Service, reused (with its open
// connection) by every request. Fixed settings: HTTPS only, HTTP/1.1, no proxy
// whatever the environment says, redirects not followed (a 3xx is an ordinary
// status), connect time-out 8 s (TLS handshake included), a request time-out (45 s but
// for tests) that bounds the wait for the response head and, separately, each wait for
// more body bytes, never the whole body (a slow link still finishes a large range),
// certificates checked only against the given CA set,
// "Accept: */*" and no User-Agent, no cookies, no content decoding. Its sockets
// are close-on-exec, so a program started while the service is open inherits none.
// Used from one thread; each call blocks until it has what it returns.
class HttpClient {
 public:
  // create builds the handle. Errors: "HTTP client" over libcurl's text.
  [[nodiscard]] static Result<std::unique_ptr<HttpClient>> create(
      std::string ca_pem, std::chrono::milliseconds request_timeout = kRequestTimeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // get sends GET `url` with `headers` added to the fixed ones (a header given here
  // replaces a default one of the same name) and waits for the status and headers.
  // Errors: "HTTP request header" for a name or value holding CR, LF or NUL (or a
  // name that is empty or holds ':', space or tab); "HTTP client busy" while an
  // earlier HttpResponse is alive; "malformed response header" (or libcurl's own
  // text, such as "Header without colon") for a head that does not parse; the
  // transport's text for a connection, TLS or time-out failure before the head is
  // complete. A failure after the head (cut, time-out, short body) is read()'s.
  [[nodiscard]] Result<HttpResponse> get(const std::string& url, std::span<const HttpHeader> headers);

  // Connections opened so far (a reused connection is not counted again).
  long connections_opened() const;

  struct State;  // implementation detail (libcurl handles, the exchange in progress)

 private:
  friend class HttpResponse;
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Service is the update service of a run: its base URL and the one HTTP client every
// request goes through. Movable; the client lives on the heap, so a move keeps
// borrowed responses valid.
class Service {
 public:
  Service(Service&&) noexcept = default;
  Service& operator=(Service&&) noexcept = default;

  const std::string& base_url() const { return base_url_; }
  HttpClient& http() const { return *http_; }

 private:
  friend Result<Service> open_service(const ServiceSettings&);
  Service(std::string base_url, std::unique_ptr<HttpClient> http)
      : base_url_(std::move(base_url)), http_(std::move(http)) {}
  std::string base_url_;
  std::unique_ptr<HttpClient> http_;
};

// open_service builds the HTTP client for `settings`. Errors: the client's ("HTTP
// client" over libcurl's text).
[[nodiscard]] Result<Service> open_service(const ServiceSettings& settings);

// Delay: how long to wait before a retry; seconds may be as large as a
// Retry-After value can say.
struct Delay {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  auto operator<=>(const Delay&) const = default;
};

// DownloadError classifies a failed object request: Network is transient (retry
// after at least `delay`), Recheck means the object at that URL is no longer the
// one expected, Range that the range was refused for the expected size, Block that
// a block failed its digest. Its text is "NETWORK" for Network, else "BAD_OBJECT".
struct DownloadError {
  enum class Kind : std::uint8_t { network, recheck, range, block };
  Kind kind = Kind::network;
  Delay delay{};                         // Network only
  std::shared_ptr<const Error> cause{};  // the transport failure behind a Network, if any

  const char* text() const { return kind == Kind::network ? "NETWORK" : "BAD_OBJECT"; }
  // error gives the displayed form: the text over the cause.
  Error error() const { return Error{text(), cause, cause != nullptr ? cause->os_errno : 0}; }
};

// An object request fails with a DownloadError or with an ordinary error.
using FetchFailure = std::variant<Error, DownloadError>;
template <class T = void>
using FetchResult = std::expected<T, FetchFailure>;

// failure_error gives the error of a failure as it is displayed.
inline Error failure_error(const FetchFailure& failure) {
  if (const auto* d = std::get_if<DownloadError>(&failure)) return d->error();
  return std::get<Error>(failure);
}

// header_text gives the one value of header `name` (ASCII case ignored). Errors:
// "missing header"; "header value" when a value holds a byte other than TAB and
// 0x20 to 0x7E; "duplicate header" when the header came more than once.
[[nodiscard]] Result<std::string> header_text(const HttpResponse& response, std::string_view name);
// The same over header lines as received.
[[nodiscard]] Result<std::string> header_text(std::span<const HttpHeader> headers, std::string_view name);

// check_encoding: a Content-Encoding must be "identity" (any case), else
// "unexpected encoding"; a Content-Type must not be multipart/..., else "multipart".
// header_text's errors pass through.
[[nodiscard]] Result<> check_encoding(const HttpResponse& response);
[[nodiscard]] Result<> check_encoding(std::span<const HttpHeader> headers);

// fetch_metadata GETs base URL/`path` whole, at most `limit` bytes. nullopt on 404.
// Errors: "NETWORK" (over the transport or read failure, or alone for a status
// other than 200 and 404); check_encoding's; "metadata size"; for "channels/"
// paths "channel ETag" and "channel cache" (and header_text's errors).
[[nodiscard]] Result<std::optional<std::string>> fetch_metadata(const Service& service, std::string_view path,
                                                                std::size_t limit);

// RangeResponse: the body of an object request. `full` is true when the service
// sent the whole object instead of the range; `length` is the exact body length
// the headers promised (checked against Content-Length).
struct RangeResponse {
  HttpResponse body;
  bool full = false;
  std::uint64_t length = 0;
};

// fetch_range GETs bytes first..last (inclusive) of objects/<object.sha256> with
// If-Range on the object's digest ETag. Failures: DownloadError Network (transport,
// 429, 5xx with retry_after's delay), Recheck (404, a wrong or missing ETag), Range
// (416 naming the object's size); header_text's errors for a missing, repeated or
// unreadable Content-Range or Content-Length; "BAD_OBJECT" for every other refusal
// (a status not listed, a wrong Content-Range, chunking, a wrong Content-Length),
// over the encoding check's message for an encoding fault.
[[nodiscard]] FetchResult<RangeResponse> fetch_range(const Service& service, const Object& object, std::uint64_t first,
                                                     std::uint64_t last);

// retry_after reads the Retry-After header: seconds (an optional "+" allowed), or
// an HTTP date measured from the system clock. Anything unreadable, a repeated
// header or a date in the past gives 0.
Delay retry_after(const HttpResponse& response);
// retry_after_value does the same for a header value and the time `now`.
Delay retry_after_value(std::string_view value, std::chrono::system_clock::time_point now);

// parse_http_date reads the three HTTP/1.1 date forms ("Sun, 06 Nov 1994 08:49:37
// GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994") strictly:
// exact spacing and case, a valid day of its month, the weekday that date has.
// Two-digit years are read in the century that puts them at most 50 years ahead of
// `now_year`. Gives seconds since the epoch, or nullopt.
std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now_year);

}  // namespace distribution
