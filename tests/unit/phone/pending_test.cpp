/*
 * Checks how a failed remote session publish is queued, stored, retried and dropped. The text form
 * of a queued publish is tested on its own. The other tests compare the queue in memory with its
 * copy in the settings table, and with the log or the requests the fake backend saw. Canned
 * answers are set before the publish that should meet them, and the scripted clock supplies the
 * ages.
 */
#include <gtest/gtest.h>

#include "phone_fixture.h"

namespace zuvra::testing {
namespace {

TEST(PendingText, RoundTripsAndRefusesIncompleteObjects) {
  // The half second must show as .500 in the text and come back as the same time.
  Pending p{true, "strict", 5, LocalTime{1'766'000'000'500'000'000, 0}, false};
  const std::string text = pending_json(p);
  EXPECT_EQ(text, R"({"active":true,"mode":"strict","budget_minutes":5,"queued_at":"2025-12-17T19:33:20.500Z",)"
                  R"("announced":false})");
  const auto back = parse_pending("  " + text + "\n");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->same_content(p));
  EXPECT_EQ(back->queued_at, p.queued_at);

  // Refused in turn: no fields, announced missing, a number for active, a time that does not
  // parse, text after the object, an array, and empty input, which is also how an emptied queue
  // reads back from the settings.
  for (const char* bad : {"{}", R"({"active":true,"mode":"m","budget_minutes":1,"queued_at":"2025-01-01T00:00:00Z"})",
                          R"({"active":1,"mode":"m","budget_minutes":1,"queued_at":"2025-01-01T00:00:00Z","announced":false})",
                          R"({"active":true,"mode":"m","budget_minutes":1,"queued_at":"soon","announced":false})",
                          R"({"active":true,"mode":"m","budget_minutes":1,"queued_at":"2025-01-01T00:00:00Z","announced":false} x)",
                          "[]", ""}) {
    EXPECT_FALSE(parse_pending(bad)) << bad;
  }
}

class PendingTest : public PhoneFixture {
 protected:
  PendingTest() {
    sign_in();
    backend.set_phone_registered(uid(), true);
  }
  // A missing row and an emptied one both read as "", so tests of an empty result do not tell them
  // apart.
  std::string stored() { return setting_row("remote_session_pending").value_or(""); }
};

TEST_F(PendingTest, AFailedPublishIsQueuedStoredRetriedForTenMinutesThenDropped) {
  // The count of 0 keeps the 500 in force for every later request; with 1, the first retry would
  // land.
  backend.answer("POST", "/rest/v1/remote_sessions", {.status = 500, .body = "boom"}, 0);
  publish(app, false, "balanced", 15, false);
  settle();
  ASSERT_TRUE(pending_publish());
  const LocalTime queued_at = pending_publish()->queued_at;
  EXPECT_EQ(queued_at, (LocalTime{clock_.now_local().unix_nanos, 0}));
  const auto stored_copy = parse_pending(stored());
  ASSERT_TRUE(stored_copy);
  EXPECT_FALSE(stored_copy->active);
  EXPECT_EQ(count_in_log("remote session publish failed (500), queued for retry: boom"), 1u);

  pass_after(4);  // an end is retried even though no session runs
  pass_after(296);
  pass_after(300);  // exactly 600 s after the first queueing: still tried
  // The first attempt plus the passes at 4, 300 and 600 s make four. The pass at 601 s gives up
  // without sending, so the count stays.
  EXPECT_EQ(upserts().size(), 4u);
  EXPECT_EQ(count_in_log("retrying dropped publish: active=false"), 1u);  // announced once
  ASSERT_TRUE(pending_publish());
  EXPECT_EQ(pending_publish()->queued_at, queued_at);  // the age counts from the first failure

  pass_after(1);
  EXPECT_FALSE(pending_publish());
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(upserts().size(), 4u);
  EXPECT_EQ(count_in_log("gave up on a dropped publish after 600s: active=false"), 1u);
  EXPECT_TRUE(notices().empty());
}

TEST_F(PendingTest, ARetryThatLandsEmptiesTheQueueAndTellsThePhone) {
  // A dropped connection has no HTTP status, so the log shows 0 and an empty body.
  backend.answer("POST", "/rest/v1/remote_sessions", {.drop = true}, 1);
  publish(app, false, "balanced", 15, false);
  settle();
  EXPECT_EQ(count_in_log("remote session publish failed (0), queued for retry: "), 1u);
  ASSERT_TRUE(pending_publish());

  pass_after(4);
  EXPECT_FALSE(pending_publish());
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(row()["active"], false);
  EXPECT_EQ(notices(), std::vector<std::string>{"session-end"});
}

TEST_F(PendingTest, AQueuedStartIsDroppedOnceItsSessionIsNoLongerLive) {
  start_here();
  backend.answer("POST", "/rest/v1/remote_sessions", {.status = 409, .body = "conflict"}, 1);
  publish(app, true, "balanced", 15, false);
  settle();
  ASSERT_TRUE(pending_publish());
  // A pause is enough to make the queued start stale. The one upsert counted below is the refused
  // original, so the drop comes before any resend.
  tracker([](Tracker& t) { t.pause(); });
  pass_after(4);
  EXPECT_FALSE(pending_publish());
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(count_in_log("dropped a queued start: the session ended before it landed"), 1u);
  EXPECT_EQ(upserts().size(), 1u);
}

TEST_F(PendingTest, ARetryOvertakenByANewerPublishIsNotSent) {
  // A queued end, then a new session whose start lands: the stale end must not follow it to the backend.
  backend.answer("POST", "/rest/v1/remote_sessions", {.status = 500}, 1);
  publish(app, false, "balanced", 15, false);
  settle();
  start_here();
  publish(app, true, "balanced", 15, false);
  retry_pending(app);  // copies the end while the start is still on its way
  settle();
  EXPECT_EQ(row()["active"], true);
  EXPECT_FALSE(pending_publish());
}

TEST_F(PendingTest, AQueueLeftByThePreviousRunIsTakenOverOnlyWhenFresh) {
  struct Case {
    std::string value;
    bool restored;
    const char* line;
  };
  // The age limit is inclusive, as it is for retries: 600 s is restored, 601 s is dropped. The
  // incomplete object is cleared too, with no log line expected.
  auto left = [&](int64_t age) {
    return pending_json({true, "strict", 5, LocalTime{add_secs(clock_.now_local(), -age).unix_nanos, 0}, true});
  };
  const std::vector<Case> cases = {
      {left(600), true, "restored a queued publish from a previous run: active=true"},
      {left(601), false, "dropped a queued publish left by a previous run: too old"},
      {R"({"active":true})", false, nullptr},
  };
  for (const auto& c : cases) {
    // Emptied first, so that a queue found after restore_pending() can only come from the stored
    // row.
    set_pending_publish(std::nullopt);
    app.state<Storage>().with([&](Storage& db) { (void)db.set_setting("remote_session_pending", c.value); });
    const size_t lines_before = c.line ? count_in_log(c.line) : 0;
    restore_pending(app);
    EXPECT_EQ(pending_publish().has_value(), c.restored) << c.value;
    EXPECT_EQ(stored(), c.restored ? c.value : "") << c.value;
    if (c.line) {
      EXPECT_EQ(count_in_log(c.line), lines_before + 1) << c.value;
    }
    if (c.restored) {
      EXPECT_TRUE(pending_publish()->announced);
    }
  }
}

TEST_F(PendingTest, OnlyTheLastOfSeveralFailuresIsHeld) {
  // All three requests fail, in whatever order their answers are handled. The queue has one slot,
  // and it must end up with the publish asked for last.
  backend.answer("POST", "/rest/v1/remote_sessions", {.status = 500}, 3);
  publish(app, false, "a", 1, true);
  publish(app, false, "b", 2, true);
  publish(app, false, "c", 3, true);
  settle();
  ASSERT_TRUE(pending_publish());
  EXPECT_EQ(pending_publish()->mode, "c");
  EXPECT_EQ(parse_pending(stored())->mode, "c");
}

}  // namespace
}  // namespace zuvra::testing
