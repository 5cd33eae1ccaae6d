#include "bootstrap/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include "bootstrap/small_file.hpp"
#include "disk/entry_type.hpp"
#include "disk/unique_fd.hpp"

namespace bootstrap {

using distribution::fail;
using distribution::os_error;
using distribution::Result;
using simdjson::dom::element;
using simdjson::dom::element_type;

namespace {

constexpr std::string_view kStayOpen = "--stay-open";
constexpr std::string_view kCheckWindow = "--check-window";

// Owns a posix_spawn action list for the length of one spawn.
class SpawnActions {
 public:
  SpawnActions() : init_error_(::posix_spawn_file_actions_init(&actions_)) {}
  ~SpawnActions() {
    if (init_error_ == 0) (void)::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  int init_error() const { return init_error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int init_error_;
};

// spawn creates the process and gives its id. posix_spawn reports a failed chdir or exec as its
// own result, so a launcher that cannot run never counts as started.
[[nodiscard]] Result<pid_t> spawn(const LauncherCommand& command) {
  std::vector<std::string> words;
  words.reserve(command.arguments.size() + 1);
  words.push_back(command.program.string());
  words.insert(words.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  SpawnActions actions;
  if (actions.init_error() != 0) return os_error(actions.init_error());
  if (int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(),
                                                      command.working_directory.c_str())) {
    return os_error(rc);
  }
  // Every descriptor of ours is close-on-exec already; this also covers any a library left
  // open without the flag, so the launcher gets nothing beyond its standard streams.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1)) {
    return os_error(rc);
  }
  // The child changes directory before exec, so a relative program would be looked up from
  // the generation directory instead of from ours.
  std::filesystem::path program = command.program;
  if (program.is_relative() && !program.empty()) {
    std::error_code error;
    program = std::filesystem::absolute(command.program, error);
    if (error) return os_error(error.value());
  }
  pid_t pid = -1;
  if (int rc =
          ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ)) {
    return os_error(rc);
  }
  return pid;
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
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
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

// A repeated "view" proves readiness only if every copy says true: a reader taking either copy
// must come to the same answer.
bool says_ready(element value) {
  if (!value.is_object()) return false;
  bool seen = false;
  simdjson::dom::object fields = value.get_object().value_unsafe();
  for (auto field : fields) {
    if (field.key != "view") continue;
    if (!field.value.is_bool() || !field.value.get_bool().value_unsafe()) return false;
    seen = true;
  }
  return seen;
}

}  // namespace

Result<> accept_start_receipt(const std::string& bytes) {
  simdjson::dom::parser parser;
  if (auto error =
          parser.allocate(std::max<std::size_t>(bytes.size(), 64), kMaxStartReceiptDepth + 1)) {
    return fail(simdjson::error_message(error));
  }
  element root;
  if (auto error = parser.parse(bytes).get(root)) return fail(simdjson::error_message(error));
  if (!nests_within(root, kMaxStartReceiptDepth)) {
    return fail(simdjson::error_message(simdjson::DEPTH_ERROR));
  }
  if (!says_ready(root)) return fail("Le lanceur ne répond pas");
  return {};
}

LauncherCommand launcher_command(const Invocation& invocation,
                                 const std::filesystem::path& executable) {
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
  const pid_t pid = TRY(spawn(command));
  const int status = TRY(wait_for_launcher(pid, clock));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("Démarrage du lanceur interrompu");
  }
  auto bytes = TRY(read_receipt(receipt));
  return accept_start_receipt(bytes);
}

}  // namespace bootstrap
