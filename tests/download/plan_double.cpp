/*
 * Replaces check_plan and stream_key for tests, with check_plan counting each call before it
 * returns the answer a test has set.
 */
#include "download/plan_double.hpp"

#include <string>

#include "distribution/download.hpp"

namespace testing_support {

PlanDouble& plan_double() {
  // One instance serves the whole process, so an answer or count left by one test is still there
  // for the next.
  static PlanDouble instance;
  return instance;
}

}  // namespace testing_support

namespace distribution {

Result<> check_plan(const Store&, const Plan&) {
  auto& d = testing_support::plan_double();
  ++d.calls;
  return d.answer ? d.answer() : Result<>{};
}

Result<std::string> stream_key(std::string_view component, std::string_view platform, std::string_view channel) {
  bool channel_ok = channel == "stable" || channel == "beta";
  bool content = component == "content" && platform == "common";
  bool program = (component == "launcher" || component == "system") && (platform == "linux-x64" || platform == "win-x64");
  if (!channel_ok || !(content || program)) return fail("UNTRUSTED stream");
  return std::string(component) + "/" + std::string(platform) + "/" + std::string(channel);
}

}  // namespace distribution
