// Where the mouse pointer is on the desktop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  // Calls `listener` each time the pointer enters (true) or leaves (false) the shell's window labelled `label`, as
  // the desktop reports it (a window that hides or goes counts as left); a later listener for the label replaces the
  // earlier one. False when this source cannot tell: it then never calls it.
  virtual bool on_crossing(std::string_view /*label*/, std::function<void(bool entered)> /*listener*/) {
    return false;
  }
};

}  // namespace zuvra
