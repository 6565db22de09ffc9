// An arming check that resets the window never also starts a session with the work the window had counted.
#include <gtest/gtest.h>

#include "engine/arming.h"
#include "pass_fixture.h"

namespace zuvra::testing {
namespace {

TEST_F(PassTest, AnArmingCheckThatResetsTheWindowStartsNoSession) {
  routines_.arming_check = arming_check;
  struct Case {
    const char* why;
    int64_t age;      // of the window at the pass
    int64_t pending;  // sleep not yet accounted for
  };
  const std::vector<Case> cases = {{"a sleep ran through it", 400, 30}, {"it grew too old", 900, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    tracker([&](Tracker& t) {
      t = Tracker{};
      t.arming_started = add_secs(clock_.now_local(), 1 - c.age);
      t.arming_secs = 400;  // past the 5-minute target
      t.trigger_app = "Code";
    });
    PENDING_SLEEP_SECS = c.pending;
    const std::string before = log();
    pass_after(1);
    EXPECT_EQ(tracker([](Tracker& t) { return t.phase; }), TrackerPhase::Idle);
    EXPECT_FALSE(tracker([](Tracker& t) { return t.arming_started.has_value() || t.arming_secs != 0; }));
    const std::string added = log().substr(before.size());
    EXPECT_NE(added.find("Arming window expired - reset"), std::string::npos);
    EXPECT_EQ(added.find("Session started"), std::string::npos) << added;
    EXPECT_EQ(app_.state<Storage>().with([](Storage& db) {
      auto st = db.prepare("SELECT COUNT(*) FROM sessions");
      return st && st.value().step().ok() ? st.value().int_at(0).value_or(-1) : -1;
    }),
              0);
  }
}

}  // namespace
}  // namespace zuvra::testing
