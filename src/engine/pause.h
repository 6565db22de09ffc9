// Pausing Zuvra for 5, 15 or 30 minutes. In a session the pause keeps it (at most two pauses a session): its clock
// stops, blocking ends and the phone is told. Without a session the pause suspends watching (off duty until then).
// A session paused when the program quits is ended with it ("quit"); one left paused by a crash or a kill comes
// back paused at the next start, unless its pause is an hour old.
#pragma once

#include <cstdint>

#include "app/app.h"
#include "app/dispatcher.h"
#include "storage/outcome.h"

namespace zuvra {

struct Pass;

// 300 s below 15 minutes asked, 900 s below 30, else 1800 s.
int64_t pause_length_secs(uint64_t minutes);

// Done when the pause was set (off duty, or in the session); refused with two pauses used or when already paused;
// not saved when its rows or the off-duty setting could not be written, and then nothing changed. Main thread:
// the phone's pause notice is waited for.
Outcome pause_zuvra(App& app, uint64_t minutes);

// Ends a manual pause, or else the off-duty pause (also when none was set); not saved, and nothing changed, when
// that cannot be written.
Outcome resume_zuvra(App& app);

// Ends a running manual pause: its row closed and the session's pause columns cleared first, then its seconds are
// booked and the session published as active again. Refused without a pause.
Outcome end_manual_pause(App& app);

// At start-up: restores the newest paused, unfinished session, still paused, with the pause row it already has;
// closes it where its pause began instead (its pause row ending there too), as "sign-out" when nobody is signed
// in and as "away" when its pause began an hour or more ago. When the secret store did not answer at start-up
// nobody is known to be signed out: the session is left paused on disk for a later start. A paused row that
// cannot be read is closed as interrupted. True when restored.
bool restore_paused_session(App& app);

// A step of the detection pass (when a pause ran at its start): the pause ends when its length is up, and the
// session ends as away once the pause has lasted an hour.
void end_expired_pause(Pass& pass);

// "pause_zuvra" and "resume_zuvra".
void register_pause_commands(Dispatcher& dispatcher);

}  // namespace zuvra
