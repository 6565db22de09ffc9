// The popup's page is told the status when it changes, so that a page showing only the pill need not ask for it
// every second. After each detection pass, while a popup page listens, the status is read and sent to the pages as
// "status-changed" (the `get_status` answer) when it differs from the last one sent in anything but its running
// counters: the clocks and countdowns that move every second, which the pill does not show (the open panel asks for
// those once a second).
#pragma once

#include <mutex>
#include <optional>

#include "app/app.h"
#include "engine/status.h"

namespace zuvra {

class StatusWatch {
 public:
  // A popup page started or stopped listening. One that starts is sent the next status whatever it is.
  void set_popup_listening(bool listening) {
    std::lock_guard<std::mutex> l(mutex_);
    listening_ = listening;
    last_.reset();
    marketing_prompt_shown_.reset();
  }

  // After a pass, on the detection thread.
  void after_pass(App& app);

 private:
  std::mutex mutex_;
  bool listening_ = false;
  std::optional<Status> last_;  // the last one sent, its running counters at zero
  // Whether the first-sign-in prompt was shown, read from the database once a page listens: only that page's own
  // answer changes it, and the page knows its answer.
  std::optional<bool> marketing_prompt_shown_;
};

// The status with its running counters at zero (and the usage list that grows with them emptied).
Status without_running_counters(Status s);

// Calls the application's StatusWatch after a pass, when it has one.
void tell_pages_status(App& app);

}  // namespace zuvra
