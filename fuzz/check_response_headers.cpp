// The header rules on hostile header lines. The input is one header a line, the name before
// the first ':', the value after it. Each rule's verdict must be the one its reading gives:
// one value per header, visible text only, an identity encoding, no multipart body. Changing
// the letter case of the names changes nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/service.hpp"

namespace {

using distribution::HttpHeader;

constexpr std::string_view kNames[] = {"Content-Encoding", "Content-Type", "Content-Length", "Content-Range", "ETag",
                                       "Retry-After",      "Cache-Control"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lowered(std::string_view text) {
  std::string out;
  for (char c : text) out += lower(c);
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool visible(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

// Expected verdict of header_text: '=' and the value, or '!' and the error text.
std::string expected_text(const std::vector<HttpHeader>& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const HttpHeader& header : headers) {
    if (same_name(header.name, name)) values.push_back(header.value);
  }
  if (values.empty()) return "!missing header";
  for (std::string_view value : values) {
    if (!visible(value)) return "!header value";
  }
  if (values.size() > 1) return "!duplicate header";
  return std::string("=").append(values.front());
}

std::string expected_encoding(const std::vector<HttpHeader>& headers) {
  const std::string encoding = expected_text(headers, "Content-Encoding");
  if (encoding != "!missing header") {
    if (encoding.starts_with('!')) return encoding.substr(1);
    if (lowered(encoding) != "=identity") return "unexpected encoding";
  }
  const std::string type = expected_text(headers, "Content-Type");
  if (type != "!missing header") {
    if (type.starts_with('!')) return type.substr(1);
    std::string_view media(type);
    media = media.substr(1, media.find(';') - 1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    if (lowered(media).starts_with("multipart/")) return "multipart";
  }
  return "";
}

std::string got_text(const distribution::Result<std::string>& result) {
  return std::string(result ? "=" : "!").append(result ? *result : result.error().message);
}

std::string got_encoding(const distribution::Result<>& result) { return result ? "" : result.error().message; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<HttpHeader> headers;
  // A response has a few dozen header lines at most; more only slow the search down.
  constexpr std::size_t kMaxLines = 64;
  while (!rest.empty() && headers.size() < kMaxLines) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back(HttpHeader{std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
  }
  // The same lines with every name's letters flipped in case.
  std::vector<HttpHeader> flipped = headers;
  for (HttpHeader& header : flipped) {
    for (char& c : header.name) c = c == lower(c) ? upper(c) : lower(c);
  }

  for (std::string_view name : kNames) {
    const std::string expected = expected_text(headers, name);
    if (got_text(distribution::header_text(headers, name)) != expected) std::abort();
    if (got_text(distribution::header_text(flipped, name)) != expected) std::abort();
  }
  const std::string encoding = expected_encoding(headers);
  if (got_encoding(distribution::check_encoding(headers)) != encoding) std::abort();
  if (got_encoding(distribution::check_encoding(flipped)) != encoding) std::abort();
  return 0;
}
