// An application's accessibility tree, as far as reading a browser's address field needs it: elements with named
// attributes whose values are text, lists of elements, or something else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zuvra {

class AxElement;
using AxElementPtr = std::shared_ptr<const AxElement>;

// A value that is neither text nor a list of elements (a number, a point, a flag...).
struct AxOther {};
using AxValue = std::variant<AxOther, std::string, std::vector<AxElementPtr>>;

class AxElement {
 public:
  virtual ~AxElement() = default;
  // The attribute's value ("AXRole", "AXValue", "AXChildren"...), or nothing when it cannot be read.
  virtual std::optional<AxValue> attribute(std::string_view name) const = 0;
};

class AccessibilitySource {
 public:
  virtual ~AccessibilitySource() = default;
  // The element of the application with that process id, or null.
  virtual AxElementPtr application(uint32_t pid) = 0;
};

// This platform's source. Linux has none yet: every application reads as no element.
std::unique_ptr<AccessibilitySource> make_accessibility_source();

}  // namespace zuvra
