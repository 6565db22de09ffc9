// Ending a session: its row gets its end, length and reason, its open break, pause and distraction rows are
// closed, the tracker goes back to no session, parked tabs come back and the phone hears of the end.
#pragma once

#include <string_view>

#include "app/app.h"
#include "app/dispatcher.h"
#include "base/clock.h"
#include "storage/outcome.h"

namespace zuvra {

// Every end writes the session's rows first, in one transaction, and only then lets go of the session: an enforced
// break ends (applications resume, overlays close), the tracker goes back to no session, the phone hears of it.
// When the rows cannot be written nothing of that happens: the session goes on as its row says, the write's
// error comes back (not saved) and is logged, and the automatic callers try again on a later pass. Without a
// session an end is refused and changes nothing.

// Ends the running session now with the reason as its `ended_by`.
Outcome do_end_session(App& app, std::string_view reason);

// The same, and the phone gets the row but no session-end notice (it ended the session itself).
Outcome do_end_session_without_push(App& app, std::string_view reason);

// The manual end ("manual"): the popup's end button and the tray shortcut.
Outcome end_session(App& app);

// Ends the running session as "away" where the absence began: its time after `away_since` does not count, and a
// distraction open then ends then.
Outcome do_end_after_long_away(App& app, LocalTime away_since);

// The commands `start_session_now` and `end_session`.
void register_session_commands(Dispatcher& dispatcher);

}  // namespace zuvra
