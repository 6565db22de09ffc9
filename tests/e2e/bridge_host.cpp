// The bridge test's host: a break countdown that always has 65 seconds left.
#include "e2e_host.h"

namespace zuvra {

void e2e_register(App&, Dispatcher& commands) {
  commands.add("get_break_remaining", [](CommandCall&) { return ordered_json(65); });
}

}  // namespace zuvra
