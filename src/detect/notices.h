// Desktop notifications, and the two that enforcement shows when it could not park a tab or closed an application.
#pragma once

#include <string>
#include <string_view>

namespace zuvra {

class App;

// Shows a notification through the registered Notifier; when there is none or it cannot show it, falls back to
// `osascript -e 'display notification ...'`, started without waiting (nothing at all where there is no osascript).
void notify(const App& app, std::string_view title, std::string_view body);

// The fallback's script: the body and the title, each escaped for AppleScript.
std::string notification_script(std::string_view title, std::string_view body);

// "Zuvra closed {name}": an application was asked to quit.
void notify_app_closed(const App& app, std::string_view name);

// "Zuvra can't close tabs in {name}": a browser that gives no way to move its tab.
void notify_cannot_park(const App& app, std::string_view name);

}  // namespace zuvra
