// The enforced break (the break lock): five minutes in which the user's applications are frozen and an overlay
// covers every display, while the session goes on; the snooze of the break reminder; the time left; the end of
// the lock at its deadline, from the watchdog or at a session end; and the commands of the pages.
#pragma once

#include <cstdint>

#include "app/app.h"
#include "app/dispatcher.h"
#include "base/wakeup.h"
#include "engine/detection_loop.h"
#include "storage/outcome.h"

namespace zuvra {

inline constexpr int64_t kBreakLockSecs = 300;
inline constexpr int64_t kBreakSnoozeSecs = 300;
// The watchdog steps in this long after a deadline the detection loop let pass.
inline constexpr int64_t kWatchdogGraceSecs = 10;

// Takes the break lock when a session is active and no lock runs; otherwise refused. Its row is written first:
// when that fails (not saved) nothing is frozen and no overlay opens.
Outcome take_break(App& app);

// Moves the break reminder 300 s of session time ahead when a session is active and no lock runs.
void snooze_break(App& app);

// Whole seconds left in the lock, never negative; 0 without a lock.
int64_t get_break_remaining(App& app);

// Ends the lock when one runs: continues the frozen applications, deletes the recovery file, closes the overlays
// and restarts the reminder's count at the session seconds less `credit` (never below 0).
void end_break_lock(App& app, int64_t credit);

// The detection pass's step: ends the lock once its deadline is unset or reached, with the pending sleep seconds
// as the credit.
void end_expired_break_lock(Pass& pass);

// One look of the watchdog: ends a lock whose deadline passed more than 10 s ago (or, under a poisoned tracker
// lock, continues what the recovery file lists). True when it stepped in.
bool break_lock_watchdog_check(App& app);

// The watchdog sleeps while no break lock runs; take_break wakes it. The program provides one as a service.
struct BreakLockWatch {
  Wakeup wakeup;
};
BreakLockWatch& break_lock_watch(App& app);  // provided here when there is none yet

// The watchdog thread's body: a look every 3 s while a break lock runs (or the tracker lock is poisoned), asleep
// otherwise; for ever.
void break_lock_watchdog(App& app);
// The same on a given watch; returns once the watch's wakeup is stopped.
void run_break_lock_watchdog(App& app, BreakLockWatch& watch);

// The commands "take_break", "snooze_break" and "get_break_remaining".
void register_enforced_break_commands(Dispatcher& dispatcher);

}  // namespace zuvra
