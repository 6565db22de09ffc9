/*
 * Plays out sleep, screen-off, length-limit, break-reminder and distraction stories by moving a
 * fake clock and running loop passes on it. A test seeds the Tracker, the settings or the
 * database, runs passes, then reads the outcome from the tracker phase, the rows, the log, the
 * shell's payloads and the recorded ends_ and away_ lists. Sleep accounting and the ladder check
 * belong to the fifth pass, so tests set the pass count before the pass that matters. The final
 * test skips the loop and asks base_tray_visual directly which state wins.
 */
#include <gtest/gtest.h>

#include <bit>

#include "base/time_text.h"
#include "platform/notifier.h"
#include "story_fixture.h"

namespace zuvra::testing {
namespace {

using Strings = std::vector<std::string>;

// Keeps each notification as one "title | body" string, so a test can compare both parts at once.
// It reports success for every call, so callers take the path of a delivered notification.
class RecordingNotifier : public Notifier {
 public:
  bool show(std::string_view title, std::string_view body) override {
    shown.push_back(std::string(title) + " | " + std::string(body));
    return true;
  }
  Strings shown;
};

class SleepStoryTest : public StoryTest {
 protected:
  // The cast is unchecked: it relies on the fixture having put a FakeDisplaySleep into
  // sources_.display.
  FakeDisplaySleep& display() { return static_cast<FakeDisplaySleep&>(*sources_.display); }
  int64_t elapsed() {
    return tracker([](Tracker& t) { return t.elapsed_secs(); });
  }
  TrackerPhase phase() {
    return tracker([](Tracker& t) { return t.phase; });
  }
};

// Of the 47 s between passes, one second still counts as session time and the other 46 become the
// break. That split explains both the row's length and the elapsed time of 604 s.
TEST_F(SleepStoryTest, AFortySevenSecondGapBecomesASleepBreakThatEndsInTheSamePass) {
  const int64_t id = begin_session(600);
  passes_for(3, 1);
  // Without this the gap would fall on a pass that does no sleep accounting, and the break would
  // not be booked in the pass under test.
  next_pass_is_fifth();
  pass_after(47);
  // The gap was accounted for: a "sleep" row from where it began, closed with its length, the session active.
  EXPECT_EQ(PENDING_SLEEP_SECS.load(), 0);
  EXPECT_EQ(phase(), TrackerPhase::Active);
  EXPECT_EQ(sql("SELECT reason || ',' || duration_seconds FROM break_events WHERE session_id=" + std::to_string(id)),
            "sleep,46");
  EXPECT_EQ(tracker([](Tracker& t) { return t.total_break_secs; }), 46);
  EXPECT_EQ(elapsed(), 604);  // 600 + 3 + the pass after the gap
  EXPECT_TRUE(ends_.empty());
  EXPECT_TRUE(away_.empty());
}

// The hour limit is compared with the gap less its one credited second: 7200 - 1 = 7199 s, well
// past 3600. The session is then closed in the past, at the start of the sleep, with 1200 + 1 =
// 1201 s of work.
TEST_F(SleepStoryTest, ALidClosedForTwoHoursEndsTheSessionWhereTheSleepBegan) {
  const int64_t id = begin_session(1200);
  next_pass_is_fifth();
  // Taken before the clock moves, because afterwards the current time is the wake-up and not the
  // moment the lid closed.
  const LocalTime closed = add_secs(clock_.now_local(), 1);
  const std::string before = log();
  pass_after(7200);
  ASSERT_EQ(away_.size(), 1u);
  EXPECT_EQ(away_[0], closed);
  EXPECT_EQ(phase(), TrackerPhase::Idle);
  EXPECT_EQ(PENDING_SLEEP_SECS.load(), 0);
  EXPECT_EQ(
      sql("SELECT ended_by || ',' || end_time || ',' || duration_seconds FROM sessions WHERE id=" + std::to_string(id)),
      "away," + to_rfc3339(closed) + ",1201");
  EXPECT_TRUE(has_line(added_log(before), "Sleep detected - gap~7199s"));
  EXPECT_TRUE(has_line(added_log(before), "Slept 7199s (>=1h) - session ended, back to watching"));
}

// Unlike a gap between passes, a sleeping display leaves the loop running, so the break stays open
// across many passes and is closed by the wake. Its length is 1200 + 1 = 1201 s, while session
// time stands still at 600 + 5 = 605 s.
TEST_F(SleepStoryTest, TheScreenOffForTwentyMinutesIsABreakThatEndsWhenItWakes) {
  const int64_t id = begin_session(600);
  const int64_t event = app_.state<Storage>().with(
      [&](Storage& db) { return db.open_app_event(id, "Code", std::nullopt, std::nullopt, false).value(); });
  // The open event is backdated by 100 s; the pass 5 s later closes it, which gives the 105 s
  // expected below.
  tracker([&](Tracker& t) {
    t.app_event_id = event;
    t.app_event_started = add_secs(clock().now_local(), -100);
  });
  display().asleep = true;
  next_pass_is_fifth();
  pass_after(5);
  // A "screen-off" break from now; the open app event closed with its length.
  EXPECT_EQ(phase(), TrackerPhase::OnBreak);
  EXPECT_EQ(sql("SELECT duration_seconds FROM app_events WHERE id=" + std::to_string(event)), "105");
  EXPECT_EQ(sql("SELECT reason || ',' || (end_time IS NULL) FROM break_events"), "screen-off,1");
  passes_for(1200);
  EXPECT_EQ(phase(), TrackerPhase::OnBreak);
  display().asleep = false;
  pass_after(1);  // every pass ends an automatic break once the display is awake
  EXPECT_EQ(phase(), TrackerPhase::Active);
  EXPECT_EQ(sql("SELECT duration_seconds FROM break_events WHERE reason='screen-off'"), "1201");
  EXPECT_EQ(elapsed(), 605);
  EXPECT_TRUE(ends_.empty());
  EXPECT_TRUE(away_.empty());
}

// The hour runs from the pass that first saw the display off. At 3595 s the break still holds; the
// next 10 s carry it over 3600 s, and the session's end is set back to the break's start.
TEST_F(SleepStoryTest, AScreenOffForAnHourEndsTheSessionWhenTheScreenWentOff) {
  const int64_t id = begin_session(600);
  display().asleep = true;
  next_pass_is_fifth();
  pass_after(5);
  const LocalTime went_off = clock_.now_local();
  ASSERT_EQ(phase(), TrackerPhase::OnBreak);
  passes_for(3595);
  EXPECT_EQ(phase(), TrackerPhase::OnBreak);
  passes_for(10);
  ASSERT_EQ(away_.size(), 1u);
  EXPECT_EQ(away_[0], went_off);  // not the pass that noticed the hour
  EXPECT_EQ(sql("SELECT end_time || ',' || ended_by FROM sessions WHERE id=" + std::to_string(id)),
            to_rfc3339(went_off) + ",away");
}

// Pins the limit as inclusive: a break of exactly 3600 s ends the session, one of 3540 s returns
// it to Active. The display is awake here, so the decision falls in the pass that would otherwise
// just end the break.
TEST_F(SleepStoryTest, AnAutomaticBreakOfAnHourEndsTheSessionWhenTheDisplayWakes) {
  for (const auto& [minutes, ended] : std::vector<std::pair<int64_t, bool>>{{59, false}, {60, true}}) {
    SCOPED_TRACE(minutes);
    away_.clear();
    begin_session();
    // The extra second makes up for the pass that follows, so the break is exactly 59 or 60
    // minutes old when it is judged.
    const LocalTime start = add_secs(clock_.now_local(), -minutes * 60 + 1);
    tracker([&](Tracker& t) { t.enter_break("sleep", start); });
    pass_after(1);
    EXPECT_EQ(phase(), ended ? TrackerPhase::Idle : TrackerPhase::Active);
    EXPECT_EQ(away_, ended ? std::vector<LocalTime>{start} : std::vector<LocalTime>{});
    // A fresh Tracker keeps the active session of the 59 minute round from leaking into the next
    // one.
    tracker([](Tracker& t) { t = Tracker{}; });
  }
}

// The row's length joins folded and running time: 5 s already folded, plus 20 s running, plus the
// one second credited before the gap, makes 26 s. The 300 s of sleep are dropped.
TEST_F(SleepStoryTest, ASleepMidDistractionEndsItsRowWithTheTimeBeforeTheSleep) {
  const int64_t id = begin_session();
  const int64_t row = app_.state<Storage>().with(
      [&](Storage& db) { return db.open_distraction_event(id, "Google Chrome", "https://x.com/").value(); });
  tracker([&](Tracker& t) {
    t.distraction_since = add_secs(clock().now_local(), -20);
    t.distraction_secs = 5;
    t.distraction_event_id = row;
  });
  next_pass_is_fifth();
  pass_after(301);
  // All three fields must be cleared together; a leftover start or row id would let later passes
  // or the session's end count the same distraction again.
  EXPECT_TRUE(tracker(
      [](Tracker& t) { return !t.distraction_since && t.distraction_secs == 0 && !t.distraction_event_id; }));
  EXPECT_TRUE(has_line(log(), "Slept 300s mid-distraction: credited 21s before the gap, discarded the rest"));
  const std::string closed = "SELECT duration_seconds || ',' || resolved_by FROM distraction_events WHERE id=";
  EXPECT_EQ(sql(closed + std::to_string(row)), "26,sleep");

  // The distraction goes on after the wake with a row of its own; the session's end leaves the cut row as it was.
  tracker([&](Tracker& t) { t.distraction_since = clock().now_local(); });
  const int64_t after = app_.state<Storage>().with(
      [&](Storage& db) { return db.open_distraction_event(id, "Google Chrome", "https://x.com/").value(); });
  tracker([&](Tracker& t) { t.distraction_event_id = after; });
  passes_for(60);
  // Ending the session closes the row named by distraction_event_id, which is now the second one,
  // with its 60 s.
  do_end_session(app_, "manual");
  EXPECT_EQ(sql(closed + std::to_string(row)), "26,sleep");
  EXPECT_EQ(sql(closed + std::to_string(after)), "60,manual");
}

TEST_F(SleepStoryTest, ASleepWithoutASessionResetsTheArmingWindow) {
  tracker([](Tracker& t) {
    t.arming_started = clock().now_local();
    t.arming_secs = 90;
    t.trigger_app = "Code";
  });
  next_pass_is_fifth();
  // Seeds the pending seconds directly instead of leaving a gap in the clock, so the pass has
  // sleep to account for although just one second goes by.
  PENDING_SLEEP_SECS = 100;
  pass_after(1);
  // Both the running start and the folded seconds have to go, since either one alone would carry
  // arming time from before the sleep.
  EXPECT_FALSE(tracker([](Tracker& t) { return t.arming_started.has_value() || t.arming_secs != 0; }));
  EXPECT_EQ(PENDING_SLEEP_SECS.load(), 0);
}

// Twelve hours are 43200 s. Starting at 43198 s, the first pass reaches 43199 and leaves the
// session alone; the second reaches the limit exactly and ends it.
TEST_F(SleepStoryTest, TheSessionEndsAtTwelveHoursOfSessionTime) {
  const int64_t id = begin_session(43198);
  pass_after(1);
  EXPECT_TRUE(ends_.empty());
  const std::string before = log();
  pass_after(1);
  EXPECT_EQ(ends_, Strings{"max-length"});
  EXPECT_TRUE(has_line(added_log(before), "Session reached the 12 hour ceiling - ending it"));
  EXPECT_EQ(sql("SELECT ended_by FROM sessions WHERE id=" + std::to_string(id)), "max-length");
  // Breaks do not count toward it, and a gated pass still ends it.
  ends_.clear();
  begin_session(43300);
  // With 200 s of breaks taken off, 43301 s on the clock are 43101 s of session time, below the
  // limit. Setting the breaks back to zero further down lifts it over the limit again.
  tracker([](Tracker& t) { t.total_break_secs = 200; });
  pass_after(1);
  EXPECT_TRUE(ends_.empty());
  // Unfinished onboarding is what gates the pass here; the ceiling has to be checked regardless of
  // that gate.
  settings([](AppSettings& s) { s.onboarding_complete = false; });
  tracker([](Tracker& t) { t.total_break_secs = 0; });
  pass_after(1);
  EXPECT_EQ(ends_, Strings{"max-length"});
}

// The interval of 45 minutes is 2700 s. The first pass stops at 2699 s, one second short, so the
// holds below can each be tried on the very second at which the reminder would be due.
TEST_F(SleepStoryTest, TheBreakReminderRisesOnceAfterTheIntervalAndOnlyWhenTheUserCanSeeIt) {
  settings([](AppSettings& s) { s.break_minutes = 45; });
  begin_session(2698);
  pass_after(1);
  EXPECT_TRUE(shell_.payloads("break-enforced").empty());

  // Not while paused, nor with sleep pending, nor while the display sleeps.
  struct Case {
    const char* what;
    std::function<void()> hold;
    std::function<void()> release;
  };
  const std::vector<Case> holds = {
      {"paused", [&] { tracker([](Tracker& t) { t.paused = true; }); },
       [&] { tracker([](Tracker& t) { t.paused = false; }); }},
      {"sleep pending", [] { PENDING_SLEEP_SECS = 10; }, [] { PENDING_SLEEP_SECS = 0; }},
      {"display asleep", [&] { display().asleep = true; }, [&] { display().asleep = false; }},
      {"enforced break", [&] { tracker([](Tracker& t) { t.break_lock = true; }); },
       [&] { tracker([](Tracker& t) { t.break_lock = false; }); }},
  };
  for (const Case& c : holds) {
    SCOPED_TRACE(c.what);
    c.hold();
    loop_.pass_count = 1;  // no sleep accounting in between
    pass_after(1);
    EXPECT_TRUE(shell_.payloads("break-enforced").empty());
    c.release();
    // Clears pause time booked by the held pass, and the next line takes back its second. Each
    // hold thus starts again from 2699 s, and the final pass lands on exactly 2700.
    tracker([](Tracker& t) { t.total_paused_secs = 0; });
    clock_.advance_secs(-1);
  }
  const std::string before = log();
  loop_.pass_count = 1;
  pass_after(1);
  EXPECT_EQ(elapsed(), 2700);
  EXPECT_EQ(shell_.payloads("break-enforced"), (std::vector<ordered_json>{ordered_json{{"active", true}}}));
  EXPECT_TRUE(tracker([](Tracker& t) { return t.break_reminder_at.has_value(); }));
  EXPECT_TRUE(has_line(added_log(before), "Break reminder triggered (threshold reached) - panel opened"));
  // Popup, panel and tray work is posted to the shell and waits for this call, so the checks on
  // them must come after it. The "break-enforced" payload could already be read before.
  shell_.run_posted();
  EXPECT_EQ(popup_shown_, 1);
  EXPECT_EQ(shell_.payloads("expand").size(), 1u);
  EXPECT_EQ(tray_.back().kind, TrayVisual::BreakDue);
  EXPECT_EQ(loop_.last_dot, "a");

  // Up once: no second event until it has been taken down.
  passes_for(60);
  EXPECT_EQ(shell_.payloads("break-enforced").size(), 1u);
  // With the reminder off, nothing is ever raised.
  tracker([](Tracker& t) { t.break_reminder_at.reset(); });
  settings([](AppSettings& s) { s.break_minutes = 0; });
  passes_for(60);
  EXPECT_EQ(shell_.payloads("break-enforced").size(), 1u);
}

// Dot and tray are tracked separately. Arming changes the tray but not the dot, and handing the
// tray back from the pulse repeats the tray visual without sending the dot again.
TEST_F(SleepStoryTest, TheDotFollowsTheVisualAndTheTrayIsLeftToThePulseWhileItOwnsIt) {
  pass_after(1);  // idle: nothing changed since the loop started
  EXPECT_TRUE(shell_.payloads("dot-changed").empty());
  tracker([](Tracker& t) { t.arming_since = clock().now_local(); });
  pass_after(30);  // arming: a new visual but the same empty dot
  EXPECT_TRUE(shell_.payloads("dot-changed").empty());
  shell_.run_posted();
  ASSERT_EQ(tray_.size(), 1u);
  EXPECT_EQ(tray_[0].kind, TrayVisual::Arming);
  // The value field is an unsigned integer that carries the bits of a float while arming, so it
  // has to be cast back before comparing: 30 s of a 300 s target is 0.1.
  EXPECT_EQ(std::bit_cast<float>(tray_[0].value), 30.0F / 300.0F);
  tracker([](Tracker& t) { t.arming_since.reset(); });
  begin_session();
  pass_after(1);
  PULSE_OWNS = true;
  pass_after(1);  // the pulse draws: nothing from the loop
  PULSE_OWNS = false;
  pass_after(1);  // given back: posted again
  pass_after(1);  // unchanged: nothing
  settings([](AppSettings& s) {
    s.quiet_hours_enabled = true;
    s.quiet_start = "09:00";  // the clock reads 10:00
  });
  pass_after(1);
  shell_.run_posted();
  EXPECT_EQ(shell_.payloads("dot-changed"),
            (std::vector<ordered_json>{ordered_json{{"dot", "g"}}, ordered_json{{"dot", "off"}}}));
  std::vector<uint32_t> kinds;
  for (const TrayVisual& v : tray_) kinds.push_back(v.kind);
  // The second Active comes from the pass after the pulse let go. The pass during ownership and
  // the unchanged one after it add no entry.
  EXPECT_EQ(kinds,
            (std::vector<uint32_t>{TrayVisual::Arming, TrayVisual::Active, TrayVisual::Active, TrayVisual::OffDuty}));
  PULSE_OWNS = false;
}

// Follows one distraction over the 420 s threshold and checks each trace it leaves: cleared
// tracker fields, a parked key, a closed row, one notification, a shell payload and a log line.
TEST_F(SleepStoryTest, ADistractionDueOnItsLadderIsClosedAndParked) {
  RecordingNotifier notifier;
  app_.provide<Notifier>(notifier);
  const int64_t id = begin_session(1200);
  const int64_t event = app_.state<Storage>().with(
      [&](Storage& db) { return db.open_distraction_event(id, "Steam", std::nullopt).value(); });
  tracker([&](Tracker& t) {
    t.current_app = "Steam";
    t.current_display = "Steam";
    t.distraction_open = true;
    t.distraction_event_id = event;
    t.distraction_since = add_secs(clock().now_local(), -390);  // balanced: due at 420 s
  });
  // Starting the count at zero puts the fifth and tenth passes at the end of the two 25 s runs, as
  // passes_for steps by 5 s here.
  loop_.pass_count = 0;
  passes_for(25);  // the fifth pass, at 415 s: not yet due
  EXPECT_TRUE(tracker([](Tracker& t) { return t.distraction_since.has_value(); }));
  passes_for(25);  // the tenth, at 440 s
  EXPECT_TRUE(tracker([](Tracker& t) {
    // Compared with >= because the close happens on the pass that finds the distraction due, which
    // can be some seconds past the threshold.
    return !t.distraction_since && !t.distraction_event_id && t.distraction_secs == 0 &&
           t.parked_keys.contains("Steam") && t.drift_total_secs >= 420;
  }));
  EXPECT_EQ(sql("SELECT resolved_by || ',' || (duration_seconds >= 420) FROM distraction_events"), "auto_close,1");
  EXPECT_EQ(notifier.shown.size(), 1u);
  EXPECT_EQ(shell_.payloads("distraction-changed").back(), (ordered_json{{"active", false}}));
  EXPECT_TRUE(has_line(log(), "Distraction auto-resolved - \"Steam\""));
}

// The distraction has just begun, so no ladder threshold explains the end; the length of the work
// does. After the pass it is 7321 s, which both texts cut to whole minutes: 122 min, or 2 hours 2
// minutes.
TEST_F(SleepStoryTest, ADistractionAfterLongWorkCanEndTheSessionAsFinished) {
  RecordingNotifier notifier;
  app_.provide<Notifier>(notifier);
  END_EARNED = true;  // a silent end has been earned and accepted
  settings([](AppSettings& s) { s.auto_end_learned = true; });
  const int64_t id = begin_session(7320);
  tracker([](Tracker& t) {
    t.distraction_open = true;
    t.distraction_since = clock().now_local();
  });
  next_pass_is_fifth();
  pass_after(1);
  EXPECT_EQ(ends_, Strings{"drifting"});
  EXPECT_EQ(notifier.shown, Strings{"Session ended | You worked for 2 hours 2 minutes. Zuvra stopped when you did."});
  EXPECT_TRUE(has_line(log(), "Distraction after 122 min of work - reading that as finished, ending"));
  EXPECT_EQ(sql("SELECT ended_by FROM sessions WHERE id=" + std::to_string(id)), "drifting");
  // The flag lives outside the fixture and would carry over into later tests. The checks above are
  // EXPECTs, which do not return early on failure, so this line is still reached.
  END_EARNED = false;
}

}  // namespace
}  // namespace zuvra::testing

namespace zuvra::testing {
namespace {

// Several cases set two competing states to pin their order: quiet hours beat an off-duty pause
// and a manual one, an off-duty pause beats a session, and a due break beats focus mode. Each case
// starts from a default Tracker and default settings.
TEST_F(PassTest, TheTrayShowsTheFirstStateThatApplies) {
  struct Case {
    const char* what;
    std::function<void(Tracker&, AppSettings&)> set;
    TrayVisual expected;
  };
  const auto ago = [this](int64_t secs) { return add_secs(clock_.now_local(), -secs); };
  // The session is 3000 s old, already past a 45 minute interval of 2700 s, so setting
  // break_minutes is enough to make a break due.
  const auto in_session = [&](Tracker& t) { t.start_session("Code", 7, ago(3000), "Code"); };
  // The second field is shared: arming stores the bits of a float there, while the paused cases
  // store plain minutes. The third holds whole minutes armed.
  const auto arming = [](float fraction, uint32_t minutes) {
    return TrayVisual{TrayVisual::Arming, std::bit_cast<uint32_t>(fraction), minutes};
  };
  const std::vector<Case> cases = {
      {"nothing", [](Tracker&, AppSettings&) {}, {TrayVisual::Idle, 0, 0}},
      {"quiet hours over a pause",
       [&](Tracker& t, AppSettings& s) {
         in_session(t);
         t.paused = true;
         s.quiet_hours_enabled = true;
         s.quiet_start = "09:00";
         s.quiet_end = "11:00";
         s.off_until = to_rfc3339(add_secs(clock().now_local(), 600));
       },
       {TrayVisual::OffDuty, 0, 0}},
      {"off-duty pause over a session, minutes rounded up",
       [&](Tracker& t, AppSettings& s) {
         in_session(t);
         s.off_until = to_rfc3339(add_secs(clock().now_local(), 61));
       },
       {TrayVisual::Paused, 2, 0}},
      {"off-duty pause under a second",
       [&](Tracker& t, AppSettings& s) {
         in_session(t);
         // Half a second counts as zero whole seconds left, so the pause is treated as over
         // instead of being rounded up to a minute.
         s.off_until = to_rfc3339(LocalTime{clock().now_local().unix_nanos + 500'000'000, 3600});
       },
       {TrayVisual::Active, 0, 0}},
      {"paused with 14 min 30 s left",
       [&](Tracker& t, AppSettings&) {
         in_session(t);
         t.paused = true;
         t.paused_at = ago(30);
         // 900 - 30 = 870 s remain, or 14.5 minutes, shown as 15.
         t.pause_len_secs = 900;
       },
       {TrayVisual::Paused, 15, 0}},
      {"paused since an unknown time",
       [&](Tracker& t, AppSettings&) {
         in_session(t);
         t.paused = true;
       },
       {TrayVisual::Paused, 0, 0}},
      {"break due",
       [&](Tracker& t, AppSettings& s) {
         in_session(t);
         s.break_minutes = 45;
         s.focus_mode = true;
       },
       {TrayVisual::BreakDue, 0, 0}},
      {"break due but snoozed",
       [&](Tracker& t, AppSettings& s) {
         in_session(t);
         s.break_minutes = 45;
         // Given in seconds of session time, not as a clock time: 3100 is still ahead of the 3000
         // s elapsed, so the break stays hidden.
         t.break_snooze_until = 3100;
       },
       {TrayVisual::Active, 0, 0}},
      {"break due during the enforced break",
       [&](Tracker& t, AppSettings& s) {
         in_session(t);
         s.break_minutes = 45;
         t.break_lock = true;
       },
       {TrayVisual::Active, 0, 0}},
      {"focus mode",
       [&](Tracker& t, AppSettings& s) {
         in_session(t);
         s.focus_mode = true;
       },
       {TrayVisual::ActiveFocus, 0, 0}},
      {"automatic break",
       [&](Tracker& t, AppSettings&) {
         in_session(t);
         t.enter_break("sleep", std::nullopt);
       },
       {TrayVisual::Idle, 0, 0}},
      {"arming 59 s", [&](Tracker& t, AppSettings&) { t.arming_since = ago(59); }, arming(59.0F / 300.0F, 0)},
      {"arming 119 s", [&](Tracker& t, AppSettings&) { t.arming_secs = 119; }, arming(119.0F / 300.0F, 1)},
      {"arming past its target", [&](Tracker& t, AppSettings&) { t.arming_secs = 400; }, arming(1.0F, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tracker([](Tracker& t) { t = Tracker{}; });
    settings([](AppSettings& s) { s = AppSettings{}; });
    {
      // The inner scope releases both locks before base_tray_visual reads the same two states
      // through app_.
      auto t = app_.state<Tracker>().lock();
      auto s = app_.state<AppSettings>().lock();
      c.set(*t, *s);
    }
    EXPECT_EQ(base_tray_visual(app_), c.expected);
  }
  // A pending sleep keeps the break from showing as due.
  tracker([&](Tracker& t) { in_session(t); });
  settings([](AppSettings& s) { s.break_minutes = 45; });
  // The session is again 300 s past its interval, so the pending sleep is what turns BreakDue into
  // Active.
  PENDING_SLEEP_SECS = 5;
  EXPECT_EQ(base_tray_visual(app_).kind, TrayVisual::Active);
}

}  // namespace
}  // namespace zuvra::testing
