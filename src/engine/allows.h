// Reliefs for a distraction the user wants to keep for a while: a temporary allow of 15 or 30 minutes for one site
// or application (once per key and session), and a snooze that gives the running distraction five more minutes
// before it is closed (once per session). Keys of sites and applications are matched ignoring ASCII case
// wherever they are looked up: in the allows, the parked keys and the snoozes alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "session/key_match.h"
#include "session/tracker.h"
#include "storage/outcome.h"

namespace zuvra {

class App;
class Dispatcher;

// The keys whose time is at or before `now` (the map is left as it is).
std::vector<std::string> expired_keys(const KeyMap<LocalTime>& m, const LocalTime& now);

// A temporary allow runs for the key (its end lies after now).
bool allow_running(const Tracker& t, std::string_view key, const LocalTime& now);

// The key of what is in front: the host of the tab's address, else the application's name.
std::string current_key(const Tracker& t);

// Grants the key its allow: 15 minutes for a request below 30, else 30. Refused (and logged) when the key has had
// its allow this session. The key stops being parked or snoozed, and when it is what is in front its distraction
// ends here, its row resolved as "temp_allow_15m" or "temp_allow_30m" first: when that row cannot be written the
// allow is not granted (not saved) and nothing changes.
Outcome grant_temp_allow(const App& app, std::string_view key, uint64_t minutes);

// The popup's allow, for what is in front; refused when nothing is.
Outcome temp_allow(const App& app, uint64_t minutes);

// Five more minutes before the running distraction is closed; once per session, only while a streak runs.
void snooze_distraction(const App& app);

// "{} minute{}", "{} hour{}" or "{} hour{} {} minute{}" for whole seconds.
std::string human_span(int64_t secs);

// `temp_allow` {minutes} and `snooze_distraction`.
void register_allow_commands(Dispatcher& dispatcher);

}  // namespace zuvra
