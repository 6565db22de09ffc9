// The steps of a detection pass that read what the user is doing: the tab in front and the "fg-changed" event;
// in an active session the verdict on the activity, the sample window and the drift counters.
#pragma once

#include <optional>
#include <string_view>

#include "base/tier.h"
#include "engine/detection_loop.h"
#include "engine/user_lists.h"

namespace zuvra {

// Reads the tab of a browser in front (none in a private window), records the foreground in the tracker, and
// emits "fg-changed" when the application, its display name or the address changed.
void capture_tab(Pass& pass);

// The active session's verdict: the site's tier, a sample of the activity into the sample window (none for a
// browser without a site), and the window's verdict.
void classify_activity(Pass& pass);

// The drift counters: a drifting verdict adds the pass's seconds to the run, an anchored one ends the run and
// wears the total down.
void count_drift(Pass& pass);

// The tier a sample gives an application (not a browser): the user's distraction applications and the built-in
// ones first, then work applications, else neutral.
Tier app_sample_tier(std::string_view name, const UserLists& lists);

// The user gave input within the last 5 seconds (also when the idle time cannot be read).
bool input_active(Pass& pass);

}  // namespace zuvra
