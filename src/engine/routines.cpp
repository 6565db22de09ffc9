/*
 * Lists the empty routines by testing each slot for_each_routine visits; a member left out there
 * goes unreported.
 */
#include "engine/routines.h"

namespace zuvra {

std::vector<std::string_view> unset_routines(const Routines& r) {
  std::vector<std::string_view> unset;
  for_each_routine(r, [&](const auto& slot, std::string_view name) {
    if (!slot) unset.push_back(name);
  });
  return unset;
}

}  // namespace zuvra
