#include "shell/hover.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/threads.h"
#include "shell/app_config.h"
#include "shell/popup_anchor.h"
#include "shell/popup_place.h"
#include "shell/tray_icon.h"

namespace zuvra {

namespace {

constexpr std::chrono::milliseconds kHoverPoll{50};

void emit_quietly(App& app, std::string_view event) {
  try {
    app.emit(event, nullptr);
  } catch (const std::exception&) {
    // the page catches up at the next change
  }
}

}  // namespace

void hover_poll(App& app, HoverState& state, PointerSource& pointer) {
  const Shell& shell = app.shell();
  if (!shell.has_window(kPopupLabel)) return;
  if (!shell.window_visible(kPopupLabel).value_or(false)) {
    state = HoverState{};
    return;
  }
  const auto at = pointer.position();
  if (!at) return;
  const auto s = shell.window_scale(kPopupLabel);
  const double scale = s && *s > 0 ? *s : 2.0;
  const auto position = shell.window_position(kPopupLabel);
  const auto size = shell.window_size(kPopupLabel);
  if (!position || !size) return;
  const double ox = position->x / scale, oy = position->y / scale;
  const double px = at->x / scale, py = at->y / scale;  // the pointer in the same logical points
  const bool moved = !std::isnan(state.last_x) && (state.last_x != ox || state.last_y != oy);
  const bool inside = ox <= px && px < ox + size->width / scale && oy <= py && py < oy + size->height / scale;
  if (inside) {
    state.outside_count = 0;
    if (!state.inside) {
      emit_quietly(app, "cursor-in");
      state.inside = true;
    }
  } else if (moved) {
    state.outside_count = 0;
  } else {
    ++state.outside_count;
    if (state.outside_count >= 2 && state.inside) {
      emit_quietly(app, "cursor-out");
      state.inside = false;
      state.outside_count = 0;
    }
  }
  state.last_x = ox;
  state.last_y = oy;
}

void wake_hover_monitor(App& app) {
  if (auto* watch = app.try_service<HoverWatch>()) watch->wakeup.wake();
}

namespace {

// Whether a poll could tell anyone anything: the popup is shown and its page listens.
bool hover_wanted(App& app, const HoverWatch& watch) {
  const Shell& shell = app.shell();
  return watch.page_listening() && shell.has_window(kPopupLabel) && shell.window_visible(kPopupLabel).value_or(false);
}

}  // namespace

void hover_monitor_loop(App& app, PointerSource& pointer, HoverWatch& watch) {
  HoverState state;
  while (true) {
    const uint64_t seen = watch.wakeup.wakes();
    if (!hover_wanted(app, watch)) {
      state = HoverState{};
      watch.count_nap();
      if (!watch.wakeup.wait_after(seen)) return;
      continue;
    }
    if (!watch.wakeup.sleep_for(kHoverPoll)) return;
    hover_poll(app, state, pointer);
  }
}

void start_hover_monitor(App& app) {
  std::shared_ptr<PointerSource> pointer;
  if (auto* provided = app.try_service<PointerSource>()) {
    pointer = std::shared_ptr<PointerSource>(provided, [](PointerSource*) {});
  } else if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
    pointer = make_x11_pointer_source();
  } else {
    return;  // no desktop, no pointer to follow
  }
  HoverWatch* watch = app.try_service<HoverWatch>();
  if (watch == nullptr) {
    auto made = std::make_shared<HoverWatch>();
    watch = made.get();
    app.provide(std::move(made));
  }
  spawn_thread([&app, pointer, watch] {
    name_this_thread("zuvra-hover");
    hover_monitor_loop(app, *pointer, *watch);
  });
}

LogicalPoint tray_icon_centre(double x, double y, double width, double height, double scale) {
  return {(x + width / 2) / scale, (y + height / 2) / scale};
}

void highlight_menubar_icon(App& app) {
  Shell& shell = app.shell();
  if (shell.has_window(kHighlightLabel) || !shell.has_window(kPopupLabel)) return;
  const auto m = shell.primary_monitor();
  if (!m) return;
  const double s = m->scale > 0 ? m->scale : 1.0;
  LogicalPoint centre{(m->position.x + static_cast<double>(m->size.width) - 80) / s, m->position.y / s + 12};
  const auto r = shell.has_tray(kTrayId) ? shell.tray_rect(kTrayId) : std::nullopt;
  if (r && r->width > 0 && r->height > 0) {
    centre = tray_icon_centre(r->x, r->y, r->width, r->height, s);
  } else if (auto* anchor = app.try_state<PopupAnchor>()) {
    // Trays that do not tell where the icon is: around the last click on the icon, else the point the popup hangs
    // from.
    const auto [x, y] = anchor->with([](PopupAnchor& a) {
      return a.click_x != 0 || a.click_y != 0 ? std::pair(a.click_x, a.click_y) : std::pair(a.x, a.y);
    });
    if (x != 0 || y != 0) centre = {x / s, y / s};
  }
  WindowOptions w;
  w.label = kHighlightLabel;
  w.page = "index.html?mode=menubar-highlight";
  w.x = centre.x - 27;
  w.y = centre.y - 27;
  w.width = 54;
  w.height = 54;
  make_passive_overlay(w);
  if (shell.create_window(w)) shell.set_ignore_cursor_events(kHighlightLabel, true);
}

void clear_menubar_highlight(App& app) {
  if (app.shell().has_window(kHighlightLabel)) app.shell().close_window(kHighlightLabel);
}

void register_highlight_commands(Dispatcher& dispatcher) {
  dispatcher.add("highlight_menubar_icon", [](CommandCall& c) {
    highlight_menubar_icon(c.app);
    return ordered_json(nullptr);
  });
  dispatcher.add("clear_menubar_highlight", [](CommandCall& c) {
    clear_menubar_highlight(c.app);
    return ordered_json(nullptr);
  });
}

}  // namespace zuvra
