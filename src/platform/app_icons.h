// Application icons as small PNG images carried inline (data URIs), from the desktop's icon theme.
#pragma once

#include <optional>
#include <string>

namespace zuvra {

// The icon edge in pixels.
inline constexpr int kAppIconSize = 64;

// "data:image/png;base64,..." of the icon scaled to `size` pixels (its longer edge), or nothing when it cannot be
// found or read. `icon` is a theme icon name, looked up in the current icon theme with its inherited themes and
// hicolor (PNG, SVG and XPM, fixed or scalable sizes), or an absolute file path read directly. Answers are kept
// for the life of the process, misses included; callable from any thread.
std::optional<std::string> icon_data_uri(const std::string& icon, int size = kAppIconSize);

// Forgets the kept answers and the theme (after the themes or the environment changed).
void clear_icon_cache();

}  // namespace zuvra
