// Small conversions between the window shells' logical points and physical pixels, and monitor geometry.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/shell.h"

namespace zuvra {

// Rounds to the nearest pixel, saturating at the type's range; NaN reads as 0.
inline int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (v >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

// Rounds to the nearest pixel; negative and NaN read as 0.
inline uint32_t to_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  v = std::round(v);
  if (v >= std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

inline bool contains(const Monitor& m, int64_t x, int64_t y) {
  return x >= m.position.x && x < int64_t{m.position.x} + m.size.width && y >= m.position.y &&
         y < int64_t{m.position.y} + m.size.height;
}

// A rectangle of the desktop in physical pixels.
struct ScreenRect {
  int64_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The part of the monitor left to windows: its work area when known, else the whole monitor.
inline ScreenRect work_area(const Monitor& m) {
  if (m.work_size.width > 0 && m.work_size.height > 0) {
    return {m.work_position.x, m.work_position.y, m.work_size.width, m.work_size.height};
  }
  return {m.position.x, m.position.y, m.size.width, m.size.height};
}

// Centred in the monitor's work area (a window larger than it starts at its top left).
inline PhysicalPoint centred_on(const Monitor& m, PhysicalSize size) {
  const ScreenRect a = work_area(m);
  return {static_cast<int32_t>(a.x + std::max<int64_t>(0, (a.width - size.width) / 2)),
          static_cast<int32_t>(a.y + std::max<int64_t>(0, (a.height - size.height) / 2))};
}

// Room a window manager's frame takes around a decorated window (title bar and borders), in logical points; a
// window is placed by its frame's top left.
inline constexpr double kFrameRoomWidth = 8;
inline constexpr double kFrameRoomHeight = 40;

// Where a new window starts, in physical pixels: its options' place and size on the primary monitor's scale,
// the whole primary monitor when fullscreen. When no place is given it is centred in the primary monitor's work
// area, made smaller where it (with its frame) would not fit there.
struct InitialFrame {
  PhysicalPoint position;
  PhysicalSize size;
};

inline InitialFrame initial_frame(const WindowOptions& options, const std::optional<Monitor>& primary) {
  const double s = primary && primary->scale > 0 ? primary->scale : 1.0;
  InitialFrame f;
  f.size = {to_u32(options.width * s), to_u32(options.height * s)};
  if (options.fullscreen && primary) {
    f.position = primary->position;
    f.size = primary->size;
  } else if (options.x && options.y) {
    f.position = {to_i32(*options.x * s), to_i32(*options.y * s)};
  } else if (primary) {
    const ScreenRect a = work_area(*primary);
    const int64_t room_w = options.decorations ? to_u32(kFrameRoomWidth * s) : 0;
    const int64_t room_h = options.decorations ? to_u32(kFrameRoomHeight * s) : 0;
    f.size.width = static_cast<uint32_t>(std::min<int64_t>(f.size.width, std::max<int64_t>(1, a.width - room_w)));
    f.size.height = static_cast<uint32_t>(std::min<int64_t>(f.size.height, std::max<int64_t>(1, a.height - room_h)));
    f.position = centred_on(*primary, {static_cast<uint32_t>(f.size.width + room_w),
                                       static_cast<uint32_t>(f.size.height + room_h)});
  }
  return f;
}

}  // namespace zuvra
