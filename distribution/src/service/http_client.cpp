// The HTTPS client of a service: one libcurl easy handle driven through a multi
// handle, so that a response body can be pulled by the caller piece by piece
// while the connection stays cached for the next request.

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "distribution/service.hpp"

namespace distribution {

namespace {

constexpr long kConnectTimeoutMs = 8000;
constexpr long kReceiveBuffer = 131072;
// Past this many unread body bytes the transfer pauses until the caller reads.
constexpr std::size_t kPauseAt = 262144;
constexpr int kPollMs = 1000;

// client_failure is a failure of libcurl itself, under "HTTP client".
std::unexpected<Error> client_failure(const char* text) {
  return std::unexpected(wrap("HTTP client", Error{text, nullptr, 0}));
}
std::unexpected<Error> client_failure(CURLcode code) { return client_failure(curl_easy_strerror(code)); }
std::unexpected<Error> client_failure(CURLMcode code) { return client_failure(curl_multi_strerror(code)); }

struct FreeHeaderList {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, FreeHeaderList>;

// append_line adds one line to `list`; false when libcurl could not allocate it (the list
// is then unchanged).
bool append_line(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();  // `grown` is the same list, one line longer
  list.reset(grown);
  return true;
}

// A request header must not be able to smuggle a second header or request line.
bool valid_request_header(const HttpHeader& header) {
  if (header.name.empty()) return false;
  if (header.name.find_first_of(std::string_view(":\r\n\0 \t", 6)) != std::string::npos) return false;
  return header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Descriptors open without close-on-exec, ascending.
std::vector<int> inheritable_descriptors() {
  std::vector<int> fds;
  auto probe = [&fds](int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.push_back(fd);
  };
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const long fd = strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == dirfd(dir) || fd < 0 || fd > INT_MAX) continue;
      probe(static_cast<int>(fd));
    }
    closedir(dir);
  } else {
    for (int fd = 0; fd < 1024; ++fd) probe(fd);
  }
  std::ranges::sort(fds);
  return fds;
}

// libcurl makes the multi handle's wake-up socket pair without close-on-exec and
// has no setting for it; the launcher, started while the store is open, must not
// inherit it. Whatever became inheritable during `make` gets close-on-exec.
template <class Make>
auto with_close_on_exec(Make make) {
  const std::vector<int> before = inheritable_descriptors();
  auto made = make();
  for (int fd : inheritable_descriptors()) {
    if (std::ranges::binary_search(before, fd)) continue;
    if (const int flags = fcntl(fd, F_GETFD); flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return made;
}

// Connection sockets are made close-on-exec atomically.
extern "C" curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

[[nodiscard]] Result<> global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] {
    // libcurl reads the variable once, here, and would write the TLS session secrets to the
    // named file. It is hidden from that one read only: the launcher inherits it as it was.
    const char* value = getenv("SSLKEYLOGFILE");
    std::optional<std::string> saved = value == nullptr ? std::nullopt : std::optional<std::string>(value);
    unsetenv("SSLKEYLOGFILE");
    code = with_close_on_exec([] { return curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (saved) setenv("SSLKEYLOGFILE", saved->c_str(), 1);
  });
  if (code != CURLE_OK) return client_failure(code);
  return {};
}

// request_header_list is the fixed "Accept" (unless the caller gives one) and the caller's
// headers, each checked first.
[[nodiscard]] Result<HeaderList> request_header_list(std::span<const HttpHeader> headers) {
  HeaderList list;
  bool ok = true;
  if (std::ranges::none_of(headers, [](const HttpHeader& h) { return ascii_iequal(h.name, "Accept"); })) {
    ok = append_line(list, "Accept: */*");
  }
  for (const HttpHeader& header : headers) {
    if (!valid_request_header(header)) return fail("HTTP request header");
    // "Name;" is libcurl's way to send a header with an empty value.
    ok = ok && append_line(list, header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (!ok) return client_failure("out of memory");
  return list;
}

}  // namespace

struct HttpClient::State {
  using Clock = std::chrono::steady_clock;

  CURL* easy = nullptr;
  std::chrono::milliseconds limit{kRequestTimeout};
  CURLM* multi = nullptr;
  HeaderList request_headers;  // must outlive the transfer that sends them
  char error_text[CURL_ERROR_SIZE] = {};
  long connections = 0;

  // The exchange in progress.
  bool active = false;    // an HttpResponse refers to it
  bool attached = false;  // easy handle added to the multi handle
  bool done = false;
  CURLcode result = CURLE_OK;
  int status = 0;
  bool headers_done = false;
  std::vector<HttpHeader> headers;
  bool malformed_header = false;
  std::string pending;  // body bytes not yet read, from pending_at
  std::size_t pending_at = 0;
  bool paused = false;

  ~State() {
    detach();
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  void reset_exchange() {
    done = false;
    result = CURLE_OK;
    status = 0;
    headers_done = false;
    headers.clear();
    malformed_header = false;
    pending.clear();
    pending_at = 0;
    paused = false;
    error_text[0] = '\0';
  }

  void detach() {
    if (!attached) return;
    long opened = 0;
    if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) connections += opened;
    curl_multi_remove_handle(multi, easy);
    attached = false;
    pending.clear();
    pending_at = 0;
  }

  Error transport_error() const {
    std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(result));
    return Error{std::move(text), nullptr, 0};
  }

  // perform runs the transfer as far as it can go without waiting.
  [[nodiscard]] Result<> perform() {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK) return client_failure(code);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        done = true;
        result = message->data.result;
      }
    }
    return {};
  }

  // wait blocks until the socket is ready, libcurl's own timer is due or `deadline` comes.
  [[nodiscard]] Result<> wait(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int timeout = static_cast<int>(std::clamp<long long>(left, 0, kPollMs));
    CURLMcode code = curl_multi_poll(multi, nullptr, 0, timeout, nullptr);
    if (code != CURLM_OK) return client_failure(code);
    return {};
  }

  // start points the handle at `url` with the request headers and attaches it.
  [[nodiscard]] Result<> start(const std::string& url) {
    CURLcode code = curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request_headers.get());
    if (code != CURLE_OK) return client_failure(code);
    CURLMcode added = curl_multi_add_handle(multi, easy);
    if (added != CURLM_OK) return client_failure(added);
    attached = true;
    return {};
  }

  // await_head runs the attached transfer until the final head is complete. The limit
  // bounds that wait as a whole, connection set-up included. The caller detaches on failure.
  [[nodiscard]] Result<> await_head() {
    const auto deadline = Clock::now() + limit;
    while (true) {
      TRY(perform());
      if (headers_done || done) break;
      if (Clock::now() >= deadline) return std::unexpected(time_out("a response"));
      TRY(wait(deadline));
    }
    if (malformed_header) return fail("malformed response header");
    // Once the head is complete, a failure of the transfer belongs to the body: read() reports it.
    if (!headers_done && result != CURLE_OK) return std::unexpected(transport_error());
    if (!headers_done) return fail("malformed response header");
    return {};
  }

  // time_out ends the exchange when nothing came within the limit; the error repeats on
  // every later read, as a transport failure does.
  Error time_out(const char* waiting_for) {
    done = true;
    result = CURLE_OPERATION_TIMEDOUT;
    std::snprintf(error_text, sizeof error_text, "Operation timed out after %lld milliseconds without %s",
                  static_cast<long long>(limit.count()), waiting_for);
    return transport_error();
  }

  std::size_t on_header(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (headers_done) return 1;  // trailers of a chunked body: not part of the response head
    if (line.starts_with("HTTP/")) {
      // A new status line starts a new head (after a 1xx interim response).
      std::size_t space = line.find(' ');
      status = 0;
      headers.clear();
      if (space == std::string_view::npos || line.size() < space + 4) return mark_malformed();
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return mark_malformed();
        status = status * 10 + (line[i] - '0');
      }
      return 1;
    }
    if (line.empty()) {
      if (status >= 200) headers_done = true;
      return 1;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded line continues the previous value, joined by one space.
      if (headers.empty()) return mark_malformed();
      std::string_view more = trim_blanks(line);
      if (!more.empty()) headers.back().value.append(" ").append(more);
      return 1;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return mark_malformed();
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return mark_malformed();
    headers.push_back(HttpHeader{std::string(name), std::string(trim_blanks(line.substr(colon + 1)))});
    return 1;
  }

  std::size_t mark_malformed() {
    malformed_header = true;
    return 0;
  }

  std::size_t on_body(const char* data, std::size_t size) {
    if (pending.size() - pending_at >= kPauseAt) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (pending_at == pending.size()) {
      pending.clear();
      pending_at = 0;
    }
    pending.append(data, size);
    return size;
  }
};

namespace {

extern "C" std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<HttpClient::State*>(user);
  std::size_t total = size * count;
  return state->on_header(std::string_view(data, total)) == 0 ? 0 : total;
}

extern "C" std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<HttpClient::State*>(user)->on_body(data, size * count);
}

// Fixed settings of every request; a failure names the option libcurl refused.
[[nodiscard]] Result<> configure(HttpClient::State& state, const std::string& ca_pem) {
  CURL* h = state.easy;
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, state.error_text);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, open_socket);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // An empty proxy turns off every proxy variable of the environment.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Only the given authorities: no CA file, no CA directory, no system store.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  set(CURLOPT_CAINFO_BLOB, &blob);
  set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(CURLOPT_HEADERFUNCTION, header_callback);
  set(CURLOPT_HEADERDATA, &state);
  set(CURLOPT_WRITEFUNCTION, write_callback);
  set(CURLOPT_WRITEDATA, &state);
  set(CURLOPT_HTTPGET, 1L);
  if (code != CURLE_OK) return client_failure(code);
  return {};
}

}  // namespace

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::create(std::string ca_pem, std::chrono::milliseconds request_timeout) {
  TRY(global_init());
  if (ca_pem.empty()) return client_failure("no certification authorities");
  auto state = std::make_unique<State>();
  state->limit = request_timeout;
  state->easy = curl_easy_init();
  state->multi = with_close_on_exec([] { return curl_multi_init(); });
  if (state->easy == nullptr || state->multi == nullptr) {
    return client_failure("libcurl initialisation");
  }
  TRY(configure(*state, ca_pem));
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(state)));
}

long HttpClient::connections_opened() const { return state_->connections; }

Result<HttpResponse> HttpClient::get(const std::string& url, std::span<const HttpHeader> headers) {
  State& s = *state_;
  if (s.active) return fail("HTTP client busy");
  s.request_headers = TRY(request_header_list(headers));
  s.reset_exchange();
  TRY(s.start(url));
  if (auto head = s.await_head(); !head) {
    s.detach();
    return std::unexpected(std::move(head).error());
  }
  s.active = true;
  return HttpResponse(this);
}

HttpResponse::~HttpResponse() {
  if (client_ == nullptr) return;
  client_->state_->detach();
  client_->state_->active = false;
}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    if (client_ != nullptr) {
      client_->state_->detach();
      client_->state_->active = false;
    }
    client_ = std::exchange(other.client_, nullptr);
  }
  return *this;
}

int HttpResponse::status() const { return client_->state_->status; }

const std::vector<HttpHeader>& HttpResponse::headers() const { return client_->state_->headers; }

std::vector<std::string_view> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const HttpHeader& header : client_->state_->headers) {
    if (ascii_iequal(header.name, name)) values.emplace_back(header.value);
  }
  return values;
}

Result<std::size_t> HttpResponse::read(std::span<char> buffer) {
  HttpClient::State& s = *client_->state_;
  if (buffer.empty()) return 0;
  // Each wait for more body bytes has the whole limit; a long body on a slow link is fine.
  const auto deadline = HttpClient::State::Clock::now() + s.limit;
  while (true) {
    if (s.pending_at < s.pending.size()) {
      std::size_t n = std::min(buffer.size(), s.pending.size() - s.pending_at);
      std::memcpy(buffer.data(), s.pending.data() + s.pending_at, n);
      s.pending_at += n;
      return n;
    }
    if (s.done) {
      if (s.malformed_header || s.result != CURLE_OK) return std::unexpected(s.transport_error());
      return 0;
    }
    if (s.paused) {
      // Resuming may hand over the held-back bytes at once, inside this call.
      s.paused = false;
      CURLcode code = curl_easy_pause(s.easy, CURLPAUSE_CONT);
      if (code != CURLE_OK) {
        s.done = true;
        s.result = code;
      }
      continue;
    }
    TRY(s.perform());
    if (s.done || s.pending_at < s.pending.size()) continue;
    if (HttpClient::State::Clock::now() >= deadline) return std::unexpected(s.time_out("more body bytes"));
    TRY(s.wait(deadline));
  }
}

Result<Service> open_service(const ServiceSettings& settings) {
  std::unique_ptr<HttpClient> http = TRY(HttpClient::create(settings.ca_pem, settings.request_timeout));
  return Service(settings.base_url, std::move(http));
}

}  // namespace distribution
