// Ending a session: its row gets its end, length and reason, its open break, pause and distraction rows are
// closed, the tracker goes back to no session, parked tabs come back and the phone hears of the end.
#pragma once

#include <string_view>

#include "app/app.h"
#include "app/dispatcher.h"
#include "base/clock.h"
#include "storage/db_result.h"

namespace zuvra {

// Ends the running session now with the reason as its `ended_by`. Without a session it changes nothing.
void do_end_session(App& app, std::string_view reason);

// The same, and the phone gets the row but no session-end notice (it ended the session itself).
void do_end_session_without_push(App& app, std::string_view reason);

// The manual end ("manual"): the popup's end button and the tray shortcut. When the session's row cannot be
// written the session goes on and the database's error comes back.
DbStatus end_session(App& app);

// Ends the running session as "away" where the absence began: its time after `away_since` does not count, and a
// distraction open then ends then.
void do_end_after_long_away(App& app, LocalTime away_since);

// The commands `start_session_now` and `end_session`.
void register_session_commands(Dispatcher& dispatcher);

}  // namespace zuvra
