#pragma once
// Update service endpoints: metadata fetched whole with a size limit, objects
// fetched by byte ranges, and the header rules every response must pass before
// its content is looked at (no content encoding, no multipart, no chunked object,
// exact lengths, one value per header, digest ETags, exact Content-Range).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "distribution/error.hpp"
#include "distribution/protocol.hpp"
#include "distribution/storage.hpp"

namespace distribution {

inline constexpr std::size_t kMaxRootResponse = 65536;
inline constexpr std::size_t kMaxChannelResponse = 32768;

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
  Delay delay{};                       // Network only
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
[[nodiscard]] Result<std::optional<std::string>> fetch_metadata(const Store& store, std::string_view path,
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
[[nodiscard]] FetchResult<RangeResponse> fetch_range(const Store& store, const Object& object,
                                                     std::uint64_t first, std::uint64_t last);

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
