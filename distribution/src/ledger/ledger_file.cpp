// Opening, loading and saving the ledger file under the store's ledger lock.

#include "distribution/ledger.hpp"

namespace distribution {

Result<Trust> load_ledger(const std::filesystem::path& path, std::string_view anchor_document) {
  const std::string anchor = sha256_hex(anchor_document);
  auto bytes = TRY(read_limited(path, kMaxLedgerBytes));
  if (!bytes) return new_trust(anchor_document);
  auto trust = TRY(read_trust(*bytes));
  if (trust.anchor != anchor) return fail("trust anchor changed");
  return trust;
}

Result<Ledger> open_ledger(const Store& store) {
  LedgerLock lock = TRY(lock_ledger(store));
  std::filesystem::path path = store.ledger_path();
  Trust trust = TRY_AS("UNTRUSTED", load_ledger(path, store.anchor_document()));
  return Ledger{std::move(path), std::move(lock), std::move(trust)};
}

Result<> save_ledger(const Ledger& ledger) {
  std::string bytes = write_trust(ledger.trust);
  // Refuse before touching the file, so a failed save keeps the previous ledger.
  if (bytes.size() > kMaxLedgerBytes) return fail("trust ledger quota");
  return write_atomic(ledger.path, bytes);
}

}  // namespace distribution
