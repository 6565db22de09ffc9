#include "shell/popup_place.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "platform/screen_math.h"
#include "session/shared_states.h"
#include "shell/hover.h"
#include "shell/popup_anchor.h"
#include "shell/tray_icon.h"

namespace zuvra {

namespace {

constexpr int32_t kGap = 6;  // between the anchor and the popup's near edge

int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (v >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

uint32_t round_u32(double v) {
  v = std::round(v);
  if (!(v > 0)) return 0;
  if (v >= std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

double scale_or(const Shell& shell, double fallback) {
  const auto s = shell.window_scale(kPopupLabel);
  return s && *s > 0 ? *s : fallback;
}

// Which side of its monitor's middle a point lies on; a point on no monitor opens left and downward.
struct Sides {
  bool right = true;
  bool bottom = false;
  std::optional<Monitor> monitor;
};
Sides sides_of(const Shell& shell, double x, double y, double scale) {
  Sides s;
  s.monitor = shell.monitor_at(x / scale, y / scale);
  if (s.monitor) {
    s.right = x > s.monitor->position.x + s.monitor->size.width * 0.5;
    s.bottom = y > s.monitor->position.y + s.monitor->size.height * 0.5;
  }
  return s;
}

void set_frame(Shell& shell, PhysicalPoint position, PhysicalSize size) {
  shell.set_window_frame(kPopupLabel, position, size);
}

}  // namespace

PhysicalPoint compute_target_pos(const Shell& shell, bool right, bool bottom, uint32_t w, uint32_t h, double x,
                                 double y) {
  const int32_t xi = saturate_i32(x), yi = saturate_i32(y);
  int64_t tx = right ? int64_t{xi} - w : xi;
  int64_t ty = bottom ? int64_t{yi} - h - kGap : int64_t{yi} + kGap;
  const double scale = scale_or(shell, 2.0);
  if (const auto m = shell.monitor_at(x / scale, y / scale)) {
    // Inside the part the panels leave free: the popup never covers a panel or the tray icon on it.
    const ScreenRect a = work_area(*m);
    tx = std::clamp(tx, a.x, std::max(a.x, a.x + a.width - w));
    ty = std::clamp(ty, a.y, std::max(a.y, a.y + a.height - h));
  } else {
    tx = std::max<int64_t>(tx, 0);
    ty = std::max<int64_t>(ty, 0);
  }
  return {saturate_i32(static_cast<double>(tx)), saturate_i32(static_cast<double>(ty))};
}

void show_popup_at(App& app, double x, double y) {
  Shell& shell = app.shell();
  if (!shell.has_window(kPopupLabel)) return;
  // Hosts that cannot tell where the click was say (0, 0): the popup goes where it would without a click.
  if (x == 0 && y == 0) std::tie(x, y) = default_or_last_anchor(app);
  const Sides sides = sides_of(shell, x, y, scale_or(shell, 2.0));
  // A click on the icon whose rectangle the tray gives: the popup hangs from the icon's edge, not from the pointer.
  if (const auto r = shell.has_tray(kTrayId) ? shell.tray_rect(kTrayId) : std::nullopt;
      r && r->width > 0 && r->height > 0 && x >= r->x && x < r->x + r->width && y >= r->y && y < r->y + r->height) {
    x = sides.right ? r->x + r->width : r->x;
    y = sides.bottom ? r->y : r->y + r->height;
  }
  if (auto* anchor = app.try_state<PopupAnchor>()) {
    anchor->with([&](PopupAnchor& a) {
      a.x = x;
      a.y = y;
      a.right = sides.right;
      a.bottom = sides.bottom;
    });
  }
  try {
    app.emit("anchor-changed", sides.bottom);
  } catch (const std::exception&) {
    // the page learns the side at its next layout
  }
  const PhysicalSize size = shell.window_size(kPopupLabel).value_or(PhysicalSize{200, 34});
  shell.move_window(kPopupLabel,
                    compute_target_pos(shell, sides.right, sides.bottom, size.width, size.height, x, y));
  shell.show_window(kPopupLabel);
  wake_hover_monitor(app);
}

std::pair<double, double> default_or_last_anchor(App& app) {
  if (auto* anchor = app.try_state<PopupAnchor>()) {
    const auto [x, y] = anchor->with([](PopupAnchor& a) { return std::pair(a.x, a.y); });
    if (x != 0 || y != 0) return {x, y};
  }
  if (!app.shell().has_window(kPopupLabel)) return {0, 0};
  const auto m = app.shell().primary_monitor();
  if (!m) return {0, 0};
  // Under the tray icons: on the side of the screen the panel takes (the larger strut), at the top without one.
  const ScreenRect a = work_area(*m);
  const int64_t top = a.y - m->position.y;
  const int64_t bottom = int64_t{m->position.y} + m->size.height - (a.y + a.height);
  const int64_t y = bottom > top ? int64_t{m->position.y} + m->size.height - 12 : int64_t{m->position.y} + 12;
  return {static_cast<double>(static_cast<int32_t>(m->position.x + static_cast<int32_t>(m->size.width) - 80)),
          static_cast<double>(y)};
}

void toggle_popup_default(App& app) {
  Shell& shell = app.shell();
  if (shell.has_window(kPopupLabel) && shell.window_visible(kPopupLabel).value_or(false)) {
    shell.hide_window(kPopupLabel);
    wake_hover_monitor(app);
    return;
  }
  const auto [x, y] = default_or_last_anchor(app);
  show_popup_at(app, x, y);
}

void resize_to_size(Shell& shell, double x, double y, bool right, bool bottom, double width, double height) {
  const double scale = scale_or(shell, 1.0);
  const double w = std::min(std::max(width, 24.0), 600.0);
  const double h = std::min(std::max(height, 24.0), 900.0);
  const PhysicalSize size{round_u32(w * scale), round_u32(h * scale)};
  set_frame(shell, compute_target_pos(shell, right, bottom, size.width, size.height, x, y), size);
}

bool is_pill_size(double width, double height) { return width <= kPillWidth && height <= kPillMaxHeight; }

void resize_and_place(Shell& shell, bool bottom, double anchor_y, double height) {
  const double scale = scale_or(shell, 1.0);
  const PhysicalPoint at = shell.window_position(kPopupLabel).value_or(PhysicalPoint{});
  const auto size = shell.window_size(kPopupLabel);
  const uint32_t width = size ? size->width : static_cast<uint32_t>(160 * scale);
  const uint32_t ph = round_u32(std::min(std::max(height, 24.0), 900.0) * scale);
  const int32_t y = bottom ? saturate_i32(static_cast<double>(int64_t{saturate_i32(anchor_y)} - ph - kGap)) : at.y;
  set_frame(shell, {at.x, y}, {width, ph});
}

void on_popup_moved(App& app, PhysicalPoint position) {
  auto* anchor = app.try_state<PopupAnchor>();
  if (anchor == nullptr) return;
  Shell& shell = app.shell();
  const bool has_popup = shell.has_window(kPopupLabel);
  const PhysicalSize size =
      (has_popup ? shell.window_size(kPopupLabel) : std::nullopt).value_or(PhysicalSize{185, 28});
  const double w = size.width, h = size.height;
  anchor->with([&](PopupAnchor& a) {
    if (a.last_width == 0) {
      a.last_width = size.width;
      a.last_height = size.height;
    } else if (size.width == a.last_width) {
      const uint32_t before = a.last_height;
      a.last_height = size.height;
      if (size.height != before) return;
    } else {
      a.last_width = size.width;
      a.last_height = size.height;
      return;
    }
    const double px = position.x, py = position.y;
    const double scale = has_popup ? scale_or(shell, 2.0) : 2.0;
    const double cx = px + w * 0.5, cy = py + h * 0.5;
    const auto m = has_popup ? shell.monitor_at(cx / scale, cy / scale) : std::nullopt;
    bool right = true, bottom = false;
    if (m) {
      right = cx > m->position.x + m->size.width * 0.5;
      bottom = cy > m->position.y + m->size.height * 0.5;
    }
    a.x = right ? px + w : px;
    a.y = bottom ? py + h + kGap : py - kGap;
    a.right = right;
    const bool changed = bottom != a.bottom;
    a.bottom = bottom;
    if (changed) {
      try {
        app.emit("anchor-changed", bottom);
      } catch (const std::exception&) {
        // ignored, as every emit here
      }
    }
  });
}

void install_popup_moved_handler(App& app) {
  app.shell().on_window_moved(kPopupLabel, [&app](PhysicalPoint position) { on_popup_moved(app, position); });
}

void register_popup_commands(Dispatcher& dispatcher) {
  dispatcher.add("set_panel_size", [](CommandCall& c) -> ordered_json {
    const double width = c.arg<double>("width");
    const double height = c.arg<double>("height");
    if (!c.app.shell().has_window(kPopupLabel)) return nullptr;
    PopupAnchor a = c.app.state<PopupAnchor>().with([](PopupAnchor& stored) { return stored; });
    if (a.x == 0 && a.y == 0) {
      // No anchor yet (the popup was never shown): sized where it would show, not in the screen's corner, so that
      // the move this makes does not take the corner for an anchor.
      std::tie(a.x, a.y) = default_or_last_anchor(c.app);
      const Sides sides = sides_of(c.app.shell(), a.x, a.y, scale_or(c.app.shell(), 2.0));
      a.right = sides.right;
      a.bottom = sides.bottom;
    }
    resize_to_size(c.app.shell(), a.x, a.y, a.right, a.bottom, width, height);
    // The pill never takes the keyboard focus; folding the panel into it gives the focus back to the user's window.
    c.app.shell().set_window_focusable(kPopupLabel, !is_pill_size(width, height));
    return nullptr;
  });
  dispatcher.add("resize_popup", [](CommandCall& c) -> ordered_json {
    const double height = c.arg<double>("height");
    if (!c.app.shell().has_window(kPopupLabel)) return nullptr;
    const PopupAnchor a = c.app.state<PopupAnchor>().with([](PopupAnchor& stored) { return stored; });
    resize_and_place(c.app.shell(), a.bottom, a.y, height);
    return nullptr;
  });
}

}  // namespace zuvra
