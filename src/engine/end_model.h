// The end-of-session model: the typical session length (set by the user or learned from history), whether ending a
// drifting session without asking has been earned, the thresholds the drift rule derives from them, and the user's
// answers and settings that feed it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/app.h"
#include "app/dispatcher.h"
#include "storage/outcome.h"

namespace zuvra {

// The drift thresholds, in session seconds: when a drifting session is asked whether it is over, and when it ends.
struct DriftThresholds {
  int64_t ask = 0;
  int64_t stop = 0;
  friend bool operator==(const DriftThresholds&, const DriftThresholds&) = default;
};

// From the typical length (0 or less: unknown) and the user's own thresholds in minutes, each replacing its
// automatic value alone.
DriftThresholds drift_thresholds(int64_t prior_secs, std::optional<uint32_t> ask_mins = std::nullopt,
                                 std::optional<uint32_t> stop_mins = std::nullopt);

// Whether the recent answers to the end prompt (newest first, true = done) earn a silent end: at least four
// answers, the newest done, and at least three quarters of them done.
bool end_earned_from(const std::vector<bool>& answers);

// Recomputes SESSION_PRIOR_SECS and END_EARNED from the history and the user's typical length.
void refresh_end_model(App& app);

// Ending without asking has been earned and the user accepted it.
bool silent_end_allowed(App& app);

// Whether a drifting session should end silently now: a distraction streak and an open distraction, a silent end
// allowed, a running unpaused session past the mute point and the stop threshold, and no snooze or allow running
// for what is in front.
bool finishing_now(App& app, bool streak_running, bool distraction_open);

// The user's answer to "Are you done?": true ends the session, false mutes the prompt for 20 minutes of session
// time. Refused when no prompt is pending; not saved (the prompt stays) when the end or the answer cannot be
// written.
Outcome resolve_end_prompt(App& app, bool end);

// The commands resolve_end_prompt, resolve_auto_end_offer, set_auto_end_learned, set_end_override and
// set_typical_session_mins. A setting that cannot be stored rejects its command ("the setting could not be saved:
// ...") and keeps its old value.
void register_end_model_commands(Dispatcher& dispatcher);

}  // namespace zuvra
