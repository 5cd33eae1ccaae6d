#pragma once
// Content store: the on-disk tree of verified objects, blocks and manifests, the
// trust directory, the file-access rules every module uses on it, and the one
// HTTPS client of a run.
//
// File-access rules: no symbolic link anywhere on a store path, no hard-linked
// file, no special file, every read bounded, every write a durable replacement.
// Breaking a rule fails with exactly "ACCESS"; a bounded read that meets a larger
// file fails with exactly "size limit"; system failures carry the OS error text
// unchanged ("No such file or directory (os error 2)").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "distribution/error.hpp"

namespace distribution {

// ---- Descriptors ------------------------------------------------------------

// UniqueFd owns one open file descriptor and closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// ---- File-access rules ------------------------------------------------------

// check_path accepts `path` when it and each of its ancestors, where they exist,
// are real directories (read without following links; missing entries pass).
// Errors: "ACCESS" for a symbolic link, file or other non-directory; the OS error
// for any other status failure. Apply it to the parent of a file before opening it.
[[nodiscard]] Result<> check_path(const std::filesystem::path& path);

// ensure_directory checks `path`, creates it and its missing ancestors (mode 0777
// before the umask), and checks it again. Errors: those of check_path, mkdir's.
[[nodiscard]] Result<> ensure_directory(const std::filesystem::path& path);

// open_existing opens `path` read-only (close-on-exec) after check_path of its
// parent. Gives nullopt when the file does not exist; "ACCESS" when it is not a
// regular file or has more than one link (checked again on the open descriptor).
[[nodiscard]] Result<std::optional<UniqueFd>> open_existing(const std::filesystem::path& path);

// read_limited reads the whole file through open_existing; nullopt when absent.
// A file of more than `limit` bytes, found by its size or while reading, fails
// with "size limit"; a file of exactly `limit` bytes is read.
[[nodiscard]] Result<std::optional<std::string>> read_limited(const std::filesystem::path& path, std::size_t limit);

// write_atomic replaces `path` durably: readers see the old bytes or the new, never
// a mix. A temporary ".tmp" + 6 random letters or digits is created exclusively
// (0600) beside `path`, written, fsynced, renamed over `path`, and the directory
// fsynced. Any failure before the rename removes the temporary file and leaves
// `path` as it was. Errors: check_path's on the parent, the OS error.
[[nodiscard]] Result<> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// sync_directory opens `path` read-only and fsyncs it (makes a rename in it durable).
[[nodiscard]] Result<> sync_directory(const std::filesystem::path& path);

// TempFile is a new file ".tmp" + 6 random letters or digits in a directory,
// created exclusively with mode 0600 (at most 65536 name draws). It is deleted when
// the handle is destroyed unless it was persisted under another name.
class TempFile {
 public:
  // create checks `directory` with check_path, then creates the file (read and write).
  [[nodiscard]] static Result<TempFile> create(const std::filesystem::path& directory);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // write_all appends every byte at the current offset, retrying short writes.
  [[nodiscard]] Result<> write_all(std::string_view bytes);
  // sync flushes the file's data and size to stable storage (fsync).
  [[nodiscard]] Result<> sync();
  // persist_replace renames the file over `target` (same directory), replacing it.
  [[nodiscard]] Result<> persist_replace(const std::filesystem::path& target);
  // persist_noreplace renames the file to `target` only when `target` does not exist
  // (renameat2 RENAME_NOREPLACE). An existing target fails with the OS error EEXIST
  // (Error::os_errno == EEXIST) and the temporary file stays owned by this handle.
  [[nodiscard]] Result<> persist_noreplace(const std::filesystem::path& target);

 private:
  TempFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;  // empty once persisted or moved from
};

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
// It borrows the client: destroy it before the next get() and before the Store.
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

// HttpClient is the one libcurl handle of a Store, reused (with its open
// connection) by every request. Fixed settings: HTTPS only, HTTP/1.1, no proxy
// whatever the environment says, redirects not followed (a 3xx is an ordinary
// status), connect time-out 8 s (TLS handshake included), a request time-out (45 s but
// for tests) that bounds the wait for the response head and, separately, each wait for
// more body bytes, never the whole body (a slow link still finishes a large range),
// certificates checked only against the given CA set,
// "Accept: */*" and no User-Agent, no cookies, no content decoding. Its sockets
// are close-on-exec, so a program started while the store is open inherits none.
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

// ---- The store --------------------------------------------------------------

// Store is the opened content store: its root, a private copy of the anchor root
// document, the service base URL and the HTTP client. Movable; the client lives
// on the heap, so a move keeps borrowed responses valid.
class Store {
 public:
  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;

  const std::filesystem::path& root() const { return root_; }
  std::string_view anchor_document() const { return anchor_document_; }
  const std::string& base_url() const { return base_url_; }
  HttpClient& http() const { return *http_; }

  // Pure joins on the root; DIGEST arguments are not checked here.
  std::filesystem::path object_path(std::string_view digest) const;    // objects/DIGEST
  std::filesystem::path block_path(std::string_view digest) const;     // blocks/DIGEST
  std::filesystem::path manifest_path(std::string_view digest) const;  // manifests/DIGEST
  std::filesystem::path staging_path() const;                          // staging
  std::filesystem::path staging_path(std::string_view digest) const;   // staging/DIGEST
  std::filesystem::path ledger_path() const;                           // trust/ledger-v2.json
  std::filesystem::path lock_path() const;                             // trust/lock

 private:
  friend Result<Store> open_store(const std::filesystem::path&, std::string_view, const ServiceSettings&);
  Store(std::filesystem::path root, std::string anchor, std::string base_url, std::unique_ptr<HttpClient> http)
      : root_(std::move(root)),
        anchor_document_(std::move(anchor)),
        base_url_(std::move(base_url)),
        http_(std::move(http)) {}
  std::filesystem::path root_;
  std::string anchor_document_;
  std::string base_url_;
  std::unique_ptr<HttpClient> http_;
};

// open_store verifies `anchor_document` as a root with no previous root at the
// largest signed 64-bit time (only the order and span of its time stamps count),
// then ensures "objects", "blocks", "staging", "trust", "manifests" under `root`
// (made absolute against the working directory), in this order, then builds the
// HTTP client. Errors: "UNTRUSTED" over verify_root's message; ensure_directory's
// ("ACCESS", OS errors); the client's.
[[nodiscard]] Result<Store> open_store(const std::filesystem::path& root, std::string_view anchor_document,
                                       const ServiceSettings& service);

// LedgerLock holds the exclusive advisory lock on trust/lock; closing the file
// (destroying the holder) releases it.
class LedgerLock {
 public:
  LedgerLock(LedgerLock&&) noexcept = default;
  LedgerLock& operator=(LedgerLock&&) noexcept = default;

 private:
  friend Result<LedgerLock> lock_ledger(const Store&);
  explicit LedgerLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// lock_ledger opens trust/lock read-write as open_existing would (creating it
// exclusively, mode 0666 before the umask, when missing) and waits until it holds
// an exclusive flock on it. Errors: "ACCESS" (link, special file, hard link, a
// non-directory on the path), OS errors (EEXIST when the file appeared meanwhile).
[[nodiscard]] Result<LedgerLock> lock_ledger(const Store& store);

}  // namespace distribution
