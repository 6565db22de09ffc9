// A test host for the block page: it writes the page and the state script exactly as the program does, into the
// private runtime directory (from $XDG_RUNTIME_DIR), on commands read from standard input. The scripts go to the
// fake osascript, which drives no browser here, so only the page itself can bring a tab back.
//
// One JSON array a line in, one JSON value a line out:
//   ["park", url, snooze, allow]  -> the block page's address for the tab (parks as for "Google Chrome")
//   ["state", active, hide]       -> null; writes the state script
//   ["release", site]             -> null; releases the site (as marking it as work does)
//   ["unrelease", site]           -> null
//   ["end"]                       -> null; blocking ends (as at the end of a session)
#include <stdlib.h>

#include <iostream>
#include <string>

#include "base/json.h"
#include "detect/block_page.h"
#include "detect/parking.h"
#include "detect/tab_restore.h"

int main() {
  using namespace zuvra;
  // A tab is parked only where a scripting host can be started.
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (std::string(FAKE_OSASCRIPT_DIR) + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  std::string line;
  while (std::getline(std::cin, line)) {
    const json cmd = json::parse(line, nullptr, false);
    if (!cmd.is_array() || cmd.empty() || !cmd[0].is_string()) {
      std::cout << json("bad command").dump() << std::endl;
      continue;
    }
    const std::string name = cmd[0].get<std::string>();
    json answer = nullptr;
    if (name == "park") {
      const std::string url = cmd.at(1).get<std::string>();
      close_distraction("Google Chrome", url, std::nullopt, cmd.at(2).get<bool>(), cmd.at(3).get<bool>(), nullptr);
      answer = block_page_address(strip_zuvra_markers(url));
    } else if (name == "state") {
      write_block_state(cmd.at(1).get<bool>(), cmd.at(2).get<bool>());
    } else if (name == "release") {
      restore_domain_tab(cmd.at(1).get<std::string>());
    } else if (name == "unrelease") {
      unrelease_domain(cmd.at(1).get<std::string>());
    } else if (name == "end") {
      restore_blocked_tabs();
    } else {
      answer = "unknown command";
    }
    wait_for_tab_restores();
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
