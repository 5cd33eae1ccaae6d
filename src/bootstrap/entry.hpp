#pragma once
// The entry point: one run, and a failed run turned into what the player sees.

#include <span>
#include <string>
#include <string_view>

#include "bootstrap/profile.hpp"
#include "distribution/error.hpp"

namespace bootstrap {

inline constexpr std::string_view kErrorRecordName = "boot-error.json";

// check_window_requested: some argument, the program name included, is exactly "--check-window".
bool check_window_requested(std::span<const std::string> arguments);

// show_failure_dialog runs `zenity` from PATH as an error dialog titled "Quilvane" with `text`
// as plain text, and waits for it to end. Whether it could be shown is not reported. It inherits
// our environment, with LC_ALL=C.UTF-8 when our locale is not UTF-8 (or not installed).
void show_failure_dialog(const std::string& text);

// report_failure tells the player about a failed run: the failure text and a newline on standard
// error, P/"boot-error.json" when the profile resolves, and the dialog outside check-window mode.
// Nothing it does can fail the program further.
void report_failure(const distribution::Error& error, const Invocation& invocation, bool check_window);

// bootstrap_main is the whole program: 0 after a successful run, 1 after a failed one.
int bootstrap_main(int argc, const char* const* argv);

}  // namespace bootstrap
