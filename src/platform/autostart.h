// Launch at login: whether the program starts with the user's session, and turning that on or off.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace zuvra {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Whether the program starts at login; nothing when that cannot be told.
  virtual std::optional<bool> enabled() = 0;
  // Turns it on or off: nothing on success, else what went wrong.
  virtual std::optional<std::string> set_enabled(bool on) = 0;
};

// The desktop's own (an XDG autostart entry on Linux) starting this program.
std::shared_ptr<Autostart> system_autostart();

}  // namespace zuvra
