#include <gtest/gtest.h>

#include "app/events.h"
#include "engine/routines.h"
#include "engine/session_end.h"
#include "engine/session_start.h"
#include "phone_fixture.h"

namespace zuvra::testing {
namespace {

class SyncLoopTest : public PhoneFixture {
 protected:
  SyncLoopTest() {
    sign_in();
    backend.set_phone_registered(uid(), true);
  }
  // The phone writes the row now (updated_at is the backend's clock).
  void phone_writes(json fields) { backend.phone_write_session(uid(), fields); }
  std::vector<RecordedRequest> fetches() const { return backend.requests("GET", "/rest/v1/remote_sessions"); }
};

TEST_F(SyncLoopTest, FetchAsksForTheUsersRowByItsEncodedId) {
  pass_after(4);
  const auto got = fetches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, "user_id=eq." + uid() +
                              "&select=active,mode,budget_minutes,source,updated_at,started_at,phone_drifting_since,"
                              "phone_still_working_at&limit=1");
  EXPECT_FALSE(fetch(app));  // "[]": the user has no row yet

  // A token whose subject is no UUID is not used for any request.
  set_account({true, std::nullopt, "e30.eyJzdWIiOiJ4JnVzZXJfaWQ9bmVxLjAifQ.sig", std::nullopt});
  pass_after(4);
  EXPECT_EQ(fetches().size(), 2u);
}

// The loop's row reads stay on one open connection, each read sent as before; other requests and a lone read
// use their own.
TEST_F(SyncLoopTest, TheLoopReadsTheRowOverOneKeptConnection) {
  for (int i = 0; i < 3; ++i) pass_after(4);
  EXPECT_FALSE(fetch(app));
  const auto got = fetches();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[0].client_port, 0);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(got[i].client_port, got[0].client_port) << i;
    EXPECT_EQ(got[i].query, got[0].query) << i;
    EXPECT_EQ(got[i].header("Authorization"), got[0].header("Authorization")) << i;
  }
  EXPECT_NE(got[3].client_port, got[0].client_port);

  // A refused token is renewed and the read sent again, still over the kept connection.
  backend.expire_access_tokens();
  pass_after(4);
  const auto after = fetches();
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after[5].client_port, got[0].client_port);
  EXPECT_NE(after[5].header("Authorization"), after[4].header("Authorization"));
}

// Signed out with nothing queued the loop sleeps; a sign-in (or sign-out) wakes it.
TEST_F(SyncLoopTest, OnlyASignedOutLoopWithNothingQueuedIsIdleAndASignInWakesIt) {
  EXPECT_FALSE(phone_sync_idle(app));  // signed in
  const auto woken = wake_on_auth_changes(app);
  set_account({});
  EXPECT_TRUE(phone_sync_idle(app));
  start_here();
  EXPECT_FALSE(phone_sync_idle(app));  // a live session
  tracker([](Tracker& t) { t.end_session("manual"); });
  set_pending_publish(Pending{false, "balanced", 15, clock_.now_local()});
  EXPECT_FALSE(phone_sync_idle(app));  // a queued publish to retry or drop
  set_pending_publish(std::nullopt);

  const uint64_t before = woken->wakes();
  app.emit(events::kAuthChanged, events::auth_changed(true));
  EXPECT_EQ(woken->wakes(), before + 1);
}

TEST_F(SyncLoopTest, RowsAreReadWithTheirDefaults) {
  const auto r = parse_remote_session({{"active", true}, {"mode", "strict"}, {"budget_minutes", "x"},
                                       {"updated_at", "2026-12-17T11:00:00+01:00"}, {"started_at", 5}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->budget_minutes, 15);
  EXPECT_EQ(r->source, "desktop");
  EXPECT_EQ(r->updated_at, clock_.now_local());
  EXPECT_FALSE(r->started_at);
  EXPECT_FALSE(parse_remote_session({{"active", true}, {"updated_at", "2026-12-17T10:00:00Z"}}));
  EXPECT_FALSE(parse_remote_session({{"active", "yes"}, {"mode", "m"}, {"updated_at", "2026-12-17T10:00:00Z"}}));
}

TEST_F(SyncLoopTest, ThePhoneStartsAndEndsADesktopSession) {
  phone_writes({{"active", true}, {"mode", "balanced"}, {"started_at", utc(-1800)}});
  pass_after(4);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first.unix_secs(), clock_.now_unix() - 1804);
  EXPECT_TRUE(started[0].second);  // the phone already knows: no notice
  pass_after(4);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(count_in_log("Session started from iPhone"), 1u);

  clock_.advance_secs(30);
  phone_writes({{"active", false}});
  pass_after(4);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], std::make_pair(std::string("iphone"), true));
  EXPECT_EQ(count_in_log("Session ended from iPhone"), 1u);
  EXPECT_TRUE(notices().empty());
}

TEST_F(SyncLoopTest, APhoneStartThatCannotBeSavedIsTriedAgainAndAnEndLeavesTheSessionRunning) {
  const DbError full{13, "database or disk is full"};
  int refusals = 1;
  const auto start = control.start_session_at;
  control.start_session_at = [&](App& a, LocalTime at, bool quiet) {
    return refusals-- > 0 ? Outcome::not_saved("the session start", full) : start(a, at, quiet);
  };
  phone_writes({{"active", true}, {"mode", "balanced"}, {"started_at", utc(-1800)}});
  pass_after(4);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(count_in_log("iPhone session not started here: the session start could not be saved: database or disk "
                         "is full"),
            1u);
  pass_after(4);  // the same row, looked at again
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(count_in_log("Session started from iPhone"), 1u);
  // The next pass publishes the live session's first escalation level; the phone's end comes after it, as a
  // publish landing after the phone's write would take the row back.
  pass_after(4);
  ASSERT_EQ(count_in_log("escalation 0 - telling the phone"), 1u);

  refusals = 1;
  const auto end = control.end_session;
  control.end_session = [&](App& a, std::string_view reason, bool quiet) {
    return refusals-- > 0 ? Outcome::not_saved("the session end", full) : end(a, reason, quiet);
  };
  clock_.advance_secs(30);
  phone_writes({{"active", false}});
  pass_after(4);
  EXPECT_TRUE(ended.empty());
  EXPECT_EQ(count_in_log("iPhone end not made here: the session end could not be saved: database or disk is full"),
            1u);
  EXPECT_EQ(count_in_log("Session ended from iPhone"), 0u);
  EXPECT_NE(tracker([](Tracker& t) { return t.phase; }), TrackerPhase::Idle);  // still running here
}

TEST_F(SyncLoopTest, APhoneSessionWaitsWhileOffDutyAndIsRefusedWhenTooOld) {
  app.state<AppSettings>().with([&](AppSettings& s) { s.off_until = to_rfc3339(add_secs(clock_.now_local(), 10)); });
  phone_writes({{"active", true}, {"mode", "balanced"}, {"started_at", utc(-60)}});
  pass_after(4);
  pass_after(4);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(count_in_log("Not adopting an iPhone session: off duty or paused"), 2u);
  pass_after(4);  // the off-duty pause is over and the row has not changed
  EXPECT_EQ(started.size(), 1u);

  tracker([](Tracker& t) { t.end_session("manual"); });
  clock_.advance_secs(10);
  phone_writes({{"active", true}, {"started_at", utc(-13 * 3600)}});
  pass_after(4);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(count_in_log("- too old to adopt"), 1u);
  EXPECT_EQ(row()["active"], false);
  EXPECT_EQ(row()["source"], "desktop");
  EXPECT_EQ(notices(), std::vector<std::string>{"session-end"});
}

TEST_F(SyncLoopTest, ThePhonesDriftAndStillWorkingReachTheEngine) {
  start_here();
  tracker([&](Tracker& t) { t.end_prompt_at = clock_.now_local(); });
  phone_writes({{"active", true}, {"mode", "balanced"}, {"started_at", utc(-300)},
                {"phone_drifting_since", utc(-120)}, {"phone_still_working_at", utc(-1)}});
  pass_after(4);
  EXPECT_EQ(PHONE_DRIFT_SINCE, clock_.now_unix() - 124);
  EXPECT_EQ(still_working, 0);  // answered before the prompt came

  PHONE_DRIFT_ANSWERED_AT = clock_.now_unix() - 124;  // the drift was answered already
  clock_.advance_secs(5);
  phone_writes({{"phone_still_working_at", utc(0)}});
  pass_after(1);
  EXPECT_EQ(PHONE_DRIFT_SINCE, 0);
  EXPECT_EQ(still_working, 1);
  EXPECT_EQ(count_in_log("phone answered: still working"), 1u);
  EXPECT_TRUE(started.empty());  // a session runs here: nothing to adopt
}

TEST_F(SyncLoopTest, ARowLeftActiveByACrashedRunIsEnded) {
  phone_writes({{"source", "desktop"}, {"active", true}, {"mode", "balanced"}, {"updated_at", utc(-120)}});
  pass_after(4);
  pass_after(4);
  EXPECT_EQ(row()["active"], true);  // two minutes old: it may still be alive
  pass_after(600 - 128);
  EXPECT_EQ(row()["active"], false);
  EXPECT_EQ(count_in_log("Orphaned session row from 2026-12-17 09:58:00 UTC - publishing the end"), 1u);
  EXPECT_EQ(notices(), std::vector<std::string>{"session-end"});
  pass_after(700);
  EXPECT_EQ(upserts().size(), 1u);
}

TEST_F(SyncLoopTest, HeartbeatsFollowTheLiveDesktopRowOncePerMinute) {
  start_here();
  publish(app, true, "balanced", 15, true);
  settle();
  pass_after(4);  // the escalation's first value is published
  const size_t after_start = upserts().size();
  pass_after(52);
  EXPECT_EQ(upserts().size(), after_start);  // not in the first minute
  pass_after(4);
  EXPECT_EQ(upserts().size(), after_start + 1);
  EXPECT_FALSE(upserts().back().json_body()[0].contains("started_at"));
  pass_after(4);
  EXPECT_EQ(upserts().size(), after_start + 1);

  phone_writes({{"active", true}});  // the phone's row: no heartbeat over it
  pass_after(60);
  EXPECT_EQ(upserts().size(), after_start + 1);
}

TEST_F(SyncLoopTest, EscalationChangesArePublishedAndTheTopIsToldToThePhone) {
  app.state<AppSettings>().with([](AppSettings& s) { s.focus_mode = true; });
  start_here();
  pass_after(4);
  pass_after(4);
  EXPECT_EQ(count_in_log("escalation 2 - telling the phone"), 1u);
  EXPECT_EQ(notices(), std::vector<std::string>{"escalation"});
  EXPECT_EQ(upserts().size(), 1u);
  EXPECT_EQ(row()["escalation"], 2);

  tracker([](Tracker& t) { t.pause(); });
  pass_after(4);
  tracker([](Tracker& t) { t.resume(); });
  pass_after(4);  // live again: a change from -1
  EXPECT_EQ(notices(), (std::vector<std::string>{"escalation", "escalation"}));
}

// The whole way round with the real session engine: the phone's start and end reach the session here, its row and
// the database, and the phone is not told of what it did itself.
class SyncLoopWithEngineTest : public SyncLoopTest {
 protected:
  SyncLoopWithEngineTest() {
    routines.publish = [](App& a, bool active, const std::string& mode, int64_t budget, bool suppress) {
      publish(a, active, mode, budget, suppress);
    };
    app.provide(routines);
    control.start_session_at = [](App& a, LocalTime start, bool suppress) {
      return suppress ? start_session_at_without_push(a, start) : start_session_at(a, start);
    };
    control.end_session = [](App& a, std::string_view reason, bool suppress) {
      return suppress ? do_end_session_without_push(a, reason) : do_end_session(a, reason);
    };
  }
  Routines routines;
};

TEST_F(SyncLoopWithEngineTest, ThePhonesSessionRunsHereAndEndsHere) {
  phone_writes({{"active", true}, {"mode", "balanced"}, {"started_at", utc(-1800)}});
  pass_after(4);
  EXPECT_EQ(tracker([](Tracker& t) { return t.elapsed_secs(); }), 1804);
  EXPECT_EQ(row()["source"], "desktop");  // the desktop now answers for the session
  EXPECT_EQ(row()["started_at"], utc(-1804));
  pass_after(4);  // the session's first escalation level goes out before the phone writes again

  clock_.advance_secs(60);
  phone_writes({{"active", false}});
  pass_after(4);
  EXPECT_EQ(tracker([](Tracker& t) { return t.phase; }), TrackerPhase::Idle);
  EXPECT_EQ(row()["active"], false);
  const auto ended_by = app.state<Storage>().with([](Storage& db) {
    auto st = db.prepare("SELECT ended_by FROM sessions ORDER BY id DESC LIMIT 1");
    return st.value().step().value() ? st.value().text_at(0) : std::nullopt;
  });
  EXPECT_EQ(ended_by, "iphone");
  EXPECT_TRUE(notices().empty());
}

// The phone ends the session while the desktop publishes an escalation of it, and the backend refuses that publish
// (it would reopen what the phone ended): the desktop reads the phone's end on the same pass, ends its session,
// and the refused publish is never sent again.
TEST_F(SyncLoopWithEngineTest, APublishRefusedForThePhonesEndLeavesTheSessionEnded) {
  start_here();
  pass_after(4);  // the row is the desktop's, live
  clock_.advance_secs(1);
  phone_writes({{"active", false}});
  app.state<AppSettings>().with([](AppSettings& s) { s.focus_mode = true; });
  backend.answer("POST", "/rest/v1/remote_sessions",
                 {.status = 409, .body = R"({"code":"PT409","details":null,"hint":null,"message":"the phone ended this session"})"},
                 1);
  pass_after(3);  // the new level goes out, and is refused
  EXPECT_EQ(count_in_log("remote session publish failed (409), queued for retry"), 1u);
  EXPECT_EQ(tracker([](Tracker& t) { return t.phase; }), TrackerPhase::Idle);
  EXPECT_EQ(count_in_log("Session ended from iPhone"), 1u);
  EXPECT_FALSE(pending_publish());

  const size_t sent = upserts().size();
  pass_after(4);
  EXPECT_EQ(upserts().size(), sent);
  EXPECT_EQ(row()["active"], false);
  EXPECT_EQ(notices(), std::vector<std::string>{"escalation"});  // and no end notice: the phone ended it
}

}  // namespace
}  // namespace zuvra::testing
