// The fix of each manifest rule a release can break, in the release engineer's terms.

#include "release_rules.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace publish {

namespace {

// Walks the cause chain to its last error, the one that holds the rule's own message: for
// "manifest: launcher metadata" it gives the error saying "launcher metadata". The result refers
// into the chain of the argument, so it must be used before that error is moved or dropped.
const distribution::Error& innermost(const distribution::Error& error) {
  const distribution::Error* e = &error;
  while (e->cause) e = e->cause.get();
  return *e;
}

std::string needs(std::string_view component) {
  if (component == "launcher") {
    return "a launcher release needs --source quilvane-launcher=REVISION (40 hex digits) and --provides "
           "launcherApi=N (N at least 1), and takes no --requires";
  }
  if (component == "system") {
    return "a system release needs --source NAME=REVISION (40 hex digits) for each of quilvane-client, "
           "quilvane-engine, quilvane-game-server and quilvane-maps, --provides contentApi=N, "
           "--provides networkProtocol=NAME and --provides mapFormat=LIST (of QVMAP02 to QVMAP05), and "
           "--requires launcherApi=LIST";
  }
  return "a content release needs --requires contentApi=LIST and --requires mapFormat=LIST (of QVMAP02 to "
         "QVMAP05), takes no --provides, and groups its files into 1 to 4096 bundles with --bundles FILE";
}

std::string entry_points(std::string_view component, std::string_view platform) {
  // Every platform but win-x64 gets names without a suffix: a win-x64 system release is told
  // quilvane_client.exe and quilvane_server.exe.
  const std::string suffix = platform == "win-x64" ? ".exe" : "";
  const std::string wanted = component == "system" ? "quilvane_client" + suffix + " and quilvane_server" + suffix
                                                   : "quilvane_launcher" + suffix;
  return "a " + std::string(component) + " release for " + std::string(platform) + " needs " + wanted +
         " at the top of DIR (that name exactly), and no file update.exe, sq.version or .portable";
}

// Rules are matched on the whole message, so one worded differently gives nullopt and its failure
// goes out without advice. The component and platform only shape the metadata and entry point
// texts, and under_root only the clock text.
std::optional<std::string> fix_of(std::string_view rule, std::string_view component, std::string_view platform,
                                  bool under_root) {
  // The three metadata rules share one answer, chosen by the component being released and not by
  // the rule's name.
  if (rule == "launcher metadata" || rule == "system metadata" || rule == "content metadata") return needs(component);
  if (rule == "source revision") {
    return "each --source is NAME=REVISION, NAME 1 to 80 lower-case letters, digits, '-', '.' or '_', and "
           "REVISION exactly 40 hex digits 0-9a-f (a whole commit id, as git rev-parse HEAD prints it)";
  }
  if (rule == "system entry points") return entry_points(component, platform);
  if (rule == "path segment") {
    return "each name in a path takes only A-Z, a-z, 0-9, '-', '.' and '_' (no space, no other letter) and "
           "does not end with '.': rename the file";
  }
  if (rule == "path length") return "a path holds at most 200 bytes and 16 names: shorten it";
  if (rule == "reserved name") {
    return "CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 (before any '.') name devices on Windows: "
           "rename the file";
  }
  if (rule == "system-only path") return "only a system release may hold that file: remove it";
  if (rule == "case collision") return "two files differ only in letter case, one file on Windows: rename one";
  if (rule == "path prefix collision") {
    return "a file has the name of a directory, letter case aside: rename one of them";
  }
  if (rule == "asset directory") {
    return "a content file lies under assets/, or is a map maps/NAME.qvmap: move it";
  }
  if (rule == "asset format") {
    return "a content file under assets/ ends in .md, .txt, .json, .png, .jpg, .ogg, .wav or .mp4, and a map "
           "is maps/NAME.qvmap: rename or remove it";
  }
  if (rule == "clock or expiry") {
    // This rule's message is the same for a root and for a decision, but the remedies differ, so
    // the caller tells them apart by where the failure arose.
    if (under_root) {
      return "the clock is outside the validity of the repository's root: check the clock; an expired root "
             "is replaced with root rotate --repo REPO, then every stream is released or refreshed";
    }
    return "the clock is outside the validity of the decision or of the root it is signed under: check the "
           "clock and the root's expiry (status REPO)";
  }
  return std::nullopt;
}

}  // namespace

// Causes are shared and const, so the chain is rebuilt and not altered: each level is copied and
// linked to the new copy below it, and other holders of the old chain see no change. A chain A, B
// comes back as A, B, fix, with the recursion ending at the error that has no cause.
distribution::Error with_fix(distribution::Error error, std::string fix) {
  if (!error.cause) {
    error.cause = std::make_shared<const distribution::Error>(distribution::Error{std::move(fix), nullptr, 0});
    return error;
  }
  distribution::Error inner = with_fix(*error.cause, std::move(fix));
  error.cause = std::make_shared<const distribution::Error>(std::move(inner));
  return error;
}

distribution::Error explain_release_failure(std::string_view component, std::string_view platform,
                                            distribution::Error error) {
  // The innermost message carries no path, so the whole failure text is searched for one under the
  // roots directory.
  const bool under_root = distribution::failure_text(error).find("/api/v2/roots/") != std::string::npos;
  // The message is only borrowed during this call; the fix is a string of its own, so the error
  // can be moved afterwards.
  auto fix = fix_of(innermost(error).message, component, platform, under_root);
  if (!fix) return error;
  return with_fix(std::move(error), std::move(*fix));
}

}  // namespace publish
