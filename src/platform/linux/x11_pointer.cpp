// The pointer's position on X11.
#include "platform/linux/xcb_connection.h"
#include "platform/pointer.h"

namespace zuvra {

namespace {

class X11Pointer final : public PointerSource {
 public:
  explicit X11Pointer(std::string display) : conn_(std::move(display)) {}

  std::optional<PointerPosition> position() override {
    xcb_connection_t* c = conn_.get();
    if (c == nullptr) return std::nullopt;
    const auto r = conn_.reply<xcb_query_pointer_reply_t>(xcb_query_pointer(c, conn_.root()).sequence);
    if (!r || !r->same_screen) return std::nullopt;
    return PointerPosition{static_cast<double>(r->root_x), static_cast<double>(r->root_y)};
  }

 private:
  XcbConnection conn_;
};

}  // namespace

std::unique_ptr<PointerSource> make_x11_pointer_source(std::string display) {
  return std::make_unique<X11Pointer>(std::move(display));
}

}  // namespace zuvra
