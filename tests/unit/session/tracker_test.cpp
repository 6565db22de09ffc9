/*
 * Takes a Tracker through start, pause, break and end under a scripted clock and checks its
 * fields, its return values and the lines it logs. Times are written as seconds before the current
 * scripted time, so each expected duration can be worked out by hand. The tests set fields
 * directly to build a state, call one or two methods and compare the outcome. A table of fields
 * also pins down what starting and ending a session reset or keep.
 */
#include "session/tracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::local_time;

// What a call wrote to the log (standard output), without the time stamps.
std::vector<std::string> logged(const std::function<void()>& f) {
  ::testing::internal::CaptureStdout();
  // GoogleTest allows one stdout capture at a time, so f must not call logged() itself.
  f();
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    // On a last line without a newline, end is npos and the count is huge; substr then simply
    // takes the rest of the text.
    std::string line = out.substr(start, end - start);
    const size_t tag = line.find("[Zuvra] ");
    // The tag with its trailing space is 8 characters long, so the message begins at tag + 8. A
    // line without the tag is kept whole, so stray output also shows up in a comparison.
    lines.push_back(tag == std::string::npos ? line : line.substr(tag + 8));
    // A final newline puts start at out.size() and ends the loop without an extra empty line. No
    // output gives an empty vector, which is why the tests compare with Lines{} to say that
    // nothing was logged.
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return lines;
}

using Lines = std::vector<std::string>;

class TrackerTest : public ::testing::Test {
 protected:
  LocalTime now() const { return clock_.now_local(); }
  // A negative argument gives a time ahead of now: ago(-60) is one minute in the future.
  LocalTime ago(int64_t secs) const { return add_secs(now(), -secs); }
  // A session that started `secs` ago.
  void running_for(int64_t secs) {
    // The last argument becomes the attributed key, so the session begins on "xcode". The start
    // line is captured here to keep it out of the test output.
    logged([&] { t_.start_session("Xcode", 1, ago(secs), "xcode"); });
  }

  // The tests compare times for equality, so now() has to stand still until advance_secs or set
  // moves it. The clock is declared before the override that refers to it, and so outlives it.
  ScriptedClock clock_{local_time(2025, 3, 3, 9, 5, 7, 60)};
  ClockOverride override_{clock_};
  Tracker t_;
};

TEST_F(TrackerTest, StartIsBackdatedByTheArmingCredit) {
  struct Case {
    std::string name;
    int64_t arming_secs;
    std::optional<int64_t> arming_since_ago;
    std::optional<int64_t> start_ago;  // a start given by the caller
    std::string pre_focus;
    int64_t expected_start_ago;
    KeyMap<int64_t> expected_secs;
  };
  // Without a caller's start, the session begins as many seconds back as were collected: 100
  // stored plus 50 still running gives 150. In the last row the caller moves the start to 1000 s
  // ago, yet the pre-focus key is still credited with just the 240 collected seconds.
  const std::vector<Case> cases = {
      {"collected seconds", 240, std::nullopt, std::nullopt, "github.com", 240, {{"github.com", 240}}},
      {"plus the running stretch", 100, 50, std::nullopt, "github.com", 150, {{"github.com", 150}}},
      {"no pre-focus key: no credit entry", 240, std::nullopt, std::nullopt, "", 240, {}},
      {"no credit", 0, std::nullopt, std::nullopt, "github.com", 0, {}},
      {"the caller's start wins", 240, std::nullopt, 1000, "github.com", 1000, {{"github.com", 240}}},
  };
  for (const Case& c : cases) {
    Tracker t;
    t.arming_secs = c.arming_secs;
    if (c.arming_since_ago) t.arming_since = ago(*c.arming_since_ago);
    // 400 matches none of the expected starts, so a session backdated to the beginning of arming
    // instead of by the collected seconds would fail.
    t.arming_started = ago(400);
    t.trigger_app = "Xcode";
    std::optional<LocalTime> start;
    if (c.start_ago) start = ago(*c.start_ago);
    logged([&] { t.start_session("Xcode", 7, start, c.pre_focus); });
    EXPECT_EQ(t.started_at, ago(c.expected_start_ago)) << c.name;
    EXPECT_EQ(t.app_secs, c.expected_secs) << c.name;
    EXPECT_EQ(t.phase, TrackerPhase::Active) << c.name;
    EXPECT_EQ(t.session_id, 7) << c.name;
    EXPECT_EQ(t.attributed_key, c.pre_focus) << c.name;
    // The credit is used up by the start; were it left in place, a later session could count the
    // same seconds again.
    EXPECT_EQ(t.arming_secs, 0) << c.name;
    EXPECT_FALSE(t.arming_since || t.arming_started) << c.name;
    EXPECT_EQ(t.trigger_app, "") << c.name;
  }
}

TEST_F(TrackerTest, StartLogsAndResetsTheSessionButNotTheForeground) {
  t_.arming_secs = 240;
  // Left over from an earlier session and the passes since.
  t_.gaming_level = 2;
  // Each value here differs from what is expected after the start, so a reset that is left out
  // shows up below.
  t_.off_task_switches = 4;
  t_.total_break_secs = 90;
  t_.distraction_opens = {ago(10)};
  t_.unknown_sites = {"odd.example"};
  t_.last_summary = SessionSummary{100, {}, 1};
  t_.ended_at = ago(60);
  t_.distraction_snooze_used = true;
  t_.drift_total_secs = 30;
  t_.pause_len_secs = 900;
  t_.current_url = "https://github.com/";
  t_.current_display = "GitHub";
  t_.parked_at = {{"reddit.com", ago(100)}};
  t_.key_changes = 3;
  t_.private_tab = true;

  // The quotes in the application name are logged with backslashes, and pre_focus reports the 240
  // arming seconds although the start also clears them.
  EXPECT_EQ(logged([&] { t_.start_session("Code \"Insiders\"", 42, std::nullopt, "code"); }),
            Lines{"Session STARTED - focus: \"Code \\\"Insiders\\\"\"  db_id=42  pre_focus=240s"});
  EXPECT_EQ(t_.gaming_level, 0);
  EXPECT_EQ(t_.off_task_switches, 0u);
  EXPECT_EQ(t_.total_break_secs, 0);
  EXPECT_TRUE(t_.distraction_opens.empty());
  EXPECT_TRUE(t_.unknown_sites.empty());
  EXPECT_EQ(t_.last_summary, std::nullopt);
  EXPECT_EQ(t_.ended_at, std::nullopt);
  EXPECT_FALSE(t_.distraction_snooze_used);
  EXPECT_EQ(t_.drift_total_secs, 0);
  // The name is stored as given; the escaping applies to the log line alone.
  EXPECT_EQ(t_.current_app, "Code \"Insiders\"");
  // Kept: they describe the foreground or outlive sessions.
  EXPECT_EQ(t_.pause_len_secs, 900);
  EXPECT_EQ(t_.current_url, "https://github.com/");
  EXPECT_EQ(t_.current_display, "GitHub");
  EXPECT_EQ(t_.parked_at.size(), 1u);
  EXPECT_EQ(t_.key_changes, 3u);
  EXPECT_TRUE(t_.private_tab);
}

// What start_session and end_session do to each field: reset it to its initial value, keep it, or set it (set
// fields have tests of their own).
enum class Does { R, K, Set };

// One row of the table: how to give a field a distinct value, how to compare it between two
// trackers, and what start_session and end_session are expected to do to it.
struct FieldRow {
  const char* name;
  std::function<void(Tracker&)> fill;                            // a value other than the initial one
  std::function<bool(const Tracker&, const Tracker&)> same;     // the field is equal in both
  Does start, end;
};

// Builds a row from a field name, using the same name for the failure message, the assignment and
// the comparison. A value with a comma inside braces must be wrapped in parentheses, or the
// preprocessor would split it into several arguments.
#define FIELD(f, value, s, e)                                                               \
  FieldRow {                                                                                \
    #f, [&](Tracker& t) { t.f = value; }, [](const Tracker& a, const Tracker& b) { return a.f == b.f; }, \
        Does::s, Does::e                                                                    \
  }

TEST_F(TrackerTest, EveryFieldIsResetOrKeptByStartAndEnd) {
  using enum Does;
  // The last two columns are for start and end: `R, K` on app_secs means that a start clears it
  // while an end leaves it readable. A field is checked only if it has a row, so a new Tracker
  // field needs one here.
  const std::vector<FieldRow> rows = {
    FIELD(pause_event_id, 11, R, R),
    FIELD(session_id, 5, Set, R),
    FIELD(app_event_id, 12, R, R),
    FIELD(break_event_id, 13, R, R),
    FIELD(distraction_event_id, 14, R, R),
    FIELD(trigger_app, "Terminal", R, K),
    FIELD(current_app, "Safari", Set, K),
    FIELD(current_display, "Inbox", K, K),
    FIELD(suspended_pids, (std::vector<ProcessRef>{{77, 1234}}), R, R),
    FIELD(attributed_key, "mail", Set, K),
    FIELD(distraction_source, "ai", R, R),
    FIELD(distraction_opens, (std::vector<LocalTime>{ago(20)}), R, K),
    FIELD(last_key, "reddit.com", K, K),
    FIELD(current_url, "https://reddit.com/", K, R),
    FIELD(current_title, "Reddit", K, R),
    FIELD(last_work_url, "https://docs.example/", K, K),
    FIELD(last_summary, (SessionSummary{60, {}, 1}), R, Set),
    FIELD(app_secs, (KeyMap<int64_t>{{"docs", 40}}), R, K),
    FIELD(distraction_keys, KeySet{"reddit.com"}, R, R),
    FIELD(unknown_sites, KeySet{"odd.example"}, R, K),
    FIELD(distraction_sources, (KeyMap<std::string>{{"reddit.com", "ai"}}), R, R),
    FIELD(parked_keys, KeySet{"reddit.com"}, R, R),
    FIELD(parked_at, (KeyMap<LocalTime>{{"reddit.com", ago(30)}}), K, K),
    FIELD(snoozed_until, (KeyMap<LocalTime>{{"reddit.com", ago(-60)}}), R, R),
    FIELD(snooze_used, KeySet{"reddit.com"}, R, R),
    FIELD(marked_work, KeySet{"docs.example"}, R, R),
    FIELD(temp_allows, (KeyMap<LocalTime>{{"x.com", ago(-60)}}), R, R),
    FIELD(temp_allow_minutes, (KeyMap<int64_t>{{"x.com", 10}}), R, R),
    FIELD(temp_allow_used, KeySet{"x.com"}, R, R),
    FIELD(arming_started, ago(500), R, R),
    FIELD(arming_secs, 30, R, R),
    FIELD(arming_since, ago(10), R, R),
    FIELD(started_at, ago(600), Set, R),
    FIELD(break_started_at, ago(50), R, R),
    FIELD(total_break_secs, 20, R, R),
    FIELD(paused_at, ago(40), R, R),
    FIELD(total_paused_secs, 15, R, R),
    FIELD(drift_run_secs, 9, R, R),
    FIELD(drift_total_secs, 33, R, K),
    FIELD(end_prompt_at, ago(5), R, R),
    FIELD(end_prompt_muted_until, 700, R, R),
    FIELD(pause_len_secs, 900, K, K),
    FIELD(break_reminder_base, 100, R, R),
    FIELD(break_snooze_until, 200, R, R),
    FIELD(break_reminder_at, ago(6), R, R),
    FIELD(break_lock_until, ago(-120), R, R),
    FIELD(app_event_started, ago(7), R, R),
    FIELD(distraction_since, ago(8), R, R),
    FIELD(distraction_secs, 25, R, R),
    FIELD(candidate_since, ago(9), R, R),
    FIELD(return_since, ago(3), R, R),
    FIELD(ended_at, ago(4000), R, Set),
    FIELD(pauses_used, 2u, R, R),
    FIELD(break_snooze_count, 1u, R, R),
    FIELD(off_task_switches, 6u, R, K),
    FIELD(key_changes, 8u, K, K),
    FIELD(active_passes, 90u, K, K),
    FIELD(private_tab, true, K, K),
    FIELD(paused, true, R, R),
    FIELD(working_verdict, true, R, R),
    FIELD(break_lock, true, R, R),
    FIELD(distraction_snoozed, true, R, R),
    FIELD(distraction_snooze_used, true, R, K),
    FIELD(distraction_open, true, R, R),
    FIELD(gaming_level, uint8_t{2}, R, K),
  };
#undef FIELD
  Tracker filled;
  for (const FieldRow& r : rows) r.fill(filled);
  // The phase has no row. It is set to Active so that the filled tracker stands for one with a
  // session, since end_session changes nothing without one.
  filled.phase = TrackerPhase::Active;
  const Tracker initial;
  // If a filled value equalled the initial one, reset and kept would look the same and the row
  // would prove nothing.
  for (const FieldRow& r : rows) ASSERT_FALSE(r.same(filled, initial)) << r.name << " is filled with its initial value";

  // Start and end each work on their own copy, so both are judged from the same filled state.
  Tracker started = filled;
  // The pre-focus key is empty on purpose: the filled tracker has arming seconds, and with a key
  // they would be credited to app_secs, which this table expects to be reset.
  logged([&] { started.start_session("Xcode", 9, std::nullopt, ""); });
  Tracker ended = filled;
  logged([&] { ended.end_session("manual"); });
  for (const FieldRow& r : rows) {
    // A reset field must equal the one in `initial`, a kept field the one in `filled`. Set fields
    // match neither by rule and are left out of the comparison.
    if (r.start != Set) {
      EXPECT_TRUE(r.same(started, r.start == R ? initial : filled))
          << r.name << (r.start == R ? " is not reset" : " is not kept") << " by start_session";
    }
    if (r.end != Set) {
      EXPECT_TRUE(r.same(ended, r.end == R ? initial : filled))
          << r.name << (r.end == R ? " is not reset" : " is not kept") << " by end_session";
    }
  }
}

TEST_F(TrackerTest, EndSumsUpTheTopThreeAndKeepsTheFiguresUntilTheNextStart) {
  running_for(600);
  // Four keys compete for three places: "mail" with 100 s drops out, and the tie at 200 s puts
  // "docs" before "reddit.com".
  t_.app_secs = {{"docs", 200}, {"github.com", 300}, {"reddit.com", 200}, {"mail", 100}};
  t_.distraction_keys = {"reddit.com"};
  t_.unknown_sites = {"a.example", "b.example"};
  t_.total_break_secs = 50;
  t_.gaming_level = 2;
  t_.distraction_since = ago(5);
  // The flag is set without a paused_at, so there is no running pause to deduct from the active
  // time.
  t_.paused = true;

  SessionSummary s;
  // The active time is 600 s since the start less 50 s of breaks, 550 s. It does not come from
  // app_secs, whose entries add up to 800.
  EXPECT_EQ(logged([&] { s = t_.end_session("manual"); }), Lines{"Session ENDED (manual) - active=550s  breaks=50s"});
  const SessionSummary expected{550, {{"github.com", 300, false}, {"docs", 200, false}, {"reddit.com", 200, true}}, 2};
  EXPECT_EQ(s, expected);
  // The key order is part of the expected text. unknownSites is the number of sites, 2, not their
  // names.
  EXPECT_EQ(ordered_json(s).dump(),
            R"({"durationSecs":550,"topApps":[{"app":"github.com","secs":300,"isDistraction":false},)"
            R"({"app":"docs","secs":200,"isDistraction":false},{"app":"reddit.com","secs":200,"isDistraction":true}],)"
            R"("unknownSites":2})");
  // The summary is both returned and stored, so it can still be read once the session fields are
  // cleared.
  EXPECT_EQ(t_.last_summary, expected);
  EXPECT_EQ(t_.ended_at, now());
  EXPECT_EQ(t_.phase, TrackerPhase::Idle);
  EXPECT_EQ(t_.session_id, std::nullopt);
  EXPECT_EQ(t_.started_at, std::nullopt);
  EXPECT_EQ(t_.distraction_since, std::nullopt);
  EXPECT_TRUE(t_.distraction_keys.empty());
  EXPECT_FALSE(t_.paused);
  EXPECT_EQ(t_.effective_start(), std::nullopt);
  EXPECT_EQ(t_.elapsed_secs(), 0);
  // Readable after the session.
  EXPECT_EQ(t_.app_secs.size(), 4u);
  EXPECT_EQ(t_.unknown_sites.size(), 2u);
  EXPECT_EQ(t_.gaming_level, 2);
}

TEST_F(TrackerTest, EndWithoutASessionKeepsTheLastSummary) {
  running_for(300);
  t_.app_secs = {{"github.com", 300}};
  logged([&] { t_.end_session("manual"); });
  const auto summary = t_.last_summary;
  const auto ended = t_.ended_at;
  // An hour passes so that a second end which wrote ended_at again would store a different time
  // and be noticed.
  clock_.advance_secs(3600);

  SessionSummary again;
  // Ending twice is harmless: the second call logs nothing and returns an empty summary, while the
  // stored one stays.
  EXPECT_EQ(logged([&] { again = t_.end_session("quit"); }), Lines{});
  EXPECT_EQ(again, SessionSummary{});
  EXPECT_EQ(t_.last_summary, summary);
  EXPECT_EQ(t_.ended_at, ended);
}

TEST_F(TrackerTest, ElapsedLeavesOutBreaksAndPauses) {
  struct Case {
    std::string name;
    std::function<void(Tracker&)> setup;
    int64_t elapsed;
  };
  // Elapsed time is now minus the start, less finished and running breaks and pauses. The running
  // pause gives 600 - 100 - 50 = 450, the running break 1000 - 200 - 100 = 700. The last two rows
  // would come out negative and are held at 0.
  const std::vector<Case> cases = {
      {"idle", [](Tracker&) {}, 0},
      {"running pause and finished break",
       [&](Tracker& t) {
         t.phase = TrackerPhase::Active;
         t.started_at = ago(600);
         t.paused = true;
         t.paused_at = ago(100);
         t.total_break_secs = 50;
       },
       450},
      {"running automatic break",
       [&](Tracker& t) {
         t.phase = TrackerPhase::OnBreak;
         t.started_at = ago(1000);
         t.break_started_at = ago(200);
         t.total_paused_secs = 100;
       },
       700},
      {"a pause time without the paused flag does not count",
       [&](Tracker& t) {
         t.phase = TrackerPhase::Active;
         t.started_at = ago(600);
         t.paused_at = ago(100);
       },
       600},
      {"start in the future",
       [&](Tracker& t) {
         t.phase = TrackerPhase::Active;
         t.started_at = ago(-60);
       },
       0},
      {"more deducted than lived",
       [&](Tracker& t) {
         t.phase = TrackerPhase::Active;
         t.started_at = ago(60);
         t.total_break_secs = 500;
       },
       0},
  };
  for (const Case& c : cases) {
    Tracker t;
    c.setup(t);
    EXPECT_EQ(t.elapsed_secs(), c.elapsed) << c.name;
    if (t.started_at) {
      // The effective start is now minus the elapsed time, so it never lies in the future: with 0
      // elapsed it is now, even where started_at is 60 s ahead. The idle row has no start and
      // skips this check.
      EXPECT_EQ(t.effective_start(), ago(c.elapsed)) << c.name;
    }
  }
}

TEST_F(TrackerTest, EffectiveStartLiesBreaksAfterTheStart) {
  running_for(3600);
  t_.total_break_secs = 300;
  // With 3600 s since the start and 300 s of breaks, 3300 s count, which is the same moment as 300
  // s after the start.
  EXPECT_EQ(t_.effective_start(), add_secs(*t_.started_at, 300));
}

TEST_F(TrackerTest, PauseAndResume) {
  running_for(600);
  t_.distraction_source = "ai";
  t_.distraction_since = ago(30);
  t_.distraction_secs = 10;
  t_.distraction_event_id = 9;
  t_.candidate_since = ago(3);

  // Each variable starts with the opposite of the expected result, so a value that was never
  // assigned cannot pass.
  bool first = false, second = true;
  EXPECT_EQ(logged([&] {
              first = t_.pause();
              second = t_.pause();
            }),
            Lines{"Session PAUSED (manual)"});
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(t_.paused_at, now());
  // 10 s were already stored and the streak had run for 30 s, which makes 40. Ending the streak
  // here keeps paused time from counting as distraction.
  EXPECT_EQ(t_.distraction_secs, 40);  // the running streak is folded in
  EXPECT_EQ(t_.distraction_since, std::nullopt);
  EXPECT_EQ(t_.distraction_source, "");
  EXPECT_EQ(t_.distraction_event_id, std::nullopt);
  EXPECT_EQ(t_.candidate_since, std::nullopt);

  clock_.advance_secs(100);
  // 700 s have now gone by since the start, but the 100 s of the running pause are deducted, so
  // the figure stands still.
  EXPECT_EQ(t_.elapsed_secs(), 600);
  int64_t paused = 0;
  EXPECT_EQ(logged([&] { paused = t_.resume(); }), Lines{"Session RESUMED (manual) - paused 100s"});
  EXPECT_EQ(paused, 100);
  EXPECT_EQ(t_.total_paused_secs, 100);
  // On resume the 100 s move from the running pause to total_paused_secs. The elapsed time must
  // not jump, which it would if they were counted twice or dropped.
  EXPECT_EQ(t_.elapsed_secs(), 600);
  EXPECT_EQ(logged([&] { paused = t_.resume(); }), Lines{});
  EXPECT_EQ(paused, 0);

  // Only an active session pauses.
  t_.phase = TrackerPhase::OnBreak;
  EXPECT_FALSE(t_.pause());
  Tracker idle;
  EXPECT_FALSE(idle.pause());
}

TEST_F(TrackerTest, AutoPause) {
  // Active: the time away counts as paused from when the user left.
  running_for(600);
  t_.distraction_since = ago(20);
  // Filled beforehand, so that the nullopt below must come from auto_pause.
  std::optional<std::pair<int64_t, int64_t>> closed{{0, 0}};
  EXPECT_EQ(logged([&] { closed = t_.auto_pause(ago(120)); }), Lines{"Session AUTO-PAUSED (away too long)"});
  EXPECT_EQ(closed, std::nullopt);
  EXPECT_TRUE(t_.paused);
  EXPECT_EQ(t_.paused_at, ago(120));
  // The pause is backdated by 120 s, so 600 - 120 = 480 s remain although the clock has not moved.
  EXPECT_EQ(t_.elapsed_secs(), 480);
  // The streak is counted up to now, not up to the backdated pause: it began 20 s ago, after the
  // user had left, and still adds 20.
  EXPECT_EQ(t_.distraction_secs, 20);
  // Already paused, or no session: nothing.
  EXPECT_EQ(t_.auto_pause(ago(10)), std::nullopt);
  // A second call with a later time must not move the start of the pause, or the time away would
  // shrink from 120 s to 10 s.
  EXPECT_EQ(t_.paused_at, ago(120));
  Tracker idle;
  EXPECT_EQ(idle.auto_pause(ago(10)), std::nullopt);
  EXPECT_FALSE(idle.paused);

  // On an automatic break: the break closes (its row and length are returned) and the pause starts now.
  Tracker b;
  logged([&] {
    b.start_session("Xcode", 1, ago(600), "xcode");
    b.enter_break("sleep", ago(30));
  });
  b.break_event_id = 12;
  EXPECT_EQ(logged([&] { closed = b.auto_pause(ago(500)); }),
            (Lines{"Break ENDED - duration=30s", "Session AUTO-PAUSED (away too long)"}));
  // The pair holds the id of the break's row first, then its length in seconds.
  EXPECT_EQ(closed, std::make_pair(int64_t{12}, int64_t{30}));
  EXPECT_EQ(b.total_break_secs, 30);
  EXPECT_EQ(b.phase, TrackerPhase::Active);
  // The time passed in, 500 s ago, is not used here. A pause from then on would overlap the break
  // and deduct its 30 s a second time.
  EXPECT_EQ(b.paused_at, now());
  EXPECT_EQ(b.break_event_id, std::nullopt);

  // A break without a row still closes, and nothing is returned.
  Tracker n;
  logged([&] {
    n.start_session("Xcode", 1, ago(600), "xcode");
    n.enter_break("screen-off", ago(30));
    closed = n.auto_pause(ago(500));
  });
  EXPECT_EQ(closed, std::nullopt);
  EXPECT_EQ(n.total_break_secs, 30);
}

TEST_F(TrackerTest, AutomaticBreaks) {
  Tracker idle;
  EXPECT_EQ(logged([&] { idle.enter_break("sleep", std::nullopt); }), Lines{});
  EXPECT_EQ(idle.phase, TrackerPhase::Idle);

  running_for(1000);
  // Without a running break there is nothing to close: the result is 0 and no line is logged.
  EXPECT_EQ(logged([&] { EXPECT_EQ(t_.resume_from_break(), 0); }), Lines{});
  EXPECT_EQ(logged([&] { t_.enter_break("screen-off", std::nullopt); }), Lines{"Break STARTED (screen-off)"});
  EXPECT_EQ(t_.break_started_at, now());
  clock_.advance_secs(40);
  // The break keeps its first start. Had this call moved it to 1 s ago, the duration below would
  // be 1 s instead of 40.
  EXPECT_EQ(logged([&] { t_.enter_break("sleep", ago(1)); }), Lines{});  // already on a break
  // 1040 s since the start less 40 s of running break gives 1000. The last check of the test
  // expects the same figure once the break has moved into total_break_secs.
  EXPECT_EQ(t_.elapsed_secs(), 1000);
  t_.break_event_id = 3;
  int64_t secs = 0;
  EXPECT_EQ(logged([&] { secs = t_.resume_from_break(); }), Lines{"Break ENDED - duration=40s"});
  EXPECT_EQ(secs, 40);
  EXPECT_EQ(t_.total_break_secs, 40);
  EXPECT_EQ(t_.phase, TrackerPhase::Active);
  EXPECT_EQ(t_.break_started_at, std::nullopt);
  EXPECT_EQ(t_.break_event_id, std::nullopt);
  EXPECT_EQ(t_.elapsed_secs(), 1000);
}

TEST_F(TrackerTest, AttributeTickCreditsKeysAndCountsOffTaskSwitches) {
  running_for(0);  // attributed key "xcode"
  struct Tick {
    std::string key;
    bool distraction, unknown;
    int64_t secs;
    bool changed;
    Lines log;
  };
  // The first tick has an empty key and is ignored, although it is marked as a distraction. A key
  // change alone is no off-task switch; the new key must also be a distraction on that tick, which
  // happens once, on the first "reddit.com" tick.
  const std::vector<Tick> ticks = {
      {"", true, false, 1, false, {}},
      {"xcode", false, false, 1, false, {}},
      {"github.com", false, false, 1, true, {}},
      {"github.com", false, false, 2, false, {}},
      {"odd.example", false, true, 1, true, {}},
      {"odd.example", true, false, 1, false, {}},  // same key: no switch even though it became a distraction
      {"reddit.com", true, false, 1, true, {"Off-task switch -> \"reddit.com\""}},
      {"github.com", false, false, 1, true, {}},
      {"reddit.com", false, false, 1, true, {}},  // seen as work now, but stays a distraction key
  };
  for (const Tick& k : ticks) {
    bool changed = !k.changed;
    EXPECT_EQ(logged([&] { changed = t_.attribute_tick(k.key, k.distraction, k.unknown, k.secs); }), k.log) << k.key;
    EXPECT_EQ(changed, k.changed) << k.key;
  }
  // The seconds add up over separate visits: "github.com" gets 1 + 2 before and 1 after the
  // detour, 4 in all.
  EXPECT_EQ(t_.app_secs, (KeyMap<int64_t>{{"xcode", 1}, {"github.com", 4}, {"odd.example", 2}, {"reddit.com", 2}}));
  EXPECT_EQ(t_.distraction_keys, (KeySet{"odd.example", "reddit.com"}));
  // "odd.example" was reported as unknown at first, but must not stay listed once a later tick
  // calls it a distraction.
  EXPECT_TRUE(t_.unknown_sites.empty());
  EXPECT_EQ(t_.off_task_switches, 1u);
  EXPECT_EQ(t_.attributed_key, "reddit.com");
}

TEST_F(TrackerTest, AntiGamingLevelCountsOpeningsOfTheLast30Minutes) {
  struct Case {
    std::string name;
    std::vector<int64_t> at_secs;  // when each opening happens, from the first
    std::vector<std::pair<bool, uint8_t>> results;
    uint8_t final_level;
  };
  // Each result holds whether gaming_level rose and the level that the current count asks for. At
  // 2400 s the openings at 600, 900 and 2400 count, which asks for 0, yet gaming_level stays at 1.
  // Four openings give 1, five 2, six 3, and a seventh raises nothing.
  const std::vector<Case> cases = {
      {"a fourth within 30 minutes raises to 1; older ones fall out",
       {0, 300, 600, 900, 2400},
       {{false, 0}, {false, 0}, {false, 0}, {true, 1}, {false, 0}},
       1},
      {"an opening exactly 30 minutes old still counts",
       {0, 10, 20, 1800},
       {{false, 0}, {false, 0}, {false, 0}, {true, 1}},
       1},
      {"one second older does not", {0, 10, 20, 1801}, {{false, 0}, {false, 0}, {false, 0}, {false, 0}}, 0},
      {"levels 2 and 3, then no further",
       {0, 1, 2, 3, 4, 5, 6},
       {{false, 0}, {false, 0}, {false, 0}, {true, 1}, {true, 2}, {true, 3}, {false, 3}},
       3},
  };
  for (const Case& c : cases) {
    Tracker t;
    const LocalTime start = now();
    for (size_t i = 0; i < c.at_secs.size(); ++i) {
      // Times are set from the common start rather than advanced, so at_secs can be read as
      // offsets from it.
      clock_.set(add_secs(start, c.at_secs[i]));
      EXPECT_EQ(t.record_distraction_open(), c.results[i]) << c.name << " #" << i;
    }
    EXPECT_EQ(t.gaming_level, c.final_level) << c.name;
    // The clock is shared by all cases and must go back, or the next case would take a later
    // start.
    clock_.set(start);
  }
}

TEST_F(TrackerTest, CommitDistractionStreak) {
  t_.distraction_source = "builtin";
  t_.distraction_secs = 5;
  // No streak is running, so the 5 stored seconds stay as they are, but the source is cleared all
  // the same.
  EXPECT_EQ(logged([&] { t_.commit_distraction_streak(); }), Lines{});
  EXPECT_EQ(t_.distraction_source, "");
  EXPECT_EQ(t_.distraction_secs, 5);

  t_.distraction_source = "you";
  t_.distraction_since = ago(45);
  t_.commit_distraction_streak();
  // The 45 s of the streak are added to the 5 stored earlier. Clearing distraction_since then
  // keeps a second commit from adding them again.
  EXPECT_EQ(t_.distraction_secs, 50);
  EXPECT_EQ(t_.distraction_since, std::nullopt);
  t_.distraction_since = ago(-10);  // a clock set back: never negative
  t_.commit_distraction_streak();
  EXPECT_EQ(t_.distraction_secs, 50);
}

}  // namespace
}  // namespace zuvra
