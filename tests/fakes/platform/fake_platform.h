// Fakes of the desktop sources: each answers what the test set, and counts how often it was asked.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility.h"
#include "platform/display_sleep.h"
#include "platform/foreground_source.h"
#include "platform/idle_source.h"

namespace zuvra::testing {

class FakeForeground : public ForegroundSource {
 public:
  std::optional<ActiveWindow> window;  // nothing: no frontmost window
  int calls = 0;
  std::optional<ActiveWindow> active_window() override {
    ++calls;
    return window;
  }
};

class FakeIdle : public IdleSource {
 public:
  std::optional<std::chrono::milliseconds> idle;
  std::optional<std::chrono::milliseconds> idle_time() override { return idle; }
};

class FakeDisplaySleep : public DisplaySleep {
 public:
  std::optional<bool> asleep = false;
  std::optional<bool> main_display_asleep() override { return asleep; }
};

// An element of a fake accessibility tree: attributes by name; an attribute not set cannot be read.
class AxNode : public AxElement {
 public:
  std::map<std::string, AxValue, std::less<>> attributes;
  mutable std::vector<std::string> asked;  // every attribute read, in order

  std::optional<AxValue> attribute(std::string_view name) const override {
    asked.emplace_back(name);
    auto it = attributes.find(name);
    if (it == attributes.end()) return std::nullopt;
    return it->second;
  }
};

// A node with a role, optionally a text value, and children.
inline std::shared_ptr<AxNode> ax(std::string role, std::vector<AxElementPtr> children = {},
                                  std::optional<std::string> value = std::nullopt) {
  auto n = std::make_shared<AxNode>();
  n->attributes["AXRole"] = std::move(role);
  n->attributes["AXChildren"] = std::move(children);
  if (value) n->attributes["AXValue"] = std::move(*value);
  return n;
}

class FakeAccessibility : public AccessibilitySource {
 public:
  std::map<uint32_t, AxElementPtr> apps;
  AxElementPtr application(uint32_t pid) override {
    auto it = apps.find(pid);
    return it == apps.end() ? nullptr : it->second;
  }
};

}  // namespace zuvra::testing
