// System-wide keyboard shortcuts: a key with modifiers that reaches the program whatever window is in front.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/shell.h"

namespace zuvra {

enum class KeyCode : uint32_t { F = 'F' };

struct Shortcut {
  Modifiers modifiers;
  KeyCode key = KeyCode::F;
  uint32_t id = 0;  // derived from the modifiers and the key

  bool operator==(const Shortcut& o) const {
    return modifiers.alt == o.modifiers.alt && modifiers.control == o.modifiers.control &&
           modifiers.shift == o.modifiers.shift && modifiers.super == o.modifiers.super && key == o.key && id == o.id;
  }
};

// A shortcut with its identifier computed from the modifiers and the key.
Shortcut make_shortcut(Modifiers modifiers, KeyCode key);

enum class ShortcutState { Pressed, Released };

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Where presses and releases of the registered shortcuts go (any thread).
  virtual void set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) = 0;
  // Registers the shortcut; the reason when it cannot.
  virtual std::optional<std::string> register_shortcut(const Shortcut& shortcut) = 0;
};

}  // namespace zuvra
