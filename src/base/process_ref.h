// One process of the system, named so that a later process that reuses its id is told apart: its id and its start
// time (clock ticks after boot, as /proc/<pid>/stat gives it).
#pragma once

#include <cstdint>

namespace zuvra {

struct ProcessRef {
  int32_t pid = 0;
  uint64_t start_time = 0;
  friend bool operator==(const ProcessRef&, const ProcessRef&) = default;
};

}  // namespace zuvra
