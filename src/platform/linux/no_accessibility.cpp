// Reading another application's accessibility tree has no source on Linux yet: every application has no element,
// so the address-field walk finds nothing.
#include "platform/accessibility.h"

namespace zuvra {

namespace {

class NoAccessibility final : public AccessibilitySource {
 public:
  AxElementPtr application(uint32_t) override { return nullptr; }
};

}  // namespace

std::unique_ptr<AccessibilitySource> make_accessibility_source() { return std::make_unique<NoAccessibility>(); }

}  // namespace zuvra
