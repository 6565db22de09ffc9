/*
 * Keeps the backend's session row and the session on this machine in step, from one thread. Each
 * pass first retries and publishes what is due, then reads the row back and compares it with the
 * tracker: a leftover row is ended, and a row newer than the last one handled can set the phone's
 * drift, answer the end prompt, or start or end the session here through SessionControl.
 * PhoneSyncState is the memory between passes. Its last_seen moves on only once a row has been
 * dealt with, so a refused or failed change is tried again at a later pass.
 */
#include "phone/sync_loop.h"

#include <chrono>
#include <thread>

#include "account/account_state.h"
#include "account/backend.h"
#include "app/events.h"
#include "app/process_values.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/threads.h"
#include "base/time_text.h"
#include "phone/pending.h"
#include "phone/publish.h"
#include "phone/push.h"
#include "phone/requests.h"
#include "session/settings.h"
#include "session/tracker.h"

namespace zuvra {

namespace {

constexpr int64_t kHeartbeatSecs = 60;
constexpr int64_t kOrphanAgeSecs = 600;
constexpr int64_t kAdoptMaxAgeSecs = 43200;
constexpr char kSelect[] =
    "&select=active,mode,budget_minutes,source,updated_at,started_at,phone_drifting_since,phone_still_working_at"
    "&limit=1";

std::optional<LocalTime> utc_time(const json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  const auto t = parse_rfc3339(it->get<std::string>());
  if (!t) return std::nullopt;
  return LocalTime{t->unix_nanos, 0};
}

std::string utc_log_text(const LocalTime& t) { return format_log_time(LocalTime{t.unix_nanos, 0}) + " UTC"; }

// Needs no request. An expired token still names its user, so expiry alone does not look like a
// change of user.
std::optional<std::string> stored_user_id(App& app) {
  const auto token = app.state<AccountState>().with([](const AccountState& s) { return s.access_token; });
  return token ? user_id_from_jwt(*token) : std::nullopt;
}

// Wider than session_is_live: a paused or break-locked session still counts as running, so an end
// from the phone reaches it too.
bool session_running(App& app) {
  return app.state<Tracker>().with([](const Tracker& t) { return t.phase != TrackerPhase::Idle; });
}

// Off duty (an off-duty pause or quiet hours), or a paused or break-locked session.
bool adoption_refused(App& app) {
  const LocalTime now = clock().now_local();
  const bool off_duty = app.state<AppSettings>().with([&](const AppSettings& s) { return s.off_duty_at(now); });
  if (off_duty) return true;
  return app.state<Tracker>().with([](const Tracker& t) { return t.paused || t.break_lock; });
}

void publish_end_of_row(App& app) {
  auto [mode, budget] = mode_and_budget(app);
  publish(app, false, std::move(mode), static_cast<int64_t>(budget), false);
}

// A row the phone wrote: start or end the session here to match it. False when the row must be looked at again.
bool adopt_phone_row(App& app, const RemoteSession& row, const SessionControl& control) {
  const bool running = session_running(app);
  const LocalTime now = clock().now_local();
  if (row.active && !running) {
    // Asked before the age check: while adoption is refused the row stays unhandled, and the
    // session can still be taken over at a later pass if the row is not too old by then.
    if (adoption_refused(app)) {
      log_ts("Not adopting an iPhone session: off duty or paused");
      return false;
    }
    // Either age rules the row out. A row updated 5 minutes ago whose session began 13 hours ago
    // (46800 s against 43200) is answered with an end and counts as handled.
    const bool too_old = secs_between(row.updated_at, now) >= kAdoptMaxAgeSecs ||
                         (row.started_at && secs_between(*row.started_at, now) >= kAdoptMaxAgeSecs);
    if (too_old) {
      log_ts("Ignoring an iPhone session row (updated {}, began {}) - too old to adopt", utc_log_text(row.updated_at),
             row.started_at ? utc_log_text(*row.started_at) : std::string("never"));
      publish_end_of_row(app);
    } else if (!row.started_at) {
      log_ts("iPhone row is active with no start and nothing runs here: reporting, not starting");
      publish_end_of_row(app);
    } else {
      const Outcome started = control.start_session_at
                                  ? control.start_session_at(app, system_local(row.started_at->unix_nanos), true)
                                  : Outcome::done();
      if (!started.saved()) {
        log_ts("iPhone session not started here: {}", started.message());
        return false;
      }
      log_ts("Session started from iPhone");
    }
  } else if (!row.active && running) {
    const Outcome ended = control.end_session ? control.end_session(app, "iphone", true) : Outcome::done();
    if (!ended.saved()) {
      log_ts("iPhone end not made here: {}", ended.message());
      return false;
    }
    log_ts("Session ended from iPhone");
  }
  // Also reached when both sides already agree, which needs no action.
  return true;
}

}  // namespace

std::optional<RemoteSession> parse_remote_session(const json& row) {
  if (!row.is_object()) return std::nullopt;
  const auto active = row.find("active");
  const auto mode = row.find("mode");
  if (active == row.end() || !active->is_boolean() || mode == row.end() || !mode->is_string()) return std::nullopt;
  const auto updated = utc_time(row, "updated_at");
  if (!updated) return std::nullopt;
  RemoteSession r;
  r.active = active->get<bool>();
  r.mode = mode->get<std::string>();
  r.updated_at = *updated;
  // An unsigned JSON number above INT64_MAX does not fit the field; such a value, a fraction or a
  // missing one leaves the default of 15.
  if (const auto b = row.find("budget_minutes");
      b != row.end() && b->is_number_integer() && !(b->is_number_unsigned() && b->get<uint64_t>() > INT64_MAX)) {
    r.budget_minutes = b->get<int64_t>();
  }
  if (const auto s = row.find("source"); s != row.end() && s->is_string()) r.source = s->get<std::string>();
  r.started_at = utc_time(row, "started_at");
  r.phone_drifting_since = utc_time(row, "phone_drifting_since");
  r.phone_still_working_at = utc_time(row, "phone_still_working_at");
  return r;
}

std::optional<RemoteSession> fetch(App& app, HttpConnection* kept) {
  const BackendConfig backend = base_url();
  const auto answer = call_as_user(app, [&](const std::string& token, const std::string& user_id) {
    HttpRequest r = backend_request(backend, "GET",
                                    "/rest/v1/remote_sessions?user_id=eq." + url_encode(user_id) + kSelect, token);
    r.total_timeout = std::chrono::seconds(kPhoneRequestSecs);
    return r;
  }, kept);
  if (!answer) return std::nullopt;
  if (answer->status < 200 || answer->status > 299) {
    log_ts("remote session fetch failed ({}): {}", answer->status, first_chars(answer->body, 160));
    return std::nullopt;
  }
  const auto body = parse_json(answer->body);
  if (!body || !body->is_array() || body->empty()) return std::nullopt;
  return parse_remote_session((*body)[0]);
}

PhoneSyncState new_phone_sync_state() {
  PhoneSyncState s;
  // Counted from now, so the first heartbeat falls due 60 seconds after the loop starts.
  s.heartbeat_at = clock().now_mono();
  return s;
}

void phone_sync_pass(App& app, PhoneSyncState& state, const SessionControl& control) {
  retry_pending(app);

  // Escalation: each change while the session is live is published, and the phone told when it touches the top.
  if (session_is_live(app)) {
    const int64_t level = escalation_level(app);
    // previous_level is -1 at the start and after any pass without a live session, so the first
    // live pass differs and publishes its level, even level 0.
    if (level != state.previous_level) {
      log_ts("escalation {} - telling the phone", level);
      auto [mode, budget] = mode_and_budget(app);
      publish(app, true, mode, static_cast<int64_t>(budget), true);
      notify_phone_escalation(app, level, state.previous_level, mode);
    }
    state.previous_level = level;
  } else {
    state.previous_level = -1;
  }

  const auto since_heartbeat =
      std::chrono::duration_cast<std::chrono::seconds>(clock().now_mono() - state.heartbeat_at).count();
  // Decided before the read but sent after it, since the row's source must be known first. While
  // the row is the phone's, heartbeat_at stays put.
  const bool heartbeat_due = session_is_live(app) && since_heartbeat >= kHeartbeatSecs;

  const auto user_id = stored_user_id(app);
  if (user_id != state.last_user_id) {
    // The new user's row has times of its own; held against the old last_seen it could be skipped
    // as already handled.
    state.last_seen.reset();
    state.orphan_check_open = true;
    state.last_user_id = user_id;
  }

  const auto row = fetch(app, state.row_reads.get());
  if (!row) return;

  if (heartbeat_due && row->source == "desktop") {
    state.heartbeat_at = clock().now_mono();
    auto [mode, budget] = mode_and_budget(app);
    heartbeat(app, std::move(mode), static_cast<int64_t>(budget));
  }

  // An active desktop row with no session here may be left from an earlier run. At 300 seconds old
  // it keeps the check open, and a later pass ends it once its age reaches 600; a running session
  // or any other row closes the check.
  if (state.orphan_check_open) {
    if (row->active && row->source == "desktop") {
      if (session_running(app)) {
        state.orphan_check_open = false;
      } else if (secs_between(row->updated_at, clock().now_local()) >= kOrphanAgeSecs) {
        log_ts("Orphaned session row from {} - publishing the end", utc_log_text(row->updated_at));
        publish_end_of_row(app);
        state.orphan_check_open = false;
      }
    } else {
      state.orphan_check_open = false;
    }
  }

  // Equal times count as handled: the same row comes back at pass after pass until it is written
  // again.
  if (state.last_seen && row->updated_at <= *state.last_seen) return;

  log_ts("remote session row: source={} active={} mode={} at {}", row->source, row->active, row->mode,
         utc_log_text(row->updated_at));

  // 0 stands for no drift. A drift that began at or before PHONE_DRIFT_ANSWERED_AT is stored as 0,
  // so an answered one is not raised again.
  if (row->active && row->phone_drifting_since &&
      row->phone_drifting_since->unix_secs() > PHONE_DRIFT_ANSWERED_AT.load()) {
    PHONE_DRIFT_SINCE.store(row->phone_drifting_since->unix_secs());
  } else {
    PHONE_DRIFT_SINCE.store(0);
  }

  if (row->phone_still_working_at) {
    const auto prompt = app.state<Tracker>().with([](const Tracker& t) { return t.end_prompt_at; });
    // The answer can stay in the row after its prompt is gone. Without this comparison, one given
    // to an earlier prompt would answer the current one.
    if (prompt && *row->phone_still_working_at > *prompt) {
      log_ts("phone answered: still working");
      if (control.still_working) control.still_working(app);
    }
  }

  if (row->source == "iphone") {
    if (adopt_phone_row(app, *row, control)) state.last_seen = row->updated_at;
  } else {
    state.last_seen = row->updated_at;
  }
}

bool phone_sync_idle(App& app) {
  return !pending_publish() && !session_is_live(app) && !stored_user_id(app);
}

std::shared_ptr<Wakeup> wake_on_auth_changes(App& app) {
  auto wakeup = std::make_shared<Wakeup>();
  // The listener holds its own reference, so the Wakeup outlives the loop and a late event still
  // finds it.
  app.shell().listen(std::string(events::kAuthChanged), [wakeup](const ordered_json&) { wakeup->wake(); });
  return wakeup;
}

void phone_sync_loop(App& app, SessionControl control) {
  name_this_thread("zuvra-phone");
  const std::shared_ptr<Wakeup> signed_in = wake_on_auth_changes(app);
  try {
    restore_pending(app);
    PhoneSyncState state = new_phone_sync_state();
    for (;;) {
      // Taken before the sleep, so a sign-in that arrives during the sleep or the pass counts as
      // newer than `seen` and the wait below does not miss it.
      const uint64_t seen = signed_in->wakes();
      std::this_thread::sleep_for(std::chrono::seconds(4));
      phone_sync_pass(app, state, control);
      // Signed out with nothing queued: each pass would do nothing until a sign-in.
      if (phone_sync_idle(app)) signed_in->wait_after(seen);
    }
  } catch (const PoisonedLock& e) {
    log_ts("Phone sync stopped: {} poisoned", e.what());
  }
}

}  // namespace zuvra
