// The program as a player meets it: exit code, standard error, "boot-error.json" and the dialog.

#include "support/program_runner.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap/durable_json.hpp"
#include "bootstrap/profile.hpp"
#include "desktop.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using bootstrap_testing::Outcome;
using bootstrap_testing::run_program;
using bootstrap_testing::ZenityStandIn;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Compared whole, so any change to the wording breaks each lock case below. Error 11 is EAGAIN on
// Linux, what a non-blocking lock attempt gets while another holder has the lock.
const std::string kLockHeld =
    "Une autre instance utilise cette installation: Resource temporarily unavailable (os error 11)";

class Program : public ::testing::Test {
 public:
  fs::path data() const { return dir_ / "data"; }
  fs::path profile() const { return data() / "quilvane" / "launcher"; }
  fs::path error_record() const { return profile() / "boot-error.json"; }
  std::vector<std::string> environment() const {
    return {"PATH=" + zenity_.directory().string() + ":/usr/bin:/bin", "XDG_DATA_HOME=" + data().string(),
            "HOME=" + (dir_ / "home").string()};
  }
  // Holds the instance lock from this process, as a running bootstrap would.
  void hold_lock() {
    // Most tests call this with no profile directory made yet, so acquiring the lock has to create
    // the missing directories too.
    auto lock = bootstrap::acquire_instance_lock(profile());
    ASSERT_TRUE(lock) << distribution::failure_text(lock.error());
    // Kept in the fixture so that the lock outlasts this function and is still held while the
    // program runs.
    lock_ = std::move(*lock);
  }
  // The complete argument list in order, so an added, missing or moved option fails the
  // comparison.
  std::vector<std::string> dialog(const std::string& text) const {
    return {"--no-markup", "--error", "--title", "Quilvane", "--text", text};
  }

  // Declared first because the initialiser of zenity_ uses it. Destruction runs in reverse, so the
  // lock is released before the directory goes.
  TempDir dir_;
  ZenityStandIn zenity_{dir_ / "bin"};
  distribution::UniqueFd lock_;
};

struct FailureCase {
  const char* name;
  std::vector<std::string> arguments;
  // Runs before the program starts and sets up the state that makes it fail.
  void (*prepare)(Program&);
  // Without a line end: the test adds one for standard error, encodes the text as a JSON string
  // for the record and passes it bare to the dialog.
  std::string text;
  bool error_record;  // whether "boot-error.json" is written
  bool dialog;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failures : public Program, public ::testing::WithParamInterface<FailureCase> {};

// Follows one failure text through standard error, the record and the dialog, and checks that the
// channels a case excludes stayed unused.
TEST_P(Failures, AreReportedAsSpecified) {
  const auto& c = GetParam();
  c.prepare(*this);
  Outcome outcome = run_program(c.arguments, environment());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.standard_error, c.text + "\n");
  if (c.error_record) {
    EXPECT_EQ(read_file(error_record()), bootstrap::json_string(c.text));
    struct stat status{};
    ASSERT_EQ(::stat(error_record().c_str(), &status), 0);
    // The mask drops the file type bits: a regular file of mode 0100600 gives 0600, readable and
    // writable by its owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  } else {
    EXPECT_FALSE(fs::exists(error_record()));
  }
  if (c.dialog) {
    EXPECT_EQ(zenity_.arguments(), dialog(c.text));
    // Checked once the program has ended, so a program that left its dialog running could be
    // caught without this marker.
    EXPECT_TRUE(fs::exists(zenity_.finished())) << "the program must wait for the dialog";
  } else {
    EXPECT_EQ(zenity_.arguments(), std::nullopt);
  }
}

void nothing(Program&) {}
void lock_held(Program& p) { p.hold_lock(); }
// The link leads to a real directory, so the refusal is due to the link itself and not to a
// missing target.
void bootstrap_is_a_link(Program& p) {
  fs::create_directories(p.profile());
  fs::create_directory(p.profile().parent_path() / "elsewhere");
  fs::create_directory_symlink(p.profile().parent_path() / "elsewhere", p.profile() / "bootstrap");
}
void runtime_is_a_file(Program& p) {
  fs::create_directories(p.profile());
  write_file(p.profile() / "runtime", "");
}
// The second name raises the file's link count to 2 while the record stays a regular file, so a
// check of the file type alone would let it through.
void boot_record_hard_linked(Program& p) {
  fs::create_directories(p.profile());
  write_file(p.profile() / "boot-active.json", "{}");
  fs::create_hard_link(p.profile() / "boot-active.json", p.profile() / "copy.json");
}
// The target holds a record with both entries null, so the link is what sets this case apart from
// an ordinary empty record.
void boot_record_is_a_link(Program& p) {
  fs::create_directories(p.profile());
  write_file(p.profile() / "real.json", R"({"active":null,"previous":null})");
  fs::create_symlink(p.profile() / "real.json", p.profile() / "boot-active.json");
}
// A plain blocking open for reading would wait forever here, as the pipe has no writer. The case
// therefore also shows that the program fails instead of hanging.
void boot_record_is_a_fifo(Program& p) {
  fs::create_directories(p.profile());
  ASSERT_EQ(::mkfifo((p.profile() / "boot-active.json").c_str(), 0600), 0);
}

// The mode is an exact match at any position: "--check-window" between two other arguments
// suppresses the dialog, while "--check-windows" does not. The local channel cases expect no
// record, unlike the lock and path cases. Names must be unique and hold only letters, digits or
// underscores, as they become part of the test names.
INSTANTIATE_TEST_SUITE_P(
    , Failures,
    ::testing::Values(
        FailureCase{"LockHeldCheckWindow", {"--check-window"}, lock_held, kLockHeld, true, false},
        FailureCase{"LockHeldShowsDialog", {}, lock_held, kLockHeld, true, true},
        FailureCase{"CheckWindowAnywhere", {"--stay-open", "--check-window", "x"}, lock_held, kLockHeld, true, false},
        FailureCase{"CheckWindowPrefixIsNotTheMode", {"--check-windows"}, lock_held, kLockHeld, true, true},
        FailureCase{"LocalPortRefused", {"--local-port=1"}, nothing, "Canal local désactivé", false, true},
        FailureCase{"LocalPortalRefusedInCheckWindow",
                    {"--check-window", "--local-portal"},
                    nothing,
                    "Canal local désactivé",
                    false,
                    false},
        FailureCase{
            "BootstrapDirectoryIsALink", {"--check-window"}, bootstrap_is_a_link, "Chemin inattendu", true, false},
        FailureCase{"RuntimeIsAFile", {"--check-window"}, runtime_is_a_file, "Chemin inattendu", true, false},
        FailureCase{
            "BootRecordHardLinked", {"--check-window"}, boot_record_hard_linked, "Lien physique interdit", true, false},
        FailureCase{"BootRecordIsALink", {"--check-window"}, boot_record_is_a_link, "Chemin inattendu", true, false},
        FailureCase{"BootRecordIsAFifo", {"--check-window"}, boot_record_is_a_fifo, "Chemin inattendu", true, false}),
    [](const auto& p) { return std::string(p.param.name); });

// The fixture only names the data directory and never creates it here, so its absence afterwards
// shows that the refusal came before any profile was made.
TEST_F(Program, LocalPortRefusedBeforeAnythingIsTouched) {
  Outcome outcome = run_program({"--check-window", "--local-port"}, environment());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.standard_error, "Canal local désactivé\n");
  EXPECT_FALSE(fs::exists(data()));
}

// With neither HOME nor XDG_DATA_HOME there is no place for a record, so the dialog and standard
// error alone carry the text.
TEST_F(Program, NoProfileLocationWritesNoRecord) {
  Outcome outcome = run_program({}, {"PATH=" + zenity_.directory().string() + ":/usr/bin:/bin"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.standard_error, "Profil utilisateur absent\n");
  EXPECT_EQ(zenity_.arguments(), dialog("Profil utilisateur absent"));
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(Program, RelativeHomeIsRefused) {
  Outcome outcome = run_program({"--check-window"}, {"HOME=relative", "XDG_DATA_HOME=data"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.standard_error, "Emplacement de profil invalide\n");
}

// PATH names a directory that was never made, so no zenity can be found. The record and standard
// error must not depend on the dialog.
TEST_F(Program, DialogThatCannotStartStillExitsOne) {
  hold_lock();
  Outcome outcome = run_program({}, {"PATH=" + (dir_ / "empty").string(), "XDG_DATA_HOME=" + data().string()});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.standard_error, kLockHeld + "\n");
  EXPECT_EQ(read_file(error_record()), bootstrap::json_string(kLockHeld));
}

TEST_F(Program, DialogThatFailsStillExitsOne) {
  hold_lock();
  write_file(zenity_.directory() / "zenity", "#!/bin/sh\nexit 5\n");
  Outcome outcome = run_program({}, environment());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.standard_error, kLockHeld + "\n");
}

// Standard error cannot be checked in this run; the point is that a failed write there stops
// neither the record nor the dialog.
TEST_F(Program, ClosedStandardErrorStillRecordsAndShows) {
  hold_lock();
  Outcome outcome = run_program({}, environment(), /*broken_stderr=*/true);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(read_file(error_record()), bootstrap::json_string(kLockHeld));
  EXPECT_EQ(zenity_.arguments(), dialog(kLockHeld));
}

TEST_F(Program, EarlierErrorRecordIsReplaced) {
  fs::create_directories(profile());
  // Valid JSON of the same form as a real record, so the comparison below fails if the old text is
  // kept or appended to.
  write_file(error_record(), "\"an older failure\"");
  hold_lock();
  Outcome outcome = run_program({"--check-window"}, environment());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(read_file(error_record()), bootstrap::json_string(kLockHeld));
}

// zenity refuses accented text under a locale that is not UTF-8, so the dialog then runs under
// C.UTF-8; every other variable and every argument stays as it was.
struct LocaleCase {
  const char* name;
  std::vector<std::string> locale;  // our locale variables
  // Must be listed in sorted order, since the test compares the lists element by element.
  std::vector<std::string> dialog;  // zenity's, sorted
};
void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.name; }

class DialogLocale : public Program, public ::testing::WithParamInterface<LocaleCase> {};

TEST_P(DialogLocale, IsUtf8) {
  std::vector<std::string> env = environment();
  env.insert(env.end(), GetParam().locale.begin(), GetParam().locale.end());
  // This refusal needs no lock or profile set-up, and its text has an accent, which is what the
  // locale matters for.
  Outcome outcome = run_program({"--local-port"}, env);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(zenity_.arguments(), dialog("Canal local désactivé"));
  EXPECT_EQ(zenity_.locale_variables(), GetParam().dialog);
}

// LC_ALL overrides the single categories, which override LANG. With LANG=C, adding LC_ALL=C.UTF-8
// is enough and LANG can stay. With LANG=C.UTF-8 and LC_MESSAGES=C, the character type still comes
// from LANG and is UTF-8, so nothing is added. The xx_XX cases show that a name ending in UTF-8
// does not suffice: the locale must also be installed.
INSTANTIATE_TEST_SUITE_P(
    , DialogLocale,
    ::testing::Values(LocaleCase{"Unset", {}, {"LC_ALL=C.UTF-8"}},
                      LocaleCase{"LangC", {"LANG=C"}, {"LANG=C", "LC_ALL=C.UTF-8"}},
                      LocaleCase{"NotInstalled", {"LANG=xx_XX.UTF-8"}, {"LANG=xx_XX.UTF-8", "LC_ALL=C.UTF-8"}},
                      // One category that cannot be set fails them all for a program that sets them all.
                      LocaleCase{"OneCategoryNotInstalled",
                                 {"LC_CTYPE=C.UTF-8", "LC_MESSAGES=xx_XX.UTF-8"},
                                 {"LC_ALL=C.UTF-8", "LC_CTYPE=C.UTF-8", "LC_MESSAGES=xx_XX.UTF-8"}},
                      LocaleCase{
                          "LcAllNotUtf8Replaced", {"LANG=C.UTF-8", "LC_ALL=POSIX"}, {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"}},
                      LocaleCase{"Utf8Unchanged", {"LANG=C.UTF-8", "LC_MESSAGES=C"}, {"LANG=C.UTF-8", "LC_MESSAGES=C"}},
                      LocaleCase{"LcAllUtf8Unchanged", {"LANG=C", "LC_ALL=C.UTF-8"}, {"LANG=C", "LC_ALL=C.UTF-8"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Debian's zenity on a virtual desktop, under LANG=C: the player sees the dialog and closes it,
// and only then does the program end.
TEST_F(Program, RealDialogShowsUnderPlainLocale) {
  // Declared before the program so that it is destroyed after it, and the display outlives its
  // client.
  bootstrap_testing::VirtualDesktop desktop;
  ASSERT_FALSE(desktop.display().empty());
  testing_support::ChildProcess program = bootstrap_testing::start_program(
      {"--local-port"}, {"PATH=/usr/bin:/bin", "LANG=C", "DISPLAY=" + desktop.display(),
                         "XDG_DATA_HOME=" + data().string(), "HOME=" + (dir_ / "home").string()});
  ASSERT_TRUE(program.started());
  const auto window = desktop.wait_for_window("Quilvane", program.pid(), std::chrono::seconds(60));
  EXPECT_TRUE(window) << "no dialog appeared";
  // Without a window there is no key to press, but the test goes on to the bounded wait below,
  // which also reports how the program ended.
  if (window) {
    EXPECT_TRUE(desktop.press_return(*window));
  }
  const auto status = program.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status) << "the program did not end after the dialog closed";
  EXPECT_TRUE(program.exited() && *status == 1) << *status;
}

}  // namespace
