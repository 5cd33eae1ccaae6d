// Launcher activation and slot verification with real releases from a loopback service: what is
// reused, installed, kept as previous and removed, and what a failure leaves behind; then the
// run's fallback to an installed slot when the update cannot be made.

#include "bootstrap/activation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bootstrap/durable_json.hpp"
#include "bootstrap/run.hpp"
#include "bootstrap/store.hpp"
#include "failing_fsync.hpp"
#include "support/launcher_release.hpp"
#include "support/plan_for_tests.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using activation_testing::ArchivedRelease;
using bootstrap::ActivatedLauncher;
using bootstrap::Entry;
using bootstrap::Slots;
using distribution::Plan;
using distribution::Result;
using testing_support::failure_of;
using testing_support::LoopbackHttps;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::test_keys;
using testing_support::write_file;

// Gives bare file names, not paths, of the direct children; a set makes comparisons independent of
// the order in which the iterator yields them. The directory must exist, since this form of
// directory_iterator throws otherwise; SetUp creates runtime() for that reason.
std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// A profile with its store, talking to a loopback service whose root has rotated to test_keys(1)
// (the compiled-in anchor alone may be out of date). Launchers record each run in records/runs
// as "<version> <arguments>".
class Activation : public ::testing::Test {
 public:
  // An ASSERT that fails here ends SetUp, and gtest then skips the test body, so store() and
  // service() are not dereferenced while empty.
  void SetUp() override {
    fs::create_directories(runtime());
    // The launcher script appends to records/runs by shell redirection, which creates the file but
    // not its directory.
    fs::create_directories(records());
    // The releases below are signed with test_keys(1), so the rotation to those keys has to be on
    // the service before a test's first update.
    server.put("roots/2", testing_support::Route::metadata(
                              update_testing::current_rotation(test_keys().root_draft(), test_keys(1)).sign()));
    auto opened =
        distribution::open_store(profile() / "bootstrap" / "cache", std::string(bootstrap::compiled_anchor_document()));
    ASSERT_TRUE(opened) << failure_of(opened);
    // The optional exists because a store comes from a call that can fail and so cannot be a plain
    // member built with the fixture.
    store_.emplace(std::move(opened).value());
    auto service = distribution::open_service(distribution::ServiceSettings{server.url(), server.ca_pem()});
    ASSERT_TRUE(service) << failure_of(service);
    service_.emplace(std::move(service).value());
  }

  fs::path profile() const { return dir / "quilvane" / "launcher"; }
  fs::path runtime() const { return profile() / "runtime"; }
  fs::path records() const { return dir / "records"; }
  fs::path boot_record() const { return profile() / "boot-active.json"; }
  const distribution::Store& store() const { return *store_; }
  const distribution::Service& service() const { return *service_; }
  // The argument list holds the program name alone. The "--check-window" seen in records/runs is
  // therefore added by the activation or the run, not taken from here.
  bootstrap::Invocation invocation() const { return {{"quilvane-bootstrap"}, dir.path().string(), std::nullopt}; }

  // The script logs its version and arguments before it does anything else, so a launcher that
  // then fails its check is still counted by runs(). Paths stand between single quotes in the
  // shell text, so the temporary directory's name must hold no apostrophe.
  std::string launcher(const std::string& version, bool ready) const {
    std::string script =
        "#!/bin/sh\nprintf '%s %s\\n' " + version + " \"$*\" >> '" + (records() / "runs").string() + "'\n";
    // Readiness is shown by writing webview-check.json in the profile; the other kind of launcher
    // leaves no such file and exits with status 3.
    script += ready ? "printf '{\"view\":true}' > '" + (profile() / "webview-check.json").string() + "'\n" : "exit 3\n";
    return script;
  }
  // Builds the release without serving it. Nothing reaches the service until plan_of,
  // publish_archived or channel_answer puts it there, so a case chooses when the channel moves.
  ArchivedRelease release(const std::string& version, std::uint64_t sequence, bool ready = true,
                          const std::function<void(manifest_fixtures::ManifestDraft&)>& change = {}) const {
    return activation_testing::archived_release(version, sequence,
                                                activation_testing::launcher_files(version, launcher(version, ready)),
                                                test_keys(1), 2, change);
  }
  // plan_of publishes the release and runs the update; the test fails without a plan.
  Plan plan_of(const ArchivedRelease& release) {
    // Publishing also moves the channel to this release, so a plan made earlier for another
    // release becomes stale.
    activation_testing::publish_archived(server, release);
    auto plan = distribution::update(store(), service(), "launcher", "linux-x64", "stable");
    EXPECT_TRUE(plan) << failure_of(plan);
    // ASSERT cannot be used in a function that returns a value. The failure is recorded by EXPECT,
    // and an empty plan lets the test run on without dereferencing a missing one.
    return plan ? *plan : distribution::PlanForTests::empty();
  }
  // `slots` is passed to be changed in place: a success leaves the new pair in it, a failure
  // leaves it as it was. Tests that need the old value copy it first.
  Result<ActivatedLauncher> activate(const Plan& plan) {
    return bootstrap::activate_launcher(slots, store(), service(), runtime(), profile(), plan, invocation());
  }
  // install activates the release as a new generation and gives its entry.
  Entry install(const ArchivedRelease& release) {
    // The check on `activated` comes first, so `fresh` is not read from a failed result. Each
    // successful install also starts the launcher once, which the run counts further down include.
    auto activated = activate(plan_of(release));
    EXPECT_TRUE(activated && activated->fresh) << failure_of(activated);
    EXPECT_TRUE(slots.active.has_value());
    return slots.active.value_or(Entry{});
  }

  std::vector<std::string> runs() const {
    // Before the first launcher run the file does not exist; the stream then fails to open, the
    // loop ends at once and the list is empty.
    std::vector<std::string> lines;
    std::ifstream in(records() / "runs");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Lists whatever lies in runtime(), so a build directory left behind by a failed installation
  // shows up as an extra name.
  std::set<std::string> generations() const { return names_in(runtime()); }
  fs::path executable(const Entry& entry) const { return runtime() / entry.generation / "quilvane_launcher"; }
  // damage changes the library's bytes but not its length.
  void damage(const Entry& entry) const {
    const fs::path library = runtime() / entry.generation / "lib" / "libquilvane.so";
    std::string bytes = read_file(library);
    // Flipping one bit keeps the size, so verification has to fail on the digest ("Contenu
    // altéré") and not on the length. The library must not be empty, and a second call on the same
    // entry would put the original byte back.
    bytes[0] ^= 1;
    // Removing the file first makes the write create a new one, so the mode of the installed file
    // cannot stand in the way and another hard link to it would keep its bytes.
    fs::remove(library);
    write_file(library, bytes);
  }
  // Uses the program's own serialiser for the expected bytes.
  // FirstInstallationRecordsTheNewGenerationAlone compares against literal text, which keeps this
  // from being a circular check.
  static std::string record_of(const Slots& record) { return bootstrap::boot_record_json(record); }

  // Members are destroyed in reverse order, so the service, the store and the loopback server are
  // gone before the directory that holds their files is removed.
  TempDir dir;
  LoopbackHttps server;
  // Starts empty, as for a profile with nothing installed. It is the in-memory side of the boot
  // record, and a test may assign it to play a run that begins from another state.
  Slots slots;

 private:
  std::optional<distribution::Store> store_;
  std::optional<distribution::Service> service_;
};

TEST_F(Activation, FirstInstallationRecordsTheNewGenerationAlone) {
  const ArchivedRelease first = release("1.0.0", 1);
  auto activated = activate(plan_of(first));
  ASSERT_TRUE(activated) << failure_of(activated);
  EXPECT_TRUE(activated->fresh);

  ASSERT_TRUE(slots.active);
  EXPECT_FALSE(slots.previous);
  EXPECT_TRUE(bootstrap::is_generation_name(slots.active->generation)) << slots.active->generation;
  EXPECT_EQ(slots.active->manifest, first.digest());
  EXPECT_EQ(activated->executable, executable(*slots.active));
  EXPECT_EQ(generations(), (std::set<std::string>{slots.active->generation}));
  // The record is spelled out byte by byte: key order, no spaces, and an explicit null for the
  // missing previous slot. A change of format breaks this line even if reader and writer still
  // agree with each other.
  EXPECT_EQ(read_file(boot_record()), "{\"active\":{\"generation\":\"" + slots.active->generation +
                                          "\",\"manifest\":\"" + first.digest() + "\"},\"previous\":null}");
  EXPECT_EQ(fs::status(activated->executable).permissions(), fs::perms(0755));
  EXPECT_EQ(read_file(runtime() / slots.active->generation / "BUILD.json"), "{\"version\":\"1.0.0\"}");
  EXPECT_EQ(runs(), (std::vector<std::string>{"1.0.0 --check-window"}));
}

TEST_F(Activation, IntactActiveGenerationOfTheReleaseIsReusedAsItIs) {
  const ArchivedRelease first = release("1.0.0", 1);
  const Entry installed = install(first);
  const std::string record = read_file(boot_record());
  const Slots before = slots;

  // The plan is made before the requests are cleared because the update itself talks to the
  // service. What is counted afterwards comes from the activation alone.
  const Plan again = plan_of(first);
  server.clear_requests();
  auto activated = activate(again);
  ASSERT_TRUE(activated) << failure_of(activated);
  EXPECT_FALSE(activated->fresh);
  EXPECT_EQ(activated->executable, executable(installed));
  // Reuse must not turn the active slot into its own previous one, so both slots and the record's
  // bytes stay the same.
  EXPECT_EQ(slots, before);
  EXPECT_EQ(read_file(boot_record()), record);
  EXPECT_EQ(generations(), (std::set<std::string>{installed.generation}));
  EXPECT_EQ(runs().size(), 1u);  // the readiness check is the run's to make now
  // Verifying in place asks the service nothing.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Activation, AlteredActiveGenerationOfTheReleaseIsInstalledAgainAndRemoved) {
  const ArchivedRelease first = release("1.0.0", 1);
  const Entry damaged = install(first);
  damage(damaged);

  // The release is the same as the installed one, so only the check of the files on disk separates
  // this case from the reuse above.
  auto activated = activate(plan_of(first));
  ASSERT_TRUE(activated) << failure_of(activated);
  EXPECT_TRUE(activated->fresh);
  ASSERT_TRUE(slots.active);
  // The replacement gets a new directory name although the manifest digest is unchanged: a
  // generation is not repaired in place.
  EXPECT_NE(slots.active->generation, damaged.generation);
  EXPECT_EQ(slots.active->manifest, first.digest());
  EXPECT_FALSE(slots.previous);  // the altered one no longer verifies
  EXPECT_EQ(generations(), (std::set<std::string>{slots.active->generation}));
  EXPECT_EQ(read_file(boot_record()), record_of(slots));
}

TEST_F(Activation, NewReleaseKeepsTheOldActiveAsPreviousAndRemovesTheOldPrevious) {
  // The slots go from {1.0.0, none} to {1.0.1, 1.0.0} and then to {1.0.2, 1.0.1}. The directory of
  // 1.0.0 goes at the third step, when neither slot names it.
  const Entry one = install(release("1.0.0", 1));
  const Entry two = install(release("1.0.1", 2));
  EXPECT_EQ(slots.previous, one);
  EXPECT_EQ(generations(), (std::set<std::string>{one.generation, two.generation}));

  const Entry three = install(release("1.0.2", 3));
  EXPECT_EQ(slots, (Slots{three, two}));
  EXPECT_EQ(read_file(boot_record()), record_of(slots));
  EXPECT_EQ(generations(), (std::set<std::string>{two.generation, three.generation}));
  EXPECT_EQ(runs(), (std::vector<std::string>{"1.0.0 --check-window", "1.0.1 --check-window", "1.0.2 --check-window"}));
}

TEST_F(Activation, DamagedOldActiveIsRemovedAndTheIntactPreviousStays) {
  const Entry one = install(release("1.0.0", 1));
  const Entry two = install(release("1.0.1", 2));
  // Before the third installation the slots are {two, one}. As two no longer verifies, it cannot
  // become the previous slot, and one keeps that place instead of being pushed out.
  damage(two);

  const Entry three = install(release("1.0.2", 3));
  EXPECT_EQ(slots, (Slots{three, one}));
  EXPECT_EQ(generations(), (std::set<std::string>{one.generation, three.generation}));
}

TEST_F(Activation, OnlyTheActiveSlotIsConsideredForReuse) {
  const ArchivedRelease first = release("1.0.0", 1);
  const Entry kept = install(first);
  // Moves the intact generation to the previous slot in memory only. The release is then installed
  // a second time, so two directories with the same manifest digest stand side by side.
  slots = Slots{std::nullopt, kept};

  auto activated = activate(plan_of(first));
  ASSERT_TRUE(activated) << failure_of(activated);
  EXPECT_TRUE(activated->fresh);
  ASSERT_TRUE(slots.active);
  EXPECT_NE(slots.active->generation, kept.generation);
  EXPECT_EQ(slots.previous, kept);
  EXPECT_EQ(generations(), (std::set<std::string>{kept.generation, slots.active->generation}));
}

// ---- Failures: nothing of the new installation stays, and the record is what it was ---------

struct FailureCase {
  // Becomes the last part of the gtest name, so it must be unique in the list and made of letters,
  // digits or underscores.
  const char* name;
  // Gives the plan to activate, with 1.0.0 installed and active.
  Plan (*prepare)(Activation&);
  // The exact text of the error, compared whole.
  const char* failure;
  // Leaves out the one run that installing 1.0.0 causes, which the test adds itself.
  std::size_t launcher_runs;  // of the new release
};
// Without this gtest would print the struct as raw bytes in its messages.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Activation already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ActivationFailure : public Activation, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ActivationFailure, LeavesTheInstalledGenerationsAndTheRecord) {
  const Entry installed = install(release("1.0.0", 1));
  const std::string record = read_file(boot_record());
  const Slots before = slots;
  // The record and the slots were copied before this call, so a change made while the plan is
  // prepared would be noticed as well as one made by the activation.
  const Plan plan = GetParam().prepare(*this);

  EXPECT_EQ(failure_of(activate(plan)), GetParam().failure);
  EXPECT_EQ(slots, before);
  EXPECT_EQ(read_file(boot_record()), record);
  EXPECT_EQ(generations(), (std::set<std::string>{installed.generation}));
  EXPECT_EQ(runs().size(), 1 + GetParam().launcher_runs);
}

// The channel document of `release`, served once in place of the current one.
testing_support::Fault channel_answer(LoopbackHttps& server, const ArchivedRelease& release) {
  // The manifest and the archive are put on the service for good, but the channel document goes
  // only into the returned answer. The channel therefore stays where it is until the script
  // reaches that answer.
  server.put(update_testing::manifest_path(release.release),
             testing_support::Route::metadata(release.release.manifest));
  server.put_object(release.archive);
  // Signed once and kept, so that the body and the ETag below are taken from the same bytes.
  const std::string document = release.release.decision.sign();
  testing_support::Fault fault;
  fault.body = document;
  fault.set_headers = {{"ETag", "\"" + testing_support::sha256_hex_of(document) + "\""}};
  return fault;
}

// The lambdas capture nothing, which lets them convert to the plain function pointers in
// FailureCase; whatever they need comes through `fixture`.
INSTANTIATE_TEST_SUITE_P(
    , ActivationFailure,
    ::testing::Values(
        FailureCase{"InterfaceVersionOne",
                    [](Activation& fixture) {
                      return fixture.plan_of(fixture.release("1.0.1", 2, true, [](manifest_fixtures::ManifestDraft& m) {
                        // Interface 2 is accepted in the LocateLauncher cases and 1 is not, so
                        // this value lies just below the limit.
                        m.provides.set("launcherApi", distribution::JsonValue::unsigned_integer(1));
                      }));
                    },
                    "Version de l'interface non prise en charge", 0},
        FailureCase{"LauncherNotListed",
                    [](Activation& fixture) {
                      // Only a plan made by hand can lack it: manifest validation insists on it.
                      Plan plan = fixture.plan_of(fixture.release("1.0.1", 2));
                      std::erase_if(distribution::PlanForTests::parts(plan).manifest.files,
                                    [](const auto& f) { return f.path == "quilvane_launcher"; });
                      // Same version as the plan, so the remaining files still match the manifest.
                      // The launcher is the last file of the list, which is why pop_back drops it
                      // and why its content can be empty here.
                      activation_testing::Files files = activation_testing::launcher_files("1.0.1", "");
                      files.pop_back();
                      const std::string zip = activation_testing::zip_of_files(files);
                      fixture.server.put_object(zip);
                      // The plan's archive entry must describe the new zip. With the old size and
                      // digest the activation would stop on the archive and not on the absent
                      // launcher.
                      distribution::PlanForTests::parts(plan).manifest.archive =
                          testing_support::object_for(zip, "zip");
                      return plan;
                    },
                    "Lanceur absent", 0},
        FailureCase{"NoArchive",
                    [](Activation& fixture) {
                      Plan plan = fixture.plan_of(fixture.release("1.0.1", 2));
                      distribution::PlanForTests::parts(plan).manifest.archive.reset();
                      fixture.server.clear_requests();
                      return plan;
                    },
                    "Archive du lanceur manquante", 0},
        FailureCase{"ArchiveGoneFromTheService",
                    [](Activation& fixture) {
                      const ArchivedRelease next = fixture.release("1.0.1", 2);
                      Plan plan = fixture.plan_of(next);
                      // The object goes after the update has succeeded, so the plan is valid and
                      // the failure belongs to the download.
                      fixture.server.remove("objects/" + testing_support::sha256_hex_of(next.archive));
                      return plan;
                    },
                    "BAD_OBJECT", 0},
        FailureCase{"LauncherNotReady",
                    [](Activation& fixture) { return fixture.plan_of(fixture.release("1.0.1", 2, false)); },
                    "Démarrage du lanceur interrompu", 1},
        FailureCase{"ChannelMovedBeforeTheReadinessCheck",
                    [](Activation& fixture) {
                      Plan plan = fixture.plan_of(fixture.release("1.0.1", 2));
                      // The plan still names 1.0.1 while the channel already names 1.0.2. This is
                      // found before the launcher is started, hence zero runs, unlike the next
                      // case.
                      activation_testing::publish_archived(fixture.server, fixture.release("1.0.2", 3));
                      return plan;
                    },
                    "STALE_PLAN", 0},
        FailureCase{"ChannelMovedDuringTheReadinessCheck",
                    [](Activation& fixture) {
                      Plan plan = fixture.plan_of(fixture.release("1.0.1", 2));
                      // The confirmation before the check still sees 1.0.1, the one after it 1.0.2.
                      fixture.server.script(
                          update_testing::kChannelPath,
                          {testing_support::Fault{}, channel_answer(fixture.server, fixture.release("1.0.2", 3))});
                      return plan;
                    },
                    "STALE_PLAN", 1}),
    [](const auto& p) { return std::string(p.param.name); });

// The record is the last step that can fail, and the proven generation still goes with it.
TEST_F(Activation, RecordThatCannotBeWrittenDeletesTheBuildDirectory) {
  fs::create_directory(boot_record());  // nothing can be renamed over it
  // Error 21 is EISDIR: rename cannot put a file over a directory.
  EXPECT_EQ(failure_of(activate(plan_of(release("1.0.0", 1)))), "Is a directory (os error 21)");
  EXPECT_EQ(slots, Slots{});
  EXPECT_TRUE(generations().empty());
  // The launcher did run, which shows that the failure came after the readiness check.
  EXPECT_EQ(runs(), (std::vector<std::string>{"1.0.0 --check-window"}));
}

// A flush that fails after the rename leaves the new record in place: the generation it names
// must still be there, and so must the old ones, since the record may yet not survive a crash.
TEST_F(Activation, RecordFlushThatFailsAfterTheRenameKeepsEveryGeneration) {
  const Entry one = install(release("1.0.0", 1));
  const Entry two = install(release("1.0.1", 2));
  const Slots before = slots;
  const Plan plan = plan_of(release("1.0.2", 3));
  {
    // profile() is the directory that holds the boot record, so its flush is the one that makes a
    // rename there durable. The inner scope ends the fault before the checks and the second
    // activation.
    fault_testing::FailingDirectoryFlush failing(profile());
    EXPECT_EQ(failure_of(activate(plan)), "Input/output error (os error 5)");
  }
  // Memory and disk differ on purpose here: the caller's slots keep the old pair while the record
  // already names the new generation. The test must therefore read the new entry from the file.
  EXPECT_EQ(slots, before);
  auto written = bootstrap::load_boot_record(boot_record());
  ASSERT_TRUE(written) << failure_of(written);
  ASSERT_TRUE(written->active);
  EXPECT_EQ(written->active->manifest, plan.decision().manifest_sha256);
  EXPECT_EQ(written->previous, two);
  // With a normal end 1.0.0 would be gone. It stays because the old record, {1.0.1, 1.0.0}, could
  // come back after a crash and would need its directories.
  EXPECT_EQ(generations(), (std::set<std::string>{one.generation, two.generation, written->active->generation}));
  EXPECT_EQ(failure_of(bootstrap::verify_slot(store(), runtime(), *written->active)), "");

  // The next run starts from that record and finds its active generation intact.
  slots = *written;
  auto reused = activate(plan);
  ASSERT_TRUE(reused) << failure_of(reused);
  EXPECT_FALSE(reused->fresh);
  EXPECT_EQ(reused->executable, executable(*written->active));
}

TEST_F(Activation, NotEnoughSpaceStopsBeforeTheDownload) {
  Plan plan = plan_of(release("1.0.0", 1));
  // Twice 2^62 is 2^63, which still fits in 64 bits, so the requirement is a true sum and not the
  // clamped maximum.
  distribution::PlanForTests::parts(plan).manifest.archive->size = std::uint64_t{1} << 62;
  server.clear_requests();
  const std::string failure = failure_of(activate(plan));
  EXPECT_TRUE(failure.starts_with("Espace insuffisant. Il manque ")) << failure;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(generations().empty());
  EXPECT_FALSE(fs::exists(boot_record()));
}

TEST(SpaceRequirement, IsTwiceTheArchivePlusTheFiles) {
  distribution::Manifest manifest;
  manifest.archive = testing_support::object_for("abc", "zip");
  manifest.files = {{"a", 10, "", {}, {}}, {"b", 100, "", {}, {}}};
  // The archive is 3 bytes, so 2 * 3 + 10 + 100 = 116.
  EXPECT_EQ(bootstrap::space_requirement(manifest), 116u);
  manifest.archive->size = ~std::uint64_t{0};
  // Twice the largest 64-bit value would wrap round to a small number and let the space check
  // pass; the result stays at the maximum instead.
  EXPECT_EQ(bootstrap::space_requirement(manifest), ~std::uint64_t{0});
}

// ---- The build directory -------------------------------------------------------------------

TEST(CreateBuildDirectory, DrawsAgainWhileTheNameIsTaken) {
  TempDir dir;
  fs::create_directory(dir / "build-AAAAAAAAAAAAAAAA");
  std::vector<std::string> draws = {"AAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBB"};
  std::size_t next = 0;
  // `at` throws if a third name is asked for, so the test also fails when drawing goes on after a
  // free name was found.
  auto created = bootstrap::create_build_directory(dir.path(), [&] { return draws.at(next++); });
  ASSERT_TRUE(created) << failure_of(created);
  EXPECT_EQ(*created, dir / "build-BBBBBBBBBBBBBBBB");
  EXPECT_TRUE(fs::is_directory(*created));
  EXPECT_TRUE(fs::is_empty(*created));
}

TEST(CreateBuildDirectory, GivesUpAfterAllDrawsAreTaken) {
  TempDir dir;
  fs::create_directory(dir / "build-AAAAAAAAAAAAAAAA");
  int draws = 0;
  // Gives the taken name each time, so the loop can end only through its own limit of 65536 draws.
  auto created = bootstrap::create_build_directory(dir.path(), [&] {
    ++draws;
    return std::string("AAAAAAAAAAAAAAAA");
  });
  EXPECT_EQ(failure_of(created), "too many temporary files exist");
  EXPECT_EQ(draws, 65536);
  // A missing parent directory is not a taken name: the error is passed on at once, not hidden
  // behind the "too many" text after repeated draws.
  EXPECT_EQ(failure_of(bootstrap::create_build_directory(dir / "missing", bootstrap::random_build_suffix)),
            "No such file or directory (os error 2)");
}

TEST(CreateBuildDirectory, RealDrawsMakeGenerationNames) {
  // The names are random, so several are drawn to make a suffix of the wrong form more likely to
  // show.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "build-" + bootstrap::random_build_suffix();
    EXPECT_TRUE(bootstrap::is_generation_name(name)) << name;
  }
}

// ---- Locating the launcher in a directory ---------------------------------------------------

struct LocateCase {
  const char* name;
  // Runs once the manifest and the directory agree, so each case introduces a single difference on
  // one side or the other.
  void (*change)(distribution::Manifest&, const fs::path& directory);
  // An empty text stands for success, as failure_of gives "" for a result that holds a value.
  const char* failure;
};
void PrintTo(const LocateCase& c, std::ostream* os) { *os << c.name; }

class LocateLauncher : public ::testing::TestWithParam<LocateCase> {};

TEST_P(LocateLauncher, Cases) {
  TempDir dir;
  const fs::path generation = dir / "build-0123456789abcdef";
  distribution::Manifest manifest;
  manifest.provides.launcher_api = 3;
  // Directory and manifest are filled from the same list in the same order. The cases rely on that
  // order: files[0] is BUILD.json, files[1] the library and the last one the launcher.
  for (const auto& [path, bytes] : activation_testing::launcher_files("1.0.0", "#!/bin/sh\n")) {
    fs::create_directories((generation / path).parent_path());
    write_file(generation / path, bytes);
    manifest.files.push_back({path, bytes.size(), testing_support::sha256_hex_of(bytes), {}, {}});
  }
  GetParam().change(manifest, generation);
  auto located = bootstrap::locate_launcher(generation, manifest);
  EXPECT_EQ(failure_of(located), GetParam().failure);
  if (located) {
    EXPECT_EQ(*located, generation / "quilvane_launcher");
  }
}

INSTANTIATE_TEST_SUITE_P(
    , LocateLauncher,
    ::testing::Values(
        LocateCase{"Intact", [](distribution::Manifest&, const fs::path&) {}, ""},
        LocateCase{"InterfaceTwo", [](distribution::Manifest& m, const fs::path&) { m.provides.launcher_api = 2; }, ""},
        LocateCase{"InterfaceOne", [](distribution::Manifest& m, const fs::path&) { m.provides.launcher_api = 1; },
                   "Version de l'interface non prise en charge"},
        LocateCase{"InterfaceAbsent",
                   [](distribution::Manifest& m, const fs::path&) { m.provides.launcher_api.reset(); },
                   "Version de l'interface non prise en charge"},
        // The installed launcher is then foreign to the list, but no file is looked at.
        LocateCase{"LauncherNotListed", [](distribution::Manifest& m, const fs::path&) { m.files.pop_back(); },
                   "Lanceur absent"},
        LocateCase{"LauncherListedInOtherCase",
                   [](distribution::Manifest& m, const fs::path&) { m.files.back().path = "Quilvane_launcher"; },
                   "Lanceur absent"},
        LocateCase{"ForeignFile", [](distribution::Manifest&, const fs::path& d) { write_file(d / "notes.txt", "x"); },
                   "Fichier étranger à la version installée"},
        LocateCase{"MissingFile", [](distribution::Manifest&, const fs::path& d) { fs::remove(d / "BUILD.json"); },
                   "Un ou plusieurs fichiers sont manquants."},
        LocateCase{"AlteredFile",
                   [](distribution::Manifest& m, const fs::path&) {
                     // The size stays right and only the digest is wrong, so the content is what
                     // gets reported; TruncatedFile below does the reverse with the size.
                     m.files[1].sha256 = testing_support::sha256_hex_of("other");
                   },
                   "Fichier à réparer — lib/libquilvane.so: Contenu altéré"},
        LocateCase{"TruncatedFile", [](distribution::Manifest& m, const fs::path&) { m.files[0].size += 1; },
                   "Fichier à réparer — BUILD.json: Taille incorrecte"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Slot verification ----------------------------------------------------------------------

struct SlotCase {
  const char* name;
  // May edit the entry, the files on disk or both; the generation it starts from is freshly
  // installed and intact.
  void (*change)(Entry&, Activation&);
  const char* failure;
};
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class VerifySlot : public Activation, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(VerifySlot, Cases) {
  Entry entry = install(release("1.0.0", 1));
  // Taken before the change, which may rewrite entry.generation.
  const fs::path launcher = executable(entry);
  GetParam().change(entry, *this);
  auto verified = bootstrap::verify_slot(store(), runtime(), entry);
  EXPECT_EQ(failure_of(verified), GetParam().failure);
  if (verified) {
    EXPECT_EQ(*verified, launcher);
  }
  // The same verdict when the slot's files were checked ahead (or nothing could be begun).
  const std::unique_ptr<bootstrap::GenerationCheck> ahead = bootstrap::check_ahead(store(), runtime(), entry);
  // For some of these entries no check can be begun and `ahead` is null. verify_slot must then
  // give the same error as it does without the argument.
  EXPECT_EQ(failure_of(bootstrap::verify_slot(store(), runtime(), entry, ahead.get())), GetParam().failure);
}

INSTANTIATE_TEST_SUITE_P(
    , VerifySlot,
    ::testing::Values(
        SlotCase{"Installed", [](Entry&, Activation&) {}, ""},
        SlotCase{"ManifestWithoutReceipt",
                 [](Entry& e, Activation&) { e.manifest = testing_support::sha256_hex_of("another manifest"); },
                 "UNTRUSTED: unknown manifest"},
        SlotCase{"ManifestDigestInUpperCase",
                 [](Entry& e, Activation&) {
                   // toupper needs a value in the range of unsigned char, hence the inner cast.
                   // The digest names the same bytes in upper case, yet it is refused as a form,
                   // with a shorter text than an unknown manifest gets.
                   for (char& c : e.manifest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 },
                 "UNTRUSTED"},
        SlotCase{"StoredManifestGone",
                 [](Entry& e, Activation& fixture) { fs::remove(fixture.store().manifest_path(e.manifest)); },
                 "missing manifest"},
        SlotCase{"BadGenerationName", [](Entry& e, Activation&) { e.generation = "build-0123456789abcde"; },
                 "Identité de version invalide"},
        SlotCase{"MissingGeneration", [](Entry& e, Activation&) { e.generation = "build-0000000000000000"; },
                 "No such file or directory (os error 2)"},
        SlotCase{"GenerationIsALink",
                 [](Entry& e, Activation& fixture) {
                   // The link has a well-formed name and leads to an intact generation, so its
                   // files would verify. It is refused because the path does not stay where the
                   // name says.
                   fs::create_directory_symlink(fixture.runtime() / e.generation,
                                                fixture.runtime() / "build-1111111111111111");
                   e.generation = "build-1111111111111111";
                 },
                 "Chemin inattendu"},
        SlotCase{"FileAltered", [](Entry& e, Activation& fixture) { fixture.damage(e); },
                 "Fichier à réparer — lib/libquilvane.so: Contenu altéré"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Activation, FirstUsableSlotTakesTheFirstThatVerifies) {
  const Entry one = install(release("1.0.0", 1));
  const Entry two = install(release("1.0.1", 2));
  using Pair = std::array<std::optional<Entry>, 2>;
  // Passes no check made ahead, so each call reads the slots' files again and sees the damage done
  // in between.
  auto first = [&](const Pair& pair) { return bootstrap::first_usable_slot(pair, store(), runtime()); };

  auto both = first(Pair{two, one});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->entry, two);
  EXPECT_EQ(both->executable, executable(two));
  auto after_absent = first(Pair{std::nullopt, one});
  ASSERT_TRUE(after_absent);
  EXPECT_EQ(after_absent->entry, one);

  damage(two);
  auto after_damaged = first(Pair{two, one});
  ASSERT_TRUE(after_damaged);
  EXPECT_EQ(after_damaged->entry, one);
  damage(one);
  // With both slots damaged, and with both absent on the next line, the answer is empty and
  // carries no error text.
  EXPECT_FALSE(first(Pair{two, one}));
  EXPECT_FALSE(first(Pair{std::nullopt, std::nullopt}));
}

// A check ahead stands for its own slot only, and only until it is stopped.
TEST_F(Activation, CheckAheadStandsForItsSlotOnly) {
  const Entry one = install(release("1.0.0", 1));
  const Entry two = install(release("1.0.1", 2));
  const std::string altered = "Fichier à réparer — lib/libquilvane.so: Contenu altéré";

  damage(one);
  auto ahead = bootstrap::check_ahead(store(), runtime(), two);
  ASSERT_TRUE(ahead);
  // The check belongs to the intact slot. Were it taken for this one, the damage would go unseen.
  EXPECT_EQ(failure_of(bootstrap::verify_slot(store(), runtime(), one, ahead.get())), altered);
  EXPECT_EQ(failure_of(bootstrap::verify_slot(store(), runtime(), two, ahead.get())), "");
  using Pair = std::array<std::optional<Entry>, 2>;
  // The damaged slot comes first and is passed over; the second is then accepted with the help of
  // its own check.
  auto usable = bootstrap::first_usable_slot(Pair{one, two}, store(), runtime(), ahead.get());
  ASSERT_TRUE(usable);
  EXPECT_EQ(usable->entry, two);

  // Stopped, it is not asked: the slot is checked as it is now.
  ahead->stop();
  damage(two);
  EXPECT_EQ(failure_of(bootstrap::verify_slot(store(), runtime(), two, ahead.get())), altered);

  // Nothing is begun for a slot that would not verify before its files are read.
  EXPECT_FALSE(bootstrap::check_ahead(store(), runtime(), std::nullopt));
  EXPECT_FALSE(
      bootstrap::check_ahead(store(), runtime(), Entry{two.generation, testing_support::sha256_hex_of("other")}));
  EXPECT_FALSE(bootstrap::check_ahead(store(), runtime(), Entry{"build-0123456789abcde", two.manifest}));
}

// Activation reuses the active generation on the verdict of the check ahead, and stops it once a
// new installation begins.
TEST_F(Activation, CheckAheadServesTheReuseOfTheActiveGeneration) {
  const ArchivedRelease first = release("1.0.0", 1);
  const Entry installed = install(first);
  const Plan again = plan_of(first);

  auto ahead = bootstrap::check_ahead(store(), runtime(), slots.active);
  // Called directly because the fixture's activate() has no parameter for a check made ahead.
  auto reused = bootstrap::activate_launcher(slots, store(), service(), runtime(), profile(), again, invocation(), {},
                                             ahead.get());
  ASSERT_TRUE(reused) << failure_of(reused);
  EXPECT_FALSE(reused->fresh);
  EXPECT_EQ(reused->executable, executable(installed));

  // Damaged after the check ahead began is as damaged before: the run's check is the one that counts.
  damage(installed);
  ahead = bootstrap::check_ahead(store(), runtime(), slots.active);
  auto reinstalled = bootstrap::activate_launcher(slots, store(), service(), runtime(), profile(), again, invocation(),
                                                  {}, ahead.get());
  ASSERT_TRUE(reinstalled) << failure_of(reinstalled);
  EXPECT_TRUE(reinstalled->fresh);
  // The verdict on the damaged files leads to a new installation, just as it does without a check
  // ahead.
  EXPECT_NE(slots.active->generation, installed.generation);

  // A copy, since the next activation replaces slots.active and this entry is needed afterwards as
  // the expected previous slot.
  const Entry second = *slots.active;
  ahead = bootstrap::check_ahead(store(), runtime(), slots.active);
  auto newer = bootstrap::activate_launcher(slots, store(), service(), runtime(), profile(),
                                            plan_of(release("1.0.1", 2)), invocation(), {}, ahead.get());
  ASSERT_TRUE(newer) << failure_of(newer);
  EXPECT_TRUE(newer->fresh);
  EXPECT_EQ(slots.previous, second);
  // Stopped by the installation: asked now, it gives nothing and the slot is checked afresh.
  damage(second);
  // The directory still exists because it is the previous slot now, so the altered file is what
  // fails and not a missing path.
  EXPECT_EQ(failure_of(bootstrap::verify_slot(store(), runtime(), second, ahead.get())),
            "Fichier à réparer — lib/libquilvane.so: Contenu altéré");
}

// ---- The run's fallback ---------------------------------------------------------------------
// In process the run's update cannot reach any service, so it always fails and the installed
// slots are all that can be used.

// stable_part drops what varies between two identical failures: libcurl tells how long the
// refused connection took ("after 0 ms", "after 1 ms").
std::string stable_part(const std::string& text) {
  // Both sides of a comparison go through this: "after 0 ms" and "after 12 ms" become the same
  // text, and a message without such a part is left unchanged.
  return std::regex_replace(text, std::regex(" after [0-9]+ ms"), " after … ms");
}

class Fallback : public Activation {
 public:
  // The run receives just the invocation, so it finds the installed slots through the files under
  // the profile. The fixture's `slots` and loopback server play no part, and `slots` is not
  // brought up to date by it.
  Result<> run(bool check_window = true) const { return bootstrap::run_bootstrap(invocation(), check_window); }
  // The update error this build's run meets.
  std::string update_failure() const {
    // Makes the run's own update attempt again, with the same kind of store and service, to learn
    // the error text instead of writing it out in the tests.
    auto store = bootstrap::open_bootstrap_store(profile());
    EXPECT_TRUE(store) << failure_of(store);
    auto service = bootstrap::open_bootstrap_service();
    EXPECT_TRUE(service) << failure_of(service);
    // Keeps the dereferences below from touching a failed result; the EXPECTs above have already
    // failed the test.
    if (!store || !service) return "";
    const std::string text = failure_of(distribution::update(*store, *service, "launcher", "linux-x64", "stable"));
    EXPECT_TRUE(text.starts_with("NETWORK")) << text;
    return text;
  }
  fs::path recovery() const { return profile() / "boot-recovery.json"; }
};

TEST_F(Fallback, WithNothingInstalledTheRunFailsOverTheUpdateError) {
  EXPECT_EQ(stable_part(failure_of(run())), stable_part("Aucun lanceur vérifié disponible: " + update_failure()));
  // The recovery record tells of a fallback that was used. With no slot to fall back on, the error
  // goes to the caller and no file is written.
  EXPECT_FALSE(fs::exists(recovery()));
}

TEST_F(Fallback, IntactActiveSlotIsUsedAndTheUpdateErrorRecorded) {
  install(release("1.0.0", 1));
  const std::string record = read_file(boot_record());
  EXPECT_EQ(failure_of(run()), "");
  // The file holds a single JSON string, the update error, quoted and escaped by json_string.
  EXPECT_EQ(stable_part(read_file(recovery())), stable_part(bootstrap::json_string(update_failure())));
  EXPECT_EQ(read_file(boot_record()), record);
  // Not installed by this run, so the readiness check runs once, on the fallback.
  EXPECT_EQ(runs(), (std::vector<std::string>{"1.0.0 --check-window", "1.0.0 --check-window"}));
}

TEST_F(Fallback, RecoveryRecordThatCannotBeWrittenIsIgnored) {
  install(release("1.0.0", 1));
  // A directory with something in it takes the record's place, so writing the record fails while
  // the launcher must still be started.
  fs::create_directories(recovery() / "occupied");  // nothing can be renamed over it
  EXPECT_EQ(failure_of(run()), "");
  EXPECT_TRUE(fs::is_directory(recovery() / "occupied"));
  EXPECT_EQ(runs(), (std::vector<std::string>{"1.0.0 --check-window", "1.0.0 --check-window"}));
}

TEST_F(Fallback, DamagedActiveFallsBackToThePrevious) {
  install(release("1.0.0", 1));
  damage(install(release("1.0.1", 2)));
  const std::string record = read_file(boot_record());
  EXPECT_EQ(failure_of(run()), "");
  EXPECT_EQ(runs().back(), "1.0.0 --check-window");
  // Two runs come from the installations and one from the fallback; the damaged 1.0.1 is not
  // started again.
  EXPECT_EQ(runs().size(), 3u);
  // Falling back changes no slot: the record goes on naming the damaged generation as active.
  EXPECT_EQ(read_file(boot_record()), record);
}

TEST_F(Fallback, NoSlotThatVerifiesFailsTheRun) {
  damage(install(release("1.0.0", 1)));
  EXPECT_EQ(stable_part(failure_of(run())), stable_part("Aucun lanceur vérifié disponible: " + update_failure()));
  EXPECT_FALSE(fs::exists(recovery()));
  // The one run is that of the installation, so the damaged launcher was not started.
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(Fallback, LauncherThatCannotStartFailsTheNormalRun) {
  const Entry installed = install(release("1.0.0", 1));
  // Modes are not part of what verifies: the slot is usable, the start is not.
  fs::permissions(executable(installed), fs::perms(0644));
  EXPECT_EQ(failure_of(run(false)), "Lancement impossible: Permission denied (os error 13)");
  // The recovery record is there although the start failed, so it is written before the launcher
  // is started.
  EXPECT_EQ(stable_part(read_file(recovery())), stable_part(bootstrap::json_string(update_failure())));
}

}  // namespace
