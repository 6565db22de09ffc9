/*
 * Implements the small commands that pages invoke: the tour window, the page log, quitting,
 * opening addresses and launch at login. register_shell_commands ties them to the dispatcher; its
 * handlers unpack the arguments, call the matching function and answer with JSON, or null where
 * there is nothing to tell. The tour window is always found by its label, so a second one is not
 * opened, and its seen flag lives in the database, while the arming reset that goes with it
 * touches the tracker.
 */
#include "shell/small_commands.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "platform/autostart.h"
#include "platform/opener.h"
#include "session/settings.h"
#include "session/tracker.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

// The tour sizes are logical points; resize_tour multiplies them by the window's scale.
constexpr double kTourWidth = 400;
constexpr double kTourMinHeight = 120;
constexpr double kTourMaxHeight = 600;
// Counts bytes before escaping, so a text full of control characters gives a longer line: each
// such byte can grow to four characters.
constexpr size_t kJsLogBytes = 4000;

// The longest prefix of valid UTF-8 text that is at most `bytes` long.
std::string_view utf8_prefix(std::string_view s, size_t bytes) {
  if (s.size() <= bytes) return s;
  // Moves the cut back while it falls on a UTF-8 continuation byte. A three-byte character at 3999
  // to 4001 with the cut at 4000 moves it to 3999, and the whole character is dropped.
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

WindowOptions tour_window_options() {
  WindowOptions o;
  o.label = std::string(kTourLabel);
  o.page = "index.html?mode=tour";
  o.title = "Zuvra";
  o.width = kTourWidth;
  // Only the starting height; resize_tour changes it later.
  o.height = 300;
  o.decorations = false;
  o.resizable = false;
  o.always_on_top = true;
  o.focused = true;
  return o;
}

void open_tour(App& app) {
  Shell& shell = app.shell();
  // An open tour is brought to the front and keeps its place in the page.
  if (shell.has_window(kTourLabel)) {
    shell.focus_window(kTourLabel);
    return;
  }
  shell.create_window(tour_window_options());
}

void close_tour(App& app) {
  if (app.shell().has_window(kTourLabel)) app.shell().close_window(kTourLabel);
}

void resize_tour(App& app, double height) {
  Shell& shell = app.shell();
  if (!shell.has_window(kTourLabel)) return;
  const double scale = shell.window_scale(kTourLabel).value_or(1.0);
  // NaN is handled apart because clamp would let it through, and converting NaN to an integer is
  // undefined.
  const double h = std::isnan(height) ? kTourMinHeight : std::clamp(height, kTourMinHeight, kTourMaxHeight);
  // Adding 0.5 before the cast rounds to the nearest pixel. At scale 1.25 a height of 333 gives
  // 416.25 and becomes 416, and the width becomes 500.
  shell.resize_window(kTourLabel, PhysicalSize{static_cast<uint32_t>(kTourWidth * scale + 0.5),
                                               static_cast<uint32_t>(h * scale + 0.5)});
  shell.center_window(kTourLabel);
}

bool get_tour_seen(App& app) {
  const auto value = app.state<Storage>().with([](Storage& s) { return s.get_setting("tour_seen"); });
  // A failed read and a missing row both count as not seen.
  return value && value.value() && *value.value() == "1";
}

Outcome set_tour_seen(App& app) {
  const DbStatus stored = app.state<Storage>().with([](Storage& s) { return s.set_setting("tour_seen", "1"); });
  // The row is written before the tracker is touched, so a failed write leaves the arming as it
  // was.
  if (!stored) {
    log_ts("Setting tour_seen not saved: {}", stored.error().message);
    return Outcome::of(stored, "the setting");
  }
  app.state<Tracker>().with([](Tracker& t) {
    // Arming is cleared only while nothing runs or is about to run; a session that is just
    // starting keeps its state.
    if (t.phase != TrackerPhase::Idle || t.session_id || t.starting) return;
    t.clear_arming();
  });
  return Outcome::done();
}

std::string js_log_line(std::string_view msg) {
  // Repaired first, since the cut below relies on valid UTF-8.
  const std::string text = valid_utf8(msg);
  const std::string_view kept = utf8_prefix(text, kJsLogBytes);
  std::string out = "[js] ";
  for (unsigned char c : kept) {
    switch (c) {
      // Doubling the backslash keeps a typed backslash and n distinct from an escaped line break.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // An escape byte comes out as \x1b, while bytes from 0x80 up pass unchanged, so multi-byte
        // characters stay whole.
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  if (kept.size() < text.size()) out += fmt::format("... ({} bytes)", text.size());
  return out;
}

std::optional<std::string> open_url(App& app, std::string_view url) {
  // Tested before the schemes, which would otherwise refuse this link with the general message.
  // The result is a text for the user; nullopt means the address went to the opener.
  if (url == kAutomationPaneLink) {
    return std::string(
        "This system has no Automation settings: Zuvra reads browser tabs through its extension. Load the folder "
        "browser/extension on your browser's extensions page (chrome://extensions: developer mode, then Load "
        "unpacked; Firefox: about:debugging, This Firefox, Load Temporary Add-on).");
  }
  // The comparison is case-sensitive, so a scheme in capitals is refused.
  const bool allowed = url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
  if (!allowed) return std::string("Only web (http, https) and mail (mailto) addresses can be opened.");
  auto* opener = app.try_service<Opener>();
  if (opener == nullptr) return std::string("No program to open addresses with.");
  opener->open_external(std::string(url));
  return std::nullopt;
}

bool get_autostart(App& app) {
  auto* autostart = app.try_service<Autostart>();
  return autostart != nullptr && autostart->enabled().value_or(false);
}

bool set_autostart(App& app, bool enabled) {
  auto* autostart = app.try_service<Autostart>();
  if (autostart == nullptr) return false;
  // A failed change is only logged; the caller learns of it from the state read back.
  if (auto error = autostart->set_enabled(enabled)) log_ts("autostart change failed: {}", *error);
  return autostart->enabled().value_or(false);
}

void register_shell_commands(Dispatcher& dispatcher) {
  // Wraps a handler that has no result so that it answers null; what the handler throws still
  // reaches the dispatcher.
  auto nothing = [](auto f) {
    return [f](CommandCall& c) {
      f(c);
      return ordered_json(nullptr);
    };
  };
  dispatcher.add("open_tour", nothing([](CommandCall& c) { open_tour(c.app); }));
  dispatcher.add("close_tour", nothing([](CommandCall& c) { close_tour(c.app); }));
  dispatcher.add("resize_tour", nothing([](CommandCall& c) { resize_tour(c.app, c.arg<double>("height")); }));
  dispatcher.add("get_tour_seen", [](CommandCall& c) { return ordered_json(get_tour_seen(c.app)); });
  dispatcher.add("set_tour_seen", nothing([](CommandCall& c) { reject_unless_saved(set_tour_seen(c.app)); }));
  dispatcher.add("log_js", nothing([](CommandCall& c) { log_ts(js_log_line(c.arg<std::string>("msg"))); }));
  // The exit waits for the answer to go out: it is queued behind this command on the main thread.
  dispatcher.add("quit", nothing([](CommandCall& c) { c.app.post_to_main([&app = c.app] { app.shell().request_exit(0); }); }));
  dispatcher.add("open_url", nothing([](CommandCall& c) {
    if (auto error = open_url(c.app, c.arg<std::string>("url"))) throw CommandRejected(*error);
  }));
  dispatcher.add("get_autostart", [](CommandCall& c) { return ordered_json(get_autostart(c.app)); });
  dispatcher.add("set_autostart", [](CommandCall& c) {
    return ordered_json(set_autostart(c.app, c.arg<bool>("enabled")));
  });
}

}  // namespace zuvra
