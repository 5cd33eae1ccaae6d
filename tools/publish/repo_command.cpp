// repo init | status: a new repository, and what its streams serve and until when.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "commands.hpp"
#include "distribution/manifest.hpp"
#include "repository.hpp"
#include "root_document.hpp"

namespace publish {
namespace {

// ---- repo init -------------------------------------------------------------------

constexpr std::array<OptionSpec, 2> kInitOptions = {{{.name = "root", .required = true}, {.name = "now"}}};

Outcome run_init(const ParsedArgs& args) {
  const std::string dir = args.positionals.front();
  const std::string root_file(*args.value("root"));
  std::string bytes = TRY(read_document(root_file, distribution::kMaxRootBytes));
  TRY(in_context("--root " + root_file, check_anchor(bytes, TRY(option_time(args, "now")))));
  std::string api = dir + "/api/v2";
  std::string first = api + "/roots/1";
  struct stat st{};
  if (::lstat(first.c_str(), &st) == 0) {
    std::string there = TRY(read_document(first, distribution::kMaxRootBytes));
    if (there != bytes) return fail(dir + ": already a repository with another anchor (" + first + ")");
  }
  for (const char* sub : {"/roots", "/channels", "/manifests", "/objects"}) TRY(ensure_directories(api + sub));
  if (::lstat(first.c_str(), &st) != 0) TRY(write_output(first, bytes));
  TRY(print(dir + ": repository with anchor root 1\n"));
  return {};
}

// ---- status --------------------------------------------------------------------------

constexpr std::array<OptionSpec, 1> kStatusOptions = {{{.name = "warn-days"}}};

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && !name.starts_with(".tmp")) names.push_back(std::move(name));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string left(std::int64_t seconds) {
  if (seconds <= 0) return "expired";
  return "in " + std::to_string(seconds / 86400) + " d " + std::to_string(seconds % 86400 / 3600) + " h";
}

struct Report {
  std::string text;
  std::string warnings;
  int problems = 0;  // warnings other than an expiry to come
};

// problem adds a WARNING line about something wrong now, with what to do about it.
void problem(Report& report, const std::string& what, const std::string& fix) {
  report.warnings += "WARNING: " + what + ": " + fix + "\n";
  ++report.problems;
}

void judge(Report& report, const std::string& what, const std::string& expires, std::int64_t now, std::int64_t warn,
           const std::string& fix) {
  std::int64_t at = distribution::parse_timestamp(expires).value_or(0);
  if (at <= now) ++report.problems;
  if (at - now <= warn) {
    report.warnings += "WARNING: " + what + (at <= now ? " expired at " : " expires at ") + expires + " (" +
                       left(at - now) + "): " + fix + "\n";
  }
}

bool object_present(const Repository& repo, const distribution::Object& object) {
  struct stat st{};
  return ::lstat(repo.object_path(object.sha256).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == object.size;
}

// missing_named tells what the decision names that the repository cannot serve.
std::optional<std::string> missing_named(const Repository& repo, const distribution::Decision& d) {
  auto bytes = read_document(repo.manifest_path(d.manifest_sha256), distribution::kMaxManifestBytes);
  if (!bytes || distribution::sha256_hex(*bytes) != d.manifest_sha256) {
    return "the manifest " + d.manifest_sha256 + " is missing or altered";
  }
  auto manifest = distribution::validate_manifest(*bytes, d);
  if (!manifest)
    return "the manifest " + d.manifest_sha256 + " is refused: " + distribution::failure_text(manifest.error());
  if (d.retirements && !object_present(repo, *d.retirements))
    return "the retirement list " + d.retirements->sha256 + " is missing";
  if (manifest->archive && !object_present(repo, *manifest->archive)) {
    return "the archive " + manifest->archive->sha256 + " is missing";
  }
  if (!manifest->archive) {
    for (const distribution::FileEntry& file : manifest->files) {
      distribution::Object object{file.size, file.sha256, file.blocks, std::nullopt};
      if (!object_present(repo, object)) return "the object " + file.sha256 + " of " + file.path + " is missing";
    }
  }
  return std::nullopt;
}

// leftover_temporaries lists the temporary files under `dir`: what a verb killed outright (or
// one still running) leaves; a CDN sync would upload them.
std::vector<std::string> leftover_temporaries(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (name.starts_with(".tmp")) {
      found.push_back(path);
    } else if (S_ISDIR(st.st_mode)) {
      for (std::string& below : leftover_temporaries(path)) found.push_back(std::move(below));
    }
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  return found;
}

Outcome run_status(const ParsedArgs& args) {
  std::int64_t warn_days = 2;
  if (auto text = args.value("warn-days")) {
    auto n = parse_count(*text);
    if (!n || *n > 3650) return usage_error("--warn-days must be a number of days (0 to 3650)");
    warn_days = static_cast<std::int64_t>(*n);
  }
  const std::int64_t now = now_seconds();
  const std::int64_t warn = warn_days * 86400;
  Repository repo = TRY(Repository::open(args.positionals.front(), now));
  Report report;
  const distribution::Root& root = repo.newest_root();
  report.text += "root " + std::to_string(root.version) + ": expires " + root.expires_at + " (" +
                 left(TRY(distribution::parse_timestamp(root.expires_at)) - now) + ")\n";
  judge(report, "root " + std::to_string(root.version), root.expires_at, now, warn,
        "rotate it (root rotate --repo), or every decision stops verifying");
  std::string channels = repo.api() + "/channels";
  for (const std::string& component : list_dir(channels)) {
    for (const std::string& platform : list_dir(channels + "/" + component)) {
      for (const std::string& channel : list_dir(channels + "/" + component + "/" + platform)) {
        distribution::ChannelTarget target{component, platform, channel};
        std::string name = component + "/" + platform + "/" + channel;
        auto read = read_channel(repo, target);
        if (!read || !*read) {
          problem(report,
                  name + ": " + (read ? std::string("no channel document") : distribution::failure_text(read.error())),
                  "clients of the stream refuse it; restore it from a copy of the repository (release and "
                  "refresh need it to verify)");
          continue;
        }
        const distribution::Decision& d = (*read)->decision;
        report.text += name + ": " + d.mode + " " + d.version + ", sequence " + std::to_string(d.sequence) +
                       ", manifest " + d.manifest_sha256 + ", expires " + d.expires_at + " (" +
                       left(distribution::parse_timestamp(d.expires_at).value_or(0) - now) + ")\n";
        judge(report, "the decision of " + name, d.expires_at, now, warn,
              "refresh it, or every client of the stream stops updating");
        if (auto missing = missing_named(repo, d)) {
          problem(report, name + ": " + *missing,
                  "clients cannot install it; restore it from a copy of the repository, or release a new version");
        }
        if (d.root_version != root.version) {
          problem(report,
                  "the decision of " + name + " is signed under root " + std::to_string(d.root_version) +
                      "; clients that hold root " + std::to_string(root.version) + " refuse it",
                  "refresh it");
        }
      }
    }
  }
  for (const std::string& temporary : leftover_temporaries(repo.api())) {
    problem(report, "a temporary file " + temporary + " is left over",
            "remove it once no verb runs on the repository (a sync would publish it)");
  }
  TRY(print(report.text + report.warnings));
  if (report.problems > 0) {
    return fail(std::to_string(report.problems) + (report.problems == 1 ? " problem" : " problems") +
                " in the repository: each WARNING line above says what is wrong and what to do");
  }
  if (!report.warnings.empty()) {
    return fail("something expires within " + std::to_string(warn_days) +
                " days: refresh or rotate it, as its WARNING line says");
  }
  return {};
}

constexpr std::array<Verb, 1> kRepoVerbs = {{
    {.name = "init",
     .usage = "REPO --root FILE [--now T]",
     .help = "Makes REPO a repository laid out as the update service answers (api/v2/roots,\n"
             "channels, manifests, objects) whose roots/1 is the anchor root FILE (as made by\n"
             "root init: version 1, valid for exactly 365 days, and valid at --now, default the\n"
             "clock). Running it again with the same anchor changes nothing; another anchor is\n"
             "refused.\n",
     .options = kInitOptions,
     .positionals = kOneArgument,
     .run = run_init},
}};

const Verb kStatus{.name = "status",
                   .usage = "REPO [--warn-days N]",
                   .help =
                       "Prints the newest root's expiry and, per stream, the mode, version, sequence, manifest\n"
                       "digest and expiry of its decision. Exits 1, with a WARNING line each, when the root or\n"
                       "a decision expires within N days (default 2), a channel document does not verify, is\n"
                       "signed under an older root, names a manifest or object the tree lacks, or a temporary\n"
                       "file is left over; each says what to do, and the last line what kind of trouble it is.\n"
                       "Run it daily.\n",
                   .options = kStatusOptions,
                   .positionals = kOneArgument,
                   .run = run_status};

}  // namespace

const Command kRepoCommand{"repo", kRepoVerbs};
const Command kStatusCommand{"", {&kStatus, 1}};

}  // namespace publish
