#pragma once
// Plans no update run made: only tests build them, to show what activation and the
// plan rules do with a plan that differs from the service's answer.

#include <string>

#include "distribution/update.hpp"

namespace distribution {

struct PlanForTests {
  // Parts gives write access to every field of one plan.
  struct Parts {
    Manifest& manifest;
    Decision& decision;
    std::string& envelope_digest;
  };
  static Plan empty() { return Plan(Manifest{}, Decision{}, std::string()); }
  static Parts parts(Plan& plan) { return Parts{plan.manifest_, plan.decision_, plan.envelope_digest_}; }
};

}  // namespace distribution
