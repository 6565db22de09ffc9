/*
 * Builds the JSON payloads of the events, without emitting them or holding state. Some are objects
 * with named keys, while the anchor and shortcut payloads are a bare boolean and a bare string.
 */
#include "app/events.h"

namespace zuvra::events {

namespace {

// An absent text becomes null, so its key stays in the payload; an empty one stays an empty
// string.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json active(bool value) { return ordered_json{{"active", value}}; }

}  // namespace

ordered_json fg_changed(std::string_view app, std::string_view display, const std::optional<std::string>& title,
                        const std::optional<std::string>& url, const std::optional<std::string>& domain) {
  // Keys keep the order they are assigned in, so moving a line changes the serialised text.
  ordered_json j = ordered_json::object();
  j["app"] = std::string(app);
  j["display"] = std::string(display);
  j["title"] = optional_text(title);
  j["url"] = optional_text(url);
  j["domain"] = optional_text(domain);
  return j;
}

ordered_json distraction_changed(bool value) { return active(value); }
ordered_json dot_changed(std::string_view dot) { return ordered_json{{"dot", std::string(dot)}}; }
ordered_json session_end_prompt(bool value) { return active(value); }
ordered_json break_enforced(bool value) { return active(value); }
ordered_json anchor_changed(bool bottom) { return ordered_json(bottom); }
ordered_json auth_changed(bool signed_in) { return ordered_json{{"signedIn", signed_in}}; }
ordered_json auth_error(std::string_view error) { return ordered_json{{"error", std::string(error)}}; }
ordered_json tray_shortcut(std::string_view text) { return ordered_json(std::string(text)); }

}  // namespace zuvra::events
