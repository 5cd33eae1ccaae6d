// The update service's resources: metadata fetched whole under a size limit, and
// object byte ranges classified for the download engine.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "distribution/service.hpp"

namespace distribution {

namespace {

// Requests metadata and object ranges through the service's HTTP client and judges the status
// before the other headers. fetch_metadata reads the whole body, then checks its size and, for
// channels, its hash and cache rule. fetch_range checks only the head and hands the open response
// to the caller, sorting failures into kinds that the caller can act on. The client carries one
// exchange at a time, so a returned response must be destroyed before the next request.
constexpr std::size_t kReadPiece = 65536;
// A short error body is read to its end so the connection can serve the next request.
constexpr std::size_t kDrainLimit = 4096;

// in_quotes avoids operator+ on literals, which g++ 12 -O3 misreports (-Wrestrict).
std::string in_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

// A header sent with an empty value still counts as present.
bool present(const HttpResponse& response, std::string_view name) { return !response.header_values(name).empty(); }

// Read errors are ignored, as the caller has already settled its result. The loop condition uses
// <= so that a body of exactly kDrainLimit bytes gets one more read, which finds its end.
void drain(HttpResponse& response) {
  std::array<char, 1024> buffer;
  std::size_t total = 0;
  while (total <= kDrainLimit) {
    auto n = response.read(buffer);
    if (!n || *n == 0) return;
    total += *n;
  }
}

// The whole text must be digits: "12x", "+1", " 1" and values beyond 64 bits give nullopt. Leading
// zeros are accepted.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

[[nodiscard]] Result<> check_channel_headers(const HttpResponse& response, std::string_view body) {
  std::string etag = TRY(header_text(response, "ETag"));
  // The tag must be the quoted hash of the body just read, so a weak tag such as W/"..." fails.
  if (etag != in_quotes(sha256_hex(body))) return fail("channel ETag");
  std::string cache = TRY(header_text(response, "Cache-Control"));
  std::string_view rest = cache;
  while (true) {
    std::size_t comma = rest.find(',');
    // For "max-age=0, No-Store" the first pass fails and the second matches after trimming,
    // ignoring case. Without a comma, substr takes all that is left.
    if (ascii_iequal(trim_blanks(rest.substr(0, comma)), "no-store")) return {};
    if (comma == std::string_view::npos) return fail("channel cache");
    rest.remove_prefix(comma + 1);
  }
}

// read_body reads at most limit + 1 bytes: one past the limit is enough to refuse.
[[nodiscard]] Result<std::string> read_body(HttpResponse& response, std::size_t limit) {
  // At SIZE_MAX the extra byte would wrap the cap to 0 and nothing would be read.
  const std::size_t cap = limit < SIZE_MAX ? limit + 1 : limit;
  std::string body;
  while (body.size() < cap) {
    std::size_t old = body.size();
    std::size_t want = std::min(kReadPiece, cap - old);
    // The string grows first so that read can write straight into it, then shrinks to the bytes
    // received. A short read is normal; only 0 ends the body.
    body.resize(old + want);
    auto n = response.read(std::span<char>(body.data() + old, want));
    if (!n) return std::unexpected(wrap("NETWORK", std::move(n).error()));
    body.resize(old + *n);
    if (*n == 0) break;
  }
  return body;
}

std::unexpected<FetchFailure> refuse(Error e) { return std::unexpected(FetchFailure(std::move(e))); }
std::unexpected<FetchFailure> bad_object() { return refuse(Error{"BAD_OBJECT", nullptr, 0}); }
std::unexpected<FetchFailure> bad_object(Error cause) { return refuse(wrap("BAD_OBJECT", std::move(cause))); }
std::unexpected<FetchFailure> classified(DownloadError::Kind kind, Delay delay = {},
                                         std::shared_ptr<const Error> cause = nullptr) {
  return std::unexpected(FetchFailure(DownloadError{kind, delay, std::move(cause)}));
}

}  // namespace

Result<std::optional<std::string>> fetch_metadata(const Service& service, std::string_view path, std::size_t limit) {
  const std::array<HttpHeader, 2> headers = {HttpHeader{"Accept-Encoding", "identity"},
                                             HttpHeader{"Cache-Control", "no-cache"}};
  auto response = TRY_AS("NETWORK", service.http().get(service.base_url() + "/" + std::string(path), headers));
  // A missing resource is a successful result with no value, distinct from an error.
  if (response.status() == 404) {
    drain(response);
    return std::nullopt;
  }
  if (response.status() != 200) return fail("NETWORK");
  TRY(check_encoding(response));
  std::optional<std::uint64_t> announced;
  if (present(response, "Content-Length")) {
    announced = decimal(TRY(header_text(response, "Content-Length")));
    // Refuses an oversized body before any of it is read. Without the header, only the cap in
    // read_body bounds the transfer.
    if (!announced || *announced > limit) return fail("metadata size");
  }
  std::string body = TRY(read_body(response, limit));
  // read_body may return limit + 1 bytes, which is how an unannounced oversized body shows itself.
  if (body.size() > limit) return fail("metadata size");
  if (announced && *announced != body.size()) return fail("metadata size");
  if (path.starts_with("channels/")) TRY(check_channel_headers(response, body));
  return body;
}

// Both ends are inclusive and the caller must pass first <= last, since the length is computed as
// last - first + 1: 100 to 199 is 100 bytes.
FetchResult<RangeResponse> fetch_range(const Service& service, const Object& object, std::uint64_t first,
                                       std::uint64_t last) {
  // The same quoted hash is sent as If-Range and later compared with the served ETag. With
  // If-Range, HTTP has a server whose object differs answer 200 with the whole body instead of a
  // range.
  const std::string etag = in_quotes(object.sha256);
  const std::array<HttpHeader, 3> headers = {
      HttpHeader{"Accept-Encoding", "identity"},
      HttpHeader{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}, HttpHeader{"If-Range", etag}};
  auto got = service.http().get(service.base_url() + "/objects/" + object.sha256, headers);
  if (!got) {
    return classified(DownloadError::Kind::network, {}, std::make_shared<const Error>(std::move(got).error()));
  }
  // The response owns the exchange. Every early return below destroys it, which detaches the
  // transfer and frees the client for another request.
  HttpResponse response = std::move(got).value();
  const int status = response.status();
  const std::string size = std::to_string(object.size);
  bool full = false;
  std::uint64_t length = 0;
  if (status == 200) {
    // A whole-object answer must not also claim to be a range. The full flag tells the caller that
    // the body starts at byte 0, not at first.
    if (present(response, "Content-Range")) return bad_object();
    full = true;
    length = object.size;
  } else if (status == 206) {
    auto range = header_text(response, "Content-Range");
    if (!range) return refuse(std::move(range).error());
    // Compared as exact text, so a shorter range or an unknown total ("*") is refused even though
    // HTTP permits both.
    if (*range != "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + size) return bad_object();
    length = last - first + 1;
  } else if (status == 404) {
    return classified(DownloadError::Kind::recheck);
  } else if (status == 416) {
    auto range = header_text(response, "Content-Range");
    if (!range) return refuse(std::move(range).error());
    // The range counts as unsatisfiable only if the server states the same object size; otherwise
    // the answer is a bad object.
    if (*range != "bytes */" + size) return bad_object();
    return classified(DownloadError::Kind::range);
  } else if (status == 429 || (status >= 500 && status <= 599)) {
    return classified(DownloadError::Kind::network, retry_after(response));
  } else {
    return bad_object();
  }

  if (auto encoding = check_encoding(response); !encoding) return bad_object(std::move(encoding).error());
  auto served = header_text(response, "ETag");
  // A missing tag is treated like a different one: both ask for a recheck rather than condemn the
  // object.
  if (!served || *served != etag) return classified(DownloadError::Kind::recheck);
  // A transfer coding would frame the body by itself, so Content-Length could no longer vouch for
  // its size.
  if (present(response, "Transfer-Encoding")) return bad_object();
  auto content_length = header_text(response, "Content-Length");
  if (!content_length) return refuse(std::move(content_length).error());
  if (*content_length != std::to_string(length)) return bad_object();
  return RangeResponse{std::move(response), full, length};
}

}  // namespace distribution
