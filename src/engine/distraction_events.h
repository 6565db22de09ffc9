// The second half of a distraction pass: a distraction becomes a candidate, opens as an event after its opening
// grace (at once blocked in focus mode), and ends when the user switches to work or stays away from it through
// the return grace. Then the pass's seconds are credited to what is in front, and its application event rows
// follow the activity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zuvra {

class App;
struct DistractionMemory;
struct Pass;

// The seconds after an instant block of a key during which blocking it again writes no rows and shows no notice.
inline constexpr int64_t kQuietAfterBlockSecs = 25;

// Tells the pages whether a distraction is pending ("distraction-changed" {active}); a failed emit is ignored.
void emit_distraction_changed(const App& app, bool active);

// Seconds a distraction stays a candidate before its event opens, by response mode.
int64_t opening_grace_secs(std::string_view response_mode);
// Seconds away from a distraction before it ends as "returned" (focus mode counts as strict).
int64_t return_grace_secs(std::string_view response_mode, bool focus_mode);

// The source of a distraction: "you" (the user's lists), "ai" or "builtin".
std::string distraction_source_label(Pass& pass, const DistractionMemory& m);

// Runs the events, grace periods and per-key time of one pass on the decision in `m`.
void distraction_events(Pass& pass, DistractionMemory& m);

}  // namespace zuvra
