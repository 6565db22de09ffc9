/*
 * Draws the tray icons pixel by pixel, puts them on the tray, answers clicks and runs the pulse
 * that asks for attention. Icons are painted on a Canvas from coverage functions of the distance
 * to the centre, and handed to the shell with a matching template flag and tooltip. A click either
 * emits a shortcut event or toggles the popup. The pulse loop lives on its own thread, so it posts
 * its tray changes to the main thread.
 */
#include "shell/tray_icon.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include "app/process_values.h"
#include "base/clock.h"
#include "base/threads.h"
#include "engine/pulse.h"
#include "engine/sleep_accounting.h"
#include "shell/hover.h"
#include "shell/popup_anchor.h"
#include "shell/popup_place.h"

namespace zuvra {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kGreen{50, 215, 75};
constexpr Rgb kOrange{255, 159, 10};
constexpr Rgb kRed{255, 59, 48};

// Eases an edge from 0 to 1 with level ends: 0.25 gives about 0.16, 0.5 gives 0.5, and values
// outside 0 to 1 are held at the ends.
float soft(float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// Pixel centres measured from the image centre.
float offset(uint32_t index) { return static_cast<float>(index) + 0.5f - 16.0f; }

// A transparent RGBA image on which later shapes overwrite earlier ones without blending. take()
// moves the image out, so it must be the last call.
class Canvas {
 public:
  Canvas() : image_{kIconPixels, kIconPixels, std::vector<uint8_t>(kIconPixels * kIconPixels * 4, 0)} {}

  // Draws a pixel with coverage c of a shape of peak alpha a, replacing what was there.
  void put(uint32_t j, uint32_t i, float c, float a, Rgb colour) {
    // An uncovered pixel is left untouched, which lets a shape lie over another without erasing
    // what is around it. The negated test also skips NaN.
    if (!(c > 0.001f)) return;
    const float alpha = std::clamp(std::round(c * a), 0.0f, 255.0f);
    // Rows follow one another with four bytes per pixel; i is the row and j the column.
    uint8_t* p = &image_.rgba[(i * kIconPixels + j) * 4];
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
    p[3] = static_cast<uint8_t>(alpha);
  }

  template <class Coverage>
  void shape(float a, Rgb colour, Coverage coverage) {
    for (uint32_t i = 0; i < kIconPixels; ++i) {
      for (uint32_t j = 0; j < kIconPixels; ++j) {
        const float dx = offset(j), dy = offset(i);
        put(j, i, coverage(dx, dy, std::sqrt(dx * dx + dy * dy)), a, colour);
      }
    }
  }

  void ring(float outer, float inner, float a, Rgb colour) {
    // Multiplies an outer and an inner edge, each one pixel wide. For radii 12.5 and 9.5, distance
    // 11 is fully covered, 12.5 is half covered and 13 is empty.
    shape(a, colour, [=](float, float, float d) { return soft(outer + 0.5f - d) * soft(d - inner + 0.5f); });
  }
  void disc(float r, float a, Rgb colour) {
    // With radius 9.5 the cover is full up to distance 9, half at 9.5 and gone at 10.
    shape(a, colour, [=](float, float, float d) { return soft(r + 0.5f - d); });
  }

  TrayImage take() { return std::move(image_); }

 private:
  TrayImage image_;
};

void pause_bars(Canvas& canvas) {
  canvas.shape(255, kWhite, [](float dx, float dy, float) {
    if (std::fabs(dy) > 7.5f) return 0.0f;
    const float row = soft(7.5f - std::fabs(dy));
    // The bars are centred at 12.7 and 19.3, each 3.3 from the middle at 16, so the pair is
    // symmetric.
    const float x = dx + 16.0f;  // j + 0.5 from the left edge
    // The two bars never meet, so a pixel is covered by one of them at most.
    return std::max(soft(2.2f - std::fabs(x - 12.7f)) * row, soft(2.2f - std::fabs(x - 19.3f)) * row);
  });
}

void arming(Canvas& canvas, float fraction) {
  const auto track = [](float d) { return soft(13.0f - d) * soft(d - 10.3f); };
  canvas.shape(40, kWhite, [&](float, float, float d) { return track(d); });
  if (fraction > 0.005f) {
    // The arc's end angle in radians: a fraction of 0.25 ends at a quarter turn, and fractions
    // above 1 stop at the full circle.
    const float end = std::min(std::min(fraction, 1.0f) * 2.0f * kPi, 2.0f * kPi);
    canvas.shape(255, kWhite, [&](float dx, float dy, float d) {
      const float c = track(d);
      if (!(c >= 0.001f)) return 0.0f;
      // Swapping the arguments and negating dy puts zero at the top and makes angles grow
      // clockwise, since dy grows downwards: a pixel straight to the right gets a quarter turn.
      const float theta = std::fmod(std::atan2(dx, -dy) + 2.0f * kPi, 2.0f * kPi);
      // The last 0.08 radians before the end fade out, so the tip of the arc is not a hard cut.
      if (theta < end - 0.08f) return c;
      if (theta < end) {
        const float e = soft((end - theta) / 0.08f);
        return e > 0.001f ? c * e : 0.0f;
      }
      return 0.0f;  // the track pixel stays as drawn
    });
  }
  canvas.disc(3.8f, 150, kWhite);
}

}  // namespace

// Only Arming reads the value, as the filled fraction of its ring; the other kinds ignore it.
TrayImage make_icon(TrayVisual::Kind kind, float value) {
  Canvas canvas;
  switch (kind) {
    case TrayVisual::Idle:
      canvas.ring(12.5f, 9.5f, 255, kWhite);
      break;
    case TrayVisual::Active:
      canvas.disc(9.5f, 255, kGreen);
      break;
    case TrayVisual::ActiveFocus:
      canvas.disc(9.5f, 255, kGreen);
      // Must follow the disc, which would otherwise overwrite the ring's pixels with green.
      canvas.ring(5.6f, 3.6f, 235, kWhite);
      break;
    case TrayVisual::BreakDue:
      canvas.disc(9.5f, 255, kOrange);
      break;
    case TrayVisual::Paused:
      pause_bars(canvas);
      break;
    case TrayVisual::OffDuty:
      canvas.ring(12.5f, 9.5f, 70, kWhite);
      break;
    case TrayVisual::Arming:
      arming(canvas, value);
      break;
  }
  return canvas.take();
}

TrayImage pulse_icon(uint8_t level, bool urgent) {
  Canvas canvas;
  // The level is the disc's peak alpha, so 0 leaves it fully transparent and 255 solid.
  canvas.disc(9.5f, level, urgent ? kRed : kOrange);
  return canvas.take();
}

bool is_template_kind(TrayVisual::Kind kind) {
  // The system recolours a template image from its alpha alone, so the kinds whose colour carries
  // the meaning must not be templates.
  return kind != TrayVisual::Active && kind != TrayVisual::ActiveFocus && kind != TrayVisual::BreakDue;
}

std::optional<std::string> tray_tooltip(const TrayVisual& visual) {
  switch (visual.kind) {
    case TrayVisual::Paused:
      // For Paused the value is a count of minutes, and 0 gives the text without a return time.
      if (visual.value == 0) return "Zuvra paused";
      return fmt::format("Zuvra paused, back in {} min", visual.value);
    case TrayVisual::OffDuty:
      return "Zuvra off duty (quiet hours)";
    case TrayVisual::Arming:
      return fmt::format("{} min focused so far", visual.minutes);
    default:
      return std::nullopt;
  }
}

std::optional<std::string> build_tray(App& app) {
  TrayOptions tray;
  tray.id = kTrayId;
  tray.image = make_icon(TrayVisual::Idle, 0);
  tray.template_image = true;
  tray.on_click = [&app](const TrayClick& click) {
    // A press and its release arrive as separate clicks; acting on the release alone keeps the
    // popup from toggling twice.
    if (click.released) on_tray_click(app, click);
  };
  if (!app.shell().create_tray(std::move(tray))) return std::string("the shell has no tray");
  return std::nullopt;
}

void set_tray_visual(App& app, const TrayVisual& visual) {
  Shell& shell = app.shell();
  if (!shell.has_tray(kTrayId)) return;
  shell.set_tray_template(kTrayId, is_template_kind(visual.kind));
  // The value holds a float's bits for Arming, so 0x3F000000 reads as 0.5. For Paused it holds
  // minutes and the cast result means nothing, but make_icon does not use it there.
  shell.set_tray_image(kTrayId, make_icon(visual.kind, std::bit_cast<float>(visual.value)));
  shell.set_tray_tooltip(kTrayId, tray_tooltip(visual));
}

void set_tray_pulse(App& app, uint8_t level, bool urgent, const std::optional<std::string>& tooltip) {
  Shell& shell = app.shell();
  if (!shell.has_tray(kTrayId)) return;
  // Switched off so that the orange or red is shown; set_tray_visual sets the flag again when the
  // normal icon returns.
  shell.set_tray_template(kTrayId, false);
  shell.set_tray_image(kTrayId, pulse_icon(level, urgent));
  // Without a new text the tooltip already on the tray stays.
  if (tooltip) shell.set_tray_tooltip(kTrayId, *tooltip);
}

void on_tray_click(App& app, const TrayClick& click) {
  // Stored before the modifiers are looked at, so a shortcut click updates the anchor too.
  if (auto* anchor = app.try_state<PopupAnchor>()) {
    anchor->with([&](PopupAnchor& a) {
      a.click_x = click.x;
      a.click_y = click.y;
    });
  }
  // The shortcuts come from the modifier keys alone; every button toggles the popup the same way.
  const bool option = click.modifiers.alt;
  const bool control = click.modifiers.control;
  try {
    // Option is tested first and wins when both keys are held. Returning here keeps a shortcut
    // from also toggling the popup.
    if (option) return app.emit("tray-shortcut", "break");
    if (control) return app.emit("tray-shortcut", "startend");
  } catch (const std::exception&) {
    return;  // an emit that fails is ignored
  }
  Shell& shell = app.shell();
  // A visibility that cannot be read counts as hidden, so the click shows the popup.
  if (shell.has_window(kPopupLabel) && shell.window_visible(kPopupLabel).value_or(false)) {
    shell.hide_window(kPopupLabel);
    wake_hover_monitor(app);
  } else {
    show_popup_at(app, click.x, click.y);
  }
}


void distraction_pulse_loop(App& app) {
  name_this_thread("zuvra-pulse");
  run_pulse_loop(app, pulse_watch(app));
}

void run_pulse_loop(App& app, PulseWatch& watch) {
  constexpr std::chrono::milliseconds kTick{90};
  const MonoTime epoch = clock().now_mono();
  PulseMemory memory;
  while (true) {
    // Read before the tick, so that a wake arriving while the tick runs is not lost when the loop
    // goes on to wait with this count.
    const uint64_t seen = watch.wakeup.wakes();
    // A false answer from either wait ends the loop and with it the thread.
    if (!watch.wakeup.sleep_for(kTick)) return;
    const float secs = std::chrono::duration<float>(clock().now_mono() - epoch).count();
    PulseAction action = pulse_tick(app, memory, secs);
    // Worked out before the action is moved away. While the pulse still owns the icon the loop
    // keeps ticking, even if this tick drew nothing, so that it can give the icon back.
    const bool showing = action.kind == PulseAction::Pulse || PULSE_OWNS.load();
    if (action.kind == PulseAction::Pulse) {
      app.post_to_main([&app, action = std::move(action)] {
        set_tray_pulse(app, action.level, action.urgent, action.tooltip);
      });
    } else if (action.kind == PulseAction::GiveBack) {
      // The normal look is determined on this thread and travels by value; only the drawing
      // happens on the main thread.
      app.post_to_main([&app, visual = base_tray_visual(app)] { set_tray_visual(app, visual); });
    }
    // Nothing to show: asleep until the detection loop finds a candidate or a streak (or anyone else wakes it).
    if (!showing && !watch.wakeup.wait_after(seen)) return;
  }
}

}  // namespace zuvra
