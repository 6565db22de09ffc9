// Where the popup hangs from: a point in physical pixels, which side of it the popup extends to, and the size it
// had after its last move. Shared behind the "anchor lock"; used on the main thread only.
#pragma once

#include "platform/shell.h"

namespace zuvra {

struct PopupAnchor {
  PhysicalPoint point;     // (0, 0) until the popup was first placed
  PhysicalSize last_size;  // 0 x 0 until it was first moved
  bool right = true;       // the popup's right edge sits at the point (it extends to the left)
  bool bottom = false;     // it opens upward
};

}  // namespace zuvra
