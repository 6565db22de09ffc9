// Notifications through notify-send. "--" ends its options, so a title that begins with "-" is shown as written.
#include "base/process.h"
#include "platform/notifier.h"

namespace zuvra {

namespace {

class NotifySend final : public Notifier {
 public:
  bool show(std::string_view title, std::string_view body) override {
    return spawn_detached({"notify-send", "--app-name=Zuvra", "--", std::string(title), std::string(body)});
  }
};

}  // namespace

std::unique_ptr<Notifier> make_notify_send_notifier() { return std::make_unique<NotifySend>(); }

}  // namespace zuvra
