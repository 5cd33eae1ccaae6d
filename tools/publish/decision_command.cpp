// decision sign | verify: channel decisions in the three modes.

#include <algorithm>
#include <array>
#include <string>

#include "commands.hpp"
#include "distribution/manifest.hpp"
#include "key_set.hpp"
#include "repository.hpp"
#include "root_document.hpp"

namespace publish {
namespace {

// Signs channel decisions and verifies finished ones. For signing, read_request checks what the
// options alone can show, then run_sign loads the keys and the current root, has decision_json
// build the decision around the manifest's digest, signs it, verifies the signed bytes and only
// then writes them. For verifying, run_verify checks the root chain first and judges the decision
// under the root that results. Both paths end in the same verify_decision call, so a signed file
// has already passed the check that the verify command makes, at its own issue time.
constexpr std::array<std::string_view, 3> kModes = {"publish", "refresh", "rollback"};

// Holds the three parts of --rollback-of as typed. Only the sequence has been checked for form;
// version and digest are still plain text.
struct RollbackOf {
  std::uint64_t sequence = 0;
  std::string version;
  std::string manifest_sha256;
};

// parse_rollback_of reads SEQ:VERSION:DIGEST; the verifier judges the values.
std::optional<RollbackOf> parse_rollback_of(std::string_view text) {
  // Cuts at the first two colons: "12:1.4.0:ab" gives sequence 12, version "1.4.0" and digest
  // "ab". A further colon would stay in the digest, and an empty version or digest is not refused
  // here.
  auto first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto sequence = parse_count(text.substr(0, first));
  if (!sequence || *sequence > distribution::kMaxJsonInteger) return std::nullopt;
  return RollbackOf{*sequence, std::string(text.substr(first + 1, second - first - 1)),
                    std::string(text.substr(second + 1))};
}

// check_retirements holds the list to the ledger's rules, so the client can apply it.
[[nodiscard]] Result<> check_retirements(std::string_view bytes, const std::string& manifest_sha256) {
  // Parsing as canonical JSON with a size limit comes first, so the loop below works on a bounded
  // list in its one accepted form.
  JsonValue list = TRY(distribution::parse_canonical_json(bytes, distribution::kMaxRetirementBytes));
  const JsonValue::Array* digests = list.as_array();
  if (digests == nullptr) return fail("retirement list is not an array");
  // An empty list is an error and not a way to say "none"; for that, --retirements is left out and
  // the decision carries no retirements.
  if (digests->empty()) return fail("retirements");
  const std::string* previous = nullptr;
  for (const JsonValue& item : *digests) {
    const std::string* digest = item.as_string();
    if (digest == nullptr) return fail("retirement list holds a value that is not a text");
    // Each digest must be strictly greater than the one before it, which rules out wrong order and
    // duplicates in one comparison: after "0b..." both "0a..." and a second "0b..." fail. The
    // first item has no predecessor and is checked for form only.
    if (!distribution::is_hex_digest(*digest) || (previous != nullptr && !(*previous < *digest))) {
      return fail("retirements");
    }
    // A decision may not retire the very manifest it announces.
    if (*digest == manifest_sha256) return fail("retirement mismatch");
    // Points into `list`, which outlives the loop, so no digest is copied.
    previous = digest;
  }
  return {};
}

[[nodiscard]] Result<std::string> read_manifest(const std::string& path) {
  std::string bytes = TRY(read_document(path, distribution::kMaxManifestBytes));
  // read_document can return one byte more than the limit, and that extra byte is what shows here
  // that the file is too large. A manifest of exactly the limit passes.
  if (bytes.size() > distribution::kMaxManifestBytes) return fail(path + ": document size");
  if (bytes.empty()) return fail(path + ": empty manifest");
  return bytes;
}

// check_manifest applies every manifest rule against the decision about to be signed:
// clients would admit a decision whose manifest they then refuse, and its version would
// be burned for good in every ledger.
[[nodiscard]] Result<> check_manifest(const std::string& path, const std::string& bytes,
                                      const distribution::Decision& d) {
  TRY(in_context("--manifest " + path, distribution::validate_manifest(bytes, d)));
  return {};
}

// Compares the role's keys in the key directory with those the root lists, so a key set that does
// not belong to this root stops the command before anything is signed. A role the root lacks gives
// the same error as differing keys.
[[nodiscard]] Result<> check_role_matches(const KeySet& keys, const Root& root, std::string_view role) {
  auto found = root.roles.find(std::string(role));
  if (found == root.roles.end() || found->second.keys != keys.role(role).keys) {
    return fail("--keys: the key set's " + std::string(role) + " role is not the root's");
  }
  return {};
}

// ---- decision sign ----------------------------------------------------------------

constexpr std::array<OptionSpec, 18> kSignOptions = {{
    {.name = "keys", .required = true},
    {.name = "key", .repeatable = true},
    {.name = "root", .repeatable = true},
    {.name = "repo"},
    {.name = "component", .required = true},
    {.name = "platform", .required = true},
    {.name = "channel", .required = true},
    {.name = "version", .required = true},
    {.name = "highest", .required = true},
    {.name = "sequence", .required = true},
    {.name = "manifest", .required = true},
    {.name = "mode", .required = true},
    {.name = "rollback-of"},
    {.name = "reason"},
    {.name = "retirements"},
    {.name = "issued", .required = true},
    {.name = "expires", .required = true},
    {.name = "out", .required = true},
}};

// Carries the options that read_request has checked. After it succeeds, rollback_of is set exactly
// when mode is "rollback".
struct SignRequest {
  std::string component;
  std::string mode;
  std::uint64_t sequence = 0;
  std::optional<RollbackOf> rollback_of;
};

// Returns Outcome and not Result because most refusals here are bad usage, exit code 2 with the
// synopsis. The unchecked dereferences rely on parse_args having refused a command line without
// these required options.
[[nodiscard]] Outcome read_request(const ParsedArgs& args, SignRequest& request) {
  request.component = std::string(*args.value("component"));
  request.mode = std::string(*args.value("mode"));
  if (std::find(kModes.begin(), kModes.end(), request.mode) == kModes.end()) {
    return usage_error("--mode must be publish, refresh or rollback");
  }
  // Beyond 2^53 - 1 no canonical document can hold it.
  auto sequence = parse_count(*args.value("sequence"));
  if (!sequence || *sequence > distribution::kMaxJsonInteger) {
    return usage_error("--sequence must be a decimal number of at most 9007199254740991");
  }
  request.sequence = *sequence;
  bool rollback = request.mode == "rollback";
  // Each comparison is true when mode and option disagree. Mode publish with --reason fails on
  // false != true, and rollback without --reason on true != false, so a rollback needs both
  // options and the other modes accept neither.
  if (rollback != args.has("rollback-of") || rollback != args.has("reason")) {
    return usage_error("--rollback-of and --reason go with --mode rollback, and only with it");
  }
  if (rollback) {
    request.rollback_of = parse_rollback_of(*args.value("rollback-of"));
    if (!request.rollback_of) return usage_error("--rollback-of must be SEQUENCE:VERSION:DIGEST");
  }
  const auto& components = distribution::kStreamComponents;
  // An unknown component is a plain failure with exit code 1, unlike the usage errors above.
  if (std::find(components.begin(), components.end(), request.component) == components.end()) {
    return fail("--component: no signing role named " + request.component);
  }
  return {};
}

// Gathers the remaining inputs into a Decision and returns it as JSON only once the manifest has
// been validated against it. It must run after read_request, whose checks make the dereference of
// --reason for a rollback valid.
[[nodiscard]] Result<JsonValue> decision_json(const ParsedArgs& args, const SignRequest& request, const Root& root) {
  const std::string manifest_path(*args.value("manifest"));
  std::string manifest = TRY(read_manifest(manifest_path));
  // The parsed versions are thrown away; the calls only check the form. The decision takes the
  // text as it was typed.
  TRY(in_context("--version", distribution::parse_version(*args.value("version"))));
  TRY(in_context("--highest", distribution::parse_version(*args.value("highest"))));
  std::string issued = TRY(time_option(args, "issued"));
  std::string expires = TRY(time_option(args, "expires"));
  // Digest, size and validation all use this one in-memory copy of the manifest, so they agree
  // even if the file changes on disk meanwhile.
  const std::string manifest_sha256 = distribution::sha256_hex(manifest);
  std::optional<distribution::Rollback> rollback_of;
  if (const std::optional<RollbackOf>& r = request.rollback_of) {
    rollback_of =
        distribution::Rollback{r->sequence, r->version, r->manifest_sha256, std::string(*args.value("reason"))};
  }
  std::optional<distribution::Object> retirements;
  if (auto path = args.value("retirements")) {
    std::string bytes = TRY(read_document(std::string(*path), distribution::kMaxRetirementBytes));
    // The list is checked before object_of is applied to the same bytes, and the manifest's digest
    // must be known by now for the mismatch test.
    TRY(in_context("--retirements " + std::string(*path), check_retirements(bytes, manifest_sha256)));
    retirements = object_of(bytes);
  }
  // Designated initializers must follow the order in which Decision declares its fields, so a
  // reordering there has to be repeated here. The root's version is recorded too, which ties the
  // decision to the root it was prepared under.
  const distribution::Decision d{.schema = distribution::kSchema,
                                 .app_id = std::string(distribution::kAppId),
                                 .type = "channel",
                                 .component = request.component,
                                 .platform = std::string(*args.value("platform")),
                                 .channel = std::string(*args.value("channel")),
                                 .version = std::string(*args.value("version")),
                                 .highest_version = std::string(*args.value("highest")),
                                 .sequence = request.sequence,
                                 .root_version = root.version,
                                 .manifest_sha256 = manifest_sha256,
                                 .manifest_size = manifest.size(),
                                 .mode = request.mode,
                                 .issued_at = issued,
                                 .expires_at = expires,
                                 .rollback_of = rollback_of,
                                 .retirements = retirements};
  TRY(check_manifest(manifest_path, manifest, d));
  return distribution::decision_value(d);
}

// Cheap checks come first and the output last: the request is judged before keys are loaded, the
// roles are compared before signing, and an error at any step returns before write_output, leaving
// the target file as it was.
Outcome run_sign(const ParsedArgs& args) {
  SignRequest request;
  TRY(read_request(args, request));
  KeySet keys = TRY(load_keys(args, "keys"));
  const VerifiedRoot root = TRY(in_context("--root", current_root(args, "root")));
  TRY(check_role_matches(keys, root, request.component));
  // A rollback is also signed by the recovery role, so that role has to match the root as well.
  if (request.rollback_of) TRY(check_role_matches(keys, root, "recovery"));
  JsonValue decision = TRY(decision_json(args, request, root));
  std::vector<Signer> signers = TRY(keys.signers(request.component, 1));
  std::vector<Signer> recovery;
  // Asks for two recovery signers where the component role needs one. In the other modes the
  // vector stays empty and the component signs alone.
  if (request.rollback_of) recovery = TRY(keys.signers("recovery", 2));
  std::string bytes = TRY(sign_envelope(decision, signer_pointers(signers, recovery)));
  // The decision must verify at its own "issuedAt", as the ledger re-checks it.
  distribution::ChannelTarget target{request.component, std::string(*args.value("platform")),
                                     std::string(*args.value("channel"))};
  // The time is read back from the decision and not from --issued, because resolving "now" a
  // second time could give a later second than the one that was signed.
  std::int64_t issued = TRY(distribution::parse_timestamp(*decision.find("issuedAt")->as_string()));
  TRY(in_context("new decision", distribution::verify_decision(root, bytes, target, issued)));
  TRY(write_output(std::string(*args.value("out")), bytes));
  return {};
}

// ---- decision verify --------------------------------------------------------------

constexpr std::array<OptionSpec, 5> kVerifyOptions = {{
    {.name = "root", .repeatable = true, .required = true},
    {.name = "component", .required = true},
    {.name = "platform", .required = true},
    {.name = "channel", .required = true},
    {.name = "now"},
}};

// One `now` serves both the root chain and the decision, so the two are judged at the same moment
// even when it comes from the clock.
Outcome run_verify(const ParsedArgs& args) {
  std::int64_t now = TRY(option_time(args, "now"));
  const VerifiedRoot root = TRY(in_context("--root", verify_chain(args.values("root"), now)));
  distribution::ChannelTarget target{std::string(*args.value("component")), std::string(*args.value("platform")),
                                     std::string(*args.value("channel"))};
  // The roles come from the verified root here, not from the fixed list that signing uses. "root"
  // and "recovery" are roles too, but no channel belongs to them, so they are refused by name.
  if (!root->roles.contains(target.component) || target.component == "root" || target.component == "recovery") {
    return fail("--component: no signing role named " + target.component);
  }
  // front() is valid because the verb is declared with kOneArgument and run_verb enforces that
  // count before the call.
  const std::string& path = args.positionals.front();
  std::string bytes = TRY(read_document(path, distribution::kMaxDecisionBytes));
  distribution::Decision d = TRY(in_context(path, distribution::verify_decision(root, bytes, target, now)));
  // Prints one line such as "publish 1.4.0 sequence 12 root 3", taken from the verified decision
  // and not from the options.
  TRY(print(d.mode + " " + d.version + " sequence " + std::to_string(d.sequence) + " root " +
            std::to_string(d.root_version) + "\n"));
  return {};
}

// "sign" sets no positionals, so the default range of 0 to 0 applies and a stray word is refused
// as an unexpected argument.
constexpr std::array<Verb, 2> kVerbs = {{
    {.name = "sign",
     .usage =
         "--keys DIR [--key KEY...] (--root ANCHOR [--root ROTATION...] | --repo REPO [--root FILE]) --component C --platform P --channel H --version V --highest V "
         "--sequence N --manifest FILE --mode publish|refresh|rollback "
         "[--rollback-of SEQ:VERSION:DIGEST --reason TEXT] [--retirements FILE] "
         "--issued T --expires T --out FILE",
     .help = "Signs the channel decision for the manifest FILE with the component's key from DIR,\n"
             "and for a rollback two recovery keys, under the newest root of a chain verified from\n"
             "the anchor: the --root files in order (the anchor first), or the repository REPO's\n"
             "roots (a --root given with it must be its newest). The manifest must pass every rule\n"
             "the client applies for the decision's component, platform and version, and the\n"
             "decision is verified at its own issuedAt, before anything is written.\n" QUILVANE_KEY_OPTION_HELP,
     .options = kSignOptions,
     .run = run_sign},
    {.name = "verify",
     .usage = "--root FILE [--root FILE...] --component C --platform P --channel H [--now T] FILE",
     .help = "Verifies the root chain (the anchor first), then the decision FILE under its last\n"
             "root, as the client does. --now defaults to the clock.\n",
     .options = kVerifyOptions,
     .positionals = kOneArgument,
     .run = run_verify},
}};

}  // namespace

// A const at namespace scope is normally private to its file; the extern declaration in
// commands.hpp is what lets other files link to this one, so that include must stay.
const Command kDecisionCommand{"decision", kVerbs};

}  // namespace publish
