// The shell's tray icons: records kept under the lock, icons on the main thread.
#include "platform/gtk/shell_impl.h"

#include <memory>

namespace zuvra {

// The record goes in first and decides the result: a second call with the same id returns false
// before any icon work is handed on. True means the id is recorded, not that its icon is already
// made.
bool GtkShell::create_tray(TrayOptions options) {
  {
    // This block ends before on_main because the task takes the same mutex, which a thread must
    // not lock twice.
    std::lock_guard<std::mutex> l(impl_->mutex);
    if (impl_->trays.count(options.id) != 0) return false;
    impl_->trays[options.id] = Impl::TrayRecord{options.image, options.template_image, std::nullopt, std::nullopt};
  }
  // Shared ownership lets the task be copied without copying the image again. The record above has
  // to be filled before this move empties options.
  auto shared = std::make_shared<TrayOptions>(std::move(options));
  impl_->on_main([impl = impl_.get(), shared] {
    // Stays 1 when there is no primary monitor. The cast below drops any fraction, so 1.5 gives 1.
    int scale = 1;
    {
      std::lock_guard<std::mutex> l(impl->mutex);
      if (const auto m = impl->primary_locked()) scale = static_cast<int>(m->scale);
    }
    auto icon = std::make_unique<gtk::DesktopTray>(
        shared->id, shared->on_click, [impl] { return impl->current_modifiers(); }, scale);
    icon->set_template(shared->template_image);
    icon->set_image(shared->image);
    impl->tray_icons[shared->id] = std::move(icon);
  });
  return true;
}

// Answers from the records, so it can be true before the icon exists.
bool GtkShell::has_tray(std::string_view id) const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->trays.find(id) != impl_->trays.end();
}

bool GtkShell::set_tray_image(std::string_view id, const TrayImage& image) {
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    auto it = impl_->trays.find(id);
    if (it == impl_->trays.end()) return false;
    it->second.image = image;
  }
  // The id is copied into a string because the caller's view may be gone when the task runs.
  impl_->on_main([impl = impl_.get(), key = std::string(id), image] {
    // Uses find, since operator[] would add a null icon for an id that has none.
    if (auto it = impl->tray_icons.find(key); it != impl->tray_icons.end()) it->second->set_image(image);
  });
  return true;
}

bool GtkShell::set_tray_template(std::string_view id, bool template_image) {
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    auto it = impl_->trays.find(id);
    if (it == impl_->trays.end()) return false;
    it->second.template_image = template_image;
  }
  // Panels draw the pixels as given: a template is drawn in the theme's foreground colour for them.
  impl_->on_main([impl = impl_.get(), key = std::string(id), template_image] {
    if (auto it = impl->tray_icons.find(key); it != impl->tray_icons.end()) it->second->set_template(template_image);
  });
  return true;
}

bool GtkShell::set_tray_tooltip(std::string_view id, std::optional<std::string> tooltip) {
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    auto it = impl_->trays.find(id);
    if (it == impl_->trays.end()) return false;
    it->second.tooltip = tooltip;
  }
  impl_->on_main([impl = impl_.get(), key = std::string(id), tooltip] {
    if (auto it = impl->tray_icons.find(key); it != impl->tray_icons.end()) it->second->set_tooltip(tooltip);
  });
  return true;
}

std::optional<TrayRect> GtkShell::tray_rect(std::string_view id) const {
  if (!has_tray(id)) return std::nullopt;
  if (!impl_->on_main_thread()) return std::nullopt;  // the icon's place is known to the main thread alone
  // No lock is needed here: the tasks above change this map on the main thread, and other threads
  // have already returned.
  auto it = impl_->tray_icons.find(id);
  if (it == impl_->tray_icons.end()) return std::nullopt;
  return it->second->rect();
}

}  // namespace zuvra
