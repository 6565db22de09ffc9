// The tray icon on a Linux desktop (main thread only): a StatusNotifierItem of our own on the session bus,
// registered with the StatusNotifierWatcher whenever one runs, and an XEmbed icon (GtkStatusIcon) while none does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.h"

namespace zuvra::gtk {

class DesktopTray {
 public:
  // `scale`: physical pixels per GDK unit, for the fallback icon's positions.
  DesktopTray(std::string id, std::function<void(const TrayClick&)> on_click, std::function<Modifiers()> modifiers,
              int scale);
  ~DesktopTray();
  DesktopTray(const DesktopTray&) = delete;
  DesktopTray& operator=(const DesktopTray&) = delete;

  void set_image(const TrayImage& image);
  // A template image is shown in the desktop theme's foreground colour (only its alpha counts) with a thin outline
  // of the opposite lightness, so that it reads on light and dark panels alike; other images keep their own colours.
  void set_template(bool template_image);
  void set_tooltip(const std::optional<std::string>& tooltip);
  // Where the icon is: the embedded fallback icon's geometry; nothing for an item (its host does not say).
  std::optional<TrayRect> rect() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zuvra::gtk
