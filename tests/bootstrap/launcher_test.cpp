/*
 * Tests how the bootstrap builds the launcher's command line, starts the launcher without waiting
 * for it, and runs the window check, which waits for the launcher and then judges the receipt it
 * left. Bash scripts stand in for the launcher: a test writes one, runs the start or the check on
 * it, and compares the failure text, empty on success, and the files the script recorded. Time
 * usually comes from a virtual clock whose sleep callback is also where a test lets the script go
 * on or waits for its end. The waits accept any child of the test process, so a child left over
 * from one test would disturb the next.
 */
#include "bootstrap/launcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "distribution/base.hpp"
#include "support/failure.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using bootstrap::Invocation;
using std::chrono::milliseconds;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

using testing_support::failure_of;

// The first element stands for the program name, as in argv, so options under test belong from the
// second element on.
Invocation invocation_with(std::vector<std::string> arguments) {
  return Invocation{std::move(arguments), std::nullopt, std::nullopt};
}

// Blocks until a child of this process has ended, leaving it for its parent to reap.
void wait_for_child_end() {
  siginfo_t info{};
  // WNOWAIT leaves the ended child as a zombie, so the code under test can still collect its
  // status. A signal restarts the wait; any other error, such as ECHILD when no child exists, ends
  // the loop instead of hanging.
  while (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// True while this process has a child, ended or not, that nobody has reaped.
bool has_unreaped_child() {
  siginfo_t info{};
  // With WNOHANG the call succeeds at once for a running child as well as an ended one, and fails
  // with ECHILD only when there is no child at all.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// A named pipe the test holds open both ways: a launcher reading from it blocks until the test
// writes a line, and a launcher writing to it never blocks.
class Fifo {
 public:
  explicit Fifo(fs::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    // On Linux, opening a FIFO with O_RDWR does not wait for a peer. As this descriptor is both a
    // reader and a writer, the script's own open does not wait either, and its read sees no end of
    // file. O_CLOEXEC keeps the descriptor out of the launched script, whose open descriptors are
    // compared in one test.
    fd_ = distribution::UniqueFd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_TRUE(fd_.valid());
  }
  const fs::path& path() const { return path_; }
  // The newline is what ends the script's `read line`; the word before it is not looked at.
  void write_line() const { EXPECT_EQ(::write(fd_.get(), "go\n", 3), 3); }
  // Blocks until a launcher has written a line.
  void read_line() const {
    char buffer[64];
    // One byte is enough: the read returns as soon as something is in the pipe, and a bare newline
    // from `echo` counts.
    EXPECT_GT(::read(fd_.get(), buffer, sizeof buffer), 0);
  }

 private:
  fs::path path_;
  distribution::UniqueFd fd_;
};

// A monotonic clock that moves only when the check sleeps. `at_sleep` sees the index of each
// sleep before time moves on; sleep k starts k × 50 ms after the launcher started.
class VirtualClock {
 public:
  explicit VirtualClock(std::function<void(std::size_t)> at_sleep) : at_sleep_(std::move(at_sleep)) {}

  bootstrap::ReadinessClock clock() {
    // Both functions capture this object, so the VirtualClock must outlive the check that uses
    // them.
    return {[this] { return now_; },
            [this](milliseconds interval) {
              // The size before the push is the index of the current sleep: the fourth sleep
              // passes 3 while the clock still reads 150 ms. Calling back before time moves lets a
              // test change the launcher's state for the poll that follows.
              at_sleep_(sleeps_.size());
              sleeps_.push_back(interval);
              now_ += interval;
            }};
  }
  const std::vector<milliseconds>& sleeps() const { return sleeps_; }

 private:
  std::function<void(std::size_t)> at_sleep_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<milliseconds> sleeps_;
};

// A profile directory, a generation directory holding the launcher stand-in, and a directory
// for what the stand-in records. Scripts see $P (profile), $R (receipt) and $T (records).
class Launcher : public ::testing::Test {
 protected:
  // Runs before the members of derived fixtures are built, which lets TimeLimit create its pipe
  // inside records() from its initializer list.
  Launcher() {
    fs::create_directories(profile());
    fs::create_directories(generation());
    fs::create_directories(records());
  }
  ~Launcher() override {
    // Neither operation may leave a process of its own behind. Ended leftovers are reaped so
    // that one failure does not spill into the next test.
    EXPECT_FALSE(has_unreaped_child());
    int status = 0;
    // Stops at 0, a child that is still running, as well as at -1, no child left, so cleaning up
    // never blocks.
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }

  fs::path profile() const { return dir_ / "profile"; }
  fs::path generation() const { return dir_ / "runtime" / "build-0123456789abcdef"; }
  fs::path executable() const { return generation() / "quilvane_launcher"; }
  fs::path records() const { return dir_ / "records"; }
  fs::path receipt() const { return profile() / "webview-check.json"; }

  void write_launcher(const std::string& body) const {
    // The paths are put in single quotes so that bash expands nothing in them. The body comes
    // last, so the script's exit status is that of the body's last command unless it exits by
    // itself.
    write_file(executable(), "#!/bin/bash\nP='" + profile().string() + "'\nR='" + receipt().string() + "'\nT='" +
                                 records().string() + "'\n" + body + "\n");
    // A file from write_file is not executable, which the NotExecutable case relies on, so the
    // mode has to be set here.
    fs::permissions(executable(), fs::perms(0755));
  }

  // The check with a clock whose every sleep lasts until the launcher has ended.
  std::string check(const Invocation& invocation = invocation_with({"quilvane-bootstrap"})) {
    return check_at(executable(), invocation);
  }
  std::string check_at(const fs::path& launcher,
                       const Invocation& invocation = invocation_with({"quilvane-bootstrap"})) {
    // However slowly the script really runs, the clock moves by only 50 ms while it does, so these
    // tests cannot run into the time limit on a busy machine.
    VirtualClock clock([](std::size_t) { wait_for_child_end(); });
    return failure_of(bootstrap::run_window_check(invocation, launcher, profile(), clock.clock()));
  }

  TempDir dir_;
};

// ---- The command ---------------------------------------------------------------------------

struct CommandCase {
  const char* name;
  // Starts with the program name, whereas launcher_arguments holds only what follows the
  // launcher's own program name.
  std::vector<std::string> bootstrap_arguments;
  std::vector<std::string> launcher_arguments;
};

// GoogleTest finds this overload through the parameter's namespace and prints the case name
// instead of the raw bytes of the struct.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class LauncherCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(LauncherCommand, Cases) {
  // Nothing is created at this path: the expected working directory is the parent of the given
  // path, with no need for either to exist.
  const fs::path executable = "/profile/runtime/build-0123456789abcdef/quilvane_launcher";
  auto command = bootstrap::launcher_command(invocation_with(GetParam().bootstrap_arguments), executable);
  EXPECT_EQ(command.program, executable);
  EXPECT_EQ(command.working_directory, "/profile/runtime/build-0123456789abcdef");
  EXPECT_EQ(command.arguments, GetParam().launcher_arguments);
}

// Only arguments equal to --stay-open are passed on, with their number kept: of the five after "b"
// in StayOpenTwiceOthersDropped, two remain. The prefix is empty, so tests are named like
// LauncherCommand.Cases/ProgramNameOnly; the names must be unique within the suite and valid in a
// test name.
INSTANTIATE_TEST_SUITE_P(, LauncherCommand,
                         ::testing::Values(CommandCase{"ProgramNameOnly", {"quilvane-bootstrap"}, {}},
                                           CommandCase{"NoArgumentsAtAll", {}, {}},
                                           CommandCase{"StayOpenPassedOn", {"b", "--stay-open"}, {"--stay-open"}},
                                           CommandCase{"StayOpenTwiceOthersDropped",
                                                       {"b", "--stay-open", "--check-window", "x", "--local-port",
                                                        "--stay-open"},
                                                       {"--stay-open", "--stay-open"}},
                                           CommandCase{"ProgramNameIsNotAnArgument", {"--stay-open"}, {}},
                                           CommandCase{"OnlyWholeArgumentsCount",
                                                       {"b", "--stay-open=1", "--stay-openx", " --stay-open",
                                                        "--Stay-Open", "-stay-open", "--stay-ope"},
                                                       {}}),
                         [](const auto& p) { return std::string(p.param.name); });

// What a launcher records of the process it runs in.
constexpr const char* kRecordingBody = R"(
for a; do printf '<%s>' "$a"; done > "$T/arguments"
pwd -P > "$T/directory"
ls /proc/self/fd > "$T/descriptors"
printf '%s' "$QUILVANE_PROBE" > "$T/environment"
readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 > "$T/streams"
)";

// Gives one link target per line for descriptors 0 to 2, the same form `readlink` prints in the
// script, so equal text means the launcher inherited the test's own streams.
std::string own_streams() {
  std::string streams;
  for (int fd = 0; fd < 3; ++fd) {
    streams += fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string() + "\n";
  }
  return streams;
}

// Descriptors the launcher must not see: one without close-on-exec, one with.
struct OpenDescriptors {
  // Without close-on-exec this descriptor would survive exec, so it shows up in the script's list
  // unless the starting code closes it or marks it itself.
  distribution::UniqueFd plain{::open("/dev/null", O_RDONLY)};
  distribution::UniqueFd close_on_exec{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
};

class ProcessEnvironment : public Launcher {
 protected:
  ProcessEnvironment() { ::setenv("QUILVANE_PROBE", "inherited value", 1); }
  // The variable belongs to the whole test process, so it is removed before later tests start
  // their launchers.
  ~ProcessEnvironment() override { ::unsetenv("QUILVANE_PROBE"); }

  void expect_recorded(const std::string& arguments) const {
    EXPECT_EQ(read_file(records() / "arguments"), arguments);
    // `pwd -P` prints the path with symbolic links resolved, so the expected path must be made
    // canonical too, in case the temporary directory is reached through a link.
    EXPECT_EQ(read_file(records() / "directory"), fs::canonical(generation()).string() + "\n");
    // 3 is the directory ls itself opened to list them.
    EXPECT_EQ(read_file(records() / "descriptors"), "0\n1\n2\n3\n");
    EXPECT_EQ(read_file(records() / "environment"), "inherited value");
    EXPECT_EQ(read_file(records() / "streams"), own_streams());
  }

  // The --check-window between the two --stay-open is there to be dropped. The window check puts
  // its own at the end, so the order in the recorded arguments tells the two apart.
  const Invocation invocation_ =
      invocation_with({"quilvane-bootstrap", "--stay-open", "--check-window", "--stay-open"});
};

TEST_F(ProcessEnvironment, WindowCheckLauncherGetsItsCommandAndNothingElse) {
  write_launcher(std::string(kRecordingBody) + R"(printf '{"view":true}' > "$R")");
  OpenDescriptors open;
  // If either open had failed, the descriptor list would match without proving anything, so the
  // test stops here.
  ASSERT_TRUE(open.plain.valid() && open.close_on_exec.valid());
  EXPECT_EQ(check(invocation_), "");
  expect_recorded("<--stay-open><--stay-open><--check-window>");
}

TEST_F(ProcessEnvironment, StartedLauncherGetsItsCommandAndIsNotWaitedFor) {
  Fifo gate(records() / "gate");
  // The timeout only bounds a failing run, where the start would have waited for the launcher.
  write_launcher("read -t 60 line < \"$T/gate\" || exit 9\n" + std::string(kRecordingBody));
  OpenDescriptors open;
  ASSERT_TRUE(open.plain.valid() && open.close_on_exec.valid());

  ASSERT_EQ(failure_of(bootstrap::start_launcher(invocation_, executable())), "");
  // Returned while the launcher still waits for the gate.
  siginfo_t info{};
  // Success with si_pid still 0 means that a child exists and has not ended. If the start had
  // waited for the launcher and reaped it, waitid would fail with ECHILD.
  ASSERT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0);

  gate.write_line();
  int status = -1;
  // The start leaves the launcher as a direct child, so the test reaps it. This also makes sure
  // the records are complete before they are read, and satisfies the fixture's destructor.
  ASSERT_GT(::waitpid(-1, &status, 0), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  expect_recorded("<--stay-open><--stay-open>");
}

// ---- Process creation --------------------------------------------------------------------

struct CreationCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture and get the path as an
  // argument. The generation directory exists when it is called, but holds no launcher yet.
  void (*prepare)(const fs::path& executable);
  const char* failure;
};

void PrintTo(const CreationCase& c, std::ostream* os) { *os << c.name; }

// Launcher already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ProcessCreation : public Launcher, public ::testing::WithParamInterface<CreationCase> {};

TEST_P(ProcessCreation, StartFails) {
  GetParam().prepare(executable());
  // The error of the failed exec must come back from the start itself. The fixture's destructor
  // then checks that the attempt left no unreaped child.
  EXPECT_EQ(failure_of(bootstrap::start_launcher(invocation_with({"b"}), executable())), GetParam().failure);
}

TEST_P(ProcessCreation, CheckFailsAfterClearingTheReceipt) {
  // A receipt that would pass is already there. Its absence at the end shows that it is deleted
  // before the process is created, so a failed start cannot leave an old success behind.
  write_file(receipt(), R"({"view":true})");
  GetParam().prepare(executable());
  EXPECT_EQ(check(), GetParam().failure);
  EXPECT_FALSE(fs::exists(receipt()));
}

INSTANTIATE_TEST_SUITE_P(
    , ProcessCreation,
    ::testing::Values(CreationCase{"Missing", [](const fs::path&) {}, "No such file or directory (os error 2)"},
                      CreationCase{"NotExecutable", [](const fs::path& e) { write_file(e, "#!/bin/sh\nexit 0\n"); },
                                   "Permission denied (os error 13)"},
                      CreationCase{"NotAProgram",
                                   [](const fs::path& e) {
                                     write_file(e, "plain text\n");
                                     // The file may be executed but has neither a #! line nor a
                                     // binary format, so exec refuses it. A shell would fall back
                                     // to running it as a script; the bootstrap must not.
                                     fs::permissions(e, fs::perms(0755));
                                   },
                                   "Exec format error (os error 8)"},
                      CreationCase{"WorkingDirectoryGone", [](const fs::path& e) { fs::remove_all(e.parent_path()); },
                                   "No such file or directory (os error 2)"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- How the launcher ended ---------------------------------------------------------------

struct EndingCase {
  const char* name;
  const char* body;
  const char* failure;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class LauncherEnding : public Launcher, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(LauncherEnding, Cases) {
  write_launcher(GetParam().body);
  EXPECT_EQ(check(), GetParam().failure);
}

constexpr const char* kInterrupted = "Démarrage du lanceur interrompu";

// The status and signal cases leave a valid receipt, so only the way the launcher ended can make
// them fail. NoReceipt is the reverse: status 0 with nothing to read.
INSTANTIATE_TEST_SUITE_P(
    , LauncherEnding,
    ::testing::Values(EndingCase{"ReadyAndStatusZero", R"(printf '{"view":true}' > "$R")", ""},
                      EndingCase{"StatusOne", R"(printf '{"view":true}' > "$R"; exit 1)", kInterrupted},
                      EndingCase{"Status255", R"(printf '{"view":true}' > "$R"; exit 255)", kInterrupted},
                      EndingCase{"KilledBySignal", R"(printf '{"view":true}' > "$R"; kill -KILL $$)", kInterrupted},
                      EndingCase{"TerminatedBySignal", R"(printf '{"view":true}' > "$R"; kill -TERM $$)", kInterrupted},
                      EndingCase{"NoReceipt", "exit 0", "No such file or directory (os error 2)"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Launcher, RealClockPasses) {
  write_launcher(R"(printf '{"view":true}' > "$R")");
  // No clock is passed, so this run uses the default one and its real sleeps; the script ends
  // quickly, which keeps the test short.
  EXPECT_EQ(failure_of(bootstrap::run_window_check(invocation_with({"b"}), executable(), profile())), "");
  EXPECT_EQ(read_file(receipt()), R"({"view":true})");  // left in place
}

// The working directory changes before the program is looked up: a relative executable must
// still name the file relative to the bootstrap's own directory.
TEST_F(Launcher, RelativeExecutableIsFoundFromTheBootstrapDirectory) {
  write_launcher(R"(pwd -P > "$T/directory"; printf '{"view":true}' > "$R")");
  const fs::path own_directory = fs::current_path();
  // The current directory is shared by the whole process, so it is put back before the
  // expectations below and before later tests.
  fs::current_path(dir_.path());
  // Gives runtime/build-0123456789abcdef/quilvane_launcher. Looked up after the change into the
  // generation directory, that name would point below it, where no such file exists.
  const std::string failure = check_at(fs::relative(executable(), dir_.path()));
  fs::current_path(own_directory);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(read_file(records() / "directory"), fs::canonical(generation()).string() + "\n");
}

// With SIGCHLD ignored the system reaps the launcher itself, so its exit status is lost.
TEST_F(Launcher, PollingFailureIsReturned) {
  // The launcher succeeds and its receipt is valid, so the failure can come only from the lost
  // exit status.
  write_launcher(R"(printf '{"view":true}' > "$R")");
  struct sigaction ignore{};
  struct sigaction saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  // The sleep callback also works here: its waitid blocks until the child is gone, then fails with
  // ECHILD and returns. The result is kept so that the saved handler is restored before it is
  // compared.
  const std::string failure = check();
  ::sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(failure, "No child processes (os error 10)");
}

// ---- The time limit -----------------------------------------------------------------------

// 1000 sleeps of 50 ms bring the clock to exactly 50 s, which is not yet past the limit: the
// check must poll once more, after sleep 1000, and kill only then.
constexpr std::size_t kSleepsToLimit = 1000;

class TimeLimit : public Launcher {
 protected:
  TimeLimit() : gate_(records() / "gate") {}

  // Takes the clock by reference so that the caller can inspect the recorded sleeps afterwards.
  std::string check_with(VirtualClock& clock) {
    return failure_of(bootstrap::run_window_check(invocation_with({"b"}), executable(), profile(), clock.clock()));
  }
  void expect_sleeps(const VirtualClock& clock, std::size_t count) const {
    EXPECT_EQ(clock.sleeps().size(), count);
    for (milliseconds interval : clock.sleeps()) EXPECT_EQ(interval, milliseconds(50));
  }

  Fifo gate_;
};

TEST_F(TimeLimit, LauncherStillRunningPastTheLimitIsKilled) {
  write_launcher(R"(read line < "$T/gate"; printf '{"view":true}' > "$R")");
  // The callback does nothing, so the whole limit passes in virtual time at once while the script
  // stays blocked on a gate nobody opens.
  VirtualClock clock([](std::size_t) {});
  EXPECT_EQ(check_with(clock), "Le lanceur ne répond pas à temps");
  // Sleeps 0 to 1000 make 1001. Sleep 1000 starts at exactly 50 s, still within the limit; the
  // poll at 50.05 s is the first one past it.
  expect_sleeps(clock, kSleepsToLimit + 1);
  EXPECT_FALSE(fs::exists(receipt()));
}

TEST_F(TimeLimit, LauncherEndingAtTheLimitPasses) {
  write_launcher(R"(read line < "$T/gate"; printf '{"view":true}' > "$R")");
  VirtualClock clock([this](std::size_t sleep) {
    // Sleeps 0 to 999 leave the launcher blocked. During sleep 1000 it is released and waited for,
    // so the poll at 50.05 s finds it ended. Passing requires that poll to look at the process
    // before the elapsed time.
    if (sleep < kSleepsToLimit) return;
    gate_.write_line();
    wait_for_child_end();
  });
  EXPECT_EQ(check_with(clock), "");
  expect_sleeps(clock, kSleepsToLimit + 1);
}

TEST_F(TimeLimit, ReceiptOfARunningLauncherNeverCounts) {
  Fifo written(records() / "written");
  write_launcher(R"(printf '{"view":true}' > "$R"; echo > "$T/written"; read line < "$T/gate")");
  VirtualClock clock([&written](std::size_t sleep) {
    // Waits until the receipt is complete, so the later polls run with a valid receipt in place
    // and a live launcher. Only the first sleep may wait: the script writes to this pipe once, and
    // a second read would block forever.
    if (sleep == 0) written.read_line();
  });
  EXPECT_EQ(check_with(clock), "Le lanceur ne répond pas à temps");
  // Timing out kills the launcher but does not remove the receipt it wrote.
  EXPECT_EQ(read_file(receipt()), R"({"view":true})");
}

// ---- The receipt's content ----------------------------------------------------------------

std::string padded(std::string json, std::size_t size) {
  // Trailing spaces are allowed after a JSON value, so only the size changes: the 13 bytes of
  // {"view":true} get 131058 spaces to reach 131071. A size below the text's length would cut it.
  json.resize(size, ' ');
  return json;
}

std::string nested(std::size_t levels, const std::string& innermost) {
  // The object holding "view" is the first level.
  std::string json = R"({"view":true,"deep":)";
  // Starts at 1 because the object is already one level: nested(3, "1") gives
  // {"view":true,"deep":[[1]]}. With an empty innermost, levels must be at least 2, or "deep"
  // would have no value.
  for (std::size_t i = 1; i < levels; ++i) json += '[';
  json += innermost;
  for (std::size_t i = 1; i < levels; ++i) json += ']';
  return json + "}";
}

struct ReceiptCase {
  const char* name;
  std::string content;
  const char* failure;
};

void PrintTo(const ReceiptCase& c, std::ostream* os) { *os << c.name; }

class ReceiptContent : public Launcher, public ::testing::WithParamInterface<ReceiptCase> {};

TEST_P(ReceiptContent, Cases) {
  // The content goes through a file and `cp` rather than into the script text, so quotes, a byte
  // order mark, an empty receipt or 128 KiB arrive byte for byte.
  write_file(records() / "prepared", GetParam().content);
  write_launcher(R"(cp "$T/prepared" "$R")");
  EXPECT_EQ(check(), GetParam().failure);
}

// Expected when the JSON is well formed but its top level is not an object in which every "view"
// is the boolean true.
constexpr const char* kNotReady = "Le lanceur ne répond pas";
constexpr const char* kStructure =
    "The JSON document has an improper structure: missing or superfluous commas, braces, missing "
    "keys, etc.";
constexpr const char* kTooDeep = "The JSON document was too deep (too many nested objects and arrays)";

// The size limit lies between 131071 and 131072 bytes and is applied before parsing, so an
// oversized lone "{" reports its size and not its syntax. Nesting is accepted up to 128 levels,
// the outer object included; a scalar inside the innermost array adds no level.
INSTANTIATE_TEST_SUITE_P(
    , ReceiptContent,
    ::testing::Values(
        ReceiptCase{"ViewTrue", R"({"view":true})", ""},
        ReceiptCase{"OtherKeysIgnored", R"({"width":800,"view":true,"extra":{"a":[null]}})", ""},
        ReceiptCase{"SurroundingWhiteSpace", " \n\t{ \"view\" : true }\r\n", ""},
        ReceiptCase{"ViewFalse", R"({"view":false})", kNotReady},
        ReceiptCase{"ViewString", R"({"view":"true"})", kNotReady}, ReceiptCase{"ViewOne", R"({"view":1})", kNotReady},
        ReceiptCase{"ViewNull", R"({"view":null})", kNotReady}, ReceiptCase{"ArrayOfTrue", "[true]", kNotReady},
        ReceiptCase{"TrueAloneIsNoObject", "true", kNotReady}, ReceiptCase{"EmptyObject", "{}", kNotReady},
        ReceiptCase{"KeyInOtherCase", R"({"View":true})", kNotReady},
        ReceiptCase{"ViewNested", R"({"window":{"view":true}})", kNotReady},
        ReceiptCase{"RepeatedViewNotAllTrue", R"({"view":true,"view":false})", kNotReady},
        ReceiptCase{"RepeatedViewFalseFirst", R"({"view":false,"view":true})", kNotReady},
        ReceiptCase{"RepeatedViewAllTrue", R"({"view":true,"view":true})", ""},
        // Keys compare after unescaping.
        ReceiptCase{"EscapedViewKey", R"({"vi\u0065w":true})", ""},
        ReceiptCase{"KeyWithTrailingNul", R"({"view\u0000":true})", kNotReady},
        ReceiptCase{"Empty", "", "Empty: no JSON found"}, ReceiptCase{"Unfinished", R"({"view":true)", kStructure},
        ReceiptCase{"TrailingValue", R"({"view":true} {})", kStructure},
        ReceiptCase{"ByteOrderMark", "\xEF\xBB\xBF{\"view\":true}", kStructure},
        ReceiptCase{"LargestSize", padded(R"({"view":true})", 131071), ""},
        ReceiptCase{"OneByteTooLarge", padded(R"({"view":true})", 131072), "Reçu de démarrage invalide"},
        ReceiptCase{"TooLargeComesBeforeSyntax", padded("{", 131072), "Reçu de démarrage invalide"},
        ReceiptCase{"DeepestNesting", nested(128, ""), ""},
        ReceiptCase{"DeepestNestingWithScalar", nested(128, "1"), ""},
        ReceiptCase{"NestedTooDeep", nested(129, ""), kTooDeep},
        ReceiptCase{"NestedTooDeepWithScalar", nested(129, "1"), kTooDeep}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- The receipt's kind, before and after the launcher ran -------------------------------

struct KindCase {
  const char* name;
  // Prepares what is at `receipt` before the check, with `records` for side files.
  void (*before)(const fs::path& receipt, const fs::path& records);
  // What the launcher does to the receipt.
  const char* body;
  const char* failure;
  // False where the check must refuse what it finds before it starts the launcher.
  bool launcher_runs;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class ReceiptKind : public Launcher, public ::testing::WithParamInterface<KindCase> {};

TEST_P(ReceiptKind, Cases) {
  // The links in the cases point to this receipt, which would pass by content, so a refusal can
  // come only from the kind of file.
  write_file(records() / "valid", R"({"view":true})");
  GetParam().before(receipt(), records());
  // `-e` follows links, so the dangling link, which is still in place when its launcher runs, does
  // not count as a receipt seen.
  write_launcher(std::string("[ -e \"$R\" ] && touch \"$T/saw-receipt\"\ntouch \"$T/ran\"\n") + GetParam().body);
  EXPECT_EQ(check(), GetParam().failure);
  EXPECT_EQ(fs::exists(records() / "ran"), GetParam().launcher_runs);
  // A receipt from before the check is never there for the launcher to see.
  EXPECT_FALSE(fs::exists(records() / "saw-receipt"));
}

void nothing_before(const fs::path&, const fs::path&) {}

constexpr const char* kUnexpected = "Chemin inattendu";
constexpr const char* kHardLink = "Lien physique interdit";

// Before the launch, only a regular file with a single link is cleared away; other existing kinds
// end the check. Afterwards the same kinds are refused even though the launcher exited with 0. The
// named pipe has no writer, so a plain blocking open for reading would hang the test instead of
// giving the expected error.
INSTANTIATE_TEST_SUITE_P(
    , ReceiptKind,
    ::testing::Values(
        KindCase{"StaleReceiptDeleted", [](const fs::path& r, const fs::path&) { write_file(r, R"({"view":true})"); },
                 "exit 0", "No such file or directory (os error 2)", true},
        KindCase{"StaleSymbolicLinkRefused",
                 [](const fs::path& r, const fs::path& target) { fs::create_symlink(target / "valid", r); }, "",
                 kUnexpected, false},
        KindCase{"StaleHardLinkRefused",
                 [](const fs::path& r, const fs::path& target) { fs::create_hard_link(target / "valid", r); }, "",
                 kHardLink, false},
        KindCase{"StaleDirectoryRefused", [](const fs::path& r, const fs::path&) { fs::create_directory(r); }, "",
                 kUnexpected, false},
        // A link to nothing does not exist when followed, so it is not cleared; the launcher
        // then writes through it and the receipt is still a link.
        KindCase{"DanglingLinkLeftAndRefusedAfter",
                 [](const fs::path& r, const fs::path& target) { fs::create_symlink(target / "absent", r); },
                 R"(printf '{"view":true}' > "$R")", kUnexpected, true},
        // Following a looping link fails, and that failure ends the check.
        KindCase{"StaleLinkLoopRefused", [](const fs::path& r, const fs::path&) { fs::create_symlink(r, r); }, "",
                 "Too many levels of symbolic links (os error 40)", false},
        KindCase{"ProfileIsAFile",
                 [](const fs::path& r, const fs::path&) {
                   // An empty file takes the place of the profile directory, so looking up the
                   // receipt below it fails with ENOTDIR. The records directory lies beside the
                   // profile and is not affected.
                   fs::remove_all(r.parent_path());
                   write_file(r.parent_path(), "");
                 },
                 "", "Not a directory (os error 20)", false},
        KindCase{"LauncherLeavesSymbolicLink", nothing_before, R"(ln -s "$T/valid" "$R")", kUnexpected, true},
        KindCase{"LauncherLeavesHardLink", nothing_before, R"(ln "$T/valid" "$R")", kHardLink, true},
        KindCase{"LauncherLeavesDirectory", nothing_before, R"(mkdir "$R")", kUnexpected, true},
        KindCase{"LauncherLeavesNamedPipe", nothing_before, R"(mkfifo "$R")", kUnexpected, true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
