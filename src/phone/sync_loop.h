// The phone sync loop: every 4 seconds it retries the queued publish, tells the phone of escalation changes, keeps
// a live session's row fresh, reads the row back, ends a row a crashed run left active, and hands the phone's
// drift, its "still working" answer and the sessions it starts or ends to the session engine. The loop is a thin
// thread around phone_sync_pass, which tests call directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/clock.h"
#include "base/http.h"
#include "base/json.h"
#include "base/wakeup.h"
#include "storage/outcome.h"

namespace zuvra {

// The user's row as read back.
struct RemoteSession {
  bool active = false;
  std::string mode;
  int64_t budget_minutes = 15;
  std::string source = "desktop";
  LocalTime updated_at;  // UTC
  std::optional<LocalTime> started_at;
  std::optional<LocalTime> phone_drifting_since;
  std::optional<LocalTime> phone_still_working_at;
};

// Reads one element of the answer; nothing when a required field is missing or mistyped.
std::optional<RemoteSession> parse_remote_session(const json& row);

// The signed-in user's row, or nothing (signed out, no row, a failed request or an unreadable answer). With `kept`,
// read over that connection (the loop reads the row every 4 s: one connection stays open for it).
std::optional<RemoteSession> fetch(App& app, HttpConnection* kept = nullptr);

// What the loop asks of the session engine, which lives above it. `suppress_push`: the phone already knows, so the
// engine's own publish goes without a notice.
// The start and the end say what they came to: one that could not be saved leaves the phone's row to be acted on
// again at a later pass.
struct SessionControl {
  std::function<Outcome(App&, LocalTime start, bool suppress_push)> start_session_at;
  std::function<Outcome(App&, std::string_view ended_by, bool suppress_push)> end_session;
  std::function<void(App&)> still_working;  // the end prompt answered "still working"
};

// Kept from pass to pass by the loop thread alone.
struct PhoneSyncState {
  int64_t previous_level = -1;
  MonoTime heartbeat_at;
  std::optional<std::string> last_user_id;
  std::optional<LocalTime> last_seen;
  bool orphan_check_open = true;
  std::shared_ptr<HttpConnection> row_reads = std::make_shared<HttpConnection>();  // the row's reads only
};

// The state of a loop that starts now.
PhoneSyncState new_phone_sync_state();

// One pass, without the sleep before it.
void phone_sync_pass(App& app, PhoneSyncState& state, const SessionControl& control);

// Whether a pass has nothing to do: no stored sign-in to read a row with, no queued publish, no live session.
bool phone_sync_idle(App& app);

// A wakeup woken by every "auth-changed" (a sign-in or sign-out).
std::shared_ptr<Wakeup> wake_on_auth_changes(App& app);

// The thread body: takes over a queued publish of the previous run, then a pass after each 4-second sleep, until
// a poisoned lock stops it (the program goes on without phone sync). While a pass has nothing to do it sleeps
// until the next sign-in instead.
void phone_sync_loop(App& app, SessionControl control);

}  // namespace zuvra
