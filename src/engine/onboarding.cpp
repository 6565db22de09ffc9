/*
 * Stores the wizard's picks and moves the program on to normal running. The order matters: the
 * lists are saved first, then the completion flag, and require_saved stops at the first failure,
 * so autostart, the arming reset and the window switch follow only after all four saves. The
 * window work is posted to the main thread and may run after complete_onboarding has returned.
 */
#include "engine/onboarding.h"

#include "base/log.h"
#include "classify/user_lists.h"
#include "classify/work_lists.h"
#include "engine/routines.h"
#include "platform/autostart.h"
#include "session/shared_states.h"

namespace zuvra {

namespace {

// Stops the completion when a setting was not stored; the setter has logged the database's reason.
void require_saved(const DbStatus& stored) {
  if (!stored) log_ts("Onboarding not completed - a setting could not be saved");
  reject_unless_saved(stored);
}

void enable_launch_at_login(App& app) {
  auto* autostart = app.try_service<Autostart>();
  // A missing service yields an error text just as a failed call does, so both end in the log line
  // below; nullopt means success.
  std::optional<std::string> error =
      autostart != nullptr ? autostart->set_enabled(true) : std::optional<std::string>("launch at login is not available");
  if (error) log_ts("autostart enable failed: {}", *error);
}

}  // namespace

void complete_onboarding(App& app, const std::vector<std::string>& apps, const std::vector<std::string>& domains,
                         const std::vector<std::string>& search) {
  {
    // Held across the three list saves and released before the flag is saved, so other holders of
    // this lock cannot edit the lists in between.
    const auto edit = lock_list_edits();
    require_saved(save_productivity_apps(app, clean_entries(apps)));
    require_saved(save_productivity_domains(app, clean_site_entries(domains)));
    require_saved(save_search_domains(app, clean_site_entries(search)));
  }
  // Last, so that onboarding never counts as complete with picks that were not stored.
  require_saved(save_onboarding_complete(app, true));
  log_ts("Onboarding complete");

  enable_launch_at_login(app);
  // Arming starts from nothing; a running session is not touched.
  app.state<Tracker>().with([](Tracker& t) { t.clear_arming(); });

  app.post_to_main([&app] {
    Shell& shell = app.shell();
    if (shell.has_window(kOnboardingWindow)) shell.close_window(kOnboardingWindow);
    shell.set_activation_policy(ActivationPolicy::Accessory);
    if (const Routines* r = routines_of(app)) call_if_set(r->show_popup_at_anchor, app);
    log_ts("Running from the tray");
  });
}

void register_onboarding_commands(Dispatcher& dispatcher) {
  dispatcher.add("complete_onboarding", [](CommandCall& c) {
    // Arguments and states are looked up before the first save, so a call rejected here has
    // changed nothing.
    const auto apps = c.arg<std::vector<std::string>>("apps");
    const auto domains = c.arg<std::vector<std::string>>("domains");
    const auto search = c.arg<std::vector<std::string>>("search");
    c.state<AppSettings>("settings");
    c.state<Storage>("storage");
    c.state<Tracker>("tracker");
    complete_onboarding(c.app, apps, domains, search);
    return ordered_json(nullptr);
  });
}

}  // namespace zuvra
