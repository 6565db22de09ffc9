#include "engine/activity_key.h"

#include "base/text.h"
#include "detect/foreground.h"

namespace zuvra {

std::string activity_key(std::string_view app_name, std::string_view display_name,
                         const std::optional<std::string>& url) {
  if (is_browser_app(app_name)) {
    if (url) {
      if (auto host = extract_domain(*url)) return std::move(*host);
    }
    if (display_name.empty() || iequals_ascii(display_name, app_name)) return {};
    return std::string(display_name);
  }
  return std::string(display_name.empty() ? app_name : display_name);
}

}  // namespace zuvra
