/*
 * Opens the shell on an X11 display, runs its main loop and takes it down again. run() makes the
 * windows, calls the program's hooks around g_main_loop_run and returns the exit code;
 * request_exit() and post_to_main() reach that loop from other threads through idle sources. Two
 * locks divide the shared state: queue_mutex covers the task queue and the exit fields, mutex
 * covers the page callbacks, the origin and the monitors among others.
 */
#include "platform/gtk_shell.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <deque>
#include <exception>
#include <utility>

#include "platform/gtk/shell_impl.h"

namespace zuvra {

std::unique_ptr<GtkShell> GtkShell::open(GtkShellOptions options) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return nullptr;
  // Must come before gtk_init_check, which opens the display; the root window filter and the
  // window shaping need X11.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(options)));
}

// Impl records the thread that constructs it as the main thread, so open() must be called on the
// thread that will run the loop.
GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  impl_->refresh_monitors();
  impl_->watch_root();
  if (GdkDisplay* display = gdk_display_get_default()) {
    g_signal_connect(display, "monitor-added", G_CALLBACK(&Impl::on_monitors_changed), impl_.get());
    g_signal_connect(display, "monitor-removed", G_CALLBACK(&Impl::on_monitors_changed), impl_.get());
  }
}

GtkShell::~GtkShell() {
  if (!impl_->on_main_thread()) return;  // GTK objects belong to the main thread; the process ends with them
  if (GdkDisplay* display = gdk_display_get_default()) g_signal_handlers_disconnect_by_data(display, impl_.get());
  impl_->unwatch_root();
  impl_->tray_icons.clear();
  std::vector<std::string> labels;
  for (const auto& [label, _] : impl_->natives) labels.push_back(label);
  for (const auto& label : labels) impl_->destroy_native(label);
  // Sources that would call back into this shell go with it (the default main context outlives it).
  if (impl_->release_source != 0) g_source_remove(impl_->release_source);
  {
    // Setting finished and removing the sources under one lock leaves no gap: a post() from
    // another thread either came first and loses its source here, or sees finished and adds none.
    std::lock_guard<std::mutex> l(impl_->queue_mutex);
    impl_->finished = true;
    if (impl_->drain_source != 0) g_source_remove(impl_->drain_source);
    if (impl_->quit_source != 0) g_source_remove(impl_->quit_source);
  }
  g_main_loop_unref(impl_->loop);
}

void GtkShell::emit(std::string_view event, const ordered_json& payload) {
  std::function<void(std::string_view, const ordered_json&)> sink;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    // Copied here and called after the lock is released: mutex is not recursive, so a sink that
    // calls back into the shell could otherwise deadlock.
    sink = impl_->page_sink;
  }
  if (sink) sink(event, payload);
  notify_listeners(event, payload);
}

void GtkShell::post_to_main(std::function<void()> task) { impl_->post(std::move(task)); }

std::filesystem::path GtkShell::data_dir() const { return impl_->options.data_dir; }

void GtkShell::request_exit(int code) {
  {
    std::lock_guard<std::mutex> l(impl_->queue_mutex);
    // The first request wins: after request_exit(3), a later request_exit(0) changes nothing and
    // run() returns 3.
    if (impl_->exit_requested) return;
    impl_->exit_requested = true;
    impl_->exit_code = code;
  }
  // An idle source quits the loop also when it has not started yet.
  std::lock_guard<std::mutex> l(impl_->queue_mutex);
  if (impl_->quit_source == 0) {
    impl_->quit_source = g_idle_add_full(G_PRIORITY_HIGH, &Impl::quit_loop, impl_.get(), nullptr);
  }
}

bool GtkShell::request_restart() {
  {
    std::lock_guard<std::mutex> l(impl_->queue_mutex);
    if (impl_->exit_requested) return true;
    impl_->restart = true;
  }
  request_exit(0);
  return true;
}

bool GtkShell::restart_requested() const {
  std::lock_guard<std::mutex> l(impl_->queue_mutex);
  return impl_->restart;
}

void GtkShell::set_activation_policy(ActivationPolicy /*policy*/) {
  // A tray application has no taskbar entry: every window that should have none says so itself (skip_taskbar).
}

int GtkShell::run(const RunHooks& hooks) {
  // Ends the queue, so that later posts are dropped. The waiting tasks are destroyed after the
  // lock is released, because a captured object's destructor may call post() again.
  auto finish = [&] {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> l(impl_->queue_mutex);
      impl_->finished = true;
      dropped.swap(impl_->queue);
    }
  };
  try {
    for (const WindowOptions& w : hooks.windows) create_window(w);
    if (hooks.setup) hooks.setup();
    if (hooks.on_event) hooks.on_event(RunEvent::Ready);
    g_main_loop_run(impl_->loop);
    std::exception_ptr failure;
    {
      std::lock_guard<std::mutex> l(impl_->queue_mutex);
      failure = impl_->failure;
    }
    // drain() kept the exception and quit the loop, as it must not unwind through GLib's C frames;
    // here it goes on to run()'s caller.
    if (failure) std::rethrow_exception(failure);
    if (hooks.on_event) hooks.on_event(RunEvent::ExitRequested);
    finish();
    if (hooks.on_event) hooks.on_event(RunEvent::Exit);
  } catch (...) {
    finish();
    throw;
  }
  std::lock_guard<std::mutex> l(impl_->queue_mutex);
  return impl_->exit_code;
}

void GtkShell::set_page_address(std::function<std::string(const std::string&, const std::string&)> resolve) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->page_address = std::move(resolve);
}

void GtkShell::set_page_sink(std::function<void(std::string_view, const ordered_json&)> sink) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->page_sink = std::move(sink);
}

// While the origin is empty, on_decide_policy() refuses every navigation, so it must be set before
// the first page loads.
void GtkShell::set_page_origin(std::string origin) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->origin = std::move(origin);
}

}  // namespace zuvra
