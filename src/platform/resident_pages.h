// The pages this process keeps mapped. Each page a process has mapped is work for the machine every time one of
// the process's threads is switched in again (markedly so under a hypervisor that shadows page tables): a process
// that wakes once a second pays for every library page it ever touched, used or not.
#pragma once

#include <cstddef>

namespace zuvra {

// Unmaps from this process the pages of its file mappings that hold nothing of its own: mappings that are not
// writable and have no page copied on write (relocated data, say). The pages stay in the page cache, shared with
// other processes; a later touch maps them again. Answers the kilobytes unmapped.
size_t unmap_clean_file_pages();

}  // namespace zuvra
