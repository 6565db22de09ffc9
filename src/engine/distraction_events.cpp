/*
 * Carries out the decision of a pass: a distraction is followed through its grace periods, blocked
 * at once in focus mode, or ended, and then the pass's seconds are booked. distraction_events
 * takes one of three paths, back_to_work, block_now or follow_distraction, and relies on
 * decide_distraction having filled the decision in the same pass. The progress is held in the
 * Tracker as candidate_since, then distraction_since with an event id, then return_since during an
 * absence. Values are copied out of the Tracker first, so storage writes, window closing and page
 * events run outside its with() calls.
 */
#include "engine/distraction_events.h"

#include <exception>
#include <optional>
#include <utility>

#include "app/app.h"
#include "base/log.h"
#include "base/text.h"
#include "classify/builtin.h"
#include "classify/normalize.h"
#include "detect/foreground.h"
#include "detect/notices.h"
#include "detect/parking.h"
#include "engine/activity_key.h"
#include "engine/allows.h"
#include "engine/detection_loop.h"
#include "engine/distraction_decision.h"
#include "platform/window_closer.h"
#include "engine/user_lists.h"
#include "session/settings.h"
#include "session/tracker.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

// In focus mode a key parked this recently is not blocked again: a site parked at 10:00:00 is left
// alone at 10:00:01 and can be blocked again at 10:00:02.
constexpr int64_t kSiteGuardSecs = 2;
constexpr int64_t kAppGuardSecs = 30;

// The key was parked less than `window` seconds ago.
bool parked_within(const Tracker& t, std::string_view key, const LocalTime& now, int64_t window) {
  const auto it = find_key(t.parked_at, key);
  return it != t.parked_at.end() && secs_between(it->second, now) < window;
}

std::optional<int64_t> open_distraction_row(const App& app, int64_t session_id, const PassValues& v) {
  return app.state<Storage>().with([&](Storage& db) -> std::optional<int64_t> {
    DbResult<int64_t> id = db.open_distraction_event(session_id, v.fg.app, v.tab.url);
    if (!id) return std::nullopt;
    return id.value();
  });
}

// The normal path: a candidate, its opening grace, then an open event; or the streak resumed after a short absence.
void follow_distraction(Pass& pass, DistractionMemory& m, const LocalTime& now) {
  const App& app = pass.app;
  const PassValues& v = pass.values;
  enum class Resume { None, OnEvent, WithoutEvent };
  const Resume resumed = app.state<Tracker>().with([&](Tracker& t) {
    // back_to_work set return_since; taking it away here ends the absence. With an event open, the
    // streak goes on in the same row, and distraction_since must be set, or the next pass would
    // find no streak and could open a second row.
    if (!std::exchange(t.return_since, std::nullopt)) return Resume::None;
    if (!t.distraction_event_id) return Resume::WithoutEvent;
    if (!t.distraction_since) t.distraction_since = now;
    return Resume::OnEvent;
  });
  if (resumed != Resume::None) emit_distraction_changed(app, true);
  if (resumed == Resume::OnEvent) return;

  struct Candidate {
    bool streak = false;
    bool fresh = false;
    LocalTime since;
    std::optional<int64_t> session_id;
  };
  const Candidate c = app.state<Tracker>().with([&](Tracker& t) {
    if (t.distraction_since) return Candidate{true};
    const bool fresh = !t.candidate_since;
    // The start is set once, in the first pass, and that pass tells the pages. With a grace of 25
    // seconds, a candidate from 12:00:00 becomes an event in the first pass at or after 12:00:25.
    if (fresh) t.candidate_since = now;
    return Candidate{false, fresh, *t.candidate_since, t.session_id};
  });
  if (c.streak) return;
  if (c.fresh) emit_distraction_changed(app, true);
  if (secs_between(c.since, now) < opening_grace_secs(lists_of(pass).response_mode)) return;

  const std::optional<int64_t> row = c.session_id ? open_distraction_row(app, *c.session_id, v) : std::nullopt;
  // Worked out before the Tracker call because it reads settings and storage itself.
  const std::string label = distraction_source_label(pass, m);
  const auto [raised, level] = app.state<Tracker>().with([&](Tracker& t) {
    t.distraction_event_id = row;
    t.distraction_since = now;
    t.candidate_since.reset();
    t.distraction_snoozed = false;
    t.distraction_open = true;
    t.distraction_source = label;
    t.distraction_sources[m.decision.key] = label;
    return t.record_distraction_open();
  });
  if (raised) {
    if (c.session_id) {
      app.state<Storage>().with([&](Storage& db) {
        (void)db.set_session_gaming_flag(*c.session_id, level);
        (void)db.log_gaming_flag(*c.session_id, level);
      });
    }
    log_ts("Anti-gaming flag -> {}", level);
  }
  emit_distraction_changed(app, true);
  log_ts("Distraction started - {}", quoted_form(v.fg.app));
}

// Focus mode: the distraction is parked or closed at once, and its event opened and closed in the same pass.
// Blocking the same key again within the quiet time (a park that did not take) writes no rows and tells nobody.
void block_now(Pass& pass, DistractionMemory& m, const LocalTime& now, int64_t guard_secs) {
  const App& app = pass.app;
  const PassValues& v = pass.values;
  const std::string& name = v.fg.app;
  const std::string& key = m.decision.key;
  struct Seen {
    bool skip = false;
    std::optional<int64_t> session_id;
    std::optional<std::string> work_url;
  };
  const Seen seen = app.state<Tracker>().with([&](Tracker& t) {
    // distraction_events counts a snoozed key as not parked and may send it here, which is why the
    // guard is checked again.
    if (parked_within(t, key, now, guard_secs) && has_key(t.parked_keys, key)) return Seen{true};
    erase_key(t.parked_keys, key);
    t.parked_keys.emplace(key);
    erase_key(t.parked_at, key);
    t.parked_at[key] = now;
    return Seen{false, t.session_id, t.last_work_url};
  });
  if (seen.skip) return;

  const std::string quiet_key = lower_ascii(key);
  const auto last = m.block_rows_at.find(quiet_key);
  // block_rows_at is written only by a loud block, so quiet repeats do not prolong the quiet time;
  // close_distraction is still called for them.
  const bool loud = last == m.block_rows_at.end() || secs_between(last->second, now) >= kQuietAfterBlockSecs;

  std::optional<int64_t> row;
  if (loud && seen.session_id) {
    if (v.tab.url) app.state<Storage>().with([&](Storage& db) { (void)db.park_url(*seen.session_id, *v.tab.url); });
    row = open_distraction_row(app, *seen.session_id, v);
  }
  const ParkOutcome outcome =
      close_distraction(name, v.tab.url, seen.work_url, false, false, app.try_service<WindowCloser>());
  if (outcome == ParkOutcome::CannotPark) {
    // Takes back the parked mark set above, since nothing was parked. The noticed key lets
    // distraction_events leave the site alone until another session starts.
    app.state<Tracker>().with([&](Tracker& t) { erase_key(t.parked_keys, key); });
    m.cannot_park_noticed.insert(quiet_key);
    if (loud) notify_cannot_park(app, name);
  } else if (outcome == ParkOutcome::AppQuit && loud) {
    notify_app_closed(app, name);
  }
  if (row) {
    app.state<Storage>().with([&](Storage& db) {
      (void)db.close_distraction_event(*row, 0, outcome == ParkOutcome::CannotPark ? "unsupported_browser" : "auto_close");
    });
  }

  const std::string label = distraction_source_label(pass, m);
  app.state<Tracker>().with([&](Tracker& t) {
    t.commit_distraction_streak();
    t.distraction_event_id.reset();
    t.candidate_since.reset();
    t.distraction_snoozed = false;
    t.distraction_sources[key] = label;
  });
  emit_distraction_changed(app, false);
  if (!loud) return;
  m.block_rows_at[quiet_key] = now;
  log_ts("Focus mode - instant block {}", quoted_form(name));
}

// Away from the distraction: at once over when the user switched to work, else after the return grace.
void back_to_work(Pass& pass, const LocalTime& now) {
  const App& app = pass.app;
  const PassValues& v = pass.values;
  const UserLists& lists = lists_of(pass);
  const bool at_work = v.is_site ? v.tier == Tier::Work : is_productivity_app(v.fg.app, lists.productivity_apps);
  const int64_t grace = return_grace_secs(lists.response_mode, lists.focus_mode);
  struct Outcome {
    bool pending = false;
    bool grace_started = false;
    bool ended = false;
    std::optional<int64_t> row;
    int64_t secs = 0;
  };
  const Outcome o = app.state<Tracker>().with([&](Tracker& t) {
    Outcome out;
    out.pending = t.candidate_since || t.distraction_since || t.distraction_event_id;
    if (!out.pending) return out;
    t.commit_distraction_streak();
    if (!at_work) {
      // Set once per absence. With a grace of 12 seconds, leaving for a neutral site at 10:00:00
      // ends the distraction in the first pass at or after 10:00:12; coming back at 10:00:07 lets
      // follow_distraction resume it.
      if (!t.return_since) {
        t.return_since = now;
        out.grace_started = true;
      }
      if (secs_between(*t.return_since, now) < grace) return out;
    }
    out.ended = true;
    out.row = t.distraction_event_id;
    out.secs = t.distraction_secs;
    t.distraction_event_id.reset();
    t.candidate_since.reset();
    t.return_since.reset();
    t.distraction_snoozed = false;
    t.distraction_secs = 0;
    return out;
  });
  if (!o.pending) return;
  if (o.row) app.state<Storage>().with([&](Storage& db) { (void)db.close_distraction_event(*o.row, o.secs, "returned"); });
  if (at_work) {
    emit_distraction_changed(app, false);
    log_ts("Distraction ended - switched to work");
    return;
  }
  // The pages were told when the grace began, so its end is only logged.
  if (o.grace_started) emit_distraction_changed(app, false);
  if (o.ended) log_ts("Distraction ended - returned to work");
}

// The pass's seconds go to the key in front, and the application event rows follow it.
void credit_pass(Pass& pass, const DistractionMemory& m, const LocalTime& now) {
  const App& app = pass.app;
  const PassValues& v = pass.values;
  std::string key = activity_key(v.fg.app, v.display, v.tab.url);
  // Without a key for what is in front, the seconds go to the key credited last; before one has
  // been credited, nothing is booked.
  if (key.empty()) key = pass.loop.last_tick_key;
  if (key.empty()) return;
  pass.loop.last_tick_key = key;

  struct Seen {
    bool changed = false;
    std::optional<int64_t> event_id;
    std::optional<LocalTime> started;
    std::optional<int64_t> session_id;
  };
  const bool unknown_site = v.is_site && !v.tier;
  const Seen seen = app.state<Tracker>().with([&](Tracker& t) {
    // credit is dt held within 1 to 5, so a pass 3 seconds after the last books 3, and one after a
    // 40-second stall books 5.
    return Seen{t.attribute_tick(key, m.decision.distraction, unknown_site, v.credit), t.app_event_id,
                t.app_event_started, t.session_id};
  });
  if (!seen.changed && seen.event_id) return;

  std::optional<int64_t> opened;
  app.state<Storage>().with([&](Storage& db) {
    if (seen.changed && seen.event_id && seen.started) {
      (void)db.close_app_event(*seen.event_id, span_secs(*seen.started, now));
    }
    if (seen.session_id) {
      DbResult<int64_t> id = db.open_app_event(*seen.session_id, v.fg.app, v.tab.url, v.title, m.decision.distraction);
      // A failed insert gives 0, which still counts as an event id, so the insert is not tried
      // again in every pass but at the next change of key. Without a session the id stays empty.
      opened = id ? id.value() : 0;
    }
  });
  app.state<Tracker>().with([&](Tracker& t) {
    t.app_event_id = opened;
    t.app_event_started = opened ? std::optional<LocalTime>(now) : std::nullopt;
  });
}

}  // namespace

void emit_distraction_changed(const App& app, bool active) {
  try {
    app.emit("distraction-changed", ordered_json{{"active", active}});
  } catch (const std::exception&) {
    // The pages catch up at their next status poll.
  }
}

int64_t opening_grace_secs(std::string_view response_mode) {
  if (response_mode == "lenient") return 45;
  if (response_mode == "strict") return 15;
  // Any other mode, also an unknown one, gets the middle value.
  return 25;
}

// The scale runs against the opening grace: strict waits longest, so a short absence more easily
// counts as the same distraction. Focus mode uses the strict value, 25, whatever the response
// mode.
int64_t return_grace_secs(std::string_view response_mode, bool focus_mode) {
  const std::string_view mode = focus_mode ? "strict" : response_mode;
  if (mode == "lenient") return 8;
  if (mode == "strict") return 25;
  return 12;
}

// The first match wins: the user's own lists, then the AI, then the built-in rules. An application
// flagged as a game or built-in distraction is "builtin" without a look at the AI.
std::string distraction_source_label(Pass& pass, const DistractionMemory& m) {
  const App& app = pass.app;
  const PassValues& v = pass.values;
  const UserLists& lists = lists_of(pass);
  const DistractionDecision& d = m.decision;
  if (d.user_distraction_app) return "you";
  if (v.is_site && user_tier(*v.domain, v.tab.url ? path_of(*v.tab.url) : std::string(), lists.work, lists.neutral,
                             lists.distraction) == Tier::Distraction) {
    return "you";
  }
  if (!d.game_app && !d.builtin_distraction_app) {
    if (d.ai_distraction_app) return "ai";
    // The AI can be the source for a site only if the built-in list does not call it a
    // distraction, or the settings let the AI override that list.
    if (v.is_site && v.ai_enabled &&
        (builtin_tier(*v.domain) != Tier::Distraction ||
         app.state<AppSettings>().with([](AppSettings& s) { return s.ai_override_builtin; }))) {
      const std::string host = normalize_host(*v.domain);
      const std::optional<std::string> cached =
          app.state<Storage>().with([&](Storage& db) { return db.get_ai_classification_any(host); });
      // No stored verdict, or a different one, also gives "builtin".
      return cached == "distraction" ? "ai" : "builtin";
    }
  }
  return "builtin";
}

void distraction_events(Pass& pass, DistractionMemory& m) {
  const PassValues& v = pass.values;
  const DistractionDecision& d = m.decision;
  const bool focus_mode = lists_of(pass).focus_mode;
  const LocalTime now = clock().now_local();

  // The guards against blocking again what was just blocked (focus mode only).
  const int64_t guard_secs = v.is_site ? kSiteGuardSecs : kAppGuardSecs;
  const bool cannot_park = v.is_site && !browser_can_park(v.fg.app);
  const auto [parked, guarded] = pass.app.state<Tracker>().with([&](Tracker& t) {
    const auto snooze = find_key(t.snoozed_until, d.key);
    const bool snoozed = snooze != t.snoozed_until.end() && snooze->second > now;
    // A running snooze makes the key count as not parked. A browser that cannot be parked counts
    // as guarded whatever the time since the last park.
    return std::pair{!snoozed && has_key(t.parked_keys, d.key), cannot_park || parked_within(t, d.key, now, guard_secs)};
  });

  if (!d.distraction) {
    back_to_work(pass, now);
  } else if (focus_mode) {
    // A browser that cannot be driven is told about once per site and session; after that it is left alone.
    const bool told = cannot_park && m.cannot_park_noticed.contains(lower_ascii(d.key));
    // A key just parked can still be in front; it is handled as an absence, so an open distraction
    // ends by the return grace and the key is not blocked twice.
    if ((parked && guarded) || told) {
      back_to_work(pass, now);
    } else {
      block_now(pass, m, now, guard_secs);
    }
  } else {
    follow_distraction(pass, m, now);
  }

  // Time is booked unless the window is private; while the display sleeps, only a distraction's.
  if (v.private_window || v.fg.app.empty()) return;
  // A missing display source or an unknown answer counts as awake, so the time is booked.
  if (!d.distraction && pass.sources.display && pass.sources.display->main_display_asleep().value_or(false)) return;
  credit_pass(pass, m, now);
}

}  // namespace zuvra
