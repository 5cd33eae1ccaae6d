#pragma once
// Starting a verified launcher: for normal use without waiting, or through its readiness check,
// where it must leave a start receipt in the profile directory and exit in time.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bootstrap/profile.hpp"
#include "distribution/error.hpp"

namespace bootstrap {

inline constexpr std::string_view kStartReceiptName = "webview-check.json";
inline constexpr std::size_t kMaxStartReceiptBytes = 131071;
inline constexpr std::size_t kMaxStartReceiptDepth = 128;
inline constexpr std::chrono::milliseconds kReadinessPollInterval{50};
inline constexpr std::chrono::milliseconds kReadinessTimeLimit{50'000};

// How the launcher process is made: its program, its working directory (the generation
// directory) and its arguments after the program name. Environment and standard streams are
// the bootstrap's own.
struct LauncherCommand {
  std::filesystem::path program;
  std::filesystem::path working_directory;
  std::vector<std::string> arguments;
};

// launcher_command gives the command for `executable`: one "--stay-open" for each argument of
// `invocation` after its program name that is exactly "--stay-open", and nothing else.
LauncherCommand launcher_command(const Invocation& invocation, const std::filesystem::path& executable);

// start_launcher creates the launcher process and returns without waiting for it; it keeps
// running after the bootstrap exits. Failure is the operating-system error of the creation.
[[nodiscard]] distribution::Result<> start_launcher(const Invocation& invocation,
                                                    const std::filesystem::path& executable);

// The clock of the readiness check. Tests replace it so that no test waits for the real limit.
struct ReadinessClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds interval) {
    std::this_thread::sleep_for(interval);
  };
};

// accept_start_receipt judges the bytes of a start receipt: one JSON value nesting at most 128
// levels, an object whose "view" is true. Failures: the JSON reader's error, "Le lanceur ne
// répond pas". The size limit is the reader's, before this.
[[nodiscard]] distribution::Result<> accept_start_receipt(const std::string& bytes);

// run_window_check clears P/"webview-check.json", runs the launcher with "--check-window"
// appended and succeeds only when it exits with status 0 within the time limit, leaving there a
// receipt whose value is an object with "view" true. Failures: "Le lanceur ne répond pas à
// temps" (killed at the limit), "Démarrage du lanceur interrompu" (other exit status or a
// signal), "Reçu de démarrage invalide" (receipt too large), "Le lanceur ne répond pas" (no
// "view" true), "Chemin inattendu" and "Lien physique interdit" (receipt of the wrong kind,
// before or after), the JSON reader's error, or the operating-system error as it is (a missing
// receipt included; "File exists" when a receipt appeared again before the launcher began).
// Never leaves a launcher process of its own running: the launcher is killed when the calling
// thread ends, even when the bootstrap itself is killed, so call it from the main thread.
[[nodiscard]] distribution::Result<> run_window_check(const Invocation& invocation,
                                                      const std::filesystem::path& executable,
                                                      const std::filesystem::path& profile,
                                                      const ReadinessClock& clock = {});

}  // namespace bootstrap
