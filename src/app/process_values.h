// The few values the background threads and the main thread hand each other without a lock. Whether a publish
// tells the phone is not among them: it travels with each publish as an argument.
#pragma once

#include <atomic>
#include <cstdint>

namespace zuvra {

// Seconds the machine slept, noticed by the detection loop's gap test and not yet accounted for.
inline std::atomic<int64_t> PENDING_SLEEP_SECS{0};
// The typical session length in seconds, from the end-of-session model.
inline std::atomic<int64_t> SESSION_PRIOR_SECS{0};
// Ending a drifting session without asking has been earned.
inline std::atomic<bool> END_EARNED{false};
// Since when (UTC epoch seconds) the phone reports the user drifting; 0 when it does not.
inline std::atomic<int64_t> PHONE_DRIFT_SINCE{0};
// When (UTC epoch seconds) the end prompt was last answered; 0 when never.
inline std::atomic<int64_t> PHONE_DRIFT_ANSWERED_AT{0};
// The tray pulse loop is drawing the tray icon: nobody else changes it meanwhile.
inline std::atomic<bool> PULSE_OWNS{false};

}  // namespace zuvra
