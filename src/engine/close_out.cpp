#include "engine/close_out.h"

#include "base/log.h"
#include "detect/block_page.h"
#include "session/settings.h"
#include "session/tracker.h"

namespace zuvra {

Outcome close_out_before_exit(App& app, const Routines& routines, std::string_view reason) {
  call_if_set(routines.recover_suspended_apps, app);
  const bool in_session = app.state<Tracker>().with([](Tracker& t) { return t.phase != TrackerPhase::Idle; });
  Outcome ended = Outcome::done();
  if (in_session) {
    if (routines.do_end_session) ended = routines.do_end_session(app, reason);
    if (routines.publish_inner) {
      auto [mode, budget] = mode_and_budget(app);
      routines.publish_inner(app, PublishRequest{false, std::move(mode), budget, "3"});
      log_ts("Closing out ({}) during a session - published the end", reason);
    } else {
      log_ts("Closing out ({}) during a session", reason);  // nothing to publish to
    }
  }
  write_block_state(false, false);
  return ended;
}

}  // namespace zuvra
