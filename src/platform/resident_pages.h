// The pages this process keeps mapped. Under a hypervisor that shadows page tables, each page a process has mapped
// costs CPU time every time one of its threads is switched in again: a process that wakes once a second pays for
// every library page it ever touched, used or not (bench/wake_cost_figures).
#pragma once

#include <cstddef>

namespace zuvra {

// Unmaps from this process the pages of its file mappings that hold nothing of its own: mappings that are not
// writable and have no page copied on write (relocated data, say). The pages stay in the page cache, shared with
// other processes; a later touch maps them again. Answers the kilobytes unmapped.
size_t unmap_clean_file_pages();

}  // namespace zuvra
