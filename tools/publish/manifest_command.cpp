// quilvane-publish manifest: lint a manifest before its decision is signed.

#include <array>
#include <string>

#include "commands.hpp"
#include "distribution/manifest.hpp"
#include "distribution/protocol.hpp"

namespace publish {
namespace {

// ---- manifest check -----------------------------------------------------------------

constexpr std::array<OptionSpec, 3> kCheckOptions = {{
    {.name = "component", .required = true},
    {.name = "platform", .required = true},
    {.name = "version", .required = true},
}};

// The decision a release engineer is about to sign: it names the file exactly as it is,
// so every rule past the binding is what the client will apply.
distribution::Decision decision_for(const ParsedArgs& args, const std::string& bytes) {
  // Size and digest come from the bytes in hand, so the decision always matches the file. Members
  // not set here keep the defaults of Decision.
  distribution::Decision decision;
  decision.component = std::string(*args.value("component"));
  decision.platform = std::string(*args.value("platform"));
  decision.version = std::string(*args.value("version"));
  // The version under test counts as the highest so far, as it does for a new release.
  decision.highest_version = decision.version;
  decision.manifest_sha256 = distribution::sha256_hex(bytes);
  decision.manifest_size = bytes.size();
  return decision;
}

// Two files of 10 and 20 bytes give "files: 2" and "total size: 30 bytes". The manifest's own size
// stands apart, on the first line.
std::string summary(const distribution::Decision& decision, const distribution::Manifest& manifest) {
  std::uint64_t total = 0;
  for (const distribution::FileEntry& file : manifest.files) total += file.size;  // bounded by the quota
  std::string text = "manifest: " + decision.manifest_sha256 + " (" + std::to_string(decision.manifest_size) +
                     " bytes)\nfiles: " + std::to_string(manifest.files.size()) +
                     "\ntotal size: " + std::to_string(total) + " bytes\n";
  return text;
}

// The version is parsed before the file is read, so a bad option is reported as a usage error and
// not as a failure of the manifest.
Outcome run_check(const ParsedArgs& args) {
  if (!distribution::parse_version(*args.value("version"))) {
    return usage_error("--version must be a release version MAJOR.MINOR.PATCH");
  }
  const std::string& path = args.positionals.front();
  std::string bytes = TRY(read_document(path, distribution::kMaxManifestBytes));
  // Checked again after reading, so that no document above the limit is hashed or validated.
  if (bytes.size() > distribution::kMaxManifestBytes) return fail(path + ": document size");
  distribution::Decision decision = decision_for(args, bytes);
  // Validation comes before summary and bundle_fingerprints, which both work on the parsed
  // manifest. The path is added to the error.
  distribution::Manifest manifest = TRY(in_context(path, distribution::validate_manifest(bytes, decision)));
  std::string text = summary(decision, manifest);
  auto fingerprints = TRY(in_context(path, distribution::bundle_fingerprints(manifest)));
  for (const distribution::BundleFingerprint& fingerprint : fingerprints) {
    text += "bundle " + fingerprint.key + " " + fingerprint.digest + "\n";
  }
  // The text is gathered first and printed last, so a fingerprint that fails leaves nothing on
  // standard output.
  TRY(print(text));
  return {};
}

constexpr std::array<Verb, 1> kVerbs = {{
    {.name = "check",
     .usage = "FILE --component C --platform P --version V",
     .help = "Applies every manifest rule the client applies, against a decision that names\n"
             "FILE by its own size and digest for component C, platform P and version V.\n"
             "Prints the manifest digest and size, the file count, the total file size and,\n"
             "for a content manifest, one line \"bundle ID/REVISION FINGERPRINT\" per bundle.\n"
             "Fails with the first broken rule.\n",
     .options = kCheckOptions,
     .positionals = kOneArgument,
     .run = run_check},
}};

}  // namespace

// Listed by main only when QUILVANE_PUBLISH_MANIFEST is defined.
const Command kManifestCommand{"manifest", kVerbs};

}  // namespace publish
