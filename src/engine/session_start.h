// Starting a session: the one place that creates the session's row and starts the tracker, and the manual and
// adopted starts that check first whether a start is allowed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/app.h"
#include "base/clock.h"
#include "storage/outcome.h"

namespace zuvra {

// An adopted start lies at most this far back.
inline constexpr int64_t kMaxAdoptedBackSecs = 12 * 3600;

// Creates the session's row (dated `row_start`, else now) and starts the tracker on it. Without `tracker_start`
// the session counts from now less the work seen in the arming window, booked on the activity's key. With
// `notify`, a notification names the minutes of focus (at least 1). Starts nothing when a session already runs or
// another start is under way (refused), and nothing when the row cannot be created (not saved). The live row is
// published, with the phone's start notice unless `suppress_push`.
Outcome begin_session(App& app, const std::string& app_name, const std::string& display_name,
                   const std::optional<std::string>& url, std::optional<LocalTime> row_start, bool notify,
                   int64_t focus_minutes, std::optional<LocalTime> tracker_start, bool suppress_push = false);

// A start asked for from outside the detection loop: now (no `start`), or adopted from the phone at `start`
// (clamped to the last 12 hours). Refused off duty, paused or in an enforced break; nothing when a session runs.
// The arming window is cleared first, so such a start carries no pre-focus credit.
Outcome start_session_at(App& app, std::optional<LocalTime> start);

// The same, and the phone gets the row but no start notice (it started the session itself).
Outcome start_session_at_without_push(App& app, std::optional<LocalTime> start);

}  // namespace zuvra
