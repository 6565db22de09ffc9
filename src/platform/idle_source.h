// How long the user has not touched the keyboard or pointer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace zuvra {

class IdleSource {
 public:
  virtual ~IdleSource() = default;
  // Time since the last user input, or nothing when it cannot be read.
  virtual std::optional<std::chrono::milliseconds> idle_time() = 0;
};

// The X11 source (the MIT-SCREEN-SAVER extension). `display` empty: $DISPLAY. Not for concurrent use.
std::unique_ptr<IdleSource> make_x11_idle_source(std::string display = {});

}  // namespace zuvra
