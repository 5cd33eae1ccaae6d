// The --json output of the stream verbs.

#include "verb_output.hpp"

#include "serving.hpp"

namespace publish {

// Builds what a stream verb prints once its decision exists. The verb hands the decision to
// decision_json, which copies its fields into one object and then collects the paths of the files
// behind it; report prints either that object or the plain text. Paths go through add_written,
// which creates the "written" list on first use and appends in call order without dropping
// duplicates, so a verb can keep adding its own paths to the object it got back.
void add_written(JsonValue& json, const std::string& path) {
  if (json.find("written") == nullptr) json.set("written", JsonValue::array());
  // In place: a content release adds one path per file, and copying the list each time would
  // make that quadratic.
  for (auto& [name, value] : *json.as_object()) {
    if (name == "written") value.as_array()->push_back(JsonValue::string(path));
  }
}

JsonValue decision_json(const Stream& stream, const distribution::Decision& d) {
  JsonValue j = JsonValue::object();
  j.set("expiresAt", JsonValue::string(d.expires_at));
  j.set("highestVersion", JsonValue::string(d.highest_version));
  j.set("issuedAt", JsonValue::string(d.issued_at));
  JsonValue manifest = JsonValue::object();
  manifest.set("sha256", JsonValue::string(d.manifest_sha256));
  manifest.set("size", JsonValue::unsigned_integer(d.manifest_size));
  j.set("manifest", std::move(manifest));
  j.set("mode", JsonValue::string(d.mode));
  // Optional parts leave their key out altogether when absent, so a script has to test for the
  // key, not for null.
  if (d.retirements) {
    JsonValue retirements = JsonValue::object();
    retirements.set("sha256", JsonValue::string(d.retirements->sha256));
    retirements.set("size", JsonValue::unsigned_integer(d.retirements->size));
    j.set("retirements", std::move(retirements));
  }
  if (d.rollback_of) {
    JsonValue withdrawn = JsonValue::object();
    withdrawn.set("manifest", JsonValue::string(d.rollback_of->manifest_sha256));
    withdrawn.set("reason", JsonValue::string(d.rollback_of->reason));
    withdrawn.set("sequence", JsonValue::unsigned_integer(d.rollback_of->sequence));
    withdrawn.set("version", JsonValue::string(d.rollback_of->version));
    j.set("rollbackOf", std::move(withdrawn));
  }
  j.set("rootVersion", JsonValue::unsigned_integer(d.root_version));
  j.set("sequence", JsonValue::unsigned_integer(d.sequence));
  j.set("stream",
        JsonValue::string(stream.target.component + "/" + stream.target.platform + "/" + stream.target.channel));
  j.set("version", JsonValue::string(d.version));
  // Returning here keeps "written" present but empty, and leaves "draft" out even when a draft
  // path was also given.
  if (stream.dry_run) {
    j.set("dryRun", JsonValue::boolean(true));
    j.set("written", JsonValue::array());
    return j;
  }
  if (stream.draft) {
    j.set("draft", JsonValue::string(*stream.draft));
  } else {
    add_written(j, stream.repo.channel_path(stream.target));
  }
  // A draft replaces only the channel document, so the manifest and the retirement list are listed
  // in both cases.
  add_written(j, stream.repo.manifest_path(d.manifest_sha256));
  if (d.retirements) add_written(j, stream.repo.object_path(d.retirements->sha256));
  if (stream.draft) {
    // The pins path is listed only for a published decision, and only when the serve settings were
    // read and exist; a failed read leaves it out without an error.
    add_written(j, *stream.draft);
  } else if (auto settings = read_serve_settings(stream.repo.dir()); settings && *settings) {
    add_written(j, (*settings)->pins);
  }
  return j;
}

Result<> report(const ParsedArgs& args, const std::string& text, const JsonValue& json) {
  return args.has("json") ? print_json(json) : print(text);
}

}  // namespace publish
