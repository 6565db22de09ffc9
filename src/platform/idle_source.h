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
  // Whether the user gave input within `limit`, or nothing when it cannot be read. A source may answer this
  // without reading the idle time each call (the X11 one asks the server to tell it when `limit` is crossed).
  virtual std::optional<bool> input_within(std::chrono::milliseconds limit) {
    const auto idle = idle_time();
    if (!idle) return std::nullopt;
    return *idle < limit;
  }
};

// The X11 source: the MIT-SCREEN-SAVER extension for the idle time, the SYNC extension's IDLETIME alarms for
// `input_within`. `display` empty: $DISPLAY. Not for concurrent use.
std::unique_ptr<IdleSource> make_x11_idle_source(std::string display = {});

}  // namespace zuvra
