// Ending a session: its row gets its end, length and reason, and the tracker goes back to no session.
#pragma once

#include <string_view>

#include "base/clock.h"
#include "app/app.h"

namespace zuvra {

// Ends the running session now with the reason as its `ended_by`.
void do_end_session(App& app, std::string_view reason);

// Ends the running session as "away" where the absence began: its time after `away_since` does not count.
void do_end_after_long_away(App& app, LocalTime away_since);

}  // namespace zuvra
