#include "detect/applescript.h"

#include <fmt/format.h>

#include "base/process_cache.h"

namespace zuvra {

ProcessResult run_osascript(const std::string& script, std::chrono::milliseconds timeout) {
  return run_if_installed({"osascript", "-e", script}, {.timeout = timeout});
}

std::string as_escape(std::string_view text) {
  // One pass does both steps: the backslashes added before quotes are never doubled.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The script names put into these texts come from the fixed table of browsers, never from outside input.
std::string chromium_tab_script(std::string_view script_name) {
  return fmt::format(
      "tell application \"{}\"\n"
      "set t to active tab of front window\n"
      "get (URL of t) & \"\n"
      "\" & (title of t)\n"
      "end tell",
      script_name);
}

std::string window_mode_script(std::string_view script_name) {
  return fmt::format("tell application \"{}\" to get mode of front window", script_name);
}

std::string running_script(std::string_view script_name) {
  return fmt::format("application \"{}\" is running", script_name);
}

std::string active_url_script(std::string_view script_name) {
  return fmt::format("tell application \"{}\" to get URL of active tab of front window", script_name);
}

}  // namespace zuvra
