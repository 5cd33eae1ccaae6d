// The settings compiled into one executable. This file is built once per variant (the program,
// its test builds), each with its own service URL and its own anchor and CA libraries, which all
// expose the same symbols.

#include <cstddef>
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

std::string_view compiled_anchor_document() {
  return {reinterpret_cast<const char*>(quilvane_anchor_root), quilvane_anchor_root_size};
}

distribution::ServiceSettings compiled_service_settings() {
  return {QUILVANE_SERVICE_URL,
          std::string(reinterpret_cast<const char*>(quilvane_ca_bundle), quilvane_ca_bundle_size)};
}

}  // namespace bootstrap
