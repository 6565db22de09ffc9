// The GTK shell's queue of work for the main thread.
#include "platform/gtk/shell_impl.h"

namespace zuvra {

void GtkShell::Impl::post(std::function<void()> task) {
  std::lock_guard<std::mutex> l(queue_mutex);
  if (finished) return;  // the loop has ended: the task is dropped
  queue.push_back(std::move(task));
  if (drain_source == 0) drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
}

// Runs now when called on the main thread, else queued for it.
void GtkShell::Impl::on_main(std::function<void()> task) {
  if (on_main_thread()) {
    task();
  } else {
    post(std::move(task));
  }
}

gboolean GtkShell::Impl::drain(gpointer data) {
  auto* self = static_cast<Impl*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> l(self->queue_mutex);
    self->drain_source = 0;
    batch.swap(self->queue);
  }
  for (auto& task : batch) {
    {
      std::lock_guard<std::mutex> l(self->queue_mutex);
      if (self->failure) break;
    }
    try {
      task();
    } catch (...) {
      std::lock_guard<std::mutex> l(self->queue_mutex);
      self->failure = std::current_exception();
      g_main_loop_quit(self->loop);
    }
    task = nullptr;
  }
  return G_SOURCE_REMOVE;
}

gboolean GtkShell::Impl::quit_loop(gpointer data) {
  auto* self = static_cast<Impl*>(data);
  {
    std::lock_guard<std::mutex> l(self->queue_mutex);
    self->quit_source = 0;
  }
  g_main_loop_quit(self->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace zuvra
