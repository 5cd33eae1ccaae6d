#pragma once
// Content store: the on-disk tree of verified objects, blocks and manifests and the
// trust directory. The file-access rules every module uses on it are the bottom
// layer's (base.hpp); the update service and its HTTPS client are the service
// module's `Service` (service.hpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "distribution/base.hpp"
#include "distribution/error.hpp"

namespace distribution {

// ---- The store --------------------------------------------------------------

// Store is the opened content store: its root and a private copy of the anchor root
// document. Movable.
class Store {
 public:
  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;

  const std::filesystem::path& root() const { return root_; }
  std::string_view anchor_document() const { return anchor_document_; }

  // Pure joins on the root; DIGEST arguments are not checked here.
  std::filesystem::path object_path(std::string_view digest) const;    // objects/DIGEST
  std::filesystem::path block_path(std::string_view digest) const;     // blocks/DIGEST
  std::filesystem::path manifest_path(std::string_view digest) const;  // manifests/DIGEST
  std::filesystem::path staging_path() const;                          // staging
  std::filesystem::path staging_path(std::string_view digest) const;   // staging/DIGEST
  std::filesystem::path ledger_path() const;                           // trust/ledger-v2.json
  std::filesystem::path lock_path() const;                             // trust/lock

 private:
  friend Result<Store> open_store(const std::filesystem::path&, std::string_view);
  Store(std::filesystem::path root, std::string anchor) : root_(std::move(root)), anchor_document_(std::move(anchor)) {}
  std::filesystem::path root_;
  std::string anchor_document_;
};

// open_store verifies `anchor_document` as a root with no previous root at the
// largest signed 64-bit time (only the order and span of its time stamps count),
// then ensures "objects", "blocks", "staging", "trust", "manifests" under `root`
// (made absolute against the working directory), in this order. Errors: "UNTRUSTED"
// over verify_root's message; ensure_directory's ("ACCESS", OS errors).
[[nodiscard]] Result<Store> open_store(const std::filesystem::path& root, std::string_view anchor_document);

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
