// The web engine's context, and the memory handed back once the last view is gone.
#include "platform/gtk/shell_impl.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/resident_pages.h"

namespace zuvra {

WebKitWebContext* GtkShell::Impl::context() {
  if (web_context == nullptr) {
    // Nothing of the pages is kept on disk, and no process is kept warm once the last view is gone.
    web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  }
  return web_context;
}

void GtkShell::Impl::release_context_if_unused() {
  if (live_views > 0 || web_context == nullptr) return;
  g_object_unref(web_context);
  web_context = nullptr;
  // The engine winds its processes down over the next moments, running its own code as it goes: hand the pages
  // back once that is over.
  if (release_source == 0) {
    release_source = g_timeout_add_seconds_full(G_PRIORITY_LOW, 5, &Impl::release_memory_later, this, nullptr);
  }
}

gboolean GtkShell::Impl::release_memory_later(gpointer data) {
  auto* self = static_cast<Impl*>(data);
  self->release_source = 0;
  if (self->live_views == 0) {
    malloc_trim(0);
    page_out_web_libraries();
    // What is left mapped of every library is mostly shared with other processes, which keeps it from being
    // paged out; unmapped here it costs nothing at each wake-up of the detection loop until it is used again.
    unmap_clean_file_pages();
  }
  return G_SOURCE_REMOVE;
}

// With no view left, the pages of the web engine's libraries (and the software renderer it loaded) serve nobody
// until the next view: hand their clean pages back. They come back from the page cache when a view is made.
void GtkShell::Impl::page_out_web_libraries() {
  static constexpr const char* kLibraries[] = {"libwebkit2gtk", "libjavascriptcoregtk", "libLLVM", "/dri/",
                                               "libgallium", "libflite", "libicudata"};
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[1] == 'w') continue;
    const bool web = std::any_of(std::begin(kLibraries), std::end(kLibraries),
                                 [&](const char* name) { return line.find(name) != std::string::npos; });
    if (web && end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
  }
}

}  // namespace zuvra
