// The program's frame: the services and callbacks, the application context made on a thread with a large stack,
// the one-instance guard, the main loop, and the close-out at exit.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/routines.h"
#include "platform/headless_shell.h"
#include "app/app.h"
#include "app/dispatcher.h"
#include "shell/web_assets.h"

namespace zuvra {

// What the program is built from: the windows that exist from the start and the embedded pages.
struct AppContext {
  std::vector<WindowOptions> windows;
  std::span<const WebAsset> assets;
};
AppContext generate_context();

inline constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it. The error when the thread could not
// be started ("unable to create thread with 8MiB stack: ...") or the body threw.
struct ThreadFailure {
  bool not_started = false;
  std::string message;
};
std::optional<ThreadFailure> run_on_stack(size_t stack_bytes, const std::function<void()>& body);

// $XDG_DATA_HOME/app.zuvra.desktop (an absolute XDG_DATA_HOME only), else ~/.local/share/app.zuvra.desktop; empty
// when neither variable helps.
std::filesystem::path app_data_dir();

// Every command the pages may invoke.
void register_program_commands(Dispatcher& commands);

// The routines of this build.
Routines program_routines();

// A later launch of the program reached this one: show the popup and expand it.
void on_second_instance(App& app, const Routines& routines);

// The main loop's exit request and its final exit both close out ("quit").
void on_run_event(App& app, const Routines& routines, RunEvent event);

// Builds and runs the program; ends the process. The exit code: 0 after a normal exit or when another instance
// was running, 101 when start-up or the main thread failed.
int run(int argc, char** argv);

}  // namespace zuvra
