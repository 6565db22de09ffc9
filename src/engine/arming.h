// The arming window: while no session runs, the seconds of work the detection pass sees add up, and a session
// starts by itself once `arm_minutes` of work have been seen before the window grew too old.
#pragma once

#include "engine/detection_loop.h"

namespace zuvra {

// Whether what is in front counts as work (never in a private window or with the display asleep); a sample into
// the sample window; and the arming window opened, or its running work segment started or paused.
void arming_sample(Pass& pass);

// Resets a window grown too old (or one a sleep ran through), and starts the session once enough work was seen:
// `arm_minutes` of it, or 100 s of anchored work with the default of 5 minutes.
void arming_check(Pass& pass);

}  // namespace zuvra
