#pragma once
// Stand-ins for the update module's check_plan and stream_key, so the download can
// be tested on its own: a test sets what check_plan answers and counts its calls.

#include <functional>

#include "distribution/error.hpp"

namespace testing_support {

struct PlanDouble {
  std::function<distribution::Result<>()> answer;  // empty: the plan is current
  int calls = 0;
};
PlanDouble& plan_double();

}  // namespace testing_support
