// A desktop module of another build: its table has this build's version and size, but another build's identity.
// The program must not load it (it would call code that does not match its own).
#include "platform/desktop_module.h"

extern "C" __attribute__((visibility("default"))) const zuvra::DesktopModule* zuvra_desktop_module() {
  static const zuvra::DesktopModule table{zuvra::kDesktopModuleVersion, sizeof(zuvra::DesktopModule),
                                          "another build"};
  return &table;
}
