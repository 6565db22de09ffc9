/*
 * Tells the popup's page when the pointer comes and goes, and places the highlight window around
 * the tray icon. Crossing reports and show or hide notices wake one thread, which reads the state
 * afresh and runs hover_step; the step's answer decides how long the thread then sleeps.
 * HoverState belongs to that loop alone and has no lock, while other threads reach the loop
 * through HoverWatch's atomics and wakeup. The highlight shares none of this state.
 */
#include "shell/hover.h"

#include <chrono>
#include <memory>

#include "base/threads.h"
#include "shell/app_config.h"
#include "shell/popup_anchor.h"
#include "shell/popup_place.h"
#include "shell/tray_icon.h"

namespace zuvra {

namespace {

void emit_quietly(App& app, std::string_view event) {
  try {
    app.emit(event, nullptr);
  } catch (const std::exception&) {
    // the page catches up at the next change
  }
}

// Whether the pointer is over the popup's frame now; nothing when either cannot be read.
std::optional<bool> pointer_over_popup(const Shell& shell, PointerSource& pointer) {
  const auto at = pointer.position();
  const auto position = shell.window_position(kPopupLabel);
  const auto size = shell.window_size(kPopupLabel);
  if (!at || !position || !size) return std::nullopt;
  // The right and bottom edges are outside: a popup at x 100 and 300 wide covers 100 up to, but
  // not including, 400.
  return position->x <= at->x && at->x < double(position->x) + size->width && position->y <= at->y &&
         at->y < double(position->y) + size->height;
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> hover_step(App& app, HoverState& state, bool pointer_in,
                                                                PointerSource* pointer,
                                                                std::chrono::steady_clock::time_point now) {
  if (pointer_in) {
    // A pointer back within the delay cancels the pending "cursor-out", so the page hears of
    // neither crossing.
    state.out_due.reset();
    if (!state.inside) {
      emit_quietly(app, "cursor-in");
      state.inside = true;
    }
    return std::nullopt;
  }
  if (!state.inside) {
    state.out_due.reset();
    return std::nullopt;
  }
  const Shell& shell = app.shell();
  const auto position = shell.window_position(kPopupLabel);
  const auto size = shell.window_size(kPopupLabel);
  // If the wait began at 0 ms and the popup has moved by the round at 100 ms, "cursor-out" is put
  // off to 200 ms.
  if (!state.out_due || position != state.out_position || size != state.out_size) {
    state.out_due = now + kHoverLeaveDelay;
    state.out_position = position;
    state.out_size = size;
  }
  if (now < *state.out_due) return state.out_due;
  state.out_due.reset();
  // An unreadable pointer or frame counts as gone, so the page is not left believing the pointer
  // is inside.
  if (pointer != nullptr && pointer_over_popup(shell, *pointer).value_or(false)) {
    return std::nullopt;  // still over it: the next crossing tells
  }
  emit_quietly(app, "cursor-out");
  state.inside = false;
  return std::nullopt;
}

void wake_hover_monitor(App& app) {
  if (auto* watch = app.try_service<HoverWatch>()) watch->wakeup.wake();
}

namespace {

// Whether a round could tell anyone anything: the popup is shown and its page listens.
bool hover_wanted(App& app, const HoverWatch& watch) {
  const Shell& shell = app.shell();
  return watch.page_listening() && shell.has_window(kPopupLabel) && shell.window_visible(kPopupLabel).value_or(false);
}

}  // namespace

void hover_monitor_loop(App& app, PointerSource* pointer, HoverWatch& watch) {
  HoverState state;
  while (true) {
    // Taken before the state is read: a wake that comes during the round is then newer than
    // `seen`, and the wait below does not sleep through it.
    const uint64_t seen = watch.wakeup.wakes();
    std::optional<std::chrono::steady_clock::time_point> due;
    if (hover_wanted(app, watch)) {
      due = hover_step(app, state, watch.pointer_in(), pointer, std::chrono::steady_clock::now());
    } else {
      // No "cursor-out" is sent here; a popup shown again under the pointer gets a fresh
      // "cursor-in".
      state = HoverState{};
      watch.count_nap();
    }
    if (!(due ? watch.wakeup.wait_after(seen, *due) : watch.wakeup.wait_after(seen))) return;
  }
}

void start_hover_monitor(App& app) {
  auto* pointer = app.try_service<PointerSource>();
  if (pointer == nullptr) return;  // no desktop shell, no pointer to follow
  HoverWatch* watch = app.try_service<HoverWatch>();
  if (watch == nullptr) {
    auto made = std::make_shared<HoverWatch>();
    // Read before the move below, which leaves `made` empty.
    watch = made.get();
    app.provide(std::move(made));
  }
  if (!pointer->on_crossing(kPopupLabel, [watch](bool entered) { watch->pointer_crossed(entered); })) return;
  spawn_thread([&app, pointer, watch] {
    name_this_thread("zuvra-hover");
    hover_monitor_loop(app, pointer, *watch);
  });
}

LogicalPoint tray_icon_centre(double x, double y, double width, double height, double scale) {
  // At scale 2, an icon at x 2000 and 48 wide has its centre at (2000 + 24) / 2 = 1012.
  return {(x + width / 2) / scale, (y + height / 2) / scale};
}

void highlight_menubar_icon(App& app) {
  Shell& shell = app.shell();
  if (shell.has_window(kHighlightLabel) || !shell.has_window(kPopupLabel)) return;
  const auto m = shell.primary_monitor();
  if (!m) return;
  const double s = m->scale > 0 ? m->scale : 1.0;
  // The guess when nothing better is known: 80 pixels in from the right edge, 12 points down. A
  // monitor at 0 that is 2880 wide at scale 2 gives x 1400.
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
    // Both coordinates at 0 mean that no point is known, and the guess stays.
    if (x != 0 || y != 0) centre = {x / s, y / s};
  }
  WindowOptions w;
  w.label = kHighlightLabel;
  w.page = "index.html?mode=menubar-highlight";
  // Half of the 54-point window, so that the icon's centre is the window's centre.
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
