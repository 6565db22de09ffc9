// The window shell as the rest of the program sees it: events to the pages, closures run on the main thread,
// and the application data directory. Windows, monitors and the tray are added by the shell's own code.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/json.h"

namespace zuvra {

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a named event to every page and to the back end's listeners. Callable from any thread; never blocks on
  // delivery.
  virtual void emit(std::string_view event, const ordered_json& payload) = 0;

  // Queues a closure for the main thread. Callable from any thread.
  virtual void post_to_main(std::function<void()> task) = 0;

  // The application data directory ($XDG_DATA_HOME/app.zuvra.desktop).
  virtual std::filesystem::path data_dir() const = 0;
};

}  // namespace zuvra
