// Focus mode does not wait for a distraction to run its course: when the AI classifier has just judged the site
// in front a distraction, its tab is parked at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zuvra {

class App;

// Called by the AI verdict code on its lookup thread, holding no shared lock, after a fresh "distraction" verdict
// for `host`. `request_session_id` is the session that was running when the lookup sent its request: a verdict
// asked for in another session (or with none) blocks nothing.
//
// Blocks only while focus mode is on and the same session is active (not paused, no enforced break), its tab in
// a browser that can be parked shows that host, the user's lists do not call the site work or neutral, no
// temporary allow for it runs, and it is not parked yet. It then records the distraction as opened and closed at
// once, parks the tab, and tells the pages that no distraction is pending. Takes the settings, tracker and
// storage locks one at a time; a poisoned one ends the calling thread (PoisonedLock with the lock's name).
void focus_block_domain_now(const App& app, std::string_view host, std::optional<int64_t> request_session_id);

}  // namespace zuvra
