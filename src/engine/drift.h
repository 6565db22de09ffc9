// Drift ending: once a session is long compared with the user's usual one and there is evidence of drifting (the
// sample window's drift counters, a long distraction streak, or the phone saying so), the pass asks whether the
// session is over or, when the user has earned and accepted it, ends the session without asking.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/detection_loop.h"

namespace zuvra {

// What the drift rule reads, as read.
struct DriftInputs {
  int64_t elapsed = 0;     // E: session seconds
  int64_t muted_until = 0;  // M: no prompt or silent end before these session seconds
  bool shown = false;      // the prompt is up
  int64_t drift = 0;       // the larger drift counter
  int64_t streak = 0;      // seconds of the running distraction streak
  std::optional<int64_t> phone;  // seconds since the phone began to report drifting
  std::optional<uint32_t> ask_mins;
  std::optional<uint32_t> stop_mins;
  int64_t prior = 0;       // the typical session length, 0 when unknown
  bool allowed = false;    // ending without asking is earned and accepted
};

enum class DriftAction { None, ShowPrompt, EndSilently };

// The decision of one pass (a sleep gap still being accounted is the caller's test).
DriftAction drift_action(const DriftInputs& in);

// The step of the pass: counts the drift of this pass, reads the inputs, decides, and shows the prompt or ends
// the session.
void follow_drift(Pass& pass);

}  // namespace zuvra
