/*
 * Turns the user's past sessions, prompt answers and settings into two process-wide values, the
 * typical length and the earned flag, which the drift rule reads without touching storage. Answers
 * flow back the same way: a reply to the prompt is stored, the tracker's drift state is cleared,
 * and both values are computed again. The page commands save a setting first and act on it
 * afterwards, so a failed save leaves the model as it was.
 */
#include "engine/end_model.h"

#include <algorithm>
#include <string>

#include "app/events.h"
#include "base/clock.h"
#include "base/log.h"
#include "detect/foreground.h"
#include "engine/process_values.h"
#include "engine/routines.h"
#include "session/settings.h"
#include "session/tracker.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

// Answers read for the model, newest first.
constexpr int64_t kAnswersRead = 8;
// Session seconds a "still working" answer mutes the prompt for.
constexpr int64_t kMuteSecs = 1200;
// Bounds in minutes for the user's own thresholds. A value outside them is clamped, whereas a
// typical length above its maximum is dropped.
constexpr uint32_t kOverrideMin = 5;
constexpr uint32_t kOverrideMax = 480;
constexpr uint32_t kTypicalMax = 1440;

// Null when no Routines service has been provided; callers test the pointer and then the single
// routine before calling it.
const Routines* routines_of(App& app) { return app.try_service<Routines>(); }

}  // namespace

// Works from three times the base so that the small cases compare without fractions. An unknown
// length uses 3600 s, giving ask 2700 and stop 5400. A length of 1500 s falls under both floors
// and gives 1200 and 2700; one of 12000 s meets both caps and gives 7200 and 14400.
DriftThresholds drift_thresholds(int64_t prior_secs, std::optional<uint32_t> ask_mins,
                                 std::optional<uint32_t> stop_mins) {
  int64_t base = 3600;
  if (prior_secs > 0) base = std::max<int64_t>(prior_secs, 60);
  DriftThresholds t;
  // The floors join the formulas without a jump: a base of 1600 s gives 1200 either way, and for
  // stop a base of 1800 s gives 2700 either way.
  t.ask = 3 * base < 4800 ? 1200 : std::min<int64_t>(3 * base / 4, 7200);
  t.stop = 3 * base < 5400 ? 2700 : std::min<int64_t>(3 * base / 2, 14400);
  // The user's minutes replace the result after floors and caps, so neither limits them, and
  // nothing here keeps ask below stop.
  if (ask_mins) t.ask = int64_t{*ask_mins} * 60;
  if (stop_mins) t.stop = int64_t{*stop_mins} * 60;
  return t;
}

bool end_earned_from(const std::vector<bool>& answers) {
  // The size test comes first because front() on an empty vector is undefined.
  if (answers.size() < 4 || !answers.front()) return false;
  const auto done = static_cast<size_t>(std::count(answers.begin(), answers.end(), true));
  // Three quarters in whole numbers, with no rounding: 3 of 4 gives 12 >= 12 and passes, 5 of 8
  // gives 20 >= 24 and fails, 6 of 8 passes.
  return done * 4 >= answers.size() * 3;
}

// Must run again after a change to the answers or the user's typical length, since readers see
// just the stored results. The user's length wins over the learned one, and 0 stands for neither.
void refresh_end_model(App& app) {
  struct History {
    std::optional<int64_t> typical;
    std::vector<bool> answers;
  };
  const History h = app.state<Storage>().with(
      [](Storage& db) { return History{db.typical_session_secs(), db.end_prompt_answers(kAnswersRead)}; });
  const auto user_mins = app.state<AppSettings>().with([](AppSettings& s) { return s.typical_session_mins; });

  int64_t prior = 0;
  if (user_mins) {
    prior = int64_t{*user_mins} * 60;
  } else if (h.typical) {
    prior = *h.typical;
  }
  SESSION_PRIOR_SECS.store(prior);
  END_EARNED.store(end_earned_from(h.answers));
}

bool silent_end_allowed(App& app) {
  if (!END_EARNED.load()) return false;
  return app.state<AppSettings>().with([](AppSettings& s) { return s.auto_end_learned == true; });
}

// Runs the cheap tests first and takes the tracker last, after the settings calls have returned.
// Unlike drift_action it accepts the stop second itself: with stop at 5400, an elapsed time of
// 5400 is enough here.
bool finishing_now(App& app, bool streak_running, bool distraction_open) {
  if (!streak_running || !distraction_open) return false;
  if (!silent_end_allowed(app)) return false;
  const int64_t stop = app.state<AppSettings>().with([](AppSettings& s) {
    // The ask minutes are left out because they have no effect on stop.
    return drift_thresholds(SESSION_PRIOR_SECS.load(), std::nullopt, s.end_stop_mins).stop;
  });
  const LocalTime now = clock().now_local();
  return app.state<Tracker>().with([&](Tracker& t) {
    if (t.phase != TrackerPhase::Active || t.paused || t.break_lock) return false;
    const int64_t elapsed = t.elapsed_secs();
    if (elapsed < t.end_prompt_muted_until) return false;
    // Snoozes and allows are looked up by the domain of the current address when one can be
    // extracted, otherwise by the application.
    std::optional<std::string> key;
    if (t.current_url) key = extract_domain(*t.current_url);
    if (!key) key = t.current_app;
    const auto running = [&](const KeyMap<LocalTime>& until) {
      auto it = until.find(*key);
      // An entry whose time has come no longer counts, even while it is still in the map.
      return it != until.end() && it->second > now;
    };
    if (running(t.snoozed_until) || running(t.temp_allows)) return false;
    return elapsed >= stop;
  });
}

// Works in a fixed order: copy the pending prompt, write to storage, then clear the tracker.
// Returning early on a failed write therefore leaves the prompt and the counters untouched, and
// the user can answer again.
Outcome resolve_end_prompt(App& app, bool end) {
  struct Answer {
    bool pending = false;
    int64_t drift_secs = 0;
    std::optional<int64_t> session_id;
    int64_t elapsed = 0;
  };
  // Copied before the session ends, so the answer recorded afterwards still carries the session's
  // id, length and drift.
  const Answer a = app.state<Tracker>().with([&](const Tracker& t) {
    Answer out;
    if (!t.end_prompt_at) return out;
    out.pending = true;
    out.drift_secs = t.drift_run_secs;
    out.session_id = t.session_id;
    out.elapsed = t.elapsed_secs();
    return out;
  });
  if (!a.pending) return Outcome::refused();

  // What the answer changes is written first: a yes ends the session (its rows), a no records the answer. When
  // that cannot be saved the prompt stays as it was.
  const Routines* routines = routines_of(app);
  auto record = [&] {
    return app.state<Storage>().with(
        [&](Storage& db) { return db.record_end_prompt_answer(a.session_id, a.elapsed, a.drift_secs, end); });
  };
  if (end) {
    if (routines != nullptr && routines->do_end_session) {
      if (Outcome ended = routines->do_end_session(app, "drifting"); !ended.saved()) return ended;
    }
    // By now the session may already have ended, so a lost answer is logged and the rest goes on;
    // a lost "no" below fails the whole call instead.
    if (DbStatus s = record(); !s) log_ts("End prompt answer not saved: {}", s.error().message);
  } else if (DbStatus s = record(); !s) {
    log_ts("End prompt answer not saved: {}", s.error().message);
    return Outcome::not_saved("the answer", s.error());
  }
  // Zeroed counters make the evidence build up anew. The mute counts session time: a "no" at 3000
  // s holds the prompt back until 4200 s.
  app.state<Tracker>().with([&](Tracker& t) {
    t.end_prompt_at.reset();
    t.drift_run_secs = 0;
    t.drift_total_secs = 0;
    if (!end) t.end_prompt_muted_until = t.elapsed_secs() + kMuteSecs;
  });
  PHONE_DRIFT_ANSWERED_AT.store(clock().now_unix());
  // Withdraws the phone's report too; left in place, it could serve as evidence again once the
  // mute ends.
  PHONE_DRIFT_SINCE.store(0);
  // Follows the write so that this answer is included: a recorded "no" is then the newest one and
  // takes the earned flag away at once.
  refresh_end_model(app);
  app.emit(events::kSessionEndPrompt, events::session_end_prompt(false));

  if (end) {
    log_ts("Session ended - user confirmed they had finished");
    return Outcome::done();
  }
  if (routines != nullptr && routines->publish) {
    auto [mode, budget] = mode_and_budget(app);
    routines->publish(app, true, mode, static_cast<int64_t>(budget), true);
  }
  log_ts("Still working - end prompt muted for 20 min of session time");
  return Outcome::done();
}

namespace {

// Serves two commands that differ in the name of their boolean argument, which is what `key`
// holds.
ordered_json set_auto_end_learned(CommandCall& c, std::string_view key) {
  const bool yes = c.arg<bool>(key);
  c.state<AppSettings>("settings");
  c.state<Storage>("storage");
  reject_unless_saved(save_auto_end_learned(c.app, yes));
  log_ts(yes ? "Auto-end accepted - drifting past the learned length now ends the session"
             : "Auto-end declined - Zuvra keeps asking");
  return nullptr;
}

ordered_json set_end_override(CommandCall& c) {
  const std::string which = c.arg<std::string>("which");
  const uint32_t minutes = c.arg<uint32_t>("minutes");
  c.state<AppSettings>("settings");
  c.state<Storage>("storage");
  std::optional<uint32_t> value;
  // Zero clears the override and returns to the automatic threshold. Other values are clamped: 2
  // becomes 5 and 600 becomes 480.
  if (minutes != 0) value = std::clamp(minutes, kOverrideMin, kOverrideMax);
  std::string_view key;
  if (which == "ask") {
    key = "end_ask_mins";
    reject_unless_saved(save_end_ask_mins(c.app, value));
  } else if (which == "stop") {
    key = "end_stop_mins";
    reject_unless_saved(save_end_stop_mins(c.app, value));
  } else {
    // An unknown name changes nothing and still answers null, without the settings event.
    return nullptr;
  }
  if (value) {
    log_ts("{} -> {} min", key, *value);
  } else {
    log_ts("{} -> learned", key);
  }
  c.app.emit(events::kSettingsChanged, events::no_payload());
  return nullptr;
}

ordered_json set_typical_session_mins(CommandCall& c) {
  std::optional<uint32_t> mins = c.arg<std::optional<uint32_t>>("mins");
  c.state<AppSettings>("settings");
  c.state<Storage>("storage");
  // Out of range means unset, not clamped: 0 or 1500 minutes hands the length back to what history
  // says.
  if (mins && (*mins == 0 || *mins > kTypicalMax)) mins.reset();
  reject_unless_saved(save_typical_session_mins(c.app, mins));
  // Without this the drift rule would go on using the previous length.
  refresh_end_model(c.app);
  return nullptr;
}

}  // namespace

void register_end_model_commands(Dispatcher& dispatcher) {
  dispatcher.add("resolve_end_prompt", [](CommandCall& c) -> ordered_json {
    const bool end = c.arg<bool>("end");
    c.state<Tracker>("tracker");
    c.state<Storage>("storage");
    reject_unless_saved(resolve_end_prompt(c.app, end));
    return nullptr;
  });
  dispatcher.add("resolve_auto_end_offer", [](CommandCall& c) { return set_auto_end_learned(c, "accept"); });
  dispatcher.add("set_auto_end_learned", [](CommandCall& c) { return set_auto_end_learned(c, "enabled"); });
  dispatcher.add("set_end_override", set_end_override);
  dispatcher.add("set_typical_session_mins", set_typical_session_mins);
}

}  // namespace zuvra
