// User idle time (MIT-SCREEN-SAVER) and the monitor's power state (DPMS) on X11.
#include <xcb/dpms.h>
#include <xcb/screensaver.h>

#include "platform/display_sleep.h"
#include "platform/idle_source.h"
#include "platform/linux/xcb_connection.h"

namespace zuvra {

namespace {

bool has_extension(xcb_connection_t* c, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* e = xcb_get_extension_data(c, ext);
  return e != nullptr && e->present != 0;
}

class X11Idle final : public IdleSource {
 public:
  explicit X11Idle(std::string display) : conn_(std::move(display)) {}

  std::optional<std::chrono::milliseconds> idle_time() override {
    xcb_connection_t* c = conn_.get();
    if (c == nullptr || !has_extension(c, &xcb_screensaver_id)) return std::nullopt;
    const auto r = conn_.reply<xcb_screensaver_query_info_reply_t>(
        xcb_screensaver_query_info(c, conn_.root()).sequence);
    if (!r) return std::nullopt;
    return std::chrono::milliseconds(r->ms_since_user_input);
  }

 private:
  XcbConnection conn_;
};

class X11DisplaySleep final : public DisplaySleep {
 public:
  explicit X11DisplaySleep(std::string display) : conn_(std::move(display)) {}

  std::optional<bool> main_display_asleep() override {
    xcb_connection_t* c = conn_.get();
    if (c == nullptr || !has_extension(c, &xcb_dpms_id)) return std::nullopt;
    const unsigned capable = xcb_dpms_capable(c).sequence;
    const unsigned info = xcb_dpms_info(c).sequence;
    const auto capable_r = conn_.reply<xcb_dpms_capable_reply_t>(capable);
    const auto info_r = conn_.reply<xcb_dpms_info_reply_t>(info);
    if (!capable_r || !info_r || !capable_r->capable) return std::nullopt;
    if (!info_r->state) return false;
    return info_r->power_level != XCB_DPMS_DPMS_MODE_ON;
  }

 private:
  XcbConnection conn_;
};

}  // namespace

std::unique_ptr<IdleSource> make_x11_idle_source(std::string display) {
  return std::make_unique<X11Idle>(std::move(display));
}

std::unique_ptr<DisplaySleep> make_x11_display_sleep(std::string display) {
  return std::make_unique<X11DisplaySleep>(std::move(display));
}

}  // namespace zuvra
