// Monitors and their work areas, as GDK reports them.
#include "platform/gtk/shell_impl.h"

#include <algorithm>

#include "platform/screen_math.h"

namespace zuvra {

// Builds the new list without the lock and moves it in under the lock, so readers see the old list
// or the new one, never a half-filled one. With no display the list becomes empty.
void GtkShell::Impl::refresh_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  std::vector<Monitor> list;
  if (display != nullptr) {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g{};
      gdk_monitor_get_geometry(m, &g);
      const int s = std::max(1, gdk_monitor_get_scale_factor(m));
      const char* model = gdk_monitor_get_model(m);
      // GDK gives logical pixels, the records hold physical ones: a 1920x1080 monitor at x = 1920
      // with scale 2 is stored at x = 3840 with 3840x2160.
      Monitor out{model != nullptr && *model != '\0' ? model : "monitor-" + std::to_string(i),
                  {g.x * s, g.y * s},
                  {static_cast<uint32_t>(std::max(0, g.width * s)), static_cast<uint32_t>(std::max(0, g.height * s))},
                  static_cast<double>(s)};
      GdkRectangle wa{};
      gdk_monitor_get_workarea(m, &wa);  // the panels' struts taken off (_NET_WORKAREA)
      if (wa.width > 0 && wa.height > 0) {
        out.work_position = {wa.x * s, wa.y * s};
        out.work_size = {static_cast<uint32_t>(wa.width * s), static_cast<uint32_t>(wa.height * s)};
      }
      // The primary goes to the front, where primary_locked() looks for it; the others keep GDK's
      // order.
      if (m == primary) {
        list.insert(list.begin(), std::move(out));
      } else {
        list.push_back(std::move(out));
      }
    }
  }
  std::lock_guard<std::mutex> l(mutex);
  monitors = std::move(list);
}

void GtkShell::Impl::on_monitors_changed(GdkDisplay*, GdkMonitor*, gpointer data) {
  static_cast<Impl*>(data)->refresh_monitors();
}

std::optional<Monitor> GtkShell::Impl::primary_locked() const {
  if (monitors.empty()) return std::nullopt;
  return monitors.front();
}

// Picks the monitor under the window's centre, or the primary when the centre lies on none.
// Callers must hold mutex. A window at x = -100, 800 wide, has its centre at 300; int64_t keeps
// the sum from overflowing.
std::optional<Monitor> GtkShell::Impl::monitor_of_locked(const WindowRecord& w) const {
  const int64_t cx = int64_t{w.position.x} + w.size.width / 2;
  const int64_t cy = int64_t{w.position.y} + w.size.height / 2;
  for (const Monitor& m : monitors) {
    if (contains(m, cx, cy)) return m;
  }
  return primary_locked();
}

double GtkShell::Impl::scale_locked(const WindowRecord& w) const {
  const auto m = monitor_of_locked(w);
  return m && m->scale > 0 ? m->scale : 1.0;
}

std::optional<Monitor> GtkShell::primary_monitor() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->primary_locked();
}

std::optional<Monitor> GtkShell::monitor_at(double x, double y) const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  for (const Monitor& m : impl_->monitors) {
    const double s = m.scale > 0 ? m.scale : 1.0;
    // x and y are logical, so they are scaled by each candidate's own factor. On a monitor at 0,
    // 3840 wide with scale 2, x = 1919 gives 3838 and is inside, while x = 1920 gives 3840 and is
    // not.
    if (x * s >= m.position.x && x * s < double(m.position.x) + m.size.width && y * s >= m.position.y &&
        y * s < double(m.position.y) + m.size.height) {
      return m;
    }
  }
  return std::nullopt;
}

std::vector<Monitor> GtkShell::monitors() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->monitors;
}

}  // namespace zuvra
