// quilvane-publish: keys, roots, channel decisions and canonical JSON for releases.

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace {

// In the order the usage lists them.
constexpr std::array kCommands = {
    &publish::kRepoCommand,     &publish::kStreamCommands, &publish::kDraftCommands,   &publish::kStatusCommand,
    &publish::kKeysCommand,     &publish::kRootCommand,    &publish::kDecisionCommand, &publish::kJsonCommand,
    &publish::kManifestCommand, &publish::kNginxCommand,   &publish::kEdgeCommand,
};

constexpr std::string_view kNotes =
    "Verbs that write a repository take REPO/publish.lock for their whole run: a second writer\n"
    "waits for the first (--no-wait: fails at once instead).\n"
    "quilvane-publish GROUP COMMAND --help explains each command.\n"
    "Exit status: 0 success, 1 failure (reason on standard error), 2 bad usage;\n"
    "status: 0 all good, 1 something expires soon, 3 something is wrong.\n";

// usage_text names every command from its verb table, one line per table: a group word
// and its verbs, or the verbs that are each a command of their own.
std::string usage_text() {
  std::string text = "usage: quilvane-publish GROUP COMMAND [ARGUMENTS]\n";
  for (const publish::Command* command : kCommands) {
    std::string line = "  ";
    if (!command->group.empty()) {
      line += command->group;
      line += ' ';
    }
    for (const publish::Verb& verb : command->verbs) {
      if (&verb != command->verbs.data()) line += " | ";
      line += verb.name;
    }
    text += line + '\n';
  }
  return text + std::string(kNotes);
}

int usage(int fd, std::string_view message) {
  std::string text(message);
  if (!text.empty()) text += '\n';
  text += usage_text();
  (void)!::write(fd, text.data(), text.size());
  return fd == STDOUT_FILENO ? publish::kExitOk : publish::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fputs("libsodium initialisation\n", stderr);
    return publish::kExitFailure;
  }
  publish::remove_temporaries_on_interrupt();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage(STDERR_FILENO, "missing command");
  if (args.front() == "--help" || args.front() == "-h") return usage(STDOUT_FILENO, "");
  if (auto code = publish::run_command(kCommands, args)) return *code;
  return usage(STDERR_FILENO, "unknown command " + std::string(args.front()));
}
