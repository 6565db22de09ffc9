// Desktop notifications: a title and a body shown by the desktop's notification service.
#pragma once

#include <memory>
#include <string_view>

namespace zuvra {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Asks for the notification to be shown without waiting for it; false when it could not be asked.
  virtual bool show(std::string_view title, std::string_view body) = 0;
};

// The freedesktop service through `notify-send` (an argument list, never a shell), started without waiting.
std::unique_ptr<Notifier> make_notify_send_notifier();

}  // namespace zuvra
