#include "engine/settings_commands.h"

#include <algorithm>

#include "account/account_state.h"
#include "account/cloud_settings.h"
#include "base/log.h"
#include "detect/block_page.h"
#include "engine/routines.h"
#include "session/shared_states.h"

namespace zuvra {

namespace {

TrackerPhase phase_of(const App& app) {
  return app.state<Tracker>().with([](const Tracker& t) { return t.phase; });
}

// A mode change reaches the account, and the phone while a session runs (also on an automatic break).
void share_mode_change(App& app) {
  sync_settings_to_cloud(app);
  if (phase_of(app) != TrackerPhase::Idle) publish_mode_change(app);
}

// The states a handler's setters take, looked up first so that a missing one rejects the call.
void need_settings_states(CommandCall& c) {
  c.state<AppSettings>("settings");
  c.state<Storage>("storage");
  c.state<Tracker>("tracker");
}

ordered_json set_arm_minutes(CommandCall& c) {
  const uint64_t v = clamp_arm_minutes(c.arg<uint64_t>("minutes"));
  need_settings_states(c);
  reject_unless_saved(save_arm_minutes(c.app, v));
  // Without a session the arming window starts over with the new length; a running session keeps its own.
  c.app.state<Tracker>().with([](Tracker& t) {
    if (t.phase == TrackerPhase::Idle) t.clear_arming();
  });
  log_ts("Arm duration updated to {} min", v);
  return nullptr;
}

ordered_json set_quiet_hours(CommandCall& c) {
  const bool enabled = c.arg<bool>("enabled");
  std::string start = c.arg<std::string>("start");
  std::string end = c.arg<std::string>("end");
  need_settings_states(c);
  // Accepted times are kept as typed (9:5 stays 9:5).
  if (!parse_hhmm(start)) start = "20:00";
  if (!parse_hhmm(end)) end = "08:00";
  reject_unless_saved(save_quiet_hours_enabled(c.app, enabled));
  reject_unless_saved(save_quiet_start(c.app, start));
  reject_unless_saved(save_quiet_end(c.app, end));
  log_ts("Quiet hours {} ({}-{})", enabled ? "on" : "off", start, end);
  return nullptr;
}

ordered_json set_break_minutes(CommandCall& c) {
  const uint64_t v = clamp_break_minutes(c.arg<uint64_t>("minutes"));
  need_settings_states(c);
  reject_unless_saved(save_break_minutes(c.app, v));
  if (v == 0) {
    log_ts("Break reminder -> off");
  } else {
    log_ts("Break threshold -> {} min", v);
  }
  return nullptr;
}

ordered_json set_response_mode(CommandCall& c) {
  const std::string mode = checked_response_mode(c.arg<std::string>("mode"));
  need_settings_states(c);
  c.state<AccountState>("account");
  reject_unless_saved(save_response_mode(c.app, mode));
  log_ts("Response mode -> {}", mode);
  // Setting the mode already set is shared again all the same.
  share_mode_change(c.app);
  return nullptr;
}

}  // namespace

uint64_t clamp_arm_minutes(uint64_t minutes) { return minutes == 0 ? 1 : std::min<uint64_t>(minutes, 60); }

uint64_t clamp_break_minutes(uint64_t minutes) {
  if (minutes == 0) return 0;
  return std::clamp<uint64_t>(minutes, 15, 240);
}

std::string checked_response_mode(const std::string& mode) {
  return mode == "strict" || mode == "balanced" || mode == "lenient" ? mode : "balanced";
}

bool toggle_focus_mode(App& app) {
  const bool on = !app.state<AppSettings>().with([](const AppSettings& s) { return s.focus_mode; });
  reject_unless_saved(save_focus_mode(app, on));
  // Mid-session means an active session: an automatic break does not count.
  const bool mid_session = phase_of(app) == TrackerPhase::Active;
  app.state<Storage>().with([&](Storage& db) { (void)db.log_focus_mode(on ? "on" : "off", mid_session ? 1 : 0); });
  if (mid_session) write_block_state(true, on);
  log_ts("Focus mode {}{}", on ? "ON" : "OFF", mid_session ? " (mid-session)" : "");
  share_mode_change(app);
  return on;
}

void publish_mode_change(App& app) {
  const Routines* r = routines_of(app);
  if (r == nullptr) return;
  const auto [mode, budget] = mode_and_budget(app);
  // The republished row is no new session: the phone gets the mode notice below and no start notice.
  call_if_set(r->publish, app, true, mode, static_cast<int64_t>(budget), true);
  call_if_set(r->notify_phone_mode_change, app, mode, static_cast<int64_t>(budget));
}

void register_settings_commands(Dispatcher& dispatcher) {
  dispatcher.add("set_arm_minutes", set_arm_minutes);
  dispatcher.add("set_quiet_hours", set_quiet_hours);
  dispatcher.add("set_break_minutes", set_break_minutes);
  dispatcher.add("set_response_mode", set_response_mode);
  dispatcher.add("toggle_focus_mode", [](CommandCall& c) {
    need_settings_states(c);
    c.state<AccountState>("account");
    return ordered_json(toggle_focus_mode(c.app));
  });
}

}  // namespace zuvra
