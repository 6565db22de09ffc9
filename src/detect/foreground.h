// What the user has in front: the frontmost application, its display title, path and process; and the pure tests
// on application names and addresses that the rest of detection uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foreground_source.h"

namespace zuvra {

struct ForegroundInfo {
  std::string app;                          // owning application's name; the window title when that is empty
  std::string title;                        // display title (see display_title); the app name for non-browsers
  std::string path;                         // owning application's path, invalid UTF-8 replaced; empty on fallback
  std::optional<std::string> window_title;  // absent when empty and on the fallback route
  uint32_t pid = 0;                         // 0 on the fallback route

  bool operator==(const ForegroundInfo&) const = default;
};

// Asks the source for the active window; when there is none, asks System Events for the frontmost process through
// osascript. Never fails: nothing known is the empty record.
ForegroundInfo foreground_info_full(ForegroundSource& source);

// The title shown for a browser window: the window title without the browser's own name.
std::string display_title(std::string_view window_title, std::string_view app);

// Whether the name is a web browser's whole name (any case, with the browser's own channel suffixes allowed).
bool is_browser_app(std::string_view name);

// A browser whose tabs can be moved to the block page (Firefox and Zen only through a connected extension).
bool browser_can_park(std::string_view name);

// The host of an http(s) address, validated, exactly as written (not lower-cased); "www." dropped.
std::optional<std::string> extract_domain(std::string_view url);

// A game, or a game store or launcher, judged by its path first and then its name.
bool is_distraction_app(std::string_view name, std::string_view path);

}  // namespace zuvra
