// Loading the desktop shell's module: only when a display answers, from beside the program's own file or its
// install folder, never from a path the environment names.
#include <dlfcn.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/build_id.h"
#include "platform/desktop_module.h"

namespace zuvra {

// For /opt/app/bin/prog the folders are /opt/app/bin and then /opt/app/lib/zuvra. A program path
// without a folder gives no places at all.
std::vector<std::filesystem::path> desktop_module_places(const std::filesystem::path& program) {
  const std::filesystem::path dir = program.parent_path();
  if (dir.empty()) return {};
  return {dir / kDesktopModuleFile, dir.parent_path() / "lib" / "zuvra" / kDesktopModuleFile};
}

bool display_answers() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  xcb_connection_t* c = xcb_connect(display, nullptr);
  // xcb_connect() never returns null: a failed attempt gives a connection in an error state, which
  // has to be disconnected too.
  const bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  return ok;
}

std::unique_ptr<DesktopShell> DesktopShell::open(const std::filesystem::path& program,
                                                 const DesktopShellOptions& options, std::string* why) {
  auto say = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return nullptr;
  };
  if (!display_answers()) return say("no display answers");
  void* handle = nullptr;
  std::string errors;
  for (const std::filesystem::path& place : desktop_module_places(program)) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(place, ec)) continue;
    // RTLD_NOW makes an unresolved function fail here, where the next place can still be tried,
    // not at its first call. With RTLD_NODELETE the module stays mapped, so the table it returns
    // remains valid without keeping the handle.
    handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle != nullptr) break;
    const char* error = ::dlerror();
    errors += (errors.empty() ? "" : "; ") + std::string(error != nullptr ? error : place.string());
  }
  if (handle == nullptr) {
    return say(errors.empty() ? std::string(kDesktopModuleFile) + " is not installed beside the program" : errors);
  }
  auto entry = reinterpret_cast<ZuvraDesktopModuleEntry>(::dlsym(handle, kDesktopModuleEntry));
  const DesktopModule* module = entry != nullptr ? entry() : nullptr;
  // The order matters: version and size are compared before build_id is read, so a table of
  // another layout is turned down before its later fields are used.
  if (module == nullptr || module->version != kDesktopModuleVersion || module->size != sizeof(DesktopModule) ||
      module->build_id == nullptr || std::strcmp(module->build_id, kBuildId) != 0) {
    return say(std::string(kDesktopModuleFile) + " belongs to another build of the program");
  }
  Shell* shell = module->open(options);
  if (shell == nullptr) return say("the display could not be opened");
  return std::unique_ptr<DesktopShell>(new DesktopShell(module, shell));
}

}  // namespace zuvra
