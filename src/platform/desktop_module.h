// The desktop shell lives in a module of its own (zuvra-desktop.so), loaded at start-up only when a display
// answers: a headless program maps none of GTK, WebKitGTK and what they bring. The module offers one table of
// functions; the program reaches the shell through it and through the Shell interface, never by a symbol of the
// module's.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/global_shortcuts.h"
#include "platform/page_channel.h"
#include "platform/pointer.h"
#include "platform/run_hooks.h"
#include "platform/shell.h"

namespace zuvra {

// Raised whenever the table below changes, so that a module of another build is refused rather than misread; past
// the version and the size, the build identity (platform/build_id.h) must be the program's own.
inline constexpr int kDesktopModuleVersion = 2;
inline constexpr char kDesktopModuleFile[] = "zuvra-desktop.so";
inline constexpr char kDesktopModuleEntry[] = "zuvra_desktop_module";

struct DesktopShellOptions {
  std::filesystem::path data_dir;
  std::optional<std::chrono::milliseconds> keep_hidden_views;  // the shell's own default when none
};

using PageSink = std::function<void(std::string_view event, const ordered_json& payload)>;

struct DesktopModule {
  int version = kDesktopModuleVersion;
  size_t size = sizeof(DesktopModule);
  const char* build_id = nullptr;  // the module's kBuildId
  // Opens $DISPLAY on the calling thread, which becomes the main thread; nullptr when it cannot.
  Shell* (*open)(const DesktopShellOptions& options) = nullptr;
  int (*run)(Shell& shell, const RunHooks& hooks) = nullptr;
  bool (*restart_requested)(const Shell& shell) = nullptr;
  void (*connect_pages)(Shell& shell, PageChannel& channel, PageSink sink) = nullptr;
  std::optional<std::string> (*window_url)(const Shell& shell, std::string_view label) = nullptr;
  std::unique_ptr<PointerSource> (*pointer_source)(Shell& shell) = nullptr;
  std::unique_ptr<GlobalShortcuts> (*global_shortcuts)() = nullptr;
};

// The desktop shell of the loaded module, as start-up uses it. It lives until the process ends.
class DesktopShell {
 public:
  // Nothing, with the reason in `why`, when no display answers, the module is missing or of another build, or the
  // display cannot be opened. `program` is the program's own file (/proc/self/exe).
  static std::unique_ptr<DesktopShell> open(const std::filesystem::path& program, const DesktopShellOptions& options,
                                            std::string* why = nullptr);

  Shell& shell() { return *shell_; }
  int run(const RunHooks& hooks) { return module_->run(*shell_, hooks); }
  bool restart_requested() const { return module_->restart_requested(*shell_); }
  // The pages' way to the back end (it outlives the shell), and where the shell's events for the pages go.
  void connect_pages(PageChannel& channel, PageSink sink) { module_->connect_pages(*shell_, channel, std::move(sink)); }
  std::optional<std::string> window_url(std::string_view label) const { return module_->window_url(*shell_, label); }
  std::unique_ptr<PointerSource> pointer_source() { return module_->pointer_source(*shell_); }
  std::unique_ptr<GlobalShortcuts> global_shortcuts() { return module_->global_shortcuts(); }

 private:
  DesktopShell(const DesktopModule* module, Shell* shell) : module_(module), shell_(shell) {}
  const DesktopModule* module_;
  Shell* shell_;  // the module's; never freed (the process ends with it)
};

// Where the module is looked for, in order: beside the program's file (a build folder), then in lib/zuvra under
// the folder above it (an install: bin/zuvra, lib/zuvra/zuvra-desktop.so).
std::vector<std::filesystem::path> desktop_module_places(const std::filesystem::path& program);

// Whether the X display named by $DISPLAY accepts a connection (one connection, closed at once).
bool display_answers();

}  // namespace zuvra

extern "C" {
// The module's one entry point.
using ZuvraDesktopModuleEntry = const zuvra::DesktopModule* (*)();
}
