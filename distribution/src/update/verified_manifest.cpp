// The verified manifest lookup: a stored manifest is only as good as the receipt
// the ledger still holds for it.

#include <string>

#include "distribution/ledger.hpp"
#include "distribution/protocol.hpp"
#include "distribution/update.hpp"

namespace distribution {

Result<VerifiedManifest> verified_manifest(const Store& store, std::string_view component, std::string_view platform,
                                           std::string_view channel, std::string_view manifest_digest) {
  const std::string key = TRY(stream_key(component, platform, channel));
  // Checked before the ledger is opened: the digest becomes a file name below.
  if (!is_hex_digest(manifest_digest)) return fail("UNTRUSTED");
  Ledger ledger = TRY(open_ledger(store));
  Decision dm = TRY_AS("UNTRUSTED", check_receipt(ledger, store.anchor_document(), key, manifest_digest));
  auto bytes = TRY(read_limited(store.manifest_path(manifest_digest), kMaxManifestBytes));
  if (!bytes) return fail("missing manifest");
  return TRY_AS("UNTRUSTED", validate_manifest(*bytes, dm));
}

}  // namespace distribution
