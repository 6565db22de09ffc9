// The named events the back end sends to the pages (and to its own listeners): names and payload builders.
// Payloads are small JSON values; optional texts are null when absent. Emit with app.emit(name, payload).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zuvra::events {

inline constexpr std::string_view kFgChanged = "fg-changed";
inline constexpr std::string_view kDistractionChanged = "distraction-changed";
inline constexpr std::string_view kDotChanged = "dot-changed";
inline constexpr std::string_view kSessionEndPrompt = "session-end-prompt";
inline constexpr std::string_view kBreakEnforced = "break-enforced";
inline constexpr std::string_view kSettingsChanged = "settings-changed";
inline constexpr std::string_view kExpand = "expand";
inline constexpr std::string_view kAnchorChanged = "anchor-changed";
inline constexpr std::string_view kCursorIn = "cursor-in";
inline constexpr std::string_view kCursorOut = "cursor-out";
inline constexpr std::string_view kAuthChanged = "auth-changed";
inline constexpr std::string_view kAuthError = "auth-error";
inline constexpr std::string_view kTrayShortcut = "tray-shortcut";
// The status (the `get_status` answer) told to the popup's page when it changed (engine/status_watch.h).
inline constexpr std::string_view kStatusChanged = "status-changed";

inline constexpr std::array<std::string_view, 14> kAll = {
    kFgChanged,   kDistractionChanged, kDotChanged, kSessionEndPrompt, kBreakEnforced, kSettingsChanged, kExpand,
    kAnchorChanged, kCursorIn,         kCursorOut,  kAuthChanged,      kAuthError,     kTrayShortcut, kStatusChanged};

// {app, display, title, url, domain}: the foreground application, its display name and the tab, when known.
ordered_json fg_changed(std::string_view app, std::string_view display, const std::optional<std::string>& title,
                        const std::optional<std::string>& url, const std::optional<std::string>& domain);
// {active}
ordered_json distraction_changed(bool active);
// {dot}: "g", "a", "p", "off" or "".
ordered_json dot_changed(std::string_view dot);
// {active}
ordered_json session_end_prompt(bool active);
// {active}
ordered_json break_enforced(bool active);
// A bare boolean: true when the popup opens upward.
ordered_json anchor_changed(bool bottom);
// {signedIn}
ordered_json auth_changed(bool signed_in);
// {error}
ordered_json auth_error(std::string_view error);
// A bare string: "break", "startend" or "offtoday".
ordered_json tray_shortcut(std::string_view text);
// The payload of "settings-changed", "expand", "cursor-in" and "cursor-out".
inline ordered_json no_payload() { return nullptr; }

}  // namespace zuvra::events
