// The user's lists and switches as the detection pass uses them: copied out of the settings and read into their
// matching form only when the settings changed, not on every pass.
#pragma once

#include <string>
#include <vector>

#include "app/app.h"
#include "classify/rules.h"

namespace zuvra {

struct UserLists {
  // As stored.
  std::vector<std::string> productivity_apps;
  std::vector<std::string> productivity_domains;
  std::vector<std::string> search_domains;
  std::vector<std::string> distraction_domains;
  std::vector<std::string> distraction_apps;
  std::string response_mode;
  bool focus_mode = false;
  // The site lists, read once.
  SiteList work;
  SiteList neutral;
  SiteList distraction;
  // How many times the lists were read (tests and figures).
  uint64_t builds = 0;
};

// Brings `lists` up to date with the settings: a look under the settings lock that copies and reads the lists
// again only when one of them differs.
const UserLists& refresh_user_lists(const App& app, UserLists& lists);

}  // namespace zuvra
