#include "bootstrap/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include "bootstrap/small_file.hpp"
#include "disk/entry_type.hpp"
#include "distribution/base.hpp"
#include "distribution/record_fields.hpp"

namespace bootstrap {

using distribution::fail;
using distribution::os_error;
using distribution::Result;

namespace {

constexpr std::string_view kStayOpen = "--stay-open";
constexpr std::string_view kCheckWindow = "--check-window";

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// How a launcher process relates to the bootstrap. A started launcher outlives it; the one
// under a readiness check must not, and its receipt must be new.
struct SpawnRules {
  bool dies_with_bootstrap = false;
  // A path that must not exist when the launcher begins, or empty.
  std::filesystem::path absent_at_start{};
};

// Everything the child touches between fork and exec, prepared before the fork: after it only
// async-signal-safe system calls run.
struct ChildPlan {
  const char* program;
  const char* directory;
  char* const* argv;
  const char* absent;  // nullptr: nothing to check
  bool dies_with_bootstrap;
  pid_t parent;
  int report_fd;  // close-on-exec: end of file tells the parent the exec succeeded
};

[[noreturn]] void child_failed(const ChildPlan& plan, int error) {
  while (::write(plan.report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  if (plan.dies_with_bootstrap) {
    // SIGKILL at the bootstrap's death, even by SIGKILL: a checked launcher that outlived its
    // check could leave a receipt during a later one. Exec keeps this setting.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(plan, errno);
    // The bootstrap may have died before the call above took effect.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.absent != nullptr) {
    // Checked here, at the last moment before exec, the way the clearing tested it (following
    // links): a receipt read after the launcher ended was then made during its life.
    struct stat attributes{};
    if (::stat(plan.absent, &attributes) == 0) child_failed(plan, EEXIST);
    if (errno != ENOENT) child_failed(plan, errno);
  }
  if (::chdir(plan.directory) != 0) child_failed(plan, errno);
  // Every descriptor of ours is close-on-exec already; this also covers any a library left
  // open without the flag, so the launcher gets nothing beyond its standard streams. The
  // report pipe stays until the exec closes it.
  const unsigned report = static_cast<unsigned>(plan.report_fd);
  if (report > STDERR_FILENO + 1) (void)::close_range(STDERR_FILENO + 1, report - 1, 0);
  (void)::close_range(std::max(report + 1, unsigned{STDERR_FILENO + 1}), ~0U, 0);
  ::execve(plan.program, plan.argv, environ);
  child_failed(plan, errno);
}

// spawn creates the process and gives its id. A failed chdir or exec comes back through a
// close-on-exec pipe as the creation's error, so a launcher that cannot run never counts as
// started. fork rather than posix_spawn: only a child of our own can ask to die with us.
[[nodiscard]] Result<pid_t> spawn(const LauncherCommand& command, const SpawnRules& rules = {}) {
  std::vector<std::string> words;
  words.reserve(command.arguments.size() + 1);
  words.push_back(command.program.string());
  words.insert(words.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // The child changes directory before exec, so a relative program would be looked up from
  // the generation directory instead of from ours.
  std::filesystem::path program = command.program;
  if (program.is_relative() && !program.empty()) {
    std::error_code error;
    program = std::filesystem::absolute(command.program, error);
    if (error) return os_error(error.value());
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return os_error(errno);
  const distribution::UniqueFd reader(report[0]);
  const ChildPlan plan{program.c_str(),
                       command.working_directory.c_str(),
                       argv.data(),
                       rules.absent_at_start.empty() ? nullptr : rules.absent_at_start.c_str(),
                       rules.dies_with_bootstrap,
                       ::getpid(),
                       report[1]};
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) return os_error(fork_error);

  int error = 0;
  ssize_t got;
  while ((got = ::read(reader.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got == 0) return pid;
  if (got < 0) error = errno;
  // The child exits by itself after a report; without one its state is unknown, so end it.
  if (got != static_cast<ssize_t>(sizeof error)) (void)::kill(pid, SIGKILL);
  reap(pid);
  return os_error(got == static_cast<ssize_t>(sizeof error) || got < 0 ? error : EPIPE);
}

// poll_process gives the wait status once the process has ended, nullopt while it runs.
[[nodiscard]] Result<std::optional<int>> poll_process(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return std::optional<int>(status);
    if (ended == 0) return std::optional<int>();
    if (errno != EINTR) return os_error(errno);
  }
}

// Errors here change nothing: the time limit has passed whatever happens to the process.
void kill_and_reap(pid_t pid) {
  (void)::kill(pid, SIGKILL);
  reap(pid);
}

// wait_for_launcher gives the launcher's wait status, or kills it at the first poll past the
// time limit.
[[nodiscard]] Result<int> wait_for_launcher(pid_t pid, const ReadinessClock& clock) {
  const auto started = clock.now();
  for (;;) {
    if (auto status = TRY(poll_process(pid))) return *status;
    if (clock.now() - started > kReadinessTimeLimit) {
      kill_and_reap(pid);
      return fail("Le lanceur ne répond pas à temps");
    }
    clock.sleep(kReadinessPollInterval);
  }
}

// clear_receipt removes a receipt left by an earlier check, so it can never pass for a new one.
[[nodiscard]] Result<> clear_receipt(const std::filesystem::path& receipt) {
  if (!TRY(exists_following_links(receipt))) return {};
  TRY(disk::check_entry_type(receipt, false));
  if (::unlink(receipt.c_str()) != 0) return os_error(errno);
  return {};
}

// read_receipt gives the receipt's bytes after its kind and size checks. A file that grew after
// it was measured reads past the limit and is refused just the same.
[[nodiscard]] Result<std::string> read_receipt(const std::filesystem::path& receipt) {
  if (TRY(regular_file_size(receipt)) > kMaxStartReceiptBytes) {
    return fail("Reçu de démarrage invalide");
  }
  std::string bytes = TRY(read_at_most(receipt, kMaxStartReceiptBytes + 1));
  if (bytes.size() > kMaxStartReceiptBytes) return fail("Reçu de démarrage invalide");
  return bytes;
}

constexpr std::array<std::string_view, 1> kReceiptNames = {"view"};

}  // namespace

Result<> accept_start_receipt(const std::string& bytes) {
  distribution::JsonFields fields(kReceiptNames, 1, {.ignore_unknown = true, .allow_repeats = true});
  TRY(fields.parse(bytes, kMaxStartReceiptDepth));
  // A repeated "view" proves readiness only if every copy says true: a reader taking either copy
  // must come to the same answer.
  const bool ready = fields.read("receipt") && fields.has(0) && fields.every_copy_is(0, true);
  if (!ready) return fail("Le lanceur ne répond pas");
  return {};
}

LauncherCommand launcher_command(const Invocation& invocation, const std::filesystem::path& executable) {
  LauncherCommand command{executable, executable.parent_path(), {}};
  for (std::size_t i = 1; i < invocation.arguments.size(); ++i) {
    if (invocation.arguments[i] == kStayOpen) command.arguments.emplace_back(kStayOpen);
  }
  return command;
}

Result<> start_launcher(const Invocation& invocation, const std::filesystem::path& executable) {
  // The process is left unreaped on purpose: the bootstrap exits next and the launcher lives on.
  TRY(spawn(launcher_command(invocation, executable)));
  return {};
}

Result<> run_window_check(const Invocation& invocation, const std::filesystem::path& executable,
                          const std::filesystem::path& profile, const ReadinessClock& clock) {
  const std::filesystem::path receipt = profile / kStartReceiptName;
  TRY(clear_receipt(receipt));
  LauncherCommand command = launcher_command(invocation, executable);
  command.arguments.emplace_back(kCheckWindow);
  const pid_t pid = TRY(spawn(command, {.dies_with_bootstrap = true, .absent_at_start = receipt}));
  const int status = TRY(wait_for_launcher(pid, clock));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("Démarrage du lanceur interrompu");
  }
  auto bytes = TRY(read_receipt(receipt));
  return accept_start_receipt(bytes);
}

}  // namespace bootstrap
