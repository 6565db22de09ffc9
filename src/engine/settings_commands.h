// The settings that shape sessions, as the popup's settings page changes them: the arming duration, quiet hours,
// the break reminder, the response mode and focus mode. Out-of-range values are clamped or replaced, never refused;
// a value that cannot be stored rejects the call.
#pragma once

#include <cstdint>
#include <string>

#include "app/app.h"
#include "app/dispatcher.h"

namespace zuvra {

// 1 for 0, else at most 60.
uint64_t clamp_arm_minutes(uint64_t minutes);
// 0 (off) for 0, 15 for 1 to 15, else at most 240.
uint64_t clamp_break_minutes(uint64_t minutes);
// "strict", "balanced" or "lenient" as given (case counts); anything else is "balanced".
std::string checked_response_mode(const std::string& mode);

// Flips focus mode and returns the new state. Mid-session the parked pages show or hide their escape buttons at
// once; the account and, in a session, the phone learn the new mode. A state that cannot be stored rejects the
// command (CommandRejected) and changes nothing.
bool toggle_focus_mode(App& app);

// The live session republished with the current modes, without its start notice, and the phone told of the change
// (waits for that request).
void publish_mode_change(App& app);

// set_arm_minutes, set_quiet_hours, set_break_minutes, set_response_mode, toggle_focus_mode.
void register_settings_commands(Dispatcher& dispatcher);

}  // namespace zuvra
