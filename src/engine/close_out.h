// The last word before the program exits or installs an update: nothing left frozen, a running session ended and
// its end told to the phone (waiting a few seconds for it), and the block pages released.
#pragma once

#include <string_view>

#include "engine/routines.h"
#include "app/app.h"
#include "storage/outcome.h"

namespace zuvra {

// `reason` is "quit" or "update". Safe to run twice: the second run finds no session. The session's end is
// published either way, since the program goes; its outcome comes back (not saved: the row stays open, and the
// next start closes it as interrupted).
Outcome close_out_before_exit(App& app, const Routines& routines, std::string_view reason);

}  // namespace zuvra
