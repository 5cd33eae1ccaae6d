// The settings compiled into one executable. This file is built once per variant (the program,
// its test builds), each with its own service URL and its own anchor and CA libraries, which all
// expose the same symbols.

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "bootstrap/store.hpp"

extern const unsigned char quilvane_anchor_root[];
extern const std::size_t quilvane_anchor_root_size;
extern const unsigned char quilvane_ca_bundle[];
extern const std::size_t quilvane_ca_bundle_size;

#ifndef QUILVANE_SERVICE_URL
#error "QUILVANE_SERVICE_URL names the update service this build talks to"
#endif

namespace bootstrap {

namespace {

#ifdef QUILVANE_TEST_PORT_VARIABLE
// Test builds only: the loopback service takes a port the kernel chooses when a test starts it,
// so the URL's port comes from the environment. The shipped program never compiles this.
std::string with_test_port(std::string url) {
  const char* value = std::getenv(QUILVANE_TEST_PORT_VARIABLE);
  if (value == nullptr) return url;
  const std::string_view port(value);
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) return url;
  const std::size_t host = url.find("://") + 3;
  const std::size_t path = url.find('/', host);
  const std::size_t colon = url.rfind(':', path);
  const std::size_t host_end = colon != std::string::npos && colon >= host ? colon : path;
  return url.substr(0, host_end) + ":" + std::string(port) + url.substr(path);
}
#else
std::string with_test_port(std::string url) { return url; }
#endif

}  // namespace

std::string_view compiled_anchor_document() {
  return {reinterpret_cast<const char*>(quilvane_anchor_root), quilvane_anchor_root_size};
}

distribution::ServiceSettings compiled_service_settings() {
  return {with_test_port(QUILVANE_SERVICE_URL),
          std::string(reinterpret_cast<const char*>(quilvane_ca_bundle), quilvane_ca_bundle_size)};
}

}  // namespace bootstrap
