/*
 * Compares the caller's copy with the settings and takes a new one under the settings lock only on
 * a difference. The matchers are built after the lock is released, from the copies.
 */
#include "engine/user_lists.h"

#include "session/settings.h"

namespace zuvra {

const UserLists& refresh_user_lists(const App& app, UserLists& lists) {
  const bool changed = app.state<AppSettings>().with([&](const AppSettings& s) {
    // With builds at 0 the first call copies even when the settings equal the empty defaults.
    if (lists.builds > 0 && s.productivity_apps == lists.productivity_apps &&
        s.productivity_domains == lists.productivity_domains && s.search_domains == lists.search_domains &&
        s.distraction_domains == lists.distraction_domains && s.distraction_apps == lists.distraction_apps &&
        s.response_mode == lists.response_mode && s.focus_mode == lists.focus_mode) {
      return false;
    }
    lists.productivity_apps = s.productivity_apps;
    lists.productivity_domains = s.productivity_domains;
    lists.search_domains = s.search_domains;
    lists.distraction_domains = s.distraction_domains;
    lists.distraction_apps = s.distraction_apps;
    lists.response_mode = s.response_mode;
    lists.focus_mode = s.focus_mode;
    return true;
  });
  if (changed) {
    lists.work = SiteList(lists.productivity_domains);
    lists.neutral = SiteList(lists.search_domains);
    lists.distraction = SiteList(lists.distraction_domains);
    // One difference, even a flipped focus_mode, rebuilds all three site lists and counts as one
    // build.
    lists.builds += 1;
  }
  return lists;
}

}  // namespace zuvra
