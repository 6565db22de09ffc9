// What a whole session leaves in History and the log: an enforced break, a pause and distractions, each counted
// once and where it belongs.
#include <gtest/gtest.h>

#include "engine/enforced_break.h"
#include "engine/ladder.h"
#include "story_fixture.h"

namespace zuvra::testing {
namespace {

class AccountingStory : public StoryTest {
 protected:
  void SetUp() override {
    StoryTest::SetUp();
    routines_.end_expired_break_lock = end_expired_break_lock;
  }
  // A distraction whose row opens now.
  int64_t open_distraction(int64_t session) {
    const int64_t row = app_.state<Storage>().with(
        [&](Storage& db) { return db.open_distraction_event(session, "Firefox", "https://news.example/").value(); });
    tracker([&](Tracker& t) {
      t.distraction_since = clock().now_local();
      t.distraction_event_id = row;
    });
    return row;
  }
  std::string distraction(int64_t row) {
    return sql("SELECT duration_seconds || ',' || resolved_by FROM distraction_events WHERE id=" +
               std::to_string(row));
  }
};

TEST_F(AccountingStory, AnEnforcedBreakAPauseAndTwoDistractionsAreEachCountedOnce) {
  const int64_t id = begin_session(600);

  // The enforced break: five minutes of session time, no break row, no pause.
  tracker([&](Tracker& t) {
    t.break_lock = true;
    t.break_lock_until = add_secs(clock().now_local(), 300);
  });
  passes_for(300);
  pass_after(1);
  EXPECT_FALSE(tracker([](Tracker& t) { return t.break_lock; }));
  EXPECT_EQ(tracker([](Tracker& t) { return t.elapsed_secs(); }), 901);

  // A distraction the pause interrupts: its row gets its 40 s.
  const int64_t first = open_distraction(id);
  passes_for(40);
  ASSERT_TRUE(pause_zuvra(app_, 5).is_done());
  EXPECT_EQ(distraction(first), "40,paused");
  passes_for(60);
  resume_zuvra(app_);
  EXPECT_EQ(sql("SELECT reason || ',' || duration_seconds FROM break_events WHERE session_id=" + std::to_string(id)),
            "pause,60");

  // A second distraction after the pause counts its own 30 s, not the first one's as well.
  const int64_t second = open_distraction(id);
  passes_for(30);
  // As long as the ladder and the row take it to be.
  EXPECT_EQ(tracker([](Tracker& t) { return current_distraction_secs(t, clock().now_local()); }), 30);
  const std::string mark = log();
  ASSERT_TRUE(end_session(app_).is_done());
  EXPECT_EQ(distraction(second), "30,manual");
  EXPECT_EQ(distraction(first), "40,paused");
  // Session time: 600 before, the 301 s break, 40 + 30 of distraction; the pause left out. No automatic break ran.
  EXPECT_EQ(sql("SELECT duration_seconds || ',' || ended_by FROM sessions WHERE id=" + std::to_string(id)),
            "971,manual");
  EXPECT_TRUE(has_line(added_log(mark), "Session ENDED (manual) - active=971s  breaks=0s"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM break_events WHERE end_time IS NULL"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM distraction_events WHERE duration_seconds IS NULL"), "0");
}

}  // namespace
}  // namespace zuvra::testing
