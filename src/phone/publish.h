// The live-session row the phone follows: one row per user in `remote_sessions`, merged by the backend. Every
// publish (start, end, pause, heartbeat, retry, the last one at exit) goes down one line, in the order it was
// asked for, so an earlier publish can never land after a later one nor clear a later failure from the queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/app.h"
#include "base/json.h"

namespace zuvra {

struct PublishOptions {
  bool active = false;
  std::string mode;
  int64_t budget_minutes = 0;
  int time_limit_secs = 8;
  bool include_start = true;    // false: the row leaves started_at out, so the backend keeps the stored start
  bool suppress_push = false;   // no session-start or session-end notice after it lands
  bool live_only = false;       // an active publish is dropped unless the session is live when it is sent
  std::optional<uint64_t> retry_of;  // a retry: sent only while the queue still holds that publish
};

// Publishes the row after every publish asked for before it; returns at once.
void publish(App& app, bool active, std::string mode, int64_t budget_minutes, bool suppress_push);

// Refreshes the row of a live session without its start and without a notice; returns at once.
void heartbeat(App& app, std::string mode, int64_t budget_minutes);

// Publishes and waits until it is done (after every publish asked for before it), or at most `wait_at_most`;
// true when it is done.
bool publish_inner(App& app, PublishOptions options,
                   std::optional<std::chrono::milliseconds> wait_at_most = std::nullopt);

// Waits until every publish asked for so far is done, at most `limit`; false when some are still on their way.
bool wait_for_publishes(std::chrono::milliseconds limit);

// Seconds of session time after which the desktop asks whether the session is over.
int64_t ask_after_secs(std::optional<uint32_t> end_ask_mins, int64_t typical_session_secs);

// The row's values as the publish would send them now, without user_id.
json live_session_values(App& app, const PublishOptions& options);

}  // namespace zuvra
