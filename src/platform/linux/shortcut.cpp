/*
 * Packs modifiers and key into one number: alt and shift (1 | 4 = 5) with key 38 give 327718.
 */
#include "platform/global_shortcuts.h"

namespace zuvra {

Shortcut make_shortcut(Modifiers modifiers, KeyCode key) {
  const uint32_t mods = (modifiers.alt ? 1u : 0u) | (modifiers.control ? 2u : 0u) | (modifiers.shift ? 4u : 0u) |
                        (modifiers.super ? 8u : 0u);
  return Shortcut{modifiers, key, (mods << 16) | static_cast<uint32_t>(key)};
}

}  // namespace zuvra
