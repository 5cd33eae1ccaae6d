// fetch_plan_archive's own refusals, before anything is asked of the service.

#include <gtest/gtest.h>

#include <string>

#include "distribution/update.hpp"
#include "service/store_fixture.hpp"
#include "support/plan_for_tests.hpp"

namespace {

using namespace distribution;
using namespace testing_support;

// Pairs the store and loopback server of the fixture with plans that name a chosen archive, so
// each test can make the plan and the requested object agree or differ.
class PlanArchive : public StoreFixture {
 protected:
  Plan plan_for(const Object& archive) {
    Plan plan = PlanForTests::empty();
    // The parts refer into the plan, so assignments through them change the plan that is returned.
    PlanForTests::Parts p = PlanForTests::parts(plan);
    p.manifest.component = "launcher";
    p.manifest.platform = "linux-x64";
    p.manifest.archive = archive;
    p.decision.channel = "stable";
    return plan;
  }

  const std::string bytes = std::string(1000, 'z');  // one short block
  CancelFlag cancel{false};
};

TEST_F(PlanArchive, DownloadsTheManifestArchive) {
  server.put_object(bytes);
  Object o = object_for(bytes, "zip");
  auto r = fetch_plan_archive(store(), service(), plan_for(o), o, cancel, {});
  ASSERT_TRUE(r) << failure_text(r.error());
  EXPECT_EQ(read_file(*r), bytes);
}

TEST_F(PlanArchive, Refusals) {
  Object o = object_for(bytes, "zip");
  Plan plan = plan_for(o);
  // Each case starts from a plan that matches and spoils one thing, so the refusal can be traced
  // to that change.
  PlanForTests::parts(plan).decision.channel = "nightly";
  EXPECT_EQ(failure_of(fetch_plan_archive(store(), service(), plan, o, cancel, {})), "UNTRUSTED stream");
  plan = plan_for(o);
  PlanForTests::parts(plan).manifest.platform = "common";
  EXPECT_EQ(failure_of(fetch_plan_archive(store(), service(), plan, o, cancel, {})), "UNTRUSTED stream");

  Object other = o;
  other.format = std::nullopt;
  EXPECT_EQ(failure_of(fetch_plan_archive(store(), service(), plan_for(o), other, cancel, {})), "UNTRUSTED");
  other = o;
  // Has the length and digits of a real hash, and size and total hash still agree, so only
  // comparing the block list reveals the difference.
  other.blocks[0] = std::string(64, 'a');
  EXPECT_EQ(failure_of(fetch_plan_archive(store(), service(), plan_for(o), other, cancel, {})), "UNTRUSTED");
  plan = plan_for(o);
  PlanForTests::parts(plan).manifest.archive.reset();
  EXPECT_EQ(failure_of(fetch_plan_archive(store(), service(), plan, o, cancel, {})), "UNTRUSTED");

  // Here plan and request agree, but neither has a format, so the descriptor itself is refused.
  Object unzipped = object_for(bytes);
  EXPECT_EQ(failure_of(fetch_plan_archive(store(), service(), plan_for(unzipped), unzipped, cancel, {})),
            "object descriptor");
  // Shows that none of the refusals above reached the server.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
