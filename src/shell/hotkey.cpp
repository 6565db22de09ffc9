/*
 * Lets only a press of the popup's own hotkey through and runs the toggle on the main thread.
 */
#include "shell/hotkey.h"

namespace zuvra {

Shortcut popup_hotkey() { return make_shortcut(Modifiers{.alt = true, .super = true}, KeyCode::F); }

void on_global_shortcut(App& app, const Routines& routines, const Shortcut& own, const Shortcut& shortcut,
                        ShortcutState state) {
  if (state != ShortcutState::Pressed || !(shortcut == own) || !routines.toggle_popup_default) return;
  // The routine is copied into the task, which may run after this call returned.
  app.post_to_main([&app, toggle = routines.toggle_popup_default] { toggle(app); });
}

}  // namespace zuvra
