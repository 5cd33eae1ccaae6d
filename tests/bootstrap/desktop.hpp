#pragma once
// A desktop for tests that show real dialogs: Debian's Xvfb on a display number it picks itself,
// and xdotool to find and answer windows. Everything waits with a bound, never a fixed sleep.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace bootstrap_testing {

class VirtualDesktop {
 public:
  VirtualDesktop();  // a failure is reported to the test; display() is then empty
  ~VirtualDesktop();
  VirtualDesktop(const VirtualDesktop&) = delete;
  VirtualDesktop& operator=(const VirtualDesktop&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  // wait_for_window gives the id of the first visible window titled exactly `title`, or nullopt
  // when none appeared within `limit` or the process `watched` ended first.
  std::optional<std::string> wait_for_window(const std::string& title, pid_t watched,
                                             std::chrono::milliseconds limit) const;
  // press_return focuses `window` and types Return into it, as a player would.
  bool press_return(const std::string& window) const;

 private:
  std::optional<testing_support::ChildProcess> server_;
  std::string display_;
};

}  // namespace bootstrap_testing
