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
    &publish::kKeysCommand,     &publish::kRootCommand,    &publish::kDecisionCommand, &publish::kJsonCommand,
    &publish::kRepoCommand,     &publish::kStreamCommands, &publish::kStatusCommand,
#ifdef QUILVANE_PUBLISH_MANIFEST
    &publish::kManifestCommand,
#endif
    &publish::kNginxCommand,    &publish::kEdgeCommand,
};

constexpr std::string_view kUsage =
    "usage: quilvane-publish GROUP COMMAND [ARGUMENTS]\n"
    "  repo init REPO --root FILE\n"
    "  release COMPONENT DIR --platform P --channel C --version V --repo REPO --keys KEYS\n"
    "  refresh | rollback | retire COMPONENT ... --platform P --channel C --repo REPO --keys KEYS\n"
    "  status REPO [--warn-days N]\n"
    "  keys new DIR\n"
    "  root init | rotate | verify\n"
    "  decision sign | verify\n"
    "  json check | canonicalize\n"
#ifdef QUILVANE_PUBLISH_MANIFEST
    "  manifest ...\n"
#endif
    "  nginx-config REPO --listen ADDRESS:PORT --cert FILE --key FILE [--run-dir DIR]\n"
    "  edge-config REPO --origin URL --listen ADDRESS:PORT --cert FILE --key FILE --run-dir DIR\n"
    "quilvane-publish GROUP COMMAND --help explains each command.\n"
    "Exit status: 0 success, 1 failure (reason on standard error), 2 bad usage.\n";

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
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage(STDERR_FILENO, "missing command");
  if (args.front() == "--help" || args.front() == "-h") return usage(STDOUT_FILENO, "");
  if (auto code = publish::run_command(kCommands, args)) return *code;
  return usage(STDERR_FILENO, "unknown command " + std::string(args.front()));
}
