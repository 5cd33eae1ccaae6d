// repo init | status: a new repository, and what its streams serve and until when.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "commands.hpp"
#include "distribution/manifest.hpp"
#include "live_status.hpp"
#include "repository.hpp"
#include "root_document.hpp"
#include "writer_lock.hpp"

namespace publish {
namespace {

// ---- repo init -------------------------------------------------------------------

constexpr std::array<OptionSpec, 4> kInitOptions = {{{.name = "root", .required = true},
                                                     {.name = "no-wait", .flag = true},
                                                     {.name = "dry-run", .flag = true},
                                                     {.name = "now"}}};

// The anchor is checked before the disk is touched, so a refused root leaves no directory behind.
// After that come the lock, the comparison with an existing roots/1, the directories and the root
// itself. A dry run takes no lock and makes no directory, but still reports a bad anchor or a
// conflicting one.
Outcome run_init(const ParsedArgs& args) {
  const std::string dir = args.positionals.front();
  const std::string root_file(*args.value("root"));
  std::string bytes = TRY(read_document(root_file, distribution::kMaxRootBytes));
  // The anchor's validity is judged at --now when given, so the same file can pass or fail
  // depending on that option.
  TRY(in_context("--root " + root_file, check_anchor(bytes, TRY(option_time(args, "now")))));
  std::string api = dir + "/api/v2";
  std::string first = api + "/roots/1";
  struct stat st{};
  // Declared at function level so that the lock, once taken, is held until run_init returns; it
  // stays empty in a dry run.
  std::optional<WriterLock> lock;
  if (!args.has("dry-run")) {
    // The directory has to exist before the writer lock is taken on it.
    TRY(ensure_directories(dir));
    lock = TRY(WriterLock::acquire(dir, !args.has("no-wait")));
  }
  // lstat does not follow links, so even a dangling symbolic link at roots/1 counts as present and
  // is not taken for a free place.
  if (::lstat(first.c_str(), &st) == 0) {
    std::string there = TRY(read_document(first, distribution::kMaxRootBytes));
    // The comparison is byte for byte: a root with the same fields but different spacing counts as
    // another anchor.
    if (there != bytes) return fail(dir + ": already a repository with another anchor (" + first + ")");
  }
  // Placed after the comparison so that a dry run fails on another anchor just as a real run
  // would.
  if (args.has("dry-run")) {
    TRY(print(dir + ": repository with anchor root 1\ndry run: nothing was written\n"));
    return {};
  }
  // Done on a rerun too, so an init that stopped halfway gets its remaining directories.
  for (const char* sub : {"/roots", "/channels", "/manifests", "/objects"}) TRY(ensure_directories(api + sub));
  // A root already there was found equal above, so it is left untouched; only an absent one is
  // written. It comes after the directories because it goes into one of them.
  if (::lstat(first.c_str(), &st) != 0) TRY(write_output(first, bytes));
  TRY(print(dir + ": repository with anchor root 1\n"));
  return {};
}

// ---- status --------------------------------------------------------------------------

constexpr std::array<OptionSpec, 4> kStatusOptions = {
    {{.name = "warn-days"}, {.name = "url"}, {.name = "cacert"}, {.name = "json", .flag = true}}};

// Days and hours are both rounded down: 93600 seconds give 93600 / 86400 = 1 day and 7200 / 3600 =
// 2 hours, "in 1 d 2 h", while 3599 seconds give "in 0 d 0 h". Zero seconds already count as
// expired, in step with the test in judge.
std::string left(std::int64_t seconds) {
  if (seconds <= 0) return "expired";
  return "in " + std::to_string(seconds / 86400) + " d " + std::to_string(seconds % 86400 / 3600) + " h";
}

// Report: what status found. A warning (exit 1) is something that expires within the warning
// days; a fault (exit 3) is something already wrong; a note changes no exit status.
struct Report {
  // Gathered even when --json is given, but printed only without it.
  std::string text;
  // One fault decides the exit status whatever the warnings; the order within each list is the
  // order of discovery.
  std::vector<std::string> notes, warnings, faults;
  // Filled in stages: repository_status sets "root" and "streams", live_status sets "live", and
  // run_status adds the lists and the exit status at the end.
  JsonValue json = JsonValue::object();
};

// A rollback decision lasts one day: it warns only in the last quarter of it.
constexpr std::int64_t kRollbackWarning = 6 * 3600;

// Sorts one expiry into at most one list; now and warn are in seconds. For a rollback the window
// is the smaller of warn and 21600: with the default 172800, 5 hours left (18000) is a warning and
// 7 hours left (25200) a note. With a warn of 0 a live rollback is always a note.
void judge(Report& report, const std::string& what, const std::string& expires, std::int64_t now, std::int64_t warn,
           const std::string& fix, bool rollback = false) {
  // A timestamp that does not parse becomes 0, the epoch, so it is reported as expired and does
  // not pass unnoticed.
  const std::int64_t at = distribution::parse_timestamp(expires).value_or(0);
  const std::string line = what + (at <= now ? " expired at " : " expires at ") + expires + " (" + left(at - now) + ")";
  // Tested before the rollback case, so an expired rollback is a fault with the caller's fix like
  // any other decision.
  if (at <= now) {
    report.faults.push_back(line + ": " + fix);
  } else if (rollback) {
    (at - now <= std::min(warn, kRollbackWarning) ? report.warnings : report.notes)
        .push_back(line + ": a rollback lasts 1 day; refresh it before then, or publish a higher version");
  } else if (at - now <= warn) {
    // The limit itself is included: with 2 days, 172800 seconds left warns and 172801 adds nothing
    // to the report.
    report.warnings.push_back(line + ": " + fix);
  }
}

// missing_named tells what the decision names that the repository cannot serve.
std::optional<std::string> missing_named(const Repository& repo, const distribution::Decision& d) {
  // Each step relies on the one before: the manifest is read, matched to its digest and validated
  // before the objects it lists are looked for. Only the first trouble is returned, so repairing
  // it may bring up another on the next run.
  auto bytes = read_document(repo.manifest_path(d.manifest_sha256), distribution::kMaxManifestBytes);
  // A failed read is tested first, since there are no bytes to hash then. The digest ties the file
  // to the signed decision before its content is interpreted.
  if (!bytes || distribution::sha256_hex(*bytes) != d.manifest_sha256) {
    return "the manifest " + d.manifest_sha256 + " is missing or altered";
  }
  auto manifest = distribution::validate_manifest(*bytes, d);
  if (!manifest)
    return "the manifest " + d.manifest_sha256 + " is refused: " + distribution::failure_text(manifest.error());
  // The retirement list is optional; a decision that names none skips this check.
  if (d.retirements && !object_present(repo, d.retirements->sha256, d.retirements->size))
    return "the retirement list " + d.retirements->sha256 + " is missing";
  if (auto missing = missing_object(repo, *manifest)) return *missing + " is missing";
  return std::nullopt;
}

// leftovers: temporary files an interrupted write left; a copy to a CDN would upload them.
void leftovers(Report& report, const std::string& dir) {
  // The error_code forms of the constructor and of increment keep a file system error from being
  // thrown out of the walk; ec is tested before each entry is used.
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Only the start of the last path component counts, at any depth. No lock is taken here, so a
    // verb writing at the same moment can have its temporary file listed, hence the advice to wait
    // until none runs.
    if (it->path().filename().string().starts_with(".tmp")) {
      report.faults.push_back("leftover temporary file " + it->path().string() +
                              " (an interrupted write): remove it once no verb runs");
    }
  }
}

// An empty list gives an empty array, so readers of the JSON find the key even when there is
// nothing to tell.
JsonValue texts_json(const std::vector<std::string>& texts) {
  JsonValue list = JsonValue::array();
  for (const std::string& t : texts) list.as_array()->push_back(JsonValue::string(t));
  return list;
}

// Trouble in one stream is recorded as a fault and the loop goes on, so one run tells the state of
// all the streams. Only a repository that cannot be opened or a root expiry that does not parse
// ends it with an error.
[[nodiscard]] Result<> repository_status(Report& report, const std::string& dir, std::int64_t now, std::int64_t warn) {
  Repository repo = TRY(Repository::open(dir, now));
  const distribution::Root& root = repo.newest_root();
  // A root expiry that does not parse returns an error here, before judge; a decision's expiry
  // falls back to 0 instead.
  report.text += "root " + std::to_string(root.version) + ": expires " + root.expires_at + " (" +
                 left(TRY(distribution::parse_timestamp(root.expires_at)) - now) + ")\n";
  JsonValue root_json = JsonValue::object();
  root_json.set("expiresAt", JsonValue::string(root.expires_at));
  root_json.set("version", JsonValue::unsigned_integer(root.version));
  report.json.set("root", std::move(root_json));
  judge(report, "root " + std::to_string(root.version), root.expires_at, now, warn,
        "rotate it (root rotate --repo), or every decision stops verifying");
  JsonValue streams = JsonValue::array();
  for (const distribution::ChannelTarget& target : every_stream(repo)) {
    const std::string name = target.component + "/" + target.platform + "/" + target.channel;
    // Two things can go wrong: the read itself fails, or it succeeds and finds no document. Both
    // must be ruled out before the decision is reached through the two dereferences below.
    auto read = read_channel(repo, target);
    if (!read || !*read) {
      // Such a stream appears among the faults only; it gets no entry in the JSON "streams".
      report.faults.push_back(
          name + ": " + (read ? std::string("no channel document") : distribution::failure_text(read.error())) +
          ": clients of the stream refuse it; restore it from a copy of the repository (release and refresh need it to verify)");
      continue;
    }
    // Refers into the document just read, so it holds for this turn of the loop only.
    const distribution::Decision& d = (*read)->decision;
    report.text += name + ": " + d.mode + " " + d.version + ", sequence " + std::to_string(d.sequence) + ", manifest " +
                   d.manifest_sha256 + ", expires " + d.expires_at + " (" +
                   left(distribution::parse_timestamp(d.expires_at).value_or(0) - now) + ")\n";
    JsonValue s = JsonValue::object();
    s.set("expiresAt", JsonValue::string(d.expires_at));
    s.set("manifest", JsonValue::string(d.manifest_sha256));
    s.set("mode", JsonValue::string(d.mode));
    s.set("rootVersion", JsonValue::unsigned_integer(d.root_version));
    s.set("sequence", JsonValue::unsigned_integer(d.sequence));
    s.set("stream", JsonValue::string(name));
    s.set("version", JsonValue::string(d.version));
    streams.as_array()->push_back(std::move(s));
    // The mode selects the shorter warning window in judge, since a one-day decision would
    // otherwise fall within the default 2 days from the moment it is made.
    judge(report, "the decision of " + name, d.expires_at, now, warn,
          "refresh it, or every client of the stream stops updating", d.mode == "rollback");
    // Independent of the expiry and root checks, so one stream can add several faults.
    if (auto missing = missing_named(repo, d)) {
      report.faults.push_back(
          name + ": " + *missing +
          ": clients cannot install it; restore it from a copy of the repository, or release a new version");
    }
    // Any difference counts, even for a decision that has not expired: with root 3 newest, one
    // signed under root 2 is a fault. This is why streams need a refresh after a root rotation.
    if (d.root_version != root.version) {
      report.faults.push_back("the decision of " + name + " is signed under root " + std::to_string(d.root_version) +
                              "; clients that hold root " + std::to_string(root.version) + " refuse it: refresh it");
    }
  }
  report.json.set("streams", std::move(streams));
  // Walks the whole repository and not just what the streams name, so it also finds files that no
  // decision refers to.
  leftovers(report, repo.dir());
  return {};
}

// A CA file that cannot be read, a REPO that does not open or a check_live failure ends this with
// an error; a bad answer to a single request becomes a fault and the other answers are still
// counted.
[[nodiscard]] Result<> live_status(Report& report, const ParsedArgs& args, std::int64_t now) {
  const std::string url(*args.value("url"));
  // The file is limited to 4 << 20 = 4194304 bytes, and a failure to read it is reported under
  // --cacert even when the default path was used.
  std::string ca_file(args.value("cacert").value_or("/etc/ssl/certs/ca-certificates.crt"));
  std::string ca = TRY(in_context("--cacert", read_document(ca_file, std::size_t{4} << 20)));
  // Kept outside the if because check_live gets a pointer to it. Without a REPO that pointer is
  // null and there is no local copy to compare with.
  std::optional<Repository> repo;
  if (!args.positionals.empty()) repo = TRY(Repository::open(args.positionals.front(), now));
  LiveReport live = TRY(check_live(url, ca, repo ? &*repo : nullptr, now));
  std::size_t good = 0;
  JsonValue problems = JsonValue::array();
  for (const LiveCheck& check : live.checks) {
    // An empty problem text is what marks a check as passed.
    if (check.problem.empty()) {
      ++good;
      continue;
    }
    // The same problem goes into two places: the faults, which set the exit status, and the JSON
    // "problems", where path and text stay separate.
    report.faults.push_back(url + "/" + check.path + ": " + check.problem);
    JsonValue p = JsonValue::object();
    p.set("path", JsonValue::string(check.path));
    p.set("problem", JsonValue::string(check.problem));
    problems.as_array()->push_back(std::move(p));
  }
  // With 12 checks and one problem this reads "11 of 12 answers as clients need them".
  report.text += url + ": " + std::to_string(good) + " of " + std::to_string(live.checks.size()) +
                 " answers as clients need them, streams " + std::to_string(live.streams.size()) + "\n";
  JsonValue j = JsonValue::object();
  // Counts all the checks, failed ones included; the good ones are this number less the length of
  // "problems".
  j.set("answers", JsonValue::unsigned_integer(live.checks.size()));
  j.set("problems", std::move(problems));
  j.set("streams", texts_json(live.streams));
  j.set("url", JsonValue::string(url));
  report.json.set("live", std::move(j));
  return {};
}

// Usage errors are returned before any work. The repository part and the live part then add to one
// Report, which is printed once, and the exit status is drawn from its lists. With both REPO and
// --url, faults from either side count alike.
Outcome run_status(const ParsedArgs& args) {
  std::int64_t warn_days = 2;
  if (auto text = args.value("warn-days")) {
    auto n = parse_count(*text);
    // The upper bound keeps the product with 86400 small, at most 315360000 seconds. 0 is accepted
    // and turns the expiry warnings off, since whatever has not expired has more than 0 seconds
    // left.
    if (!n || *n > 3650) return usage_error("--warn-days must be a number of days (0 to 3650)");
    warn_days = static_cast<std::int64_t>(*n);
  }
  if (args.positionals.empty() && !args.has("url")) return usage_error("missing argument: REPO, or --url URL");
  // The certificates are used only by the live check, so the option alone would have no effect.
  if (args.has("cacert") && !args.has("url")) return usage_error("--cacert goes with --url");
  // The clock is read once, so both parts judge every expiry against the same moment.
  const std::int64_t now = now_seconds();
  Report report;
  if (!args.positionals.empty()) {
    auto done = repository_status(report, args.positionals.front(), now, warn_days * 86400);
    // Here the check itself could not be completed: the error is returned at once with the status
    // for something wrong, before any of the report is printed.
    if (!done) return std::unexpected(Failure(std::move(done).error(), kExitWrong));
  }
  if (args.has("url")) {
    auto done = live_status(report, args, now);
    if (!done) return std::unexpected(Failure(std::move(done).error(), kExitWrong));
  }
  // Faults outrank warnings: one fault and two warnings give kExitWrong. Notes are not consulted.
  const int code = !report.faults.empty() ? kExitWrong : !report.warnings.empty() ? kExitFailure : kExitOk;
  if (args.has("json")) {
    // Added last because the code is known only once both parts have run.
    report.json.set("exit", JsonValue::unsigned_integer(static_cast<std::uint64_t>(code)));
    report.json.set("faults", texts_json(report.faults));
    report.json.set("notes", texts_json(report.notes));
    report.json.set("warnings", texts_json(report.warnings));
    TRY(print_json(report.json));
  } else {
    // Notes come first and errors last, so the gravest lines end up nearest the prompt.
    std::string text = report.text;
    for (const std::string& line : report.notes) text += "NOTE: " + line + "\n";
    for (const std::string& line : report.warnings) text += "WARNING: " + line + "\n";
    for (const std::string& line : report.faults) text += "ERROR: " + line + "\n";
    TRY(print(text));
  }
  // The report is already printed, in either format, so the failure carries just the count and the
  // exit status.
  if (code == kExitWrong) {
    return std::unexpected(
        Failure(Error{"something is wrong: " + std::to_string(report.faults.size()) +
                          (report.faults.size() == 1 ? " problem" : " problems") + " (the ERROR lines)",
                      nullptr, 0},
                kExitWrong));
  }
  // Reached only without faults, so the message can speak of coming expiries alone.
  if (code == kExitFailure) {
    return fail("something expires within " + std::to_string(warn_days) +
                " days: refresh or rotate it, as its WARNING line says");
  }
  return {};
}

constexpr std::array<Verb, 1> kRepoVerbs = {{
    {.name = "init",
     .usage = "REPO --root FILE [--now T] [--no-wait] [--dry-run]",
     .help = "Makes REPO a repository laid out as the update service answers (api/v2/roots,\n"
             "channels, manifests, objects) whose roots/1 is the anchor root FILE (as made by\n"
             "root init: version 1, valid for exactly 365 days, and valid at --now, default the\n"
             "clock). Running it again with the same anchor changes nothing; another anchor is\n"
             "refused.\n",
     .options = kInitOptions,
     .positionals = kOneArgument,
     .run = run_init},
}};

// REPO is optional to the parser, so run_status itself has to refuse a call with neither REPO nor
// --url.
const Verb kStatus{.name = "status",
                   .usage = "[REPO] [--warn-days N] [--url URL [--cacert FILE]] [--json]",
                   .help =
                       "Prints the newest root's expiry and, per stream, the mode, version, sequence, manifest\n"
                       "digest and expiry of its decision. Exit status: 0 all good; 1, with a WARNING line each,\n"
                       "when the root or a decision expires within N days (default 2); 3, with an ERROR line\n"
                       "each, when something is wrong: expired, a channel document that does not verify or is\n"
                       "signed under an older root, a manifest or object the tree lacks, a leftover temporary\n"
                       "file, a live answer clients refuse; 2 bad usage. A rollback decision lasts 1 day: a NOTE\n"
                       "says when to refresh it, and it warns only in its last 6 hours. Run it daily.\n"
                       "--url URL (the service's base URL, \"https://HOST/api/v2\") reads the live service as a\n"
                       "client does, trusting only the certificates of FILE (default Debian's CA bundle): every\n"
                       "root; every channel document (of REPO, else of every stream a client follows) with its\n"
                       "SHA-256 ETag and no-store; its manifest and objects with their digest ETags and immutable\n"
                       "caching; a range of each object answered 206 with the right Content-Range; no answer\n"
                       "compressed (it asks for gzip) or chunked. With REPO it also checks the service serves\n"
                       "REPO's channel documents. --json prints one JSON object instead: \"root\", \"streams\",\n"
                       "\"live\", \"notes\", \"warnings\", \"faults\" and \"exit\".\n",
                   .options = kStatusOptions,
                   .positionals = {0, 1},
                   .run = run_status};

}  // namespace

const Command kRepoCommand{"repo", kRepoVerbs};
// The empty name marks a command whose single verb is its own name, "status". The list is a
// pointer to kStatus and a count of 1, so kStatus must live as long as the command, which its
// namespace scope ensures.
const Command kStatusCommand{"", {&kStatus, 1}};

}  // namespace publish
