// Reading root documents: a chain from the anchor, or one root by itself.

#include "root_document.hpp"

#include <set>

#include "commands.hpp"
#include "key_set.hpp"
#include "repository.hpp"

namespace publish {

using distribution::fail;
using distribution::JsonValue;
using distribution::Result;
using distribution::Root;
using distribution::VerifiedRoot;

namespace {

// own_root_key_ids gives the identifiers of the keys the signed root names for its
// own root role; what is malformed is left for verify_root to refuse.
std::set<std::string> own_root_key_ids(const JsonValue& signed_value) {
  std::set<std::string> ids;
  const JsonValue* roles = signed_value.find("roles");
  const JsonValue* root = roles != nullptr ? roles->find("root") : nullptr;
  const JsonValue* keys = root != nullptr ? root->find("keys") : nullptr;
  // A root without a readable key list gives an empty set. Every signature then counts as another
  // root's, and root_alone passes on an envelope stripped of them all.
  if (keys == nullptr || !keys->is_array()) return ids;
  for (const JsonValue& key : *keys->as_array()) {
    if (!key.is_string()) continue;
    // Signatures are filed under key identifiers, not keys, so each key is decoded and hashed to
    // the form that root_alone can look up. A key that does not decode is left out.
    auto decoded = distribution::decode_public_key(*key.as_string());
    if (decoded) ids.insert(distribution::key_id(*decoded));
  }
  return ids;
}

[[nodiscard]] Result<VerifiedRoot> root_alone(std::string_view bytes) {
  distribution::Envelope envelope = TRY(distribution::read_envelope(bytes, distribution::kMaxRootBytes));
  // Only a rotation carries a predecessor's signatures; any other one on an anchor is unauthorized.
  const JsonValue* version = envelope.signed_value.find("version");
  // A version that is missing, not an unsigned number, 0 or 1 goes to verify_root with the
  // original bytes, so a malformed document is judged as it stands and a version 1 root keeps
  // every signature it came with.
  if (version == nullptr || version->as_unsigned() == nullptr || *version->as_unsigned() <= 1) {
    return distribution::verify_root(bytes, nullptr, kAnchorCheckTime);
  }
  // The set comes from a value not verified yet. That is enough here, since it only selects
  // signatures and verify_root still has to accept the result. For example, a version 3 root
  // signed by its own keys C and D and by its predecessor's A and B goes on with C and D alone.
  std::set<std::string> own = own_root_key_ids(envelope.signed_value);
  distribution::SignatureMap kept;
  for (const auto& [id, signature] : envelope.signatures) {
    if (own.contains(id)) kept.emplace(id, signature);
  }
  // When nothing was set aside the original bytes are verified. Otherwise the same signed value
  // gets a new envelope that holds only the kept signatures.
  if (kept.size() == envelope.signatures.size()) return distribution::verify_root(bytes, nullptr, kAnchorCheckTime);
  std::string rebuilt = TRY(envelope_with(envelope.signed_value, kept));
  return distribution::verify_root(rebuilt, nullptr, kAnchorCheckTime);
}

}  // namespace

// Each root is verified against the one before it and then takes its place in current, so the
// first failure ends the chain and the last root is the result. The same now is passed for every
// root, older ones included.
Result<VerifiedRoot> verify_chain(std::span<const std::string> paths, std::int64_t now) {
  if (paths.empty()) return fail("no root document");
  std::optional<VerifiedRoot> current;
  for (const std::string& path : paths) {
    std::string bytes = TRY(read_document(path, distribution::kMaxRootBytes));
    // Null on the first pass, which makes the first file the anchor. The pointer refers into
    // current, so it is good only until the assignment below replaces that value.
    const VerifiedRoot* previous = current ? &*current : nullptr;
    current = TRY(in_context(path, distribution::verify_root(bytes, previous, now)));
  }
  return *current;
}

Result<VerifiedRoot> verify_chain_texts(std::span<const std::string> documents) {
  if (documents.empty()) return fail("no root document");
  std::optional<VerifiedRoot> current;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const VerifiedRoot* previous = current ? &*current : nullptr;
    // Places count from 1, so documents[0] is reported as roots/1.
    current = TRY(in_context("roots/" + std::to_string(i + 1),
                             distribution::verify_root(documents[i], previous, kAnchorCheckTime)));
  }
  return *current;
}

Result<VerifiedRoot> current_root(const ParsedArgs& args, std::string_view option) {
  std::span<const std::string> files = args.values(option);
  if (auto repo_dir = args.value("repo")) {
    // Only the order of the roots' times counts here; the decision's own check judges currency.
    Repository repo = TRY(in_context("--repo", Repository::open(std::string(*repo_dir), kAnchorCheckTime)));
    // The repository already supplies the whole chain, so a file beside it can only confirm the
    // newest root, and more than one has no meaning.
    if (files.size() > 1) return fail("give --" + std::string(option) + " once with --repo");
    if (files.size() == 1) {
      std::string bytes = TRY(read_document(files.front(), distribution::kMaxRootBytes));
      // Whole documents are compared, not versions, so a file with the right version number but
      // other signatures or other formatting is refused too.
      if (bytes != repo.root_documents().back()) {
        return fail(files.front() + ": not the newest root of " + repo.dir() + " (version " +
                    std::to_string(repo.newest_root()->version) + ")");
      }
    }
    return repo.newest_root();
  }
  if (files.empty()) return fail("--" + std::string(option) + " or --repo is required");
  VerifiedRoot root = TRY(verify_chain(files, kAnchorCheckTime));
  // A chain that starts at version 1 and rises by one ends at the version equal to its number of
  // files. The check is needed because verify_root, given no predecessor, also takes later
  // versions, as root_alone relies on: a single file holding version 3 would otherwise pass as its
  // own anchor, but 3 is not 1.
  if (root->version != files.size()) {
    return fail(files.back() + ": root version " + std::to_string(root->version) +
                " needs its whole chain from the anchor, or --repo");
  }
  return root;
}

Result<> check_anchor_current(const Root& root, std::int64_t now) {
  const std::string clock = TRY(distribution::format_timestamp(now));
  // The anchor is valid from issuedAt inclusive to expiresAt exclusive: a clock equal to issued_at
  // passes here, and one equal to expires_at is refused below.
  if (now < TRY(distribution::parse_timestamp(root.issued_at))) {
    return fail("the anchor root is not valid yet: issued at " + root.issued_at + ", the clock reads " + clock +
                "; clients would refuse every decision until then: sign it with --issued now, or set the clock");
  }
  if (now >= TRY(distribution::parse_timestamp(root.expires_at))) {
    return fail("the anchor root expired at " + root.expires_at + ", the clock reads " + clock +
                "; clients would refuse every decision under it: sign a new one with --issued now, or set the clock");
  }
  return {};
}

Result<VerifiedRoot> check_anchor(std::string_view bytes, std::int64_t now) {
  // The fixed check time leaves the comparison with the real clock to check_anchor_current at the
  // end, whose messages say what to do about it.
  const VerifiedRoot root = TRY(distribution::verify_root(bytes, nullptr, kAnchorCheckTime));
  if (root->version != 1) return fail("the anchor must be root version 1, not " + std::to_string(root->version));
  std::int64_t span =
      TRY(distribution::parse_timestamp(root->expires_at)) - TRY(distribution::parse_timestamp(root->issued_at));
  // The span must match to the second; a longer one is refused just like a shorter one.
  if (span != kAnchorLifetime) {
    // Whole days are printed and a remainder is only hinted at: 31622400 seconds reads "366", and
    // 31579200, which is 365 and a half days, reads "365 and a part", so the message never claims
    // the 365 days it refuses.
    std::string days = std::to_string(span / 86400) + (span % 86400 == 0 ? "" : " and a part");
    return fail("an anchor root is valid for exactly 365 days, not " + days + " (" + root->issued_at + " to " +
                root->expires_at + ")");
  }
  // The length is that of the document as given, signatures and formatting included, not of the
  // parsed root.
  if (bytes.size() != kAnchorRootBytes) {
    return fail("an anchor root holds " + std::to_string(kAnchorRootBytes) + " bytes, not " +
                std::to_string(bytes.size()));
  }
  TRY(check_anchor_current(root, now));
  return root;
}

Result<VerifiedRoot> read_root_alone(const std::string& path) {
  std::string bytes = TRY(read_document(path, distribution::kMaxRootBytes));
  return in_context(path, root_alone(bytes));
}

}  // namespace publish
