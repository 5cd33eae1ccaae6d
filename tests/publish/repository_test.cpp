// Repositories published by the real quilvane-publish, judged by the client's own code:
// the root chain, the channel decisions, the manifests, the archives, and a whole update
// run against the tree served on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "disk/archive.hpp"
#include "distribution/manifest.hpp"
#include "distribution/protocol.hpp"
#include "distribution/update.hpp"
#include "support/durability_record.hpp"
#include "support/failure.hpp"
#include "support/loopback_https.hpp"
#include "support/power_loss.hpp"
#include "support/temp_dir.hpp"
#include "tool_run.hpp"

namespace {

namespace fs = std::filesystem;
using distribution::ChannelTarget;
using distribution::Decision;
using distribution::Root;
using publish_testing::run_publish;
using publish_testing::ToolRun;
using testing_support::failure_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
const ChannelTarget kStable{"launcher", "linux-x64", "stable"};

std::int64_t clock_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string stamp(std::int64_t seconds) { return distribution::format_timestamp(seconds).value_or(""); }

// snapshot: every file under `dir` with its bytes, to tell that nothing was written.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
  }
  return files;
}

void write_exec(const fs::path& path, const std::string& bytes) {
  write_file(path, bytes);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

// A launcher directory: an entry point, text that compresses, noise that does not, and
// bytes that compress beyond what the archive reader allows.
void make_launcher_dir(const fs::path& dir, const std::string& tag) {
  fs::create_directories(dir / "lib" / "data");
  write_exec(dir / "quilvane_launcher", "#!/bin/sh\necho launcher " + tag + "\n");
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of the launcher's notes\n";
  write_file(dir / "lib" / "notes.txt", text);
  std::string noise;
  std::uint32_t x = 2463534242u;
  for (int i = 0; i < 50000; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    noise += static_cast<char>(x & 0xff);
  }
  write_file(dir / "lib" / "data" / "noise.bin", noise);
  write_file(dir / "lib" / "data" / "zeros.bin", std::string(300000, '\0'));
}

class Repo : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = path("keys");
    ok({"keys", "new", keys_});
    // An anchor issued a day ago (a whole 365 days, as every anchor).
    const std::int64_t issued = clock_now() - 86400;
    ok({"root", "init", "--keys", keys_, "--issued", stamp(issued), "--expires", stamp(issued + 365 * 86400), "--out",
        path("anchor.json")});
    repo_ = path("repo");
    ok({"repo", "init", repo_, "--root", path("anchor.json")});
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path api() const { return fs::path(repo_) / "api/v2"; }
  ToolRun run(const std::vector<std::string>& args) const { return run_publish(dir_.path(), args); }
  ToolRun ok(const std::vector<std::string>& args) const {
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r;
  }

  std::vector<std::string> release_args(const std::string& dir, const std::string& version,
                                        const std::string& repo = "") const {
    return {"release",
            "launcher",
            dir,
            "--platform",
            "linux-x64",
            "--channel",
            "stable",
            "--version",
            version,
            "--repo",
            repo.empty() ? repo_ : repo,
            "--keys",
            keys_,
            "--source",
            "quilvane-launcher=" + kRevision,
            "--provides",
            "launcherApi=1"};
  }

  std::vector<std::string> stream_args(const std::string& verb) const {
    return {verb, "launcher", "--platform", "linux-x64", "--channel", "stable", "--repo", repo_, "--keys", keys_};
  }

  // chain verifies the repository's roots as the client does.
  Root chain() const {
    std::optional<Root> root;
    for (int v = 1; fs::exists(api() / "roots" / std::to_string(v)); ++v) {
      auto next = distribution::verify_root(read_file(api() / "roots" / std::to_string(v)), root ? &*root : nullptr,
                                            clock_now());
      EXPECT_EQ(failure_of(next), "");
      root = *next;
    }
    return *root;
  }

  struct Served {
    Decision decision;
    distribution::Manifest manifest;
    std::string manifest_bytes;
  };

  // served reads what the stream serves and checks it with the client's verification.
  std::optional<Served> served(const ChannelTarget& target = kStable) const {
    auto d = distribution::verify_decision(
        chain(), read_file(api() / "channels" / target.component / target.platform / target.channel), target,
        clock_now());
    EXPECT_EQ(failure_of(d), "");
    if (!d) return std::nullopt;
    std::string bytes = read_file(api() / "manifests" / (*d)->manifest_sha256);
    auto m = distribution::validate_manifest(bytes, *d);
    EXPECT_EQ(failure_of(m), "");
    if (!m) return std::nullopt;
    return Served{*d, *m, bytes};
  }

  TempDir dir_;
  std::string keys_;
  std::string repo_;
};

// ---- What the tool writes verifies with the client's own code ----------------------------

TEST_F(Repo, LauncherReleaseExtractsThroughTheArchiveVerification) {
  make_launcher_dir(path("dir"), "1");
  ToolRun r = ok(release_args(path("dir"), "1.0.0"));
  EXPECT_NE(r.out.find("launcher/linux-x64/stable: publish 1.0.0 (highest 1.0.0), sequence 1, root 1\n"),
            std::string::npos)
      << r.out;
  auto s = served();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->decision.sequence, 1u);
  EXPECT_EQ(s->decision.mode, "publish");
  EXPECT_EQ(s->manifest.sources.at("quilvane-launcher"), kRevision);
  EXPECT_EQ(s->manifest.provides.launcher_api, 1u);
  ASSERT_TRUE(s->manifest.archive);
  std::vector<std::string> paths;
  for (const auto& f : s->manifest.files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"BUILD.json", "lib/data/noise.bin", "lib/data/zeros.bin", "lib/notes.txt",
                                             "quilvane_launcher"}));
  fs::path archive = api() / "objects" / s->manifest.archive->sha256;
  fs::create_directories(path("installed"));
  ASSERT_EQ(failure_of(disk::verify_and_extract_archive(archive, s->manifest, path("installed"))), "");
  EXPECT_EQ(read_file(path("installed/lib/data/zeros.bin")), read_file(path("dir/lib/data/zeros.bin")));
  EXPECT_EQ(read_file(path("installed/lib/notes.txt")), read_file(path("dir/lib/notes.txt")));
  EXPECT_EQ(fs::status(path("installed/quilvane_launcher")).permissions() & fs::perms::all, fs::perms(0755));
  // The generated provenance file is canonical JSON.
  EXPECT_EQ(failure_of(distribution::parse_canonical_json(read_file(path("installed/BUILD.json")), 4096)), "");
}

TEST_F(Repo, ArchiveEntriesCarryTheModeOfTheExecuteBit) {
  make_launcher_dir(path("dir"), "1");
  write_exec(path("dir/lib/helper"), "#!/bin/sh\n");
  ok(release_args(path("dir"), "1.0.0"));
  auto s = served();
  ASSERT_TRUE(s);
  auto archive = disk::ZipArchive::open(
      disk::UniqueFd(::open((api() / "objects" / s->manifest.archive->sha256).c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_EQ(failure_of(archive), "");
  std::map<std::string, std::uint32_t> modes;
  for (const disk::ZipEntry& entry : archive->entries()) modes[entry.name] = *disk::derived_mode(entry);
  EXPECT_EQ(modes.at("lib/helper"), 0100755u);
  EXPECT_EQ(modes.at("quilvane_launcher"), 0100755u);
  EXPECT_EQ(modes.at("lib/notes.txt"), 0100644u);
}

TEST_F(Repo, SameDirectoryGivesTheSameArchiveAndManifest) {
  make_launcher_dir(path("dir"), "1");
  ok(release_args(path("dir"), "1.0.0"));
  // Another repository, another key set, other file times: the same bytes.
  ok({"keys", "new", path("keys2")});
  fs::last_write_time(path("dir/lib/notes.txt"), fs::file_time_type::clock::now() - std::chrono::hours(30));
  const std::string other = path("repo2");
  ok({"repo", "init", other, "--root", path("anchor.json")});
  ok(release_args(path("dir"), "1.0.0", other));
  auto first = snapshot(api() / "objects");
  auto second = snapshot(fs::path(other) / "api/v2/objects");
  EXPECT_EQ(first, second);
  EXPECT_EQ(snapshot(api() / "manifests"), snapshot(fs::path(other) / "api/v2/manifests"));
  EXPECT_EQ(first.size(), 1u);
}

// ---- Bad input is refused with the rule's message, and nothing is written -----------------

struct BadInput {
  const char* name;
  void (*spoil)(const fs::path& dir);
  const char* failure;  // "DIR" stands for the release directory
};
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class RepoBadInput : public Repo, public ::testing::WithParamInterface<BadInput> {};

TEST_P(RepoBadInput, WritesNothing) {
  make_launcher_dir(path("dir"), "1");
  ok(release_args(path("dir"), "1.0.0"));
  auto before = snapshot(repo_);
  GetParam().spoil(path("dir"));
  ToolRun r = run(release_args(path("dir"), "1.1.0"));
  EXPECT_EQ(r.status, 1);
  std::string failure = GetParam().failure;
  if (failure.starts_with("DIR")) failure.replace(0, 3, path("dir"));
  EXPECT_EQ(r.err, failure + "\n");
  EXPECT_EQ(snapshot(repo_), before);
}

INSTANTIATE_TEST_SUITE_P(
    , RepoBadInput,
    ::testing::Values(
        BadInput{"SymbolicLink", [](const fs::path& d) { fs::create_symlink("notes.txt", d / "lib/link"); },
                 "DIR: lib/link: Type interdit dans l\u2019archive"},
        BadInput{"DirectoryLink", [](const fs::path& d) { fs::create_directory_symlink("/tmp", d / "tmp"); },
                 "DIR: tmp: Type interdit dans l\u2019archive"},
        BadInput{"Fifo", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "lib/pipe").c_str(), 0600), 0); },
                 "DIR: lib/pipe: Type interdit dans l\u2019archive"},
        BadInput{"EmptyFile", [](const fs::path& d) { write_file(d / "lib/empty.txt", ""); },
                 "DIR: lib/empty.txt: file descriptor"},
        BadInput{"SpaceInName", [](const fs::path& d) { write_file(d / "lib/a b.txt", "x"); },
                 "DIR: lib/a b.txt: path segment"},
        BadInput{"ReservedName", [](const fs::path& d) { write_file(d / "lib/aux.txt", "x"); },
                 "DIR: lib/aux.txt: reserved name"},
        BadInput{"SystemOnlyPath", [](const fs::path& d) { write_file(d / "libstdc++-6.dll", "x"); },
                 "DIR: libstdc++-6.dll: system-only path"},
        BadInput{"TooManyFiles",
                 [](const fs::path& d) {
                   fs::create_directories(d / "many");
                   for (int i = 0; i < 5000; ++i) write_file(d / "many" / std::to_string(i), "x");
                 },
                 "DIR: 5005 files: file inventory"},
        BadInput{"FileOverTheQuota",
                 [](const fs::path& d) {
                   int fd = ::open((d / "big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                   ASSERT_GE(fd, 0);
                   ASSERT_EQ(::ftruncate(fd, 268435457), 0);  // sparse: nothing is read before the refusal
                   ::close(fd);
                 },
                 "DIR: big.bin: file descriptor"},
        BadInput{"CaseCollision", [](const fs::path& d) { write_file(d / "lib/Notes.txt", "x"); },
                 "manifest: case collision"},
        BadInput{"ForbiddenFile", [](const fs::path& d) { write_file(d / "Update.exe", "x"); },
                 "manifest: system entry points"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Repo, AVersionNamesOneManifestOnEveryChannel) {
  make_launcher_dir(path("dir"), "1");
  ok(release_args(path("dir"), "1.0.0"));
  // The same directory on beta: the same manifest, so the same binding.
  std::vector<std::string> beta = release_args(path("dir"), "1.0.0");
  *(std::find(beta.begin(), beta.end(), "stable")) = "beta";
  ok(beta);
  EXPECT_EQ(served({"launcher", "linux-x64", "beta"})->decision.manifest_sha256, served()->decision.manifest_sha256);
  // Other bytes under that version on a third channel would be refused by clients of both.
  write_file(path("dir/lib/notes.txt"), "other\n");
  std::vector<std::string> other = release_args(path("dir"), "1.0.0");
  *(std::find(other.begin(), other.end(), "stable")) = "beta";
  ToolRun r = run(other);
  EXPECT_EQ(r.err,
            "--version 1.0.0 is not above the highest version so far, 1.0.0: clients refuse it (version replay)\n");
  fs::remove(api() / "channels/launcher/linux-x64/beta");
  auto before = snapshot(repo_);
  r = run(other);
  EXPECT_EQ(r.err,
            "--version 1.0.0: the channel stable binds it to another manifest; clients following both would "
            "refuse this one (version substitution)\n");
  EXPECT_EQ(snapshot(repo_), before);
}

TEST_F(Repo, RefusedReleasesWriteNothing) {
  make_launcher_dir(path("dir"), "1");
  ok(release_args(path("dir"), "1.0.0"));
  auto before = snapshot(repo_);
  struct Case {
    std::vector<std::string> args;
    std::string failure;
  };
  std::vector<std::string> no_source = release_args(path("dir"), "1.1.0");
  no_source.resize(no_source.size() - 4);  // neither --source nor --provides
  std::vector<Case> cases = {
      {release_args(path("dir"), "1.0.0"),
       "--version 1.0.0 is not above the highest version so far, 1.0.0: clients refuse it (version replay)"},
      {no_source, "manifest: launcher metadata"},
      {{"release", "launcher", path("dir"), "--platform", "linux-x64", "--channel", "nightly", "--version", "1.1.0",
        "--repo", repo_, "--keys", keys_},
       "no client follows the stream launcher/linux-x64/nightly (launcher and system: linux-x64 or win-x64; "
       "content: common; channel stable or beta)"},
  };
  for (const Case& c : cases) {
    ToolRun r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.failure + "\n");
  }
  // A key set that is not the root's.
  ok({"keys", "new", path("stranger")});
  std::vector<std::string> stranger = release_args(path("dir"), "1.1.0");
  *(std::find(stranger.begin(), stranger.end(), "--keys") + 1) = path("stranger");
  ToolRun r = run(stranger);
  EXPECT_EQ(r.err, "--keys: the key set's launcher role is not that of the repository's root 1\n");
  EXPECT_EQ(snapshot(repo_), before);
}

// ---- A whole update against the served tree --------------------------------------------

class RepoServed : public Repo {
 protected:
  // serve puts every file of the tree on the loopback service, as a static server does.
  void serve() {
    for (const auto& entry : fs::recursive_directory_iterator(api())) {
      if (!entry.is_regular_file()) continue;
      std::string resource = fs::relative(entry.path(), api()).string();
      if (resource.find("/.tmp") != std::string::npos) continue;
      std::string bytes = read_file(entry.path());
      if (resource.starts_with("channels/")) {
        server_.put(resource, testing_support::Route::channel(bytes));
      } else if (resource.starts_with("objects/")) {
        server_.put(resource, testing_support::Route::object(bytes));
      } else {
        server_.put(resource, testing_support::Route::metadata(bytes));
      }
    }
  }

  // install runs the client's update and installs the plan's archive.
  distribution::Result<distribution::Plan> install(const std::string& into) {
    serve();
    if (!store_) {
      auto opened = distribution::open_store(path("store"), read_file(api() / "roots/1"));
      if (!opened) return std::unexpected(opened.error());
      store_.emplace(std::move(*opened));
      service_.emplace(TRY(distribution::open_service({server_.url(), server_.ca_pem()})));
    }
    distribution::Plan plan = TRY(distribution::update(*store_, *service_, "launcher", "linux-x64", "stable"));
    std::atomic<bool> cancel{false};
    fs::path archive =
        TRY(distribution::fetch_plan_archive(*store_, *service_, plan, *plan.manifest().archive, cancel, {}));
    fs::create_directories(path(into));
    TRY(disk::verify_and_extract_archive(archive, plan.manifest(), path(into)));
    return plan;
  }

  testing_support::LoopbackHttps server_;
  std::optional<distribution::Store> store_;
  std::optional<distribution::Service> service_;
};

TEST_F(RepoServed, PublishRollBackRefreshRetireAndPublishAgain) {
  make_launcher_dir(path("v1"), "1.0.0");
  make_launcher_dir(path("v2"), "1.1.0");
  make_launcher_dir(path("v3"), "1.2.0");
  ok(release_args(path("v1"), "1.0.0"));
  auto plan = install("i1");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().version, "1.0.0");
  EXPECT_EQ(read_file(path("i1/quilvane_launcher")), "#!/bin/sh\necho launcher 1.0.0\n");
  const std::string first_manifest = plan->decision().manifest_sha256;

  ok(release_args(path("v2"), "1.1.0"));
  plan = install("i2");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().version, "1.1.0");
  EXPECT_EQ(plan->decision().sequence, 2u);
  const std::string withdrawn = plan->decision().manifest_sha256;

  std::vector<std::string> rollback = stream_args("rollback");
  rollback.insert(rollback.end(), {"--to", "1.0.0", "--reason", "crashes at start"});
  ToolRun rolled = ok(rollback);
  EXPECT_NE(rolled.out.find("withdraws 1.1.0 (" + withdrawn + ")\n"), std::string::npos) << rolled.out;
  plan = install("i3");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().mode, "rollback");
  EXPECT_EQ(plan->decision().version, "1.0.0");
  EXPECT_EQ(plan->decision().highest_version, "1.1.0");
  EXPECT_EQ(plan->decision().manifest_sha256, first_manifest);

  // Re-issued daily as the same rollback; the withdrawn manifest stays retired.
  ok(stream_args("refresh"));
  plan = install("i4");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().mode, "rollback");
  EXPECT_EQ(plan->decision().sequence, 4u);
  ASSERT_TRUE(plan->decision().retirements);

  std::vector<std::string> retire = stream_args("retire");
  retire.insert(retire.begin() + 2, std::string(64, 'e'));
  ok(retire);
  plan = install("i5");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().sequence, 5u);

  // A new version after all that carries every retirement forward, as clients demand.
  ok(release_args(path("v3"), "1.2.0"));
  plan = install("i6");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().version, "1.2.0");
  EXPECT_EQ(plan->decision().mode, "publish");
  auto list = read_file(api() / "objects" / plan->decision().retirements->sha256);
  std::set<std::string> retired = {withdrawn, std::string(64, 'e')};
  EXPECT_EQ(list, "[\"" + *retired.begin() + "\",\"" + *retired.rbegin() + "\"]");
  EXPECT_EQ(read_file(path("i6/quilvane_launcher")), "#!/bin/sh\necho launcher 1.2.0\n");

  // What clients would refuse is refused here, and the channel stays as it is.
  auto before = snapshot(repo_);
  std::vector<std::string> to_retired = stream_args("rollback");
  to_retired.insert(to_retired.end(), {"--to", "1.1.0", "--reason", "back"});
  EXPECT_EQ(run(to_retired).err, "--to 1.1.0: its manifest " + withdrawn + " is retired\n");
  std::vector<std::string> to_missing = stream_args("rollback");
  to_missing.insert(to_missing.end(), {"--to", "1.0.5", "--reason", "back"});
  EXPECT_EQ(run(to_missing).err, "--to 1.0.5: no manifest of that version in the repository\n");
  std::vector<std::string> current = stream_args("retire");
  current.insert(current.begin() + 2, plan->decision().manifest_sha256);
  EXPECT_EQ(run(current).err,
            plan->decision().manifest_sha256 + " is the channel's current manifest: retirement mismatch\n");
  EXPECT_EQ(snapshot(repo_), before);
}

TEST_F(RepoServed, RootRotationThenRefreshWithTheNewKeys) {
  make_launcher_dir(path("v1"), "1.0.0");
  ok(release_args(path("v1"), "1.0.0"));
  ASSERT_EQ(failure_of(install("i1")), "");
  ok({"keys", "new", path("keys2")});
  ToolRun rotated = ok({"root", "rotate", "--repo", repo_, "--keys", keys_, "--new-keys", path("keys2")});
  EXPECT_EQ(rotated.out.rfind((api() / "roots/2").string() + ": root 2, valid until ", 0), 0u) << rotated.out;
  EXPECT_EQ(chain().version, 2u);
  // Until it is refreshed, the stream serves a decision the rotated clients refuse.
  ToolRun stale = run({"status", repo_});
  EXPECT_EQ(stale.status, 1);
  EXPECT_NE(stale.out.find("WARNING: the decision of launcher/linux-x64/stable is signed under root 1; clients that "
                           "hold root 2 refuse it: refresh it\n"),
            std::string::npos)
      << stale.out;
  ToolRun old_keys = run(stream_args("refresh"));
  EXPECT_EQ(old_keys.err, "--keys: the key set's launcher role is not that of the repository's root 2\n");
  std::vector<std::string> refresh = stream_args("refresh");
  *(std::find(refresh.begin(), refresh.end(), "--keys") + 1) = path("keys2");
  ok(refresh);
  auto plan = install("i2");
  ASSERT_EQ(failure_of(plan), "");
  EXPECT_EQ(plan->decision().root_version, 2u);
  EXPECT_EQ(plan->decision().mode, "refresh");
}

// ---- Interrupted runs leave the repository serving what it served -------------------------

// kill_after runs the tool and kills it with SIGKILL after `micros` microseconds.
int kill_after(const fs::path& scratch, const std::vector<std::string>& args, long micros) {
  std::vector<std::string> words = {publish_testing::publish_path()};
  words.insert(words.end(), args.begin(), args.end());
  testing_support::ChildProcess child(words, {.output = testing_support::ChildStream::file(scratch / ".killed"),
                                              .error = testing_support::ChildStream::to_output()});
  EXPECT_TRUE(child.started());
  // The kill point, not a wait for anything: the run is cut wherever it has got to.
  timespec pause{micros / 1000000, micros % 1000000 * 1000};
  nanosleep(&pause, nullptr);
  child.kill_now();
  return child.wait();
}

TEST_F(Repo, KilledRunsLeaveAServableRepository) {
  make_launcher_dir(path("dir"), "0");
  ok(release_args(path("dir"), "1.0.0"));
  std::string version_served = "1.0.0";
  int finished = 0;
  int patch = 1;
  // Kill points spread over the whole run: starting, hashing, compressing, writing.
  for (long micros = 2000; micros < 1500000; micros = micros * 5 / 4) {
    SCOPED_TRACE(micros);
    write_file(path("dir/lib/notes.txt"), "edition " + std::to_string(patch) + "\n");
    const std::string version = "1.0." + std::to_string(patch);
    int status = kill_after(dir_.path(), release_args(path("dir"), version), micros);
    auto s = served();
    ASSERT_TRUE(s) << "after a kill at " << micros << " us";
    // Served: the old release or the new one, whole, with its archive.
    EXPECT_TRUE(s->decision.version == version_served || s->decision.version == version) << s->decision.version;
    std::string archive = read_file(api() / "objects" / s->manifest.archive->sha256);
    EXPECT_EQ(distribution::sha256_hex(archive), s->manifest.archive->sha256);
    if (s->decision.version == version) {
      version_served = version;
      ++patch;
    }
    if (status == 0) ++finished;
  }
  // The loop reached past the end of a whole run.
  EXPECT_GT(finished, 0);
  EXPECT_GT(patch, 1);
}

// Every durable call of a release in turn: killed there, the repository serves the old release
// or the new one, whole. A whole run replaces each file as write, fsync, rename, directory fsync,
// and nothing it names is unflushed when the channel document takes its place.
TEST_F(Repo, KilledAtEachDurableCallServesTheOldReleaseOrTheNew) {
  fs::create_directories(path("small"));
  write_exec(path("small/quilvane_launcher"), "#!/bin/sh\n");
  write_file(path("small/notes.txt"), "first\n");
  ok(release_args(path("small"), "1.0.0"));
  write_file(path("small/notes.txt"), "second\n");
  const fs::path pristine = path("pristine");
  fs::copy(repo_, pristine, fs::copy_options::recursive);
  const fs::path scope = fs::canonical(repo_);
  std::vector<std::string> command = release_args(path("small"), "1.1.0");
  command.insert(command.begin(), publish_testing::publish_path());

  durability_testing::ShimSettings whole;
  whole.record = path("record");
  whole.scope = scope;
  ASSERT_EQ(durability_testing::run_with_shim(command, whole).status, 0);
  std::vector<durability_testing::Call> calls = durability_testing::read_record(whole.record);
  auto s = served();
  ASSERT_TRUE(s);
  const fs::path api_dir = scope / "api/v2";
  const fs::path channel = api_dir / "channels/launcher/linux-x64/stable";
  for (const fs::path& target : {channel, api_dir / "manifests" / s->decision.manifest_sha256,
                                 api_dir / "objects" / s->manifest.archive->sha256}) {
    EXPECT_EQ(durability_testing::replace_faults(calls, target), "") << target;
  }
  const unsigned long channel_rename = durability_testing::first_call(calls, "rename", channel);
  ASSERT_GT(channel_rename, 0u);
  EXPECT_EQ(durability_testing::unflushed_before(calls, channel_rename, api_dir / "objects"),
            std::vector<std::string>{});
  EXPECT_EQ(durability_testing::unflushed_before(calls, channel_rename, api_dir / "manifests"),
            std::vector<std::string>{});

  for (unsigned long k = 1; k <= calls.size(); ++k) {
    SCOPED_TRACE("killed at call " + std::to_string(k) + " of " + std::to_string(calls.size()));
    fs::remove_all(repo_);
    fs::copy(pristine, repo_, fs::copy_options::recursive);
    durability_testing::ShimSettings kill;
    kill.scope = scope;
    kill.kill_at = k;
    EXPECT_EQ(durability_testing::run_with_shim(command, kill).status, 128 + SIGKILL);
    auto now_served = served();
    ASSERT_TRUE(now_served);
    EXPECT_EQ(now_served->decision.version, k <= channel_rename ? "1.0.0" : "1.1.0");
    EXPECT_EQ(distribution::sha256_hex(read_file(api() / "objects" / now_served->manifest.archive->sha256)),
              now_served->manifest.archive->sha256);
  }
}

// A release recorded under the durability shim, from a copy of the repository as it was before it.
struct RecordedRelease {
  fs::path pristine;
  std::vector<durability_testing::Call> calls;
  fs::path kept;
};

class RepoDurability : public Repo {
 protected:
  void SetUp() override {
    Repo::SetUp();
    fs::create_directories(path("small"));
    write_exec(path("small/quilvane_launcher"), "#!/bin/sh\n");
    write_file(path("small/notes.txt"), "first\n");
  }

  std::vector<std::string> command(const std::string& version) const {
    std::vector<std::string> words = release_args(path("small"), version);
    words.insert(words.begin(), publish_testing::publish_path());
    return words;
  }

  // record_release runs the release of `version` under the shim, over the whole repository.
  RecordedRelease record_release(const std::string& version, const std::string& name,
                                 durability_testing::ShimSettings settings = {}) {
    RecordedRelease recorded{path(name + "-pristine"), {}, path(name + "-kept")};
    fs::copy(repo_, recorded.pristine, fs::copy_options::recursive);
    settings.record = path(name + "-record");
    settings.scope = fs::canonical(repo_);
    settings.keep = recorded.kept;
    fs::create_directories(recorded.kept);
    last_status_ = durability_testing::run_with_shim(command(version), settings).status;
    recorded.calls = durability_testing::read_record(settings.record);
    return recorded;
  }

  // serves_whole: the release the repository serves ("" for none yet), checked as a client checks
  // it, its archive included.
  std::string serves_whole() const {
    std::error_code ignored;
    if (!fs::exists(api() / "channels/launcher/linux-x64/stable", ignored)) return "";
    auto now_served = served();
    if (!now_served) return "a release that does not verify";
    if (distribution::sha256_hex(read_file(api() / "objects" / now_served->manifest.archive->sha256)) !=
        now_served->manifest.archive->sha256) {
      return "a damaged archive";
    }
    return now_served->decision.version;
  }

  // Every state a power loss may leave during `release` and after it serves `before` or `after`
  // whole; after the last call, `after`. Gives the number of distinct states.
  std::size_t replay_power_losses(const RecordedRelease& release, const std::string& before, const std::string& after,
                                  bool ended) {
    const durability_testing::PowerLoss model(release.pristine, fs::canonical(repo_), release.calls, release.kept);
    EXPECT_EQ(model.unfollowed(), std::vector<std::string>{});
    const std::string end = model.signature(model.states_before(release.calls.size() + 1).front());
    std::set<std::string> seen;
    for (unsigned long k = 1; k <= release.calls.size() + 1; ++k) {
      for (const durability_testing::LossState& state : model.states_before(k)) {
        if (!seen.insert(model.signature(state)).second) continue;
        SCOPED_TRACE("power lost before call " + std::to_string(k) + " of " + std::to_string(release.calls.size()) +
                     ", " + state.kind);
        fs::remove_all(repo_);
        model.build(state, repo_);
        const std::string version = serves_whole();
        EXPECT_TRUE(version == before || version == after) << version;
        if (ended && model.signature(state) == end) {
          EXPECT_EQ(version, after);
        }
      }
    }
    return seen.size();
  }

  int last_status_ = -1;
};

// The first release and the next, with power lost before each durable call and after the last:
// every state the disk may then hold serves the old release (none, the first time) or the new one,
// whole, and the end serves the new one.
TEST_F(RepoDurability, PowerLostAtEachDurableCallServesTheOldReleaseOrTheNew) {
  for (const auto& [before, after] : {std::pair{"", "1.0.0"}, std::pair{"1.0.0", "1.1.0"}}) {
    SCOPED_TRACE(after);
    const RecordedRelease release = record_release(after, after);
    ASSERT_EQ(last_status_, 0);
    const std::size_t tried = replay_power_losses(release, before, after, true);
    std::cout << "[ power loss ] release " << after << ": " << release.calls.size() << " durable calls, " << tried
              << " distinct states tried\n";
    // The repository as the release left it, for the next.
    fs::remove_all(repo_);
    fs::copy(path(std::string(after) + "-pristine"), repo_, fs::copy_options::recursive);
    ASSERT_EQ(durability_testing::run_with_shim(command(after), {}).status, 0);
    write_file(path("small/notes.txt"), "second\n");
  }
}

// Each durable call of the first release and the next failing with EIO: the tool fails or
// succeeds, the tree serves the old release or the new one whole, and so does every state a power
// loss may then leave; a release that says it succeeded has made the new one durable.
TEST_F(RepoDurability, EachFailedDurableCallLeavesTheOldReleaseOrTheNew) {
  for (const auto& [before, after] : {std::pair{"", "1.0.0"}, std::pair{"1.0.0", "1.1.0"}}) {
    SCOPED_TRACE(after);
    const RecordedRelease whole = record_release(after, std::string(after) + "-whole");
    ASSERT_EQ(last_status_, 0);
    const fs::path done = path(std::string(after) + "-done");
    fs::copy(repo_, done, fs::copy_options::recursive);
    std::size_t failed = 0;
    for (unsigned long k = 1; k <= whole.calls.size(); ++k) {
      SCOPED_TRACE("call " + std::to_string(k) + " fails: " + whole.calls[k - 1].name + " " + whole.calls[k - 1].path);
      fs::remove_all(repo_);
      fs::copy(whole.pristine, repo_, fs::copy_options::recursive);
      durability_testing::ShimSettings settings;
      settings.fail_at = k;
      const RecordedRelease release = record_release(after, std::string(after) + "-" + std::to_string(k), settings);
      if (last_status_ != 0) ++failed;
      const std::string live = serves_whole();
      EXPECT_TRUE(live == before || live == after) << live;
      replay_power_losses(release, before, after, last_status_ == 0);
      fs::remove_all(release.pristine);
      fs::remove_all(release.kept);
    }
    EXPECT_GT(failed, 0u);
    fs::remove_all(repo_);
    fs::copy(done, repo_, fs::copy_options::recursive);
    write_file(path("small/notes.txt"), "second\n");
  }
}

// ---- status -----------------------------------------------------------------------------

TEST_F(Repo, StatusWarnsOfWhatExpiresSoon) {
  make_launcher_dir(path("dir"), "1");
  ok(release_args(path("dir"), "1.0.0"));
  auto s = served();
  ASSERT_TRUE(s);
  ToolRun fine = ok({"status", repo_});
  EXPECT_NE(fine.out.find("launcher/linux-x64/stable: publish 1.0.0, sequence 1, manifest " +
                          s->decision.manifest_sha256 + ", expires " + s->decision.expires_at + " (in "),
            std::string::npos)
      << fine.out;
  EXPECT_EQ(fine.out.rfind("root 1: expires " + chain().expires_at, 0), 0u) << fine.out;
  ToolRun soon = run({"status", repo_, "--warn-days", "8"});
  EXPECT_EQ(soon.status, 1);
  // Seven days, less the moments since the release.
  const std::string warning = "WARNING: the decision of launcher/linux-x64/stable expires at " + s->decision.expires_at;
  const std::size_t at = soon.out.find(warning);
  ASSERT_NE(at, std::string::npos) << soon.out;
  const std::string rest = soon.out.substr(at + warning.size(), soon.out.find('\n', at) - at - warning.size());
  EXPECT_TRUE(rest == " (in 6 d 23 h): refresh it, or every client of the stream stops updating" ||
              rest == " (in 7 d 0 h): refresh it, or every client of the stream stops updating")
      << rest;
  EXPECT_EQ(soon.err, "something expires within 8 days\n");
  ToolRun root_soon = run({"status", repo_, "--warn-days", "400"});
  EXPECT_NE(root_soon.out.find("WARNING: root 1 expires at " + chain().expires_at), std::string::npos);
  // What the decision names must be there to be served.
  fs::remove(api() / "objects" / s->manifest.archive->sha256);
  ToolRun missing = run({"status", repo_});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("WARNING: launcher/linux-x64/stable: the archive " + s->manifest.archive->sha256 +
                             " is missing\n"),
            std::string::npos)
      << missing.out;
}

// ---- content and system -------------------------------------------------------------------

TEST_F(Repo, ContentReleaseWithBundles) {
  fs::create_directories(path("content/maps"));
  fs::create_directories(path("content/assets/characters"));
  write_file(path("content/maps/harbour.qvmap"), std::string(5000000, 'm'));  // two blocks
  write_file(path("content/assets/readme.md"), "# Maps\n");
  write_file(path("content/assets/characters/ada.json"), "{}");
  write_file(path("bundles.json"),
             "{\"bundles\":[{\"id\":\"core\",\"revision\":1,\"usage\":\"base\",\"files\":[\"assets/\"]},"
             "{\"id\":\"harbour\",\"revision\":2,\"usage\":\"optional\",\"dependsOn\":[\"core\"],"
             "\"mapFormat\":[\"QVMAP03\"],\"files\":[\"maps/harbour.qvmap\"]}]}");
  // The same release of the content tree, at a version of its own.
  const auto content_release = [&](const char* version) -> std::vector<std::string> {
    return {"release",
            "content",
            path("content"),
            "--platform",
            "common",
            "--channel",
            "beta",
            "--version",
            version,
            "--repo",
            repo_,
            "--keys",
            keys_,
            "--source",
            "maps=" + kRevision,
            "--requires",
            "contentApi=3",
            "--requires",
            "mapFormat=QVMAP03",
            "--bundles",
            path("bundles.json")};
  };
  ok(content_release("4.0.0"));
  auto s = served({"content", "common", "beta"});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->manifest.bundles.size(), 2u);
  EXPECT_EQ(s->manifest.bundles[1].map_format, std::vector<std::string>{"QVMAP03"});
  for (const distribution::FileEntry& file : s->manifest.files) {
    SCOPED_TRACE(file.path);
    EXPECT_EQ(distribution::sha256_hex(read_file(api() / "objects" / file.sha256)), file.sha256);
  }
  EXPECT_EQ(s->manifest.files[2].kind, "map");
  EXPECT_EQ(s->manifest.files[2].blocks.size(), 2u);
  // A file no bundle takes is refused by the rule, and nothing is written.
  auto before = snapshot(repo_);
  write_file(path("content/maps/orphan.qvmap"), "m");
  ToolRun orphan = run(content_release("4.1.0"));
  EXPECT_EQ(orphan.err, "manifest: orphan file\n");
  EXPECT_EQ(snapshot(repo_), before);
}

TEST_F(Repo, SystemRelease) {
  fs::create_directories(path("sys"));
  write_exec(path("sys/quilvane_client"), "client");
  write_exec(path("sys/quilvane_server"), "server");
  write_file(path("sys/BUILD.json"), "{\"build\":7}");
  std::vector<std::string> args = {"release",   "system", path("sys"), "--platform", "linux-x64",
                                   "--channel", "stable", "--version", "2.0.0",      "--repo",
                                   repo_,       "--keys", keys_,       "--requires", "launcherApi=1"};
  for (const char* name : {"quilvane-client", "quilvane-engine", "quilvane-game-server", "quilvane-maps"}) {
    args.insert(args.end(), {"--source", std::string(name) + "=" + kRevision});
  }
  args.insert(args.end(), {"--provides", "contentApi=3", "--provides", "networkProtocol=qv-net.7", "--provides",
                           "mapFormat=QVMAP02,QVMAP03"});
  ok(args);
  auto s = served({"system", "linux-x64", "stable"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->manifest.provides.network_protocol, "qv-net.7");
  EXPECT_EQ(s->manifest.files.size(), 3u);  // the directory's own BUILD.json
  EXPECT_EQ(s->manifest.files[0].sha256, distribution::sha256_hex("{\"build\":7}"));
}

}  // namespace
