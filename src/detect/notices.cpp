/*
 * Shows desktop notifications, trying the registered Notifier first and an AppleScript run by
 * osascript second. The two message builders fill a name into a fixed text and hand over to
 * notify, which reports nothing back about success.
 */
#include "detect/notices.h"

#include <fmt/format.h>

#include "base/process_cache.h"
#include "detect/applescript.h"
#include "platform/notifier.h"
#include "app/app.h"

namespace zuvra {

std::string notification_script(std::string_view title, std::string_view body) {
  // Escaping keeps a quote inside an application's name from ending the AppleScript string early.
  return fmt::format("display notification \"{}\" with title \"{}\"", as_escape(body), as_escape(title));
}

void notify(const App& app, std::string_view title, std::string_view body) {
  if (Notifier* n = app.try_service<Notifier>(); n != nullptr && n->show(title, body)) return;
  spawn_if_installed({"osascript", "-e", notification_script(title, body)});
}

void notify_app_closed(const App& app, std::string_view name) {
  notify(app, fmt::format("Zuvra closed {}", name),
         "It was a distraction during your session. Reopen it any time, or mark it as work in Zuvra.");
}

void notify_cannot_park(const App& app, std::string_view name) {
  notify(app, fmt::format("Zuvra can't close tabs in {}", name),
         "This browser gives Zuvra no way to move the tab. Close it yourself and the session carries on.");
}

}  // namespace zuvra
