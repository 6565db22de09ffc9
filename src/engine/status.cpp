/*
 * Builds the status snapshot that the get_status command returns as JSON. read_status locks
 * tracker, settings and account together, so the fields describe one moment, and fills a Status
 * from the settings and then from the tracker. Browser access and the sign-in state are added
 * last. The two get_status overloads differ in how they learn whether the marketing prompt was
 * shown: one reads storage, the other is told. Durations are worked out from the clock when asked,
 * so nothing here advances or changes the session.
 */
#include "engine/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "base/time_text.h"
#include "classify/normalize.h"
#include "detect/browser_link.h"
#include "detect/browser_tabs.h"
#include "detect/foreground.h"
#include "engine/allows.h"
#include "engine/end_model.h"
#include "engine/ladder.h"
#include "engine/process_values.h"

namespace zuvra {

namespace {

// For this many seconds after its end a session is reported as "ended" before the state falls back
// to arming or idle.
constexpr int64_t kEndedShownSecs = 10;

// The break reminder's threshold is reached.
bool break_due(const Tracker& t, const AppSettings& s) {
  // A sleep not yet booked may still count as work, so the reminder is held back until the
  // detection pass has dealt with it.
  return PENDING_SLEEP_SECS.load() <= 0 && t.break_due(static_cast<int64_t>(s.break_minutes) * 60);
}

// A distraction streak runs, or a candidate waits out its opening grace with no back-to-work grace running.
bool off_task(const Tracker& t) {
  if (t.phase != TrackerPhase::Active || t.paused) return false;
  return t.distraction_since.has_value() || (t.candidate_since.has_value() && !t.return_since.has_value());
}

// Finished stretches plus the one still running, the same sum the tray uses for its progress.
int64_t arming_total(const Tracker& t, const LocalTime& now) {
  return t.arming_secs + (t.arming_since ? span_secs(*t.arming_since, now) : 0);
}

// Midnight and noon both read as 12: 00:05 gives "12:05 AM", 12:30 gives "12:30 PM" and 15:07
// gives "03:07 PM".
std::string clock_time_12h(const LocalTime& t) {
  const CivilTime c = civil(t);
  const int hour = c.hour % 12 == 0 ? 12 : c.hour % 12;
  return fmt::format("{:02}:{:02} {}", hour, c.minute, c.hour < 12 ? "AM" : "PM");
}

// Expired allows are skipped and stay in the tracker, which is read-only here. The one that runs
// out first leads the list, and an allow with no recorded length reports 0 granted minutes.
std::vector<TempAllowInfo> running_allows(const Tracker& t, const LocalTime& now) {
  std::vector<TempAllowInfo> allows;
  for (const auto& [key, until] : t.temp_allows) {
    if (until <= now) continue;
    const auto granted = t.temp_allow_minutes.find(key);
    allows.push_back({key, granted == t.temp_allow_minutes.end() ? 0 : static_cast<uint64_t>(granted->second),
                      span_secs(now, until)});
  }
  std::stable_sort(allows.begin(), allows.end(),
                   [](const TempAllowInfo& a, const TempAllowInfo& b) { return a.remaining_secs < b.remaining_secs; });
  return allows;
}

// The stable sort keeps entries with equal time in the order of the tracker's container. A session
// with fewer than three applications returns what there is.
std::vector<AppUsage> top_three(const Tracker& t) {
  std::vector<AppUsage> usage;
  usage.reserve(t.app_secs.size());
  for (const auto& [key, secs] : t.app_secs) usage.push_back({key, secs, t.distraction_keys.contains(key)});
  std::stable_sort(usage.begin(), usage.end(), [](const AppUsage& a, const AppUsage& b) { return a.secs > b.secs; });
  if (usage.size() > 3) usage.resize(3);
  return usage;
}

// Reads the tracker under the lock held by read_status. The settings are passed in because the
// arming target, the break threshold and the ladder depend on them.
void fill_from_tracker(Status& st, const Tracker& t, const AppSettings& s) {
  const LocalTime now = clock().now_local();
  const bool in_session = t.phase != TrackerPhase::Idle;
  const std::optional<std::string> domain = t.current_url ? extract_domain(*t.current_url) : std::nullopt;

  st.elapsed_secs = t.elapsed_secs();
  st.current_app = t.current_app;
  st.current_page = t.current_display;
  st.current_title = t.current_title.value_or("");
  st.current_domain = domain.value_or("");
  st.end_prompt = t.end_prompt_at.has_value();
  st.current_path = t.current_url ? path_of(*t.current_url) : "";
  st.trigger_app = t.trigger_app;

  const int64_t armed = arming_total(t, now);
  const int64_t target = static_cast<int64_t>(s.arm_minutes) * 60;
  st.arming_secs = static_cast<uint64_t>(armed);
  // With a 10 minute target and 150 s armed this gives 150 * 100 / 600 = 25 percent and 450 s
  // remaining. A target of 0 divides by 1 instead, and the result is capped at 100.
  st.arming_pct = static_cast<uint32_t>(std::min<int64_t>(armed * 100 / (target == 0 ? 1 : target), 100));
  st.arming_remaining_secs = std::max<int64_t>(target - armed, 0);
  st.arming_active = t.phase == TrackerPhase::Idle && t.arming_since.has_value();
  // Two different breaks: on_idle_break is the automatic break the tracker is in, while on_break
  // says that the reminder's threshold is reached during work.
  st.on_idle_break = t.phase == TrackerPhase::OnBreak;
  st.on_break = break_due(t, s);

  const bool away = off_task(t);
  st.on_distraction = away;
  st.distraction_secs = current_distraction_secs(t, now);
  if (away) {
    // In a browser the site names the distraction, or the browser itself when the address gives no
    // domain. Other applications go by their display name.
    if (is_browser_app(t.current_app)) {
      st.distraction_app = st.current_domain.empty() ? t.current_app : st.current_domain;
    } else {
      st.distraction_app = t.current_display;
    }
    const DistractionLadder ladder = ladder_for(s.response_mode, s.focus_mode, t.gaming_level, t.working_verdict);
    const int stage = ladder_stage(st.distraction_secs, ladder, t.distraction_snoozed, s.focus_mode);
    // Stage 3, at which the detection pass closes the distraction, reads "none" here, just like
    // the stage before "soft".
    st.escalation = stage == 1 ? "soft" : stage == 2 ? "strong" : "none";
    // A snooze is offered at the strong stage, outside focus mode, and once for a distraction.
    st.can_snooze = stage == 2 && !s.focus_mode && !t.distraction_snooze_used;
  }
  st.distraction_source = t.distraction_source;
  st.distraction_sources = t.distraction_sources;
  st.temp_allows = running_allows(t, now);
  const std::string key = current_key(t);
  // Without a key there is nothing to allow, and a key that has used its temporary allow gets no
  // second one.
  st.temp_allow_available = !key.empty() && !has_key(t.temp_allow_used, key);

  st.paused = t.paused;
  if (t.paused && t.paused_at) {
    // Held at 0 when the pause has outlasted its length but the tracker has not resumed yet.
    st.pause_remaining_secs = std::max<int64_t>(t.pause_len_secs - secs_between(*t.paused_at, clock().now_local()), 0);
  }
  st.pauses_left = t.pauses_left();
  st.break_enforced = break_due(t, s);
  st.break_snooze_count = t.break_snooze_count;
  st.in_break_lock = t.break_lock;
  if (t.break_lock && t.break_lock_until) {
    st.break_lock_remaining_secs = span_secs(clock().now_local(), *t.break_lock_until);
  }

  // The state word: an active session that needs attention reads "break"; a session just ended, "ended".
  const LocalTime at = clock().now_local();
  // `at` serves both this test and the countdown below, so "ended" comes with at least 1 s
  // remaining: a session that ended 4 s ago has 6 s left.
  const bool ended_recently =
      t.phase == TrackerPhase::Idle && t.ended_at && t.last_summary && secs_between(*t.ended_at, at) < kEndedShownSecs;
  if (t.phase == TrackerPhase::Active) {
    // A paused session reads "active" even when a break is due; the `paused` field tells the two
    // apart.
    st.state = !t.paused && (st.on_break || away) ? "break" : "active";
  } else if (t.phase == TrackerPhase::OnBreak) {
    // An automatic break keeps the word "active" and is recognised by on_idle_break.
    st.state = "active";
  } else if (ended_recently) {
    // Tested before arming, so work begun right after a session does not hide its summary until
    // the ten seconds are over.
    st.state = "ended";
  } else {
    st.state = armed > 0 ? "arming" : "idle";
  }
  if (st.state == "ended") {
    // "ended" is set in one branch, which requires ended_at, so the optional has a value here.
    st.ended_remaining_secs = std::max<int64_t>(kEndedShownSecs - secs_between(*t.ended_at, at), 0);
  }
  // Copied whatever the state, so the summary can still be read after the "ended" state has
  // passed.
  st.summary = t.last_summary;
  // Outside a session these fields keep their defaults, so figures left in the tracker are not
  // shown as live.
  if (in_session) {
    st.live_top_apps = top_three(t);
    st.switch_count = t.off_task_switches;
    if (t.started_at) st.started_at = clock_time_12h(*t.started_at);
  }
}

void fill_from_settings(Status& st, const AppSettings& s) {
  const int64_t prior = SESSION_PRIOR_SECS.load();
  // The offer stands while auto_end_learned is unset. Once it holds true or false the offer ends,
  // and the next line reports that value, with unset read as false.
  st.auto_end_offer = END_EARNED.load() && !s.auto_end_learned.has_value();
  st.auto_end_learned = s.auto_end_learned.value_or(false);
  // Left empty without a prior, which becomes null in the JSON rather than a session of 0 minutes.
  if (prior > 0) st.session_prior_mins = static_cast<uint32_t>(prior / 60);
  st.typical_session_mins = s.typical_session_mins;
  st.focus_mode = s.focus_mode;
  st.response_mode = s.response_mode;
  st.break_minutes = s.break_minutes;
  // 0 stands for a threshold the user has not set; the learned values below are reported beside
  // it.
  st.end_ask_mins = s.end_ask_mins.value_or(0);
  st.end_stop_mins = s.end_stop_mins.value_or(0);
  const DriftThresholds learned = drift_thresholds(prior);
  st.learned_ask_mins = static_cast<uint32_t>(learned.ask / 60);
  st.learned_stop_mins = static_cast<uint32_t>(learned.stop / 60);

  const LocalTime now = clock().now_local();
  const std::optional<LocalTime> until = s.off_duty_until(now);
  // off_manual covers a pause with an end time, while off_duty is the settings' own answer to
  // whether now is off duty.
  st.off_manual = until.has_value();
  st.off_remaining_secs = until ? span_secs(now, *until) : 0;
  st.off_duty = s.off_duty_at(now);
  st.quiet_hours_enabled = s.quiet_hours_enabled;
  st.quiet_start = s.quiet_start;
  st.quiet_end = s.quiet_end;
  st.arm_minutes = s.arm_minutes;
}

}  // namespace

// Found by the JSON library through the argument type, which lets the list of allows in the Status
// be assigned directly.
void to_json(ordered_json& j, const TempAllowInfo& a) {
  j = ordered_json{{"key", a.key}, {"grantedMins", a.granted_mins}, {"remainingSecs", a.remaining_secs}};
}

// The key names are what the reader of the command's result relies on, so renaming a field of
// Status must leave them as they are. Empty optionals are written as null, so their keys are
// present either way.
void to_json(ordered_json& j, const Status& s) {
  auto opt = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  j = ordered_json::object();
  j["state"] = s.state;
  j["elapsedSecs"] = s.elapsed_secs;
  j["currentApp"] = s.current_app;
  j["currentPage"] = s.current_page;
  j["currentTitle"] = s.current_title;
  j["currentDomain"] = s.current_domain;
  j["endPrompt"] = s.end_prompt;
  j["autoEndOffer"] = s.auto_end_offer;
  j["autoEndLearned"] = s.auto_end_learned;
  j["sessionPriorMins"] = opt(s.session_prior_mins);
  j["typicalSessionMins"] = opt(s.typical_session_mins);
  j["currentPath"] = s.current_path;
  j["triggerApp"] = s.trigger_app;
  j["armingSecs"] = s.arming_secs;
  j["armingPct"] = s.arming_pct;
  j["armingRemainingSecs"] = s.arming_remaining_secs;
  j["armingActive"] = s.arming_active;
  j["onIdleBreak"] = s.on_idle_break;
  j["onBreak"] = s.on_break;
  j["onDistraction"] = s.on_distraction;
  j["distractionSecs"] = s.distraction_secs;
  j["distractionApp"] = s.distraction_app;
  j["escalation"] = s.escalation;
  j["canSnooze"] = s.can_snooze;
  j["focusMode"] = s.focus_mode;
  j["responseMode"] = s.response_mode;
  j["breakMinutes"] = s.break_minutes;
  j["endAskMins"] = s.end_ask_mins;
  j["endStopMins"] = s.end_stop_mins;
  j["learnedAskMins"] = s.learned_ask_mins;
  j["learnedStopMins"] = s.learned_stop_mins;
  j["distractionSource"] = s.distraction_source;
  // Started as an object so that an empty set of sources is written as {} and not as null.
  ordered_json sources = ordered_json::object();
  for (const auto& [key, label] : s.distraction_sources) sources[key] = label;
  j["distractionSources"] = std::move(sources);
  j["tempAllows"] = s.temp_allows;
  j["tempAllowAvailable"] = s.temp_allow_available;
  j["offDuty"] = s.off_duty;
  j["offManual"] = s.off_manual;
  j["offRemainingSecs"] = s.off_remaining_secs;
  j["quietHoursEnabled"] = s.quiet_hours_enabled;
  j["quietStart"] = s.quiet_start;
  j["quietEnd"] = s.quiet_end;
  j["paused"] = s.paused;
  j["pauseRemainingSecs"] = s.pause_remaining_secs;
  j["pausesLeft"] = s.pauses_left;
  j["automationDenied"] = opt(s.automation_denied);
  j["extensionMissing"] = s.extension_missing;
  j["breakEnforced"] = s.break_enforced;
  j["breakSnoozeCount"] = s.break_snooze_count;
  j["inBreakLock"] = s.in_break_lock;
  j["breakLockRemainingSecs"] = s.break_lock_remaining_secs;
  j["endedRemainingSecs"] = s.ended_remaining_secs;
  j["summary"] = opt(s.summary);
  j["liveTopApps"] = s.live_top_apps;
  j["switchCount"] = s.switch_count;
  j["startedAt"] = s.started_at;
  j["armMinutes"] = s.arm_minutes;
  j["signedIn"] = s.signed_in;
  j["marketingPromptUnshown"] = s.marketing_prompt_unshown;
}

namespace {

// Locks tracker, settings and account in this order and holds them until it returns. Code that
// needs several of them at once has to take them in the same order, and a caller must hold none of
// them, or the threads can deadlock.
Status read_status(Guarded<Tracker>& tracker, Guarded<AppSettings>& settings, Guarded<AccountState>& account,
                   const std::function<bool()>& marketing_prompt_shown) {
  auto t = tracker.lock();
  auto s = settings.lock();
  auto a = account.lock();
  Status st;
  fill_from_settings(st, *s);
  fill_from_tracker(st, *t, *s);
  st.automation_denied = automation_denied();
  // A denied automation takes precedence. Otherwise a browser whose extension is absent is
  // reported in the same field, and extension_missing tells which of the two it is.
  if (!st.automation_denied) {
    st.automation_denied = extension_missing();
    st.extension_missing = st.automation_denied.has_value();
  }
  st.signed_in = a->signed_in;
  // Asked just for a signed-in account. The callback runs under the three locks, so whatever it
  // locks comes after them in the order.
  if (a->signed_in) st.marketing_prompt_unshown = !marketing_prompt_shown();
  return st;
}

}  // namespace

// A failed read, an absent setting and a value other than "1" count as not shown.
bool marketing_prompt_was_shown(Guarded<Storage>& storage) {
  const auto shown = storage.with([](Storage& db) { return db.get_setting("marketing_prompt_shown"); });
  return shown.ok() && shown.value() == std::optional<std::string>("1");
}

// The storage lock is taken inside the other three, and not at all when signed out. Code that
// holds storage must therefore not wait for the tracker, settings or account.
Status get_status(Guarded<Tracker>& tracker, Guarded<AppSettings>& settings, Guarded<AccountState>& account,
                  Guarded<Storage>& storage) {
  return read_status(tracker, settings, account, [&storage] { return marketing_prompt_was_shown(storage); });
}

// For a caller that already knows the answer: storage is not touched, so its lock plays no part.
Status get_status(Guarded<Tracker>& tracker, Guarded<AppSettings>& settings, Guarded<AccountState>& account,
                  bool marketing_prompt_shown) {
  return read_status(tracker, settings, account, [marketing_prompt_shown] { return marketing_prompt_shown; });
}

void register_status_commands(Dispatcher& dispatcher) {
  dispatcher.add("get_status", [](CommandCall& c) {
    // Looked up in separate statements because C++ leaves the evaluation order of function
    // arguments open; this way the first absent state in this order is the one that rejects the
    // call.
    auto& tracker = c.state<Tracker>("tracker");
    auto& settings = c.state<AppSettings>("settings");
    auto& account = c.state<AccountState>("account");
    auto& storage = c.state<Storage>("storage");
    return ordered_json(get_status(tracker, settings, account, storage));
  });
}

}  // namespace zuvra
