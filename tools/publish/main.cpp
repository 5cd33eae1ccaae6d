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

constexpr std::array kCommands = {
    &publish::kKeysCommand,  &publish::kRootCommand,    &publish::kDecisionCommand, &publish::kJsonCommand,
    &publish::kRepoCommand,  &publish::kStreamCommands, &publish::kStatusCommand,   &publish::kManifestCommand,
    &publish::kNginxCommand, &publish::kDraftCommands,  &publish::kEdgeCommand,
};

constexpr std::string_view kUsage =
    "usage: quilvane-publish GROUP COMMAND [ARGUMENTS]\n"
    "  repo init REPO --root FILE\n"
    "  release COMPONENT DIR --platform P --channel C --version V --repo REPO --keys KEYS\n"
    "  refresh | rollback | retire COMPONENT ... --platform P --channel C --repo REPO --keys KEYS\n"
    "  (each of them, and root rotate, with --draft FILE instead of keys: sign it elsewhere)\n"
    "  sign FILE --key KEY [--yes]\n"
    "  promote FILE --repo REPO\n"
    "  status [REPO] [--warn-days N] [--url URL [--cacert FILE]] [--json]\n"
    "  keys new DIR [--role ROLE] | show KEY...\n"
    "  root init | rotate | verify\n"
    "  decision sign | verify\n"
    "  json check | canonicalize\n"
    "  manifest ...\n"
    "  nginx-config REPO --listen ADDRESS:PORT --cert FILE --key FILE [--run-dir DIR] [--reload COMMAND]\n"
    "  edge-config REPO --origin URL --listen ADDRESS:PORT --cert FILE --key FILE --run-dir DIR\n"
    "Verbs that write a repository take REPO/publish.lock for their whole run: a second writer\n"
    "waits for the first (--no-wait: fails at once instead).\n"
    "quilvane-publish GROUP COMMAND --help explains each command.\n"
    "Exit status: 0 success, 1 failure (reason on standard error), 2 bad usage;\n"
    "status: 0 all good, 1 something expires soon, 3 something is wrong.\n";

int usage(int fd, std::string_view message) {
  std::string text(message);
  if (!text.empty()) text += '\n';
  text += kUsage;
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
