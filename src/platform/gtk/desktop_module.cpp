// The entry point of the desktop shell's module: the table of functions the program reaches the GTK shell by.
#include <cstdlib>
#include <utility>

#include "platform/build_id.h"
#include "platform/desktop_module.h"
#include "platform/gtk_shell.h"

namespace zuvra {
namespace {

GtkShell& gtk(Shell& shell) { return static_cast<GtkShell&>(shell); }
const GtkShell& gtk(const Shell& shell) { return static_cast<const GtkShell&>(shell); }

Shell* open_shell(const DesktopShellOptions& options) {
  // WebKit's memory-pressure monitor is a thread that reads /proc every few seconds for as long as the process
  // lives, once the first web context is made, even after every view and web process is gone. The popup's pages
  // are small; the program does without it.
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
  GtkShellOptions gtk_options{options.data_dir};
  if (options.keep_hidden_views) gtk_options.keep_hidden_views = *options.keep_hidden_views;
  return GtkShell::open(std::move(gtk_options)).release();
}

int run(Shell& shell, const RunHooks& hooks) { return gtk(shell).run(hooks); }

bool restart_requested(const Shell& shell) { return gtk(shell).restart_requested(); }

void connect_pages(Shell& shell, PageChannel& channel, PageSink sink) {
  gtk(shell).set_page_channel(channel);
  gtk(shell).set_page_sink(std::move(sink));
}

std::optional<std::string> window_url(const Shell& shell, std::string_view label) {
  return gtk(shell).window_url(label);
}

std::unique_ptr<PointerSource> pointer_source(Shell& shell) { return gtk(shell).pointer_source(); }

std::unique_ptr<GlobalShortcuts> global_shortcuts() { return make_x11_global_shortcuts(); }

}  // namespace
}  // namespace zuvra

extern "C" __attribute__((visibility("default"))) const zuvra::DesktopModule* zuvra_desktop_module() {
  static const zuvra::DesktopModule table{
      zuvra::kDesktopModuleVersion, sizeof(zuvra::DesktopModule), zuvra::kBuildId,  zuvra::open_shell, zuvra::run,
      zuvra::restart_requested,      zuvra::connect_pages,         zuvra::window_url,     zuvra::pointer_source,
      zuvra::global_shortcuts};
  return &table;
}
