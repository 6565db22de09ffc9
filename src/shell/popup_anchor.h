// Where the popup hangs from: a point in physical pixels of the desktop, which side of it the popup extends to,
// and the size it had when its last move was seen. Shared behind the "anchor lock".
#pragma once

#include <cstdint>

namespace zuvra {

struct PopupAnchor {
  double x = 0;  // (0, 0): no anchor known yet
  double y = 0;
  uint32_t last_width = 0;  // 0 until the first move was seen
  uint32_t last_height = 0;
  bool right = true;    // the popup's right edge sits at x (it extends to the left)
  bool bottom = false;  // its bottom edge sits 6 pixels above y (it opens upward)
  // The last click on the tray icon, (0, 0) before one: where the icon is when the tray does not say. The anchor
  // itself may have moved from it (a popup kept inside the work area is anchored where it hangs).
  double click_x = 0;
  double click_y = 0;
};

}  // namespace zuvra
