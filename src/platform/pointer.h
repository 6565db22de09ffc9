// Where the mouse pointer is on the desktop.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace zuvra {

struct PointerPosition {
  double x = 0;  // physical pixels of the desktop, origin top left
  double y = 0;
};

class PointerSource {
 public:
  virtual ~PointerSource() = default;
  // Nothing when the position cannot be read.
  virtual std::optional<PointerPosition> position() = 0;
};

// The X11 source (QueryPointer on the root window). `display` empty: $DISPLAY. Not for concurrent use.
std::unique_ptr<PointerSource> make_x11_pointer_source(std::string display = {});

}  // namespace zuvra
