// release | refresh | rollback | retire: the verbs that move a stream of a repository.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>

#include "distribution/manifest.hpp"
#include "release_files.hpp"
#include "release_rules.hpp"
#include "stream_decision.hpp"
#include "verb_output.hpp"

namespace publish {
namespace {

// ---- Manifest members from options -------------------------------------------------

enum class MemberType { number, text, numbers, texts };

// `name` is both the NAME accepted on the command line and the member's key in the manifest;
// `type` decides the JSON shape that member_value gives the text after the equals sign.
struct MemberRule {
  std::string_view name;
  MemberType type;
};
// The type fixes the shape even for one value: launcherApi=1 becomes the number 1, while
// mapFormat=QVMAP02 becomes a list of one string. A name missing from the table is refused by
// members_json, so a new interface member has to be added here first.
constexpr std::array<MemberRule, 4> kProvides = {{{"contentApi", MemberType::number},
                                                  {"launcherApi", MemberType::number},
                                                  {"mapFormat", MemberType::texts},
                                                  {"networkProtocol", MemberType::text}}};
// A release provides one number of an API but may accept several, so contentApi and launcherApi
// are lists here and single numbers in kProvides: --requires launcherApi=1,2 gives [1,2].
// networkProtocol has no entry, so --requires refuses it.
constexpr std::array<MemberRule, 3> kRequires = {
    {{"contentApi", MemberType::numbers}, {"launcherApi", MemberType::numbers}, {"mapFormat", MemberType::texts}}};

// The pieces are views into the caller's characters and must not outlive them. Empty text gives no
// pieces at all, but an empty place between or after commas counts as a piece: "a,,b" gives "a",
// "" and "b", and "a," gives "a" and "".
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  if (text.empty()) return pieces;
  for (;;) {
    auto comma = text.find(',');
    // Without a further comma `comma` is npos and substr takes the whole rest, so the last piece
    // is stored before the return below.
    pieces.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

// Gives nullopt when a number is refused; one bad piece refuses its whole list. The two text types
// accept whatever they are given, and empty text under a list type gives an empty array.
[[nodiscard]] std::optional<JsonValue> member_value(MemberType type, std::string_view text) {
  auto number = [](std::string_view t) -> std::optional<JsonValue> {
    auto n = parse_count(t);
    // A count may parse and still be above the largest integer the manifest's JSON allows, so it
    // is refused here, while the caller can still name the option it came from.
    if (!n || *n > distribution::kMaxJsonInteger) return std::nullopt;
    return JsonValue::unsigned_integer(*n);
  };
  switch (type) {
    case MemberType::number:
      return number(text);
    case MemberType::text:
      return JsonValue::string(std::string(text));
    case MemberType::numbers:
    case MemberType::texts: {
      JsonValue list = JsonValue::array();
      for (std::string_view piece : split_commas(text)) {
        if (type == MemberType::texts) {
          list.as_array()->push_back(JsonValue::string(std::string(piece)));
        } else if (auto n = number(piece)) {
          list.as_array()->push_back(std::move(*n));
        } else {
          return std::nullopt;
        }
      }
      return list;
    }
  }
  // The switch returns for each of the four types. This line covers a value outside the
  // enumeration, where running off the end of the function would be undefined behaviour.
  return std::nullopt;
}

// members_json reads "--OPTION NAME=VALUE" options into one object by the rules' types.
[[nodiscard]] Outcome members_json(const ParsedArgs& args, std::string_view option, std::span<const MemberRule> rules,
                                   JsonValue& out) {
  // The object is set even when the option was not given, so the manifest gets an empty "provides"
  // or "requires" object and not a null.
  out = JsonValue::object();
  for (const std::string& given : args.values(option)) {
    auto eq = given.find('=');
    std::string name = given.substr(0, std::min(eq, given.size()));
    auto rule = std::find_if(rules.begin(), rules.end(), [&](const MemberRule& r) { return r.name == name; });
    // Both mistakes share one message that lists the table's names. The test for the equals sign
    // must come before the value is cut out below: with npos, eq + 1 would wrap to 0 and the whole
    // text would pass as the value.
    if (eq == std::string::npos || rule == rules.end()) {
      std::string known;
      for (const MemberRule& r : rules) known += (known.empty() ? "" : ", ") + std::string(r.name);
      return usage_error("--" + std::string(option) + " takes NAME=VALUE, NAME one of " + known);
    }
    // A repeated name is refused, not merged, so a list has to come in one option: --requires
    // launcherApi=1,2 and not two options with one number each.
    if (out.find(name) != nullptr) return usage_error("--" + std::string(option) + " " + name + " given twice");
    auto value = member_value(rule->type, std::string_view(given).substr(eq + 1));
    if (!value) return usage_error("--" + std::string(option) + " " + name + ": not a number list or number");
    out.set(name, std::move(*value));
  }
  return {};
}

// Unlike members_json, names are not held against a table here, and each revision is kept as a
// string. The split is at the first equals sign, so "a=b=c" gives the name "a" and the revision
// "b=c".
[[nodiscard]] Outcome sources_json(const ParsedArgs& args, JsonValue& out) {
  out = JsonValue::object();
  for (const std::string& given : args.values("source")) {
    auto eq = given.find('=');
    if (eq == std::string::npos) return usage_error("--source takes NAME=REVISION");
    std::string name = given.substr(0, eq);
    if (out.find(name) != nullptr) return usage_error("--source " + name + " given twice");
    out.set(name, JsonValue::string(given.substr(eq + 1)));
  }
  return {};
}

// ---- Content bundles from a description file -----------------------------------------

// bundles_json turns {"bundles":[{"id","revision","usage","dependsOn"?,"mapFormat"?,"files"}]}
// into manifest bundles; "files" lists paths, or directories ending in "/" for every file below.
[[nodiscard]] Result<JsonValue> bundles_json(const std::string& path, const std::vector<ReleaseFile>& files) {
  // Each step below is wrapped with the path of the description, so an error in a nested bundle
  // still says which file it came from. The description is held to the same size limit as a
  // manifest.
  std::string bytes = TRY(read_document(path, distribution::kMaxManifestBytes));
  JsonValue doc = TRY(in_context(path, distribution::parse_json(bytes, distribution::kMaxManifestBytes)));
  auto top = TRY(in_context(path, distribution::JsonRecord::open(doc, "bundle description")));
  const JsonValue::Array* list = TRY(in_context(path, top.array("bundles")));
  TRY(in_context(path, top.finish()));
  JsonValue out = JsonValue::array();
  for (const JsonValue& item : *list) {
    auto reader = TRY(in_context(path, distribution::JsonRecord::open(item, "bundle")));
    std::string id = TRY(in_context(path, reader.text("id")));
    std::uint64_t revision = TRY(in_context(path, reader.unsigned_integer("revision")));
    std::string usage = TRY(in_context(path, reader.text("usage")));
    const JsonValue::Array* depends = TRY(in_context(path, reader.optional_array("dependsOn")));
    const JsonValue::Array* maps = TRY(in_context(path, reader.optional_array("mapFormat")));
    const JsonValue::Array* wanted = TRY(in_context(path, reader.array("files")));
    TRY(in_context(path, reader.finish()));
    JsonValue indexes = JsonValue::array();
    // An index is a position in `files`, and files_json writes the manifest's "files" from the
    // same vector in the same order; sorting or filtering it between the two would make bundles
    // point at other files. With assets/a.png and maps/x.qvmap, the entry "maps/" gives [1].
    // Walking the files and not the entries keeps the indexes ascending and lists a file once even
    // when several entries match it.
    for (std::size_t i = 0; i < files.size(); ++i) {
      bool in = std::any_of(wanted->begin(), wanted->end(), [&](const JsonValue& w) {
        const std::string* t = w.as_string();
        // The slash at the end is what makes an entry a directory: "maps/" takes maps/x.qvmap but
        // not maps2/x.qvmap, and "maps" matches just a file of exactly that path.
        return t != nullptr && (*t == files[i].path || (t->ends_with('/') && files[i].path.starts_with(*t)));
      });
      if (in) indexes.as_array()->push_back(JsonValue::unsigned_integer(i));
    }
    JsonValue bundle = JsonValue::object();
    // The two optional members differ when absent: "dependsOn" is written as an empty array, while
    // "mapFormat" is left out of the bundle altogether. When given, their elements are copied as
    // they stand.
    bundle.set("dependsOn", depends != nullptr ? JsonValue::array(*depends) : JsonValue::array());
    bundle.set("fileIndexes", std::move(indexes));
    bundle.set("id", JsonValue::string(id));
    if (maps != nullptr) bundle.set("mapFormat", JsonValue::array(*maps));
    bundle.set("revision", JsonValue::unsigned_integer(revision));
    bundle.set("usage", JsonValue::string(usage));
    out.as_array()->push_back(std::move(bundle));
  }
  return out;
}

// ---- release --------------------------------------------------------------------------

// check_version_binding refuses a version that another channel of the same component and
// platform already serves with another manifest: a client following both streams binds each
// version to one manifest and would refuse the second ("version substitution").
[[nodiscard]] Result<> check_version_binding(const Stream& stream, const std::string& version,
                                             const std::string& manifest_sha256) {
  // The entries of this directory are taken as the names of the channels that share the stream's
  // component and platform.
  const std::string dir = stream.repo.api() + "/channels/" + stream.target.component + "/" + stream.target.platform;
  for (const std::string& channel : entry_names(dir)) {
    // The stream's own channel needs no check here, because release_stream has already required
    // the version to be above that channel's highest.
    if (channel == stream.target.channel) continue;
    distribution::ChannelTarget other{stream.target.component, stream.target.platform, channel};
    auto read = read_channel(stream.repo, other);
    if (!read || !*read) continue;
    const distribution::Decision& d = (*read)->decision;
    // A channel's decision can name two versions: the one it serves and, after a rollback, the one
    // it withdrew. Both count. If beta serves 1.4.0 with manifest A, releasing 1.4.0 on stable
    // with manifest B is refused, while manifest A passes. The manifest does not name its channel,
    // so the same files and options can be released on a second channel under the same digest.
    const bool bound =
        (d.version == version && d.manifest_sha256 != manifest_sha256) ||
        (d.rollback_of && d.rollback_of->version == version && d.rollback_of->manifest_sha256 != manifest_sha256);
    if (bound) {
      return fail("--version " + version + ": the channel " + channel +
                  " binds it to another manifest; clients "
                  "following both would refuse this one (version substitution)");
    }
  }
  return {};
}

// The array's length must match its entries: too many do not compile, while too few leave entries
// with an empty name at the end. release_stream reads platform, channel, version and repo as
// options that must be there; "bundles" is not marked required because it depends on the
// component, which release_manifest checks.
constexpr std::array<OptionSpec, 15> kReleaseOptions = {{
    {.name = "json", .flag = true},
    {.name = "no-wait", .flag = true},
    {.name = "draft"},
    {.name = "dry-run", .flag = true},
    {.name = "platform", .required = true},
    {.name = "channel", .required = true},
    {.name = "version", .required = true},
    {.name = "repo", .required = true},
    {.name = "keys"},
    {.name = "key", .repeatable = true},
    {.name = "expires-in"},
    {.name = "source", .repeatable = true},
    {.name = "provides", .repeatable = true},
    {.name = "requires", .repeatable = true},
    {.name = "bundles"},
}};

// Keeps the order of `files`, since bundles refer to files by position. The digests and sizes must
// already be filled in, by hash_files for content or by write_zip for an archive. Content files
// also carry their block digests and asset kind, because each is an object of its own and not an
// entry of one archive.
JsonValue files_json(const std::vector<ReleaseFile>& files, bool content) {
  JsonValue list = JsonValue::array();
  for (const ReleaseFile& file : files) {
    JsonValue f = JsonValue::object();
    if (content) {
      JsonValue blocks = JsonValue::array();
      for (const std::string& b : file.blocks) blocks.as_array()->push_back(JsonValue::string(b));
      f.set("blocks", std::move(blocks));
      // For content check_asset_kinds has run before this, so a file whose kind cannot be told has
      // already ended the release.
      if (auto kind = distribution::expected_asset_kind(file.path))
        f.set("kind", JsonValue::string(std::string(*kind)));
    }
    f.set("path", JsonValue::string(file.path));
    f.set("sha256", JsonValue::string(file.sha256));
    f.set("size", JsonValue::unsigned_integer(file.size));
    list.as_array()->push_back(std::move(f));
  }
  return list;
}

// Runs before hash_files, so a path that no asset kind fits ends the release before any content is
// read for hashing. It stops at the first such file and puts its path in the error.
[[nodiscard]] Result<> check_asset_kinds(const std::vector<ReleaseFile>& files) {
  for (const ReleaseFile& file : files) {
    auto kind = distribution::expected_asset_kind(file.path);
    if (!kind) return std::unexpected(distribution::wrap(file.path, std::move(kind).error()));
  }
  return {};
}

// What release_manifest hands back to release_stream. `manifest` is the exact text whose SHA-256
// becomes the manifest's digest. For content both optionals stay empty, and release_stream tells
// the two kinds of release apart by that.
struct Built {
  std::string manifest;
  std::optional<OutputFile> archive;  // launcher and system, until persisted
  std::optional<distribution::Object> archive_object;
};

// Reads the options first, so a mistyped one fails before files are hashed or packed. It then
// fills in the digests in `files`, builds the JSON from them and writes the canonical text to
// built.manifest. Nothing is signed here, and the archive does not yet have its final name.
[[nodiscard]] Outcome release_manifest(const ParsedArgs& args, const Stream& stream, std::vector<ReleaseFile>& files,
                                       Built& built) {
  const std::string& component = stream.target.component;
  const bool content = component == "content";
  JsonValue provides, needs, sources;
  TRY(members_json(args, "provides", kProvides, provides));
  TRY(members_json(args, "requires", kRequires, needs));
  TRY(sources_json(args, sources));
  // Comparing the two truths with != refuses both mistakes at once: content without --bundles, and
  // --bundles with launcher or system.
  if (content != args.has("bundles")) return usage_error("--bundles goes with the component content, and only with it");
  if (content) {
    TRY(check_asset_kinds(files));
    TRY(hash_files(files));
  } else {
    // The archive's entries are hashed as they are packed, so each file is read once.
    std::string objects = stream.repo.api() + "/objects";
    // The unfinished archive is created inside the objects directory, which has to exist first; a
    // new repository may not have it yet.
    TRY(ensure_directories(objects));
    built.archive.emplace(TRY(OutputFile::create(objects)));
    built.archive_object = TRY(write_zip(files, *built.archive));
  }
  JsonValue m = JsonValue::object();
  m.set("appId", JsonValue::string(std::string(distribution::kAppId)));
  m.set("component", JsonValue::string(component));
  // This has to follow the branch above, because hash_files and write_zip supply the digests and
  // sizes that files_json copies.
  m.set("files", files_json(files, content));
  m.set("platform", JsonValue::string(stream.target.platform));
  m.set("provides", std::move(provides));
  m.set("requires", std::move(needs));
  m.set("schema", JsonValue::unsigned_integer(distribution::kSchema));
  m.set("sources", std::move(sources));
  m.set("type", JsonValue::string("manifest"));
  m.set("version", JsonValue::string(std::string(*args.value("version"))));
  // A manifest carries either "bundles" or "archive": content is described by groups of file
  // indexes, the other components by the one object that holds all their files.
  if (content) {
    m.set("bundles", TRY(bundles_json(std::string(*args.value("bundles")), files)));
  } else {
    m.set("archive", object_json(*built.archive_object));
  }
  // The digest is taken over these very bytes, and find_manifest later parses stored manifests as
  // canonical JSON, so the text must not be changed after this.
  TRY(distribution::write_canonical_json(m, 0, built.manifest));
  return {};
}

// The order matters: arguments are checked first, then the version against the stream, then the
// files are listed and packed or hashed, and the finished manifest is checked against the other
// channels. After all that sign_next gets the decision, together with a function that puts the
// objects in place, so the refusals before it come while nothing is signed.
Outcome release_stream(const ParsedArgs& args) {
  const std::string version(*args.value("version"));
  // This check also allows the parsed version to be dereferenced further down without another
  // test.
  if (!distribution::parse_version(version))
    return usage_error("--version must be a release version MAJOR.MINOR.PATCH");
  if (!profile_of(args.positionals.front())) return usage_error("COMPONENT must be launcher, system or content");
  Stream stream = TRY(open_stream(args));
  NextDecision next;
  TRY(days_option(args, 7, next.days));
  next.mode = "publish";
  // A new release is its own highest version. A rollback is where the two differ, with `version`
  // below `highest`.
  next.version = next.highest = version;
  // The first release of a stream has no earlier decision, so any well-formed version is accepted
  // and the list of retired manifests starts empty.
  if (stream.current) {
    const distribution::Decision& cur = stream.current->decision;
    // The comparison is with the highest version, not the one being served. After a rollback from
    // 2.1.0 to 2.0.0 the highest is still 2.1.0, so releasing 2.1.0 again is refused and 2.1.1 is
    // accepted.
    if (*distribution::parse_version(version) <= *distribution::parse_version(cur.highest_version)) {
      return fail("--version " + version + " is not above the highest version so far, " + cur.highest_version +
                  ": clients refuse it (version replay)");
    }
    // Retirements are carried from decision to decision; leaving this out would give sign_next a
    // list without the earlier ones.
    next.retired = TRY(retired_so_far(stream.repo, *stream.current));
  }
  std::vector<ReleaseFile> files = TRY(
      in_context(std::string(args.positionals[1]), list_release_files(args.positionals[1], stream.target.component)));
  Built built;
  TRY(release_manifest(args, stream, files, built));
  next.manifest = built.manifest;
  // Needs the finished manifest for its digest and has to stay ahead of sign_next, so that a
  // conflict with another channel is found before anything is signed.
  TRY(check_version_binding(stream, version, distribution::sha256_hex(built.manifest)));
  // The function refers to `files`, `built` and `stream` by reference, so they must live until
  // sign_next returns. For an archive it gives the packed file its name by digest; for content it
  // copies each file to the path of its digest, so two files with equal bytes share one path. The
  // total is summed just for the progress display.
  distribution::Decision d = TRY(sign_next(stream, next, [&]() -> Result<> {
    if (built.archive) return built.archive->persist(stream.repo.object_path(built.archive_object->sha256));
    std::uint64_t total = 0;
    for (const ReleaseFile& file : files) total += file.size;
    Progress progress("copying", total, files.size());
    for (const ReleaseFile& file : files) {
      TRY(copy_file_object(file, stream.repo.object_path(file.sha256)));
      progress.advance(file.size);
      progress.file_done();
    }
    return {};
  }));
  std::string text = decision_summary(stream, d);
  JsonValue json = decision_json(stream, d);
  // Tests the archive's digest and size, not the output file, which persist has by then dealt
  // with.
  if (built.archive_object) {
    text += "archive " + built.archive_object->sha256 + " (" + std::to_string(built.archive_object->size) + " bytes, " +
            std::to_string(files.size()) + " files)\n";
    JsonValue archive = JsonValue::object();
    archive.set("files", JsonValue::unsigned_integer(files.size()));
    archive.set("sha256", JsonValue::string(built.archive_object->sha256));
    archive.set("size", JsonValue::unsigned_integer(built.archive_object->size));
    json.set("archive", std::move(archive));
    // A dry run leaves no objects behind, so none may be listed as written.
    if (!stream.dry_run) add_written(json, stream.repo.object_path(built.archive_object->sha256));
  } else {
    text += std::to_string(files.size()) + " file objects\n";
    json.set("objects", JsonValue::unsigned_integer(files.size()));
    if (!stream.dry_run) {
      for (const ReleaseFile& file : files) add_written(json, stream.repo.object_path(file.sha256));
    }
  }
  TRY(report(args, text + publication_note(stream), json));
  return {};
}

// explained runs a verb and adds to a rule it broke what to pass or change.
template <Outcome (*verb)(const ParsedArgs&)>
Outcome explained(const ParsedArgs& args) {
  // The verb is a template argument, which makes each use a plain function with the same signature
  // as the verb, fit for the `run` member of the table below.
  Outcome done = verb(args);
  // Usage errors already name the option to correct and pass through unchanged. The other failures
  // are reworded with the component and platform; the platform falls back to empty text if it is
  // absent.
  if (!done && !done.error().usage) {
    done.error().error = explain_release_failure(args.positionals.front(), args.value("platform").value_or(""),
                                                 std::move(done.error().error));
  }
  return done;
}

// ---- refresh, rollback, retire ------------------------------------------------------------

constexpr std::array<OptionSpec, 10> kStreamOptions = {{
    {.name = "json", .flag = true},
    {.name = "no-wait", .flag = true},
    {.name = "draft"},
    {.name = "dry-run", .flag = true},
    {.name = "platform", .required = true},
    {.name = "channel", .required = true},
    {.name = "repo", .required = true},
    {.name = "keys"},
    {.name = "key", .repeatable = true},
    {.name = "expires-in"},
}};
// platform and channel are not marked required as they are in kStreamOptions, because refresh
// --all must be given without them. run_refresh asks for them itself when one stream is refreshed.
constexpr std::array<OptionSpec, 12> kRefreshOptions = {{
    {.name = "json", .flag = true},
    {.name = "no-wait", .flag = true},
    {.name = "draft"},
    {.name = "dry-run", .flag = true},
    {.name = "platform"},
    {.name = "channel"},
    {.name = "repo", .required = true},
    {.name = "keys"},
    {.name = "key", .repeatable = true},
    {.name = "expires-in"},
    {.name = "all", .flag = true},
    {.name = "if-expiring"},
}};
// "to" and "reason" are marked required because run_rollback dereferences both without a test of
// its own.
constexpr std::array<OptionSpec, 12> kRollbackOptions = {{
    {.name = "json", .flag = true},
    {.name = "no-wait", .flag = true},
    {.name = "draft"},
    {.name = "dry-run", .flag = true},
    {.name = "platform", .required = true},
    {.name = "channel", .required = true},
    {.name = "repo", .required = true},
    {.name = "keys"},
    {.name = "key", .repeatable = true},
    {.name = "expires-in"},
    {.name = "to", .required = true},
    {.name = "reason", .required = true},
}};

// The pointer leads into `stream`, so it is good just as long as that object stays in place and
// its `current` is not replaced. Callers take it after the Stream has reached its final variable.
[[nodiscard]] Result<const Channel*> current_channel(const Stream& stream) {
  if (!stream.current) {
    return fail("nothing is published on " + stream.target.component + "/" + stream.target.platform + "/" +
                stream.target.channel + " yet");
  }
  return &*stream.current;
}

// The file is named by its digest, so hashing the bytes again shows whether they are still what
// was released. A damaged file gives an error here and does not go into a new decision.
[[nodiscard]] Result<std::string> stored_manifest(const Stream& stream, const std::string& digest) {
  std::string path = stream.repo.manifest_path(digest);
  std::string bytes = TRY(read_document(path, distribution::kMaxManifestBytes));
  if (distribution::sha256_hex(bytes) != digest) return fail(path + ": manifest digest");
  return bytes;
}

// again re-issues the current decision: a refresh, or after a rollback the same rollback
// (a refresh must name the highest version, which a rollback's target is not).
[[nodiscard]] Result<NextDecision> again(const Stream& stream, const Channel& cur, const ParsedArgs& args) {
  NextDecision next;
  const distribution::Decision& d = cur.decision;
  // After a rollback from 2.1.0 to 2.0.0 the current decision has version 2.0.0 and highest 2.1.0.
  // Both are carried over with the same rollback_of, so the new decision still says what was
  // withdrawn and why.
  next.mode = d.rollback_of ? "rollback" : "refresh";
  next.version = d.version;
  next.highest = d.highest_version;
  next.rollback_of = d.rollback_of;
  next.manifest = TRY(stored_manifest(stream, d.manifest_sha256));
  next.retired = TRY(retired_so_far(stream.repo, cur));
  // The limit follows the mode: 1 day for a rollback, 7 for a refresh. days_option reports through
  // an Outcome while this method returns a plain Result, so the inner error is taken out by hand.
  auto days = days_option(args, d.rollback_of ? 1 : 7, next.days);
  if (!days) return std::unexpected(std::move(days).error().error);
  return next;
}

// refresh_all re-issues each stream of the repository whose decision expires within `within`
// seconds (every stream without a bound), each through the verb's own path for one stream.
[[nodiscard]] Outcome refresh_all(const ParsedArgs& args, std::optional<std::int64_t> within) {
  // Read once before the loop, so that every stream is measured against the same moment however
  // long the signing takes.
  const std::int64_t now = now_seconds();
  Repository repo = TRY(in_context("--repo", Repository::open(std::string(*args.value("repo")), now)));
  std::string text;
  JsonValue refreshed = JsonValue::array();
  JsonValue skipped = JsonValue::array();
  for (const auto& [component, platform, channel] : every_stream(repo)) {
    const std::string name = component + "/" + platform + "/" + channel;
    auto current = TRY(read_channel(repo, {component, platform, channel}));
    // A stream listed in the repository but without a decision has nothing to re-issue, and it
    // appears in neither list of the report.
    if (!current) continue;
    const std::int64_t expires = TRY(distribution::parse_timestamp(current->decision.expires_at));
    // The bound itself is included. With 2 days, 172800 seconds, a decision with exactly that long
    // to run is re-issued and one with a second more is left alone. One that has already expired
    // gives a negative difference and is re-issued.
    if (within && expires - now > *within) {
      text += name + ": expires " + current->decision.expires_at + ", not within " + std::to_string(*within / 86400) +
              " days: left as it is\n";
      JsonValue s = JsonValue::object();
      s.set("expiresAt", JsonValue::string(current->decision.expires_at));
      s.set("stream", JsonValue::string(name));
      skipped.as_array()->push_back(std::move(s));
      continue;
    }
    // A fresh copy for each stream, filled in as though the user had named that stream, lets
    // open_stream and again work as they do for a single refresh. The original arguments stay
    // untouched for the next stream and for the report.
    ParsedArgs one = args;
    one.positionals = {component};
    one.options["platform"] = {platform};
    one.options["channel"] = {channel};
    auto opened = open_stream(one);
    if (!opened) {
      // TRY would treat both kinds of failure alike. A usage error concerns the command as a whole
      // and is passed on as it is; any other gets the stream's name, so the user can tell which of
      // many streams failed. Either one ends the run before the report.
      if (opened.error().usage) return std::unexpected(std::move(opened).error());
      return std::unexpected(Failure(wrap(name, std::move(opened).error().error)));
    }
    Stream stream = std::move(*opened);
    // Taken after the move above, because the pointer leads into `stream` itself.
    const Channel* cur = TRY(current_channel(stream));
    NextDecision next = TRY(in_context(name, again(stream, *cur, one)));
    // A re-issue names a manifest that is already in the repository and brings no new objects, so
    // the function that would store them does nothing.
    distribution::Decision d = TRY(in_context(name, sign_next(stream, next, [] { return Result<>(); })));
    text += decision_summary(stream.target, d) + publication_note(stream);
    refreshed.as_array()->push_back(decision_json(stream, d));
  }
  JsonValue json = JsonValue::object();
  json.set("refreshed", std::move(refreshed));
  json.set("skipped", std::move(skipped));
  TRY(report(args, text, json));
  return {};
}

// Handles two forms of the command. With --all it refuses whatever would name a single stream and
// leaves the work to refresh_all. Otherwise it checks by hand for the component, platform and
// channel, which the option table cannot require because --all goes without them.
Outcome run_refresh(const ParsedArgs& args) {
  if (args.has("all")) {
    if (!args.positionals.empty() || args.has("platform") || args.has("channel")) {
      return usage_error("--all refreshes every stream: no COMPONENT, --platform or --channel with it");
    }
    if (args.has("draft")) return usage_error("--all is not drafted: draft each stream, or a root rotation");
    // Stays empty without --if-expiring, which refresh_all takes as no bound. That differs from 0
    // days, where a decision that still has time to run is left alone.
    std::optional<std::int64_t> within;
    if (auto text = args.value("if-expiring")) {
      auto n = parse_count(*text);
      // The upper limit also keeps the conversion to seconds small: 3650 days are 315360000
      // seconds.
      if (!n || *n > 3650) return usage_error("--if-expiring must be a number of days (0 to 3650)");
      within = static_cast<std::int64_t>(*n) * 86400;
    }
    return refresh_all(args, within);
  }
  if (args.has("if-expiring")) return usage_error("--if-expiring goes with --all");
  if (args.positionals.empty()) return usage_error("missing argument");
  for (const char* option : {"platform", "channel"}) {
    if (!args.has(option)) return usage_error("missing option --" + std::string(option));
  }
  Stream stream = TRY(open_stream(args));
  const Channel* cur = TRY(current_channel(stream));
  NextDecision next = TRY(again(stream, *cur, args));
  distribution::Decision d = TRY(sign_next(stream, next, [] { return Result<>(); }));
  TRY(report(args, decision_summary(stream, d) + publication_note(stream), decision_json(stream, d)));
  return {};
}

// find_manifest looks through the repository's manifests for the one of `version`.
[[nodiscard]] Result<std::string> find_manifest(const Stream& stream, const std::string& version) {
  std::optional<std::string> found;
  // The result is the file's name, which is the manifest's digest. Names that are not digests,
  // files whose bytes do not match their name and text that is not canonical JSON are passed over,
  // so one odd entry does not stop a search for another version.
  for (const std::string& name : entry_names(stream.repo.api() + "/manifests")) {
    if (!distribution::is_hex_digest(name)) continue;
    auto bytes = stored_manifest(stream, name);
    if (!bytes) continue;
    auto value = distribution::parse_canonical_json(*bytes, distribution::kMaxManifestBytes);
    if (!value) continue;
    // A member that is missing or not a string reads as empty text, which cannot equal the version
    // asked for, so such a manifest simply does not match.
    auto text = [&](std::string_view member) {
      const JsonValue* v = value->find(member);
      return v != nullptr && v->as_string() != nullptr ? *v->as_string() : std::string();
    };
    if (text("component") != stream.target.component || text("platform") != stream.target.platform ||
        text("version") != version) {
      continue;
    }
    // The search goes on after a first match to find this case. Which of two manifests to serve
    // cannot be told from the version, so the command refuses to choose by directory order.
    if (found) return fail("--to " + version + ": two manifests of that version, " + *found + " and " + name);
    found = name;
  }
  if (!found) return fail("--to " + version + ": no manifest of that version in the repository");
  return *found;
}

// Builds a decision that serves an older manifest while the highest version stays where it was.
// The target has to be found in the repository, be intact and not be retired before sign_next is
// called.
Outcome run_rollback(const ParsedArgs& args) {
  const std::string to(*args.value("to"));
  if (!distribution::parse_version(to)) return usage_error("--to must be a release version MAJOR.MINOR.PATCH");
  Stream stream = TRY(open_stream(args));
  const Channel* cur = TRY(current_channel(stream));
  const distribution::Decision& d = cur->decision;
  // Two tests are needed once a rollback is in force. With highest 2.1.0 and current 2.0.0, going
  // to 1.9.0 is allowed, 2.1.0 fails because it is not below the highest, and 2.0.0 is below it
  // but fails because it is already being served.
  if (!(*distribution::parse_version(to) < *distribution::parse_version(d.highest_version)) || to == d.version) {
    return fail("--to " + to + ": a rollback goes below the highest version " + d.highest_version +
                " and away from the current " + d.version);
  }
  NextDecision next;
  TRY(days_option(args, 1, next.days));
  next.mode = "rollback";
  next.version = to;
  // Kept from the current decision, so the withdrawn version and those below it still cannot be
  // released again by release_stream.
  next.highest = d.highest_version;
  next.rollback_of =
      distribution::Rollback{d.sequence, d.version, d.manifest_sha256, std::string(*args.value("reason"))};
  std::string digest = TRY(find_manifest(stream, to));
  next.manifest = TRY(stored_manifest(stream, digest));
  next.retired = TRY(retired_so_far(stream.repo, *cur));
  // Needs both the digest from find_manifest and the carried list, so it comes after both. Without
  // it the new decision would serve a manifest that its own retirement list names.
  if (next.retired.contains(digest)) return fail("--to " + to + ": its manifest " + digest + " is retired");
  distribution::Decision signed_decision = TRY(sign_next(stream, next, [] { return Result<>(); }));
  TRY(report(args, decision_summary(stream, signed_decision) + publication_note(stream),
             decision_json(stream, signed_decision)));
  return {};
}

// retired_version gives the version of `digest`, a manifest of the stream's component and
// platform in the repository that the stream has not retired yet; retiring anything else would
// sign a list clients can never use, and a retirement is never withdrawn.
[[nodiscard]] Result<std::string> retired_version(const Stream& stream, const std::set<std::string>& retired,
                                                  const std::string& digest) {
  const std::string stream_name = stream.target.component + "/" + stream.target.platform;
  auto not_ours = [&] {
    return fail(digest + ": not a manifest of " + stream_name +
                " in the repository: retire takes the digest of a manifest released on the stream "
                "(the \"manifest\" line of release)");
  };
  struct stat st{};
  // Looking for the file first separates a digest the repository does not hold, which gets the
  // explanation in not_ours, from a file that is there but cannot be read or fails its digest,
  // which keeps the error of stored_manifest.
  if (::lstat(stream.repo.manifest_path(digest).c_str(), &st) != 0) return not_ours();
  std::string bytes = TRY(stored_manifest(stream, digest));
  auto value = distribution::parse_canonical_json(bytes, distribution::kMaxManifestBytes);
  if (!value) return not_ours();
  auto text = [&](std::string_view member) {
    const JsonValue* v = value->find(member);
    return v != nullptr && v->as_string() != nullptr ? *v->as_string() : std::string();
  };
  // The channel is not compared, because a manifest does not name one; component and platform are
  // as far as its owner can be told.
  if (text("component") != stream.target.component || text("platform") != stream.target.platform) return not_ours();
  const std::string version = text("version");
  // Tested after the manifest has been read, so that the message can give the version along with
  // the digest.
  if (retired.contains(digest)) return fail(digest + " (version " + version + ") is already retired on this channel");
  return version;
}

// Retiring is a re-issue of the current decision with a longer list, so `again` keeps the version,
// the highest version and a rollback in force as they are. Every digest is checked before the list
// changes, and one that fails ends the command with nothing signed.
Outcome run_retire(const ParsedArgs& args) {
  // The first argument is the component and the rest are digests. The verb's limit of at least two
  // arguments means there is a component to step over and at least one digest.
  std::vector<std::string> digests(args.positionals.begin() + 1, args.positionals.end());
  for (const std::string& digest : digests) {
    if (!distribution::is_hex_digest(digest)) return usage_error("DIGEST must be 64 lowercase hexadecimal digits");
  }
  Stream stream = TRY(open_stream(args));
  const Channel* cur = TRY(current_channel(stream));
  for (const std::string& digest : digests) {
    // Retiring the manifest that the re-issued decision goes on serving would make that decision
    // contradict itself.
    if (digest == cur->decision.manifest_sha256) {
      return fail(digest + " is the channel's current manifest: retirement mismatch");
    }
  }
  NextDecision next = TRY(again(stream, *cur, args));
  std::string retiring;
  // The set drops a digest given twice, which would otherwise print its line twice, and puts the
  // lines in digest order, not in the order typed.
  for (const std::string& digest : std::set<std::string>(digests.begin(), digests.end())) {
    retiring += "retires " + TRY(retired_version(stream, next.retired, digest)) + " (" + digest + ")\n";
  }
  // Must come after the loop: retired_version refuses whatever is already in next.retired, so
  // adding the digests earlier would make each of them look retired before.
  next.retired.insert(digests.begin(), digests.end());
  distribution::Decision d = TRY(sign_next(stream, next, [] { return Result<>(); }));
  TRY(report(args, retiring + decision_summary(stream, d) + publication_note(stream), decision_json(stream, d)));
  return {};
}

// Each stream verb is a command of its own.
constexpr std::array<Verb, 4> kStreamVerbs = {{
    {.name = "release",
     .usage =
         "COMPONENT DIR --platform P --channel C --version V --repo REPO (--keys KEYS [--key KEY...] | --draft FILE | "
         "--dry-run) [--expires-in DAYS] [--source NAME=REVISION...] [--provides NAME=VALUE...] "
         "[--requires NAME=VALUE...] [--bundles FILE] [--json] [--no-wait]",
     .help = "Publishes the files under DIR as release V. launcher and system: one ZIP archive\n"
             "(entries sorted, fixed times, DEFLATE, modes 0644/0755 from the execute bit; the same\n"
             "DIR gives the same bytes) and a generated BUILD.json when DIR has none; content: each\n"
             "file an object, grouped into the bundles of FILE:\n"
             "  {\"bundles\":[{\"id\":\"core\",\"revision\":1,\"usage\":\"base\",\"files\":[\"maps/\"]}]}\n"
             "(\"dependsOn\" and \"mapFormat\" optional; a files entry ending in / takes every file below).\n"
             "--source gives \"sources\"; --provides and --requires the interface members, lists\n"
             "comma-separated: --provides launcherApi=1, --requires launcherApi=1,2,\n"
             "--provides mapFormat=QVMAP02,QVMAP03. The decision publishes V with the next sequence;\n"
             "V must be above the highest version so far. Symbolic links, special files, empty\n"
             "files, refused paths and a DIR over the component's quotas are refused with the\n"
             "manifest rule's message and what to change, and nothing is written.\n"
             "The decision is valid for 7 days, or --expires-in DAYS (1 to 7). With nginx-config's\n"
             "settings in REPO it then pins the new channel document and reloads nginx. On a\n"
             "terminal, standard error shows the progress (files, bytes, rate). --json prints one\n"
             "JSON object: \"stream\", \"mode\", \"version\", \"highestVersion\", \"sequence\",\n"
             "\"rootVersion\", \"issuedAt\", \"expiresAt\", \"manifest\" and \"archive\" (sha256, size)\n"
             "or \"objects\", and \"written\", the files written.\n"
             "\n"
             "What each component requires (clients refuse a release without it):\n"
             "  launcher  DIR holds quilvane_launcher (quilvane_launcher.exe for win-x64);\n"
             "            --source quilvane-launcher=REVISION, --provides launcherApi=N, no --requires\n"
             "  system    DIR holds quilvane_client and quilvane_server (.exe for win-x64);\n"
             "            --source quilvane-client=REVISION, quilvane-engine=REVISION,\n"
             "            quilvane-game-server=REVISION and quilvane-maps=REVISION;\n"
             "            --provides contentApi=N, networkProtocol=NAME and mapFormat=LIST;\n"
             "            --requires launcherApi=LIST\n"
             "  content   files under assets/ (.md .txt .json .png .jpg .ogg .wav .mp4; .json under\n"
             "            assets/characters/ is cosmetic) and maps/NAME.qvmap; --bundles FILE, each\n"
             "            bundle of usage base, optional or session; no --provides;\n"
             "            --requires contentApi=LIST and mapFormat=LIST\n"
             "REVISION is 40 hex digits (git rev-parse HEAD); N is at least 1; LIST is comma-separated\n"
             "(mapFormat: QVMAP02, QVMAP03, QVMAP04, QVMAP05). Platforms: linux-x64 and win-x64 for\n"
             "launcher and system, common for content; channels: stable and beta. Every file holds\n"
             "1 byte or more; names take A-Z a-z 0-9 - . _ only and never update.exe, sq.version or\n"
             ".portable; launcher DIR: up to 5000 files, 256 MiB each, 1 GiB in all.\n" QUILVANE_KEY_OPTION_HELP,
     .options = kReleaseOptions,
     .positionals = {2, 2},
     .run = explained<release_stream>},
    {.name = "refresh",
     .usage = "COMPONENT --platform P --channel C --repo REPO (--keys KEYS [--key KEY...] | --draft FILE | --dry-run) "
              "[--expires-in DAYS] [--json] [--no-wait]\n"
              "       quilvane-publish refresh --all [--if-expiring DAYS] --repo REPO --keys KEYS [--json]",
     .help = "Re-issues the stream's current decision with the next sequence and a new validity\n"
             "(a current rollback is re-issued as the same rollback, with two recovery keys,\n"
             "for at most 1 day).\n"
             "--all re-issues every stream of REPO, or with --if-expiring DAYS those whose decision\n"
             "expires within DAYS days (for a daily job: refresh --all --if-expiring 2).\n"
             "--json prints one JSON object: \"refreshed\" (what each re-issue wrote, as release --json)\n"
             "and \"skipped\" with --all; else the decision and \"written\".\n" QUILVANE_KEY_OPTION_HELP,
     .options = kRefreshOptions,
     .positionals = {0, 1},
     .run = run_refresh},
    {.name = "rollback",
     .usage =
         "COMPONENT --platform P --channel C --repo REPO (--keys KEYS [--key KEY...] | --draft FILE | --dry-run) --to VERSION "
         "--reason TEXT [--expires-in DAYS] [--json] [--no-wait]",
     .help = "Points the stream back at VERSION (a manifest already in the repository), withdrawing\n"
             "the current release, which clients then retire. Co-signed by two recovery keys of\n"
             "KEYS; valid for exactly 1 day: refresh it daily or publish a higher version.\n"
             "--json prints one JSON object, as release --json, with \"rollbackOf\".\n" QUILVANE_KEY_OPTION_HELP,
     .options = kRollbackOptions,
     .positionals = kOneArgument,
     .run = run_rollback},
    {.name = "retire",
     .usage =
         "COMPONENT DIGEST... --platform P --channel C --repo REPO (--keys KEYS [--key KEY...] | --draft FILE | --dry-run) "
         "[--expires-in DAYS] [--json] [--no-wait]",
     .help = "Adds the manifest digests to the stream's retirement list (an object in the\n"
             "repository) and re-issues the current decision naming it, and prints the version each\n"
             "digest retires. Each DIGEST must be a manifest of the stream's component and platform\n"
             "in the repository, not retired yet and not the current one: retirements are never\n"
             "withdrawn.\n"
             "--json prints one JSON object, as release --json, with \"retirements\".\n" QUILVANE_KEY_OPTION_HELP,
     .options = kStreamOptions,
     .positionals = {2, kAnyNumber},
     .run = run_retire},
}};

}  // namespace

// The one name here outside the unnamed namespace, through which the four verbs are reached. The
// table it refers to has static storage, so it lasts as long as the program. A const at namespace
// scope is local to its source file unless a declaration with extern comes before it.
const Command kStreamCommands{"", kStreamVerbs};

}  // namespace publish
