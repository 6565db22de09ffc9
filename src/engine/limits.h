// The limits a detection pass holds a session to: the 12-hour ceiling, the break reminder, and the end of an
// automatic break when the display wakes (or of the session, when the break lasted an hour).
#pragma once

#include <cstdint>
#include <string_view>

#include "app/app.h"
#include "platform/desktop_sources.h"

namespace zuvra {

struct Pass;

// Session seconds (breaks and pauses left out) at which a session ends.
inline constexpr int64_t kSessionCeilingSecs = 43200;
// An automatic break or a pause this long ends the session as away.
inline constexpr int64_t kLongAwaySecs = 3600;

// Steps of the pass.
void session_ceiling(Pass& pass);
void break_reminder(Pass& pass);
void resume_from_auto_break(Pass& pass);

// The main display sleeps; an unknown state counts as awake.
bool display_asleep(DesktopSources& sources);

// Emits an event; a failed emit is ignored (the pages see the same at their next poll).
void emit_quietly(const App& app, std::string_view event, const ordered_json& payload);

// Posts to the main thread: the popup shown at its anchor, then "expand".
void show_panel_expanded(App& app);

}  // namespace zuvra
