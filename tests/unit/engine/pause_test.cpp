/*
 * Follows a pause from its start through an early resume, its expiry, an absence that is too long,
 * a restart of the program and a lost sign-in. Tests call pause_zuvra(), resume_zuvra() and
 * restore_paused_session() directly and move time with detection passes on the scripted clock.
 * They then compare the tracker in memory with the sessions, break_events and settings rows, since
 * both have to tell the same story. The restore tests write a paused row first and leave the
 * tracker idle, as it is at a program start.
 */
#include <gtest/gtest.h>

#include "account/account_state.h"
#include "base/time_text.h"
#include "engine/session_start.h"
#include "story_fixture.h"

namespace zuvra::testing {
namespace {

// The minutes asked are rounded down to a length on offer, with 5 as the floor and 30 as the cap:
// 0 and 14 give 300 seconds, 29 gives 900, 60 gives 1800.
TEST(PauseLength, MinutesAskedGiveFiveFifteenOrThirty) {
  const std::vector<std::pair<uint64_t, int64_t>> cases = {{0, 300},  {5, 300},   {14, 300},  {15, 900},
                                                           {29, 900}, {30, 1800}, {45, 1800}, {60, 1800}};
  for (const auto& [minutes, secs] : cases) EXPECT_EQ(pause_length_secs(minutes), secs) << minutes;
}

// The session's clock in numbers: 600 seconds at the start, 610 after ten seconds of passes, still
// 610 through the 120 seconds of pause, then 640 after 30 more.
TEST_F(StoryTest, AFiveMinutePauseResumedEarlyKeepsTheSessionAndBooksTwoMinutes) {
  const int64_t id = begin_session(600);
  const int64_t distraction = app_.state<Storage>().with(
      [&](Storage& db) { return db.open_distraction_event(id, "Firefox", "https://news.example/").value(); });
  tracker([&](Tracker& t) {
    t.distraction_since = add_secs(clock().now_local(), -20);
    t.distraction_secs = 10;
    t.distraction_event_id = distraction;
  });
  passes_for(10);
  // What was posted so far is run and then dropped from tray_, so the first visual seen afterwards
  // belongs to the pause.
  shell_.run_posted();
  tray_.clear();
  // The log text so far is kept, so that added_log() can look only at the lines the pause wrote.
  const std::string before = log();
  ASSERT_TRUE(pause_zuvra(app_, 5).is_done());

  EXPECT_TRUE(tracker([](Tracker& t) { return t.paused && t.pause_len_secs == 300 && t.pauses_used == 1u; }));
  // The distraction no longer counts: its streak is folded and its row closed with its length.
  EXPECT_FALSE(tracker([](Tracker& t) { return t.distraction_since.has_value() || t.distraction_event_id; }));
  // The 40 seconds are the 10 already folded, the 20 the streak had run when it was set up, and
  // the 10 of the passes.
  EXPECT_EQ(sql("SELECT resolved_by || ',' || duration_seconds FROM distraction_events"), "paused,40");
  EXPECT_EQ(sql("SELECT reason || ',' || (end_time IS NULL) FROM break_events"), "pause,1");
  // Comparisons give 0 or 1 in SQLite, so the closing "11" means that both timestamps are set. The
  // parentheses are needed because || binds tighter than IS. The 610 is the elapsed time frozen at
  // the pause, which a later restore starts from.
  EXPECT_EQ(sql("SELECT pause_duration_secs || ',' || pauses_used || ',' || paused_elapsed_secs || ',' || "
                "(paused_at IS NOT NULL) || (sleep_timestamp IS NOT NULL) FROM sessions WHERE id=" +
                std::to_string(id)),
            "300,1,610,11");
  EXPECT_EQ(shell_.payloads("distraction-changed"), (std::vector<ordered_json>{ordered_json{{"active", false}}}));
  EXPECT_EQ(published_, (std::vector<Published>{{false, true}}));  // inactive, with no push
  // The phone is told the minutes asked for, not the length in seconds.
  EXPECT_EQ(phone_paused_, std::vector<uint64_t>{5});
  EXPECT_TRUE(has_line(added_log(before), "Zuvra paused 5 min (session preserved)"));
  shell_.run_posted();
  ASSERT_FALSE(tray_.empty());
  EXPECT_EQ(tray_.front(), (TrayVisual{TrayVisual::Paused, 5, 0}));

  // Two minutes later the user comes back early: the session runs on without the pause's seconds.
  passes_for(120);
  EXPECT_TRUE(tracker([](Tracker& t) { return t.paused; }));
  EXPECT_EQ(tracker([](Tracker& t) { return t.elapsed_secs(); }), 610);
  resume_zuvra(app_);
  EXPECT_FALSE(tracker([](Tracker& t) { return t.paused || t.pause_event_id.has_value(); }));
  // The paused seconds are added to this total when the pause ends; elapsed_secs() leaves them
  // out, which is why it can go on from 610.
  EXPECT_EQ(tracker([](Tracker& t) { return t.total_paused_secs; }), 120);
  EXPECT_EQ(sql("SELECT duration_seconds FROM break_events WHERE reason='pause'"), "120");
  // The first two digits say that both timestamps were cleared, so a restart would not take the
  // row for a paused one. The third is pauses_used, which a resume does not give back.
  EXPECT_EQ(sql("SELECT (paused_at IS NULL) || (sleep_timestamp IS NULL) || pauses_used FROM sessions"), "111");
  EXPECT_EQ(published_.back(), (Published{true, false}));  // the phone hears of the session again
  EXPECT_TRUE(has_line(log(), "Zuvra resumed from pause"));
  passes_for(30);
  EXPECT_EQ(tracker([](Tracker& t) { return t.elapsed_secs(); }), 640);
  EXPECT_TRUE(ends_.empty());
}

// Pins the limit as inclusive: at 895 seconds the pause still holds, and the pass at exactly 900
// ends it.
TEST_F(StoryTest, AFifteenMinutePauseEndsOnTheFirstPassAtItsLength) {
  begin_session();
  ASSERT_TRUE(pause_zuvra(app_, 15).is_done());
  passes_for(895);
  EXPECT_TRUE(tracker([](Tracker& t) { return t.paused; }));
  pass_after(5);
  EXPECT_FALSE(tracker([](Tracker& t) { return t.paused; }));
  EXPECT_EQ(sql("SELECT duration_seconds FROM break_events WHERE reason='pause'"), "900");
  // The session stands at the 300 seconds it had when the pause began; none of the 900 paused
  // seconds were added.
  EXPECT_EQ(tracker([](Tracker& t) { return t.elapsed_secs(); }), 300);
  EXPECT_TRUE(ends_.empty());
  // The tray showed the minutes left while it ran, and the session's disc once it was over.
  shell_.run_posted();
  ASSERT_FALSE(tray_.empty());
  EXPECT_EQ(tray_.back().kind, TrayVisual::Active);
  EXPECT_EQ(loop_.last_dot, "g");
}

TEST_F(StoryTest, APauseLeftForAnHourEndsTheSessionAsAway) {
  const int64_t id = begin_session();
  ASSERT_TRUE(pause_zuvra(app_, 30).is_done());
  // A nonzero value is planted so that the zero checked below shows the pass cleared it.
  PENDING_SLEEP_SECS = 40;
  // A single pass 61 minutes later finds the 30-minute pause long over as well; ending the session
  // as away takes precedence over a plain resume.
  pass_after(3660);  // the machine slept through it
  EXPECT_EQ(ends_, std::vector<std::string>{"away"});
  EXPECT_EQ(PENDING_SLEEP_SECS.load(), 0);
  EXPECT_EQ(tracker([](Tracker& t) { return t.phase; }), TrackerPhase::Idle);
  EXPECT_EQ(sql("SELECT ended_by FROM sessions WHERE id=" + std::to_string(id)), "away");
}

// Only pauses that took effect count towards the limit of two. The attempt on an already paused
// session is refused without using one up, otherwise the next pause would fail.
TEST_F(StoryTest, TwoPausesASessionAndNoneOnAPausedOne) {
  begin_session();
  ASSERT_TRUE(pause_zuvra(app_, 5).is_done());
  EXPECT_FALSE(pause_zuvra(app_, 5).is_done());  // already paused
  resume_zuvra(app_);
  ASSERT_TRUE(pause_zuvra(app_, 5).is_done());
  resume_zuvra(app_);
  const std::string before = log();
  EXPECT_FALSE(pause_zuvra(app_, 15).is_done());
  EXPECT_TRUE(has_line(added_log(before), "Pause refused - 2 pauses already used this session"));
  EXPECT_FALSE(tracker([](Tracker& t) { return t.paused; }));
  EXPECT_EQ(tracker([](Tracker& t) { return t.pauses_used; }), 2u);
  // The phone heard of the two pauses that took effect and of neither refusal.
  EXPECT_EQ(phone_paused_.size(), 2u);
}

TEST_F(StoryTest, APauseDuringAnAutomaticBreakClosesTheBreakAndPausesInstead) {
  const int64_t id = begin_session();
  const int64_t row = app_.state<Storage>().with([&](Storage& db) { return db.open_break_event(id, "sleep").value(); });
  // The break is backdated by 200 seconds, so closing it has to book 200 in its row and in
  // total_break_secs alike.
  tracker([&](Tracker& t) {
    t.enter_break("sleep", add_secs(clock().now_local(), -200));
    t.break_event_id = row;
  });
  ASSERT_TRUE(pause_zuvra(app_, 5).is_done());
  EXPECT_EQ(sql("SELECT duration_seconds FROM break_events WHERE id=" + std::to_string(row)), "200");
  // The phase goes back to Active because a pause is a flag on a running session, not a phase of
  // its own; the break's row id must be gone so that it is not closed twice.
  EXPECT_TRUE(tracker([](Tracker& t) {
    return t.phase == TrackerPhase::Active && t.paused && t.total_break_secs == 200 && !t.break_event_id;
  }));
}

// With no session to hold, the pause is kept as an end time in the setting off_until, and the
// arming that was under way is dropped.
TEST_F(StoryTest, WithoutASessionThePauseSuspendsWatchingUntilItsEnd) {
  tracker([](Tracker& t) {
    // This lambda captures nothing, so it asks the free function clock(), which the fixture's
    // override points at clock_.
    t.arming_started = clock().now_local();
    t.arming_secs = 40;
    t.trigger_app = "Code";
  });
  const std::string before = log();
  ASSERT_TRUE(pause_zuvra(app_, 15).is_done());
  // Worked out before the clock moves again: 15 minutes are 900 seconds from the moment of the
  // pause, in the text form the setting holds.
  const std::string until = to_rfc3339(add_secs(clock_.now_local(), 900));
  EXPECT_EQ(settings([](AppSettings& s) { return s.off_until; }), until);
  EXPECT_EQ(sql("SELECT value FROM settings WHERE key='off_until'"), until);
  EXPECT_FALSE(tracker([](Tracker& t) { return t.arming_started.has_value() || t.arming_secs != 0; }));
  EXPECT_TRUE(has_line(added_log(before), "Zuvra paused 15 min (watching suspended)"));
  // There is no session whose state could change, so neither the phone nor the windows are told
  // anything.
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(shell_.events().empty());
  pass_after(1);
  EXPECT_EQ(settings([](AppSettings& s) { return s.off_until; }), until);
  // One second has passed and 899 are left, yet the tray shows 15: minutes left are rounded up.
  EXPECT_EQ(base_tray_visual(app_), (TrayVisual{TrayVisual::Paused, 15, 0}));
  start_session_at(app_, std::nullopt);  // the popup's start button
  EXPECT_EQ(tracker([](Tracker& t) { return t.phase; }), TrackerPhase::Idle);
  EXPECT_TRUE(has_line(log(), "Start refused: off duty"));

  // Resuming clears it, and clears nothing harder when nothing was paused.
  for (int i = 0; i < 2; ++i) {
    // The second round starts with off_until already empty, so it checks that a repeated resume is
    // harmless and logs the same line again.
    const std::string mark = log();
    resume_zuvra(app_);
    EXPECT_EQ(settings([](AppSettings& s) { return s.off_until; }), "");
    EXPECT_EQ(sql("SELECT value FROM settings WHERE key='off_until'"), "");
    EXPECT_TRUE(has_line(added_log(mark), "Zuvra resumed (watching)"));
  }
}

// A session paused when the program quit, as the database keeps it.
class RestoreTest : public StoryTest {
 protected:
  // Without arguments beyond the first, the row stands for a session paused once for 900 seconds
  // after 1234 elapsed. The timestamp is bound as ?1 to both paused_at and sleep_timestamp, so an
  // empty optional leaves both NULL.
  int64_t paused_row(const std::optional<std::string>& sleep_timestamp, int64_t elapsed = 1234, int64_t length = 900,
                     int64_t pauses = 1) {
    return app_.state<Storage>().with([&](Storage& db) {
      return db
          .insert(
              "INSERT INTO sessions (start_time, paused_at, sleep_timestamp, paused_elapsed_secs, "
              "pause_duration_secs, pauses_used) VALUES ('2025-03-03T08:00:00+01:00', ?1, ?1, ?2, ?3, ?4)",
              sleep_timestamp, elapsed, length, pauses)
          .value();
    });
  }
};

// At 59 minutes the pause is just inside the hour that decides between restoring and closing.
TEST_F(RestoreTest, APauseYoungerThanAnHourComesBackPaused) {
  const LocalTime paused = add_secs(clock_.now_local(), -59 * 60);
  const int64_t id = paused_row(to_rfc3339(paused));
  ASSERT_TRUE(restore_paused_session(app_));
  // The pause keeps its original beginning instead of starting again at launch. No break row
  // existed for it, so the restore has to open one, which is the id checked last.
  EXPECT_TRUE(tracker([&](Tracker& t) {
    return t.phase == TrackerPhase::Active && t.session_id == id && t.paused && t.paused_at == paused &&
           t.pause_len_secs == 900 && t.pauses_used == 1u && t.pause_event_id.has_value();
  }));
  // Elapsed time comes from the stored 1234 seconds, not from the row's start time, which lies two
  // hours back.
  EXPECT_EQ(tracker([](Tracker& t) { return t.elapsed_secs(); }), 1234);
  EXPECT_EQ(sql("SELECT reason FROM break_events WHERE session_id=" + std::to_string(id)), "pause");
  EXPECT_TRUE(has_line(log(), "Restored sleep-paused session on launch (1234s elapsed) - paused, awaiting resume"));
  // Its 15 minutes are long over: the first pass ends the pause.
  pass_after(1);
  // The pause began 59 minutes ago and was to last 15, so it ends now. It is still under an hour,
  // which is why the session survives.
  EXPECT_FALSE(tracker([](Tracker& t) { return t.paused; }));
  EXPECT_EQ(tracker([](Tracker& t) { return t.elapsed_secs(); }), 1234);
}

TEST_F(RestoreTest, APauseAnHourOldClosesTheSessionAtThePause) {
  const std::string paused = to_rfc3339(add_secs(clock_.now_local(), -61 * 60));
  const int64_t id = paused_row(paused);
  EXPECT_FALSE(restore_paused_session(app_));
  // The session ends at the moment of the pause with the 1234 seconds it had by then, so the 61
  // minutes away are not booked as work. Both pause timestamps are cleared as well.
  EXPECT_EQ(sql("SELECT end_time || ',' || duration_seconds || ',' || ended_by || ',' || "
                "(paused_at IS NULL) || (sleep_timestamp IS NULL) FROM sessions WHERE id=" +
                std::to_string(id)),
            paused + ",1234,away,11");
  EXPECT_TRUE(has_line(log(), "Paused session is 1 h old - closing it instead of restoring"));
  EXPECT_EQ(tracker([](Tracker& t) { return t.phase; }), TrackerPhase::Idle);
}

// The row says 300 seconds elapsed and a pause length of 0. The length comes back as 300, the
// shortest pause on offer, while the elapsed 300 is simply the stored value.
TEST_F(RestoreTest, ATimeThatCannotBeReadRestoresThePauseFromNow) {
  paused_row("yesterday-ish", 300, 0);
  ASSERT_TRUE(restore_paused_session(app_));
  EXPECT_TRUE(tracker([&](Tracker& t) { return t.paused_at == clock().now_local() && t.pause_len_secs == 300; }));
  EXPECT_EQ(tracker([](Tracker& t) { return t.elapsed_secs(); }), 300);
}

TEST_F(RestoreTest, APausedRowThatCannotBeReadIsClosedNotLeftOpen) {
  const int64_t id = paused_row(std::nullopt);  // no sleep time at all
  app_.state<Storage>().with([&](Storage& db) {
    // Setting paused_at alone makes the row count as paused while its sleep time is still missing,
    // which is the combination that cannot be read.
    ASSERT_TRUE(db.run("UPDATE sessions SET paused_at='2025-03-03T09:00:00+01:00' WHERE id=?1", id).ok());
  });
  EXPECT_FALSE(restore_paused_session(app_));
  EXPECT_EQ(sql("SELECT ended_by || ',' || (end_time IS NOT NULL) || (paused_at IS NULL) FROM sessions"),
            "interrupted,11");
  EXPECT_TRUE(has_line(log(), "Paused session could not be read - closed it as interrupted"));
  // Nothing is left for the next start to trip over.
  EXPECT_FALSE(restore_paused_session(app_));
}

// The one break row spans the crash: 120 seconds before it, 60 while the program was down and 60
// after the restore make 240. The session stays at 600 throughout.
TEST_F(StoryTest, APauseRestoredAfterACrashIsOneRowWithTheWholeLength) {
  const int64_t id = begin_session(600);
  ASSERT_TRUE(pause_zuvra(app_, 15).is_done());
  passes_for(120);
  // Only the memory is wiped; the session and break rows stay open in the database, as after a
  // kill.
  tracker([](Tracker& t) { t = Tracker{}; });  // killed: nothing closed
  clock_.advance_secs(60);
  ASSERT_TRUE(restore_paused_session(app_));
  passes_for(60);
  resume_zuvra(app_);
  // One pause, one row: opened at the pause, closed at the resume with all of it.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM break_events WHERE session_id=" + std::to_string(id)), "1");
  EXPECT_EQ(sql("SELECT duration_seconds FROM break_events WHERE reason='pause'"), "240");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM break_events WHERE end_time IS NULL"), "0");
  EXPECT_EQ(tracker([](Tracker& t) { return t.elapsed_secs(); }), 600);
}

TEST_F(StoryTest, ASessionEndsWhenItsSignInIsLost) {
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused);
    // The round before ended signed out, so the sign-in has to be put back first.
    app_.state<AccountState>().with([](AccountState& a) { a.signed_in = true; });
    const int64_t id = begin_session(600);
    if (paused) {
      ASSERT_TRUE(pause_zuvra(app_, 5).is_done());
    }
    // The pause publishes a state of its own; it is dropped here so that the last entry checked
    // below comes from the sign-out.
    published_.clear();
    passes_for(10);
    app_.state<AccountState>().with([](AccountState& a) { a = AccountState{}; });  // the stored sign-in is gone
    pass_after(1);
    EXPECT_EQ(tracker([](Tracker& t) { return t.phase == TrackerPhase::Idle && !t.paused; }), true);
    // The running session counts on to 600 + 10 + 1 = 611 seconds, up to the pass that notices the
    // loss. The paused one stays frozen at 600.
    EXPECT_EQ(sql("SELECT ended_by || ',' || duration_seconds FROM sessions WHERE id=" + std::to_string(id)),
              paused ? "sign-out,600" : "sign-out,611");
    ASSERT_FALSE(published_.empty());
    // A pause publishes {false, true}, whereas an end by sign-out publishes {false, false}.
    EXPECT_EQ(published_.back(), (Published{false, false}));
    // Nothing keeps counting while signed out.
    ends_.clear();
    passes_for(60);
    EXPECT_TRUE(ends_.empty());
  }
}

TEST_F(RestoreTest, APausedSessionIsNotRestoredWhileSignedOut) {
  const LocalTime paused = add_secs(clock_.now_local(), -10 * 60);
  const int64_t id = paused_row(to_rfc3339(paused));
  // paused_row() writes only the session, so the pause's own break row is added by hand with the
  // same beginning.
  const int64_t pause = app_.state<Storage>().with([&](Storage& db) {
    return db.insert("INSERT INTO break_events (session_id, start_time, reason) VALUES (?1, ?2, 'pause')", id,
                     to_rfc3339(paused)).value();
  });
  app_.state<AccountState>().with([](AccountState& a) { a = AccountState{}; });
  EXPECT_FALSE(restore_paused_session(app_));
  EXPECT_EQ(tracker([](Tracker& t) { return t.phase; }), TrackerPhase::Idle);
  // It ends as a sign-out does, where its pause began, and keeps its place in History.
  EXPECT_EQ(sql("SELECT end_time || ',' || duration_seconds || ',' || ended_by || ',' || (paused_at IS NULL) "
                "FROM sessions WHERE id=" + std::to_string(id)),
            to_rfc3339(paused) + ",1234,sign-out,1");
  // Its pause ends where the session ends: no pause outlasts its session.
  EXPECT_EQ(sql("SELECT end_time || ',' || duration_seconds FROM break_events WHERE id=" + std::to_string(pause)),
            to_rfc3339(paused) + ",0");
  EXPECT_TRUE(has_line(log(), "Paused session not restored - signed out"));
}

// The account state looks signed out here too, but the provided SignInUnread says that the sign-in
// is unknown, not gone. Closing the session would then lose it for good, so the row must stay
// untouched.
TEST_F(RestoreTest, APausedSessionStaysAsItIsWhenTheSignInCannotBeRead) {
  const LocalTime paused = add_secs(clock_.now_local(), -10 * 60);
  const int64_t id = paused_row(to_rfc3339(paused));
  app_.state<AccountState>().with([](AccountState& a) { a = AccountState{}; });
  app_.provide(std::make_shared<SignInUnread>(SignInUnread{"the keyring is locked"}));
  // Comparing the whole row catches a change in any column, not just in those that mark a pause.
  const auto rows = [&] { return sql("SELECT * FROM sessions WHERE id=" + std::to_string(id)); };
  const std::string before = rows();
  EXPECT_FALSE(restore_paused_session(app_));
  EXPECT_EQ(tracker([](Tracker& t) { return t.phase; }), TrackerPhase::Idle);
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(has_line(log(), "Paused session left as it is - the sign-in could not be read: the keyring is locked"));
}

// Both rows get the pause's beginning as their end, so the break lasts 0 seconds instead of the
// 7200 that have passed since.
TEST_F(RestoreTest, APauseClosedWithItsOldSessionEndsWhereTheSessionEnds) {
  const LocalTime paused = add_secs(clock_.now_local(), -2 * 3600);
  const int64_t id = paused_row(to_rfc3339(paused));
  app_.state<Storage>().with([&](Storage& db) {
    ASSERT_TRUE(db.run("INSERT INTO break_events (session_id, start_time, reason) VALUES (?1, ?2, 'pause')", id,
                       to_rfc3339(paused)));
  });
  EXPECT_FALSE(restore_paused_session(app_));
  EXPECT_EQ(sql("SELECT end_time || ',' || ended_by FROM sessions WHERE id=" + std::to_string(id)),
            to_rfc3339(paused) + ",away");
  EXPECT_EQ(sql("SELECT end_time || ',' || duration_seconds FROM break_events WHERE session_id=" + std::to_string(id)),
            to_rfc3339(paused) + ",0");
}

TEST_F(RestoreTest, NoPausedSessionRestoresNothing) {
  begin_session();  // a running, unpaused row
  // The tracker is emptied as after a restart while the session's row stays open. Because that row
  // has no pause mark, the restore leaves it alone and does not close it.
  tracker([](Tracker& t) { t = Tracker{}; });
  EXPECT_FALSE(restore_paused_session(app_));
  EXPECT_EQ(sql("SELECT end_time IS NULL FROM sessions"), "1");
}

}  // namespace
}  // namespace zuvra::testing
