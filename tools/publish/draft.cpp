// Draft files: written, read back and put in words.

#include "draft.hpp"

#include "commands.hpp"
#include "repository.hpp"
#include "root_document.hpp"

namespace publish {

using distribution::Decision;
using distribution::JsonRecord;
using distribution::Role;

namespace {

// A draft holds at most a few manifests, which are the largest thing in it.
constexpr std::size_t kMaxDraftBytes = 4 * distribution::kMaxManifestBytes;

// Puts a document into the DOCUMENT form of the file, which read_document_json reads back. Each
// signature is stored as base64 under its key id, and a document nobody has signed yet gets an
// empty object rather than no member at all.
JsonValue document_json(const DraftDocument& document) {
  JsonValue signatures = JsonValue::object();
  for (const auto& [id, sig] : document.signatures)
    signatures.set(id, JsonValue::string(distribution::encode_base64(sig)));
  JsonValue out = JsonValue::object();
  out.set("signatures", std::move(signatures));
  out.set("signed", document.signed_value);
  return out;
}

// Reverse of document_json. It checks the shape only: whether a signature fits the document and
// comes from a key with a role is left to check_signatures, run when someone signs, and to the
// verification done on promotion.
[[nodiscard]] Result<DraftDocument> read_document_json(const JsonValue& value) {
  auto reader = TRY(JsonRecord::open(value, "document"));
  const JsonValue::Object* signatures = TRY(reader.object("signatures"));
  const JsonValue* signed_value = TRY(reader.value("signed"));
  TRY(reader.finish());
  DraftDocument document{*signed_value, {}};
  for (const auto& [id, sig] : *signatures) {
    if (sig.as_string() == nullptr) return fail("mistyped member signatures");
    auto bytes = TRY(distribution::decode_base64(*sig.as_string()));
    // The length test has to come before the copy below, which writes as many bytes as were
    // decoded into an array of fixed size. The id must look like a digest because it is later
    // compared with computed key ids.
    if (bytes.size() != 64 || !distribution::is_hex_digest(id)) return fail("signature of " + id);
    distribution::SignatureBytes signature{};
    std::copy(bytes.begin(), bytes.end(), signature.begin());
    document.signatures.emplace(id, signature);
  }
  return document;
}

// Takes a vector or a set. The array follows the container's order, so the root chain keeps its
// sequence and a set of digests comes out sorted, giving the same bytes for the same set.
JsonValue texts_json(const auto& texts) {
  JsonValue list = JsonValue::array();
  for (const std::string& text : texts) list.as_array()->push_back(JsonValue::string(text));
  return list;
}

std::string stream_name(const distribution::ChannelTarget& t) {
  return t.component + "/" + t.platform + "/" + t.channel;
}

// Reverse of stream_name. Only the first two slashes split, so "a/b/c" gives "a", "b" and "c",
// while "a/b/c/d" would give the channel "c/d"; check_stream then judges the three parts.
[[nodiscard]] Result<distribution::ChannelTarget> parse_stream(const std::string& text) {
  auto first = text.find('/');
  // Without a first slash, `second` takes npos too, so the one test below covers both a text with
  // no slash and a text with a single one.
  auto second = first == std::string::npos ? first : text.find('/', first + 1);
  if (second == std::string::npos) return fail("stream " + text);
  distribution::ChannelTarget target{text.substr(0, first), text.substr(first + 1, second - first - 1),
                                     text.substr(second + 1)};
  TRY(check_stream(target));
  return target;
}

// Reads one DECISION without comparing its parts with each other. read_draft does that afterwards
// with check_decision, once the whole draft has been read.
[[nodiscard]] Result<DraftDecision> read_decision_json(const JsonValue& value) {
  auto reader = TRY(JsonRecord::open(value, "decision"));
  DraftDecision out;
  out.base = TRY(reader.text("base"));
  const JsonValue* document = TRY(reader.value("document"));
  out.manifest = TRY(reader.text("manifest"));
  for (const std::string& digest : TRY(reader.texts("retiredBefore"))) out.retired_before.insert(digest);
  out.retirements = TRY(reader.optional_text("retirements"));
  out.target = TRY(parse_stream(TRY(reader.text("stream"))));
  TRY(reader.finish());
  out.document = TRY(read_document_json(*document));
  return out;
}

// check_decision holds a decision of the draft to what it says it names.
[[nodiscard]] Result<> check_decision(const DraftDecision& entry) {
  const std::string name = stream_name(entry.target);
  // The signed record is the authority here. The stream, manifest and retirement list beside it in
  // the draft are not covered by the signatures themselves, so each is held against what the
  // record says.
  Decision d = TRY(in_context(name, distribution::read_decision_record(entry.document.signed_value)));
  if (d.component != entry.target.component || d.platform != entry.target.platform ||
      d.channel != entry.target.channel) {
    return fail(name + ": the decision is for another stream");
  }
  if (distribution::sha256_hex(entry.manifest) != d.manifest_sha256 || entry.manifest.size() != d.manifest_size) {
    return fail(name + ": the manifest is not the one the decision names");
  }
  // Presence must agree both ways: a list the decision does not name is refused just like a named
  // list that is absent. Once the first test has passed, a decision with retirements means the
  // entry has them too, so the dereference on the second line has a value.
  if (d.retirements.has_value() != entry.retirements.has_value() ||
      (d.retirements && distribution::sha256_hex(*entry.retirements) != d.retirements->sha256)) {
    return fail(name + ": the retirement list is not the one the decision names");
  }
  return {};
}

// Gives the digests of a retirement list, a canonical JSON array of strings. No list at all is an
// empty set, not an error; a list of another shape is one.
[[nodiscard]] Result<std::set<std::string>> retired_in(const std::optional<std::string>& list) {
  std::set<std::string> out;
  if (!list) return out;
  JsonValue value = TRY(distribution::parse_canonical_json(*list, distribution::kMaxRetirementBytes));
  if (value.as_array() == nullptr) return fail("retirements");
  for (const JsonValue& item : *value.as_array()) {
    if (item.as_string() == nullptr) return fail("retirements");
    out.insert(*item.as_string());
  }
  return out;
}

// decision_words: one decision in words (stream, mode, version, sequence, highest version,
// root, issued and expiry, manifest digest and size, rollback target and reason, retirements
// added since `retired_before`).
std::string decision_words(const Decision& d, const std::set<std::string>& retired_before,
                           const std::optional<std::string>& retirements) {
  std::string text = d.component + "/" + d.platform + "/" + d.channel + ": " + d.mode + " " + d.version + " (highest " +
                     d.highest_version + "), sequence " + std::to_string(d.sequence) + ", root " +
                     std::to_string(d.root_version) + "\n";
  text += "  issued " + d.issued_at + ", expires " + d.expires_at + "\n";
  text += "  manifest " + d.manifest_sha256 + " (" + std::to_string(d.manifest_size) + " bytes)\n";
  if (d.rollback_of) {
    text += "  rolls back from " + d.rollback_of->version + " (sequence " + std::to_string(d.rollback_of->sequence) +
            ", manifest " + d.rollback_of->manifest_sha256 + "), reason: " + d.rollback_of->reason + "\n";
  }
  auto listed = retired_in(retirements);
  for (const std::string& digest : listed ? *listed : std::set<std::string>{}) {
    // Two kinds of digest are left out: those retired before this decision, and the manifest being
    // rolled back from, which the line above has already named. With {A} retired before, a list of
    // A, B and C and a rollback of B, only "retires C" is printed.
    if (!retired_before.contains(digest) && !(d.rollback_of && d.rollback_of->manifest_sha256 == digest)) {
      text += "  retires " + digest + "\n";
    }
  }
  return text;
}

// draft_roles: the roles of the root a rotation draft makes, read from its signed value.
[[nodiscard]] Result<std::map<std::string, Role>> draft_roles(const JsonValue& signed_root) {
  const JsonValue* roles = signed_root.find("roles");
  if (roles == nullptr || roles->as_object() == nullptr) return fail("mistyped member roles");
  std::map<std::string, Role> out;
  for (const auto& [name, value] : *roles->as_object()) {
    auto reader = TRY(JsonRecord::open(value, name));
    Role role;
    role.threshold = TRY(reader.unsigned_integer("threshold"));
    role.keys = TRY(reader.texts("keys"));
    TRY(reader.finish());
    out.emplace(name, std::move(role));
  }
  return out;
}

// Words for a root: its version and dates, then one line per role such as "root (2 of 3):"
// followed by its key ids. The values come from the signed JSON itself, so each member is tested
// for presence and type before use.
[[nodiscard]] Result<std::string> root_words(const DraftDocument& root) {
  const JsonValue* version = root.signed_value.find("version");
  const JsonValue* issued = root.signed_value.find("issuedAt");
  const JsonValue* expires = root.signed_value.find("expiresAt");
  if (version == nullptr || version->as_unsigned() == nullptr || issued == nullptr || issued->as_string() == nullptr ||
      expires == nullptr || expires->as_string() == nullptr) {
    return fail("root identity");
  }
  std::string text = "root " + std::to_string(*version->as_unsigned()) + ": issued " + *issued->as_string() +
                     ", expires " + *expires->as_string() + "\n";
  for (const auto& [name, role] : TRY(draft_roles(root.signed_value))) {
    text += "  " + name + " (" + std::to_string(role.threshold) + " of " + std::to_string(role.keys.size()) + "):";
    for (const std::string& key : role.keys) {
      auto decoded = distribution::decode_public_key(key);
      text += ' ';
      // The first 16 characters of the key id are enough to tell keys apart by eye. A key that
      // does not decode shows as "?", so the line still has one entry for each key counted in it.
      text += decoded ? distribution::key_id(*decoded).substr(0, 16) : std::string("?");
    }
    text += "\n";
  }
  return text;
}

}  // namespace

// Serialised from signed_value on each call and not kept, so signing and checking both work on the
// value as it stands, whatever the layout of the file it came from.
std::string DraftDocument::message() const {
  std::string out;
  (void)distribution::write_canonical_json(signed_value, 0, out);
  return out;
}

// promote writes these bytes as the live document, and check_base compares them with the channel's
// present bytes to recognise a draft that is live already.
Result<std::string> DraftDocument::envelope() const { return envelope_with(signed_value, signatures); }

// Relies on what read_draft has established: a draft without roots is an anchor draft and has
// `root` set, so the dereference in the first branch has a document behind it.
Result<distribution::Root> signing_root(const Draft& draft) {
  if (draft.roots.empty()) {  // an anchor: its own root keys sign it
    Root anchor;
    anchor.version = 1;
    anchor.roles = TRY(draft_roles(draft.root->signed_value));
    return anchor;
  }
  // The chain is verified even when the draft brings its own root, since the next version is
  // counted from its newest one: a chain ending in root 3 makes the draft's root number 4.
  Root newest = TRY(verify_chain_texts(draft.roots));
  if (!draft.root) return newest;
  // Only the version and roles are filled in, which is what signables and signature_count use.
  // This root has not been verified; that happens on promotion.
  Root next;
  next.version = newest.version + 1;
  next.roles = TRY(draft_roles(draft.root->signed_value));
  return next;
}

// The root comes first, then the decisions in draft order. read_draft compares this text exactly
// with the stored summary, so a change of wording here, in decision_words or in root_words makes
// drafts written earlier unreadable. Signatures do not appear in it, so adding one leaves the
// summary as it was.
Result<std::string> draft_summary(const Draft& draft) {
  std::string text;
  if (draft.root) text += TRY(root_words(*draft.root));
  for (const DraftDecision& entry : draft.decisions) {
    Decision d = TRY(distribution::read_decision_record(entry.document.signed_value));
    text += decision_words(d, entry.retired_before, entry.retirements);
  }
  return text;
}

// Takes the draft by value: the fresh summary goes into this copy and the caller's draft is
// untouched.
Result<std::string> write_draft(Draft draft) {
  draft.summary = TRY(draft_summary(draft));
  JsonValue decisions = JsonValue::array();
  for (const DraftDecision& entry : draft.decisions) {
    JsonValue item = JsonValue::object();
    item.set("base", JsonValue::string(entry.base));
    item.set("document", document_json(entry.document));
    item.set("manifest", JsonValue::string(entry.manifest));
    item.set("retiredBefore", texts_json(entry.retired_before));
    // An optional member is left out when there is nothing to store, here and for `root` below,
    // and read_draft takes its absence as an empty optional.
    if (entry.retirements) item.set("retirements", JsonValue::string(*entry.retirements));
    item.set("stream", JsonValue::string(stream_name(entry.target)));
    decisions.as_array()->push_back(std::move(item));
  }
  JsonValue out = JsonValue::object();
  out.set("anchor", JsonValue::string(draft.anchor));
  out.set("decisions", std::move(decisions));
  // The format number. read_draft accepts 1 and nothing else, so a change to the layout needs a
  // new number in both places.
  out.set("draft", JsonValue::unsigned_integer(1));
  if (draft.root) out.set("root", document_json(*draft.root));
  out.set("rootVersion", JsonValue::unsigned_integer(draft.root_version));
  out.set("roots", texts_json(draft.roots));
  out.set("summary", JsonValue::string(draft.summary));
  std::string bytes;
  TRY(distribution::write_canonical_json(out, 0, bytes));
  return bytes;
}

Result<Draft> read_draft(const std::string& path) {
  // The work sits in a lambda so that each early return, including those hidden in TRY, passes
  // through the one place below that puts the path in front of the error.
  auto draft = [&]() -> Result<Draft> {
    std::string bytes = TRY(read_document(path, kMaxDraftBytes));
    JsonValue value = TRY(distribution::parse_canonical_json(bytes, kMaxDraftBytes));
    auto reader = TRY(JsonRecord::open(value, "draft"));
    Draft out;
    out.anchor = TRY(reader.text("anchor"));
    const JsonValue::Array* decisions = TRY(reader.array("decisions"));
    if (TRY(reader.unsigned_integer("draft")) != 1) return fail("not a draft of this tool's version");
    const JsonValue* root = TRY(reader.optional_value("root"));
    out.root_version = TRY(reader.unsigned_integer("rootVersion"));
    out.roots = TRY(reader.texts("roots"));
    out.summary = TRY(reader.text("summary"));
    TRY(reader.finish());
    if (root != nullptr) out.root = TRY(in_context("root", read_document_json(*root)));
    for (const JsonValue& item : *decisions) out.decisions.push_back(TRY(read_decision_json(item)));
    if (out.decisions.empty() && !out.root) return fail("the draft holds no document");
    // Version 0 marks an anchor draft. It has no chain to verify, so the members that would
    // describe a repository must be empty, and signing_root and run_promote can tell the two kinds
    // of draft apart by these members.
    if (out.root_version == 0) {
      if (!out.roots.empty() || !out.decisions.empty() || !out.root || !out.anchor.empty()) {
        return fail("an anchor draft holds one root and nothing else");
      }
    } else {
      TRY(verify_chain_texts(out.roots));
      // The size test guards front(): root_version is not 0 in this branch, so equal sizes mean at
      // least one root. A draft made under root 3 must carry exactly three root texts, the first
      // having the digest given as `anchor`.
      if (out.roots.size() != out.root_version || distribution::sha256_hex(out.roots.front()) != out.anchor) {
        return fail("the draft's root chain is not the one it names");
      }
    }
    for (const DraftDecision& entry : out.decisions) TRY(check_decision(entry));
    // Recomputing the summary ties the text a signer reads to the documents the signature will
    // cover. Without this, the stored summary could be changed while the documents stayed the
    // same.
    if (TRY(draft_summary(out)) != out.summary) {
      return fail("the draft's summary is not what its documents sign: it was edited; make the draft again");
    }
    return out;
  }();
  if (!draft) return std::unexpected(wrap(path, std::move(draft).error()));
  return draft;
}

}  // namespace publish
