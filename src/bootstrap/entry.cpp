#include "bootstrap/entry.hpp"

#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "bootstrap/durable_json.hpp"
#include "bootstrap/run.hpp"

extern char** environ;

namespace bootstrap {

namespace {

// A failure is dropped: there is nowhere left to report it to.
void write_all_to_stderr(std::string_view bytes) { (void)distribution::write_all(STDERR_FILENO, bytes); }

// A closed standard error must not end the program by SIGPIPE before the record and the
// dialog. The signal is blocked rather than ignored, since ignoring would pass on to zenity.
void write_to_stderr(std::string_view bytes) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) != 0) return write_all_to_stderr(bytes);
  write_all_to_stderr(bytes);
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1 && sigismember(&previous, SIGPIPE) == 0) {
    timespec no_wait{};
    (void)::sigtimedwait(&pipe_only, nullptr, &no_wait);
  }
  (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// A bootstrap started with SIGCHLD ignored would have its children reaped by the kernel, and the
// readiness check could never learn how the launcher ended. The default passes on to the
// launcher as well, which is what any program expects to start with.
void restore_child_signal() {
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGCHLD, &action, nullptr);
}

// The environment's locale as a program that calls setlocale(LC_ALL, "") gets it: a locale
// that is not installed gives none at all, as it does there.
bool environment_locale_is_utf8() {
  locale_t locale = ::newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return false;
  const bool utf8 = std::string_view(::nl_langinfo_l(CODESET, locale)) == "UTF-8";
  ::freelocale(locale);
  return utf8;
}

// dialog_environment is ours, unless our locale is not UTF-8: zenity then refuses a text with
// accents and shows nothing, so it gets C.UTF-8 (always there on Debian) for every category.
std::vector<std::string> dialog_environment() {
  const bool utf8 = environment_locale_is_utf8();
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!utf8 && std::string_view(*entry).starts_with("LC_ALL=")) continue;
    entries.emplace_back(*entry);
  }
  if (!utf8) entries.emplace_back("LC_ALL=C.UTF-8");
  return entries;
}

}  // namespace

bool check_window_requested(std::span<const std::string> arguments) {
  return std::find(arguments.begin(), arguments.end(), "--check-window") != arguments.end();
}

void show_failure_dialog(const std::string& text) {
  std::vector<std::string> words = {"zenity", "--no-markup", "--error", "--title", "Quilvane", "--text", text};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = dialog_environment();
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawnp(&child, "zenity", nullptr, nullptr, argv.data(), envp.data()) != 0) return;
  wait_for(child);
}

void report_failure(const distribution::Error& error, const Invocation& invocation, bool check_window) {
  std::string text = distribution::failure_text(error);
  write_to_stderr(text + "\n");
  if (auto profile = resolve_profile_dir(invocation)) {
    // A failure record that cannot be written is not worth a second complaint.
    (void)write_json_durably(*profile / kErrorRecordName, text);
  }
  if (!check_window) show_failure_dialog(text);
}

int bootstrap_main(int argc, const char* const* argv) {
  restore_child_signal();
  Invocation invocation = current_invocation(argc, argv);
  bool check_window = check_window_requested(invocation.arguments);
  auto result = run_bootstrap(invocation, check_window);
  if (result) return 0;
  report_failure(result.error(), invocation, check_window);
  return 1;
}

}  // namespace bootstrap
