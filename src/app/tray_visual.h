// What the tray icon shows: a kind of image, with the minutes or the arming progress some kinds carry.
#pragma once

#include <cstdint>

namespace zuvra {

struct TrayVisual {
  enum Kind : uint32_t { Idle = 0, Active = 1, ActiveFocus = 2, BreakDue = 3, Paused = 4, OffDuty = 5, Arming = 6 };

  Kind kind = Idle;
  uint32_t value = 0;    // Paused: minutes left (0 unknown); Arming: the progress 0..1 as the bits of a float
  uint32_t minutes = 0;  // Arming: whole minutes of work counted so far

  friend bool operator==(const TrayVisual&, const TrayVisual&) = default;
};

}  // namespace zuvra
