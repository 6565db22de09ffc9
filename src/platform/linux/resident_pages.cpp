#include "platform/resident_pages.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace zuvra {

namespace {

struct Mapping {
  unsigned long start = 0;
  unsigned long end = 0;
  bool clean_file = false;  // a file's, not writable
  long rss_kb = 0;
  long anonymous_kb = -1;  // private pages in memory; unknown until its line is read
  long swap_kb = -1;       // private pages swapped out; the same
};

// Unmaps the mapping's pages when nothing of this process is in them. Done as soon as the mapping's lines are read:
// a mapping that is not writable cannot gain a private page in between (the loader writes a library's relocations
// before it makes them read-only, so those show as private pages here).
size_t unmap_if_clean(const Mapping& m) {
  if (!m.clean_file || m.anonymous_kb != 0 || m.swap_kb != 0 || m.rss_kb <= 0 || m.end <= m.start) return 0;
  if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) != 0) return 0;
  return static_cast<size_t>(m.rss_kb);
}

}  // namespace

size_t unmap_clean_file_pages() {
  std::ifstream smaps("/proc/self/smaps");
  size_t unmapped = 0;
  Mapping m;
  std::string line;
  while (std::getline(smaps, line)) {
    unsigned long start = 0, end = 0, inode = 0;
    char perms[5] = {};
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*x %*x:%*x %lu %n", &start, &end, perms, &inode, &path_at) == 4) {
      unmapped += unmap_if_clean(m);
      // A file's mapping (not the stack, heap, vdso or anonymous memory) that is not writable. Locked ones are
      // refused by the kernel.
      const bool file = inode != 0 && path_at > 0 && static_cast<size_t>(path_at) < line.size() &&
                        line[static_cast<size_t>(path_at)] == '/';
      m = Mapping{start, end, file && perms[0] == 'r' && perms[1] != 'w'};
    } else if (line.rfind("Rss:", 0) == 0) {
      m.rss_kb = std::atol(line.c_str() + 4);
    } else if (line.rfind("Anonymous:", 0) == 0) {
      m.anonymous_kb = std::atol(line.c_str() + 10);
    } else if (line.rfind("Swap:", 0) == 0) {
      m.swap_kb = std::atol(line.c_str() + 5);
    }
  }
  unmapped += unmap_if_clean(m);
  return unmapped;
}

}  // namespace zuvra
