// The global hotkey that shows and hides the popup: Option+Command+F (Alt+Super+F).
#pragma once

#include "engine/routines.h"
#include "platform/global_shortcuts.h"
#include "app/app.h"

namespace zuvra {

Shortcut popup_hotkey();

// A press of the handler's own hotkey toggles the popup on the main thread; releases and other shortcuts do
// nothing.
void on_global_shortcut(App& app, const Routines& routines, const Shortcut& own, const Shortcut& shortcut,
                        ShortcutState state);

}  // namespace zuvra
