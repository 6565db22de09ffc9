// User idle time (MIT-SCREEN-SAVER, SYNC) and the monitor's power state (DPMS) on X11.
#include <xcb/dpms.h>
#include <xcb/screensaver.h>
#include <xcb/sync.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/display_sleep.h"
#include "platform/idle_source.h"
#include "platform/linux/xcb_connection.h"

namespace zuvra {

namespace {

bool has_extension(xcb_connection_t* c, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* e = xcb_get_extension_data(c, ext);
  return e != nullptr && e->present != 0;
}

// The idle time is read with one query; whether the user gave input within a limit is kept from two IDLETIME
// alarms on the server (idle time reaching the limit; input bringing it back below), read from the event queue
// without a round trip. One query when the alarms are set up, on each new connection.
class X11Idle final : public IdleSource {
 public:
  explicit X11Idle(std::string display) : conn_(std::move(display)) {
    conn_.on_event([this](const xcb_generic_event_t& e) { on_event(e); });
  }

  std::optional<std::chrono::milliseconds> idle_time() override {
    xcb_connection_t* c = conn_.get();
    if (c == nullptr || !has_extension(c, &xcb_screensaver_id)) return std::nullopt;
    const auto r = conn_.reply<xcb_screensaver_query_info_reply_t>(
        xcb_screensaver_query_info(c, conn_.root()).sequence);
    if (!r) return std::nullopt;
    return std::chrono::milliseconds(r->ms_since_user_input);
  }

  std::optional<bool> input_within(std::chrono::milliseconds limit) override {
    xcb_connection_t* c = conn_.get();  // hands the alarms' events that came in to on_event
    if (c == nullptr) return std::nullopt;
    if (armed_generation_ != conn_.generation() || limit != limit_) {
      armed_generation_ = 0;
      if (!arm(c, limit)) {
        const auto idle = idle_time();  // no SYNC extension: asked each time
        if (!idle) return std::nullopt;
        return *idle < limit;
      }
    }
    return active_;
  }

 private:
  static constexpr uint32_t kAlarmMask = XCB_SYNC_CA_COUNTER | XCB_SYNC_CA_VALUE_TYPE | XCB_SYNC_CA_VALUE |
                                         XCB_SYNC_CA_TEST_TYPE | XCB_SYNC_CA_DELTA | XCB_SYNC_CA_EVENTS;

  static xcb_sync_int64_t int64(int64_t v) {
    return {static_cast<int32_t>(v >> 32), static_cast<uint32_t>(v & 0xffffffff)};
  }

  // The IDLETIME counter, or none.
  xcb_sync_counter_t idle_counter(xcb_connection_t* c) {
    const auto init = conn_.reply<xcb_sync_initialize_reply_t>(
        xcb_sync_initialize(c, XCB_SYNC_MAJOR_VERSION, XCB_SYNC_MINOR_VERSION).sequence);
    if (!init) return XCB_NONE;
    const auto list =
        conn_.reply<xcb_sync_list_system_counters_reply_t>(xcb_sync_list_system_counters(c).sequence);
    if (!list) return XCB_NONE;
    // Each entry is a counter (4 bytes), its resolution (8), the name's length (2), the name, padded to 4 bytes.
    // Read by hand: libxcb's own iterator takes the entry's header as 16 bytes with its alignment padding.
    const auto* p = reinterpret_cast<const uint8_t*>(list.get() + 1);
    const uint8_t* end = p + size_t{list->length} * 4;
    for (uint32_t i = 0; i < list->counters_len && end - p >= 14; ++i) {
      uint32_t counter = 0;
      uint16_t name_len = 0;
      std::memcpy(&counter, p, 4);
      std::memcpy(&name_len, p + 12, 2);
      if (end - p - 14 < name_len) break;
      if (std::string_view(reinterpret_cast<const char*>(p + 14), name_len) == "IDLETIME") return counter;
      p += (14 + name_len + 3) & ~size_t{3};
    }
    return XCB_NONE;
  }

  bool arm(xcb_connection_t* c, std::chrono::milliseconds limit) {
    if (!has_extension(c, &xcb_sync_id) || !has_extension(c, &xcb_screensaver_id)) return false;
    if (known_generation_ != conn_.generation()) {
      known_generation_ = conn_.generation();
      counter_ = idle_counter(c);
      idle_alarm_ = active_alarm_ = XCB_NONE;
      if (conn_.get() != c) return false;  // dropped while asking
    } else {
      if (idle_alarm_ != XCB_NONE) xcb_sync_destroy_alarm(c, idle_alarm_);
      if (active_alarm_ != XCB_NONE) xcb_sync_destroy_alarm(c, active_alarm_);
      idle_alarm_ = active_alarm_ = XCB_NONE;
    }
    if (counter_ == XCB_NONE || limit.count() < 2) return false;
    event_base_ = xcb_get_extension_data(c, &xcb_sync_id)->first_event;
    // Reaching the limit means idle; falling back below it, input. The fall is watched one millisecond below the
    // limit: the server only watches a fall below a value the idle time is strictly above, and when the first
    // alarm fires the idle time may be just at the limit. Transition alarms stay armed after they fire.
    const xcb_sync_alarm_t idle = xcb_generate_id(c);
    const xcb_sync_alarm_t active = xcb_generate_id(c);
    xcb_sync_create_alarm_value_list_t v{counter_, XCB_SYNC_VALUETYPE_ABSOLUTE, int64(limit.count()),
                                         XCB_SYNC_TESTTYPE_POSITIVE_TRANSITION, int64(0), 1};
    const auto idle_cookie = xcb_sync_create_alarm_aux_checked(c, idle, kAlarmMask, &v);
    v.value = int64(limit.count() - 1);
    v.testType = XCB_SYNC_TESTTYPE_NEGATIVE_TRANSITION;
    const auto active_cookie = xcb_sync_create_alarm_aux_checked(c, active, kAlarmMask, &v);
    // Alarm events sent before this query are older than its answer.
    const auto query = xcb_screensaver_query_info(c, conn_.root());
    const auto r = conn_.reply<xcb_screensaver_query_info_reply_t>(query.sequence);
    if (!r) return false;
    // The query's reply came, so the alarms' errors, if any, are in already: no further wait here.
    for (const auto cookie : {idle_cookie, active_cookie}) {
      xcb_generic_error_t* error = xcb_request_check(c, cookie);
      if (error != nullptr) {
        std::free(error);
        return false;
      }
    }
    idle_alarm_ = idle;
    active_alarm_ = active;
    query_sequence_ = query.sequence;
    active_ = std::chrono::milliseconds(r->ms_since_user_input) < limit;
    limit_ = limit;
    armed_generation_ = conn_.generation();
    return true;
  }

  void on_event(const xcb_generic_event_t& e) {
    if (armed_generation_ == 0 || (e.response_type & 0x7f) != event_base_ + XCB_SYNC_ALARM_NOTIFY) return;
    if (static_cast<int32_t>(e.full_sequence - query_sequence_) < 0) return;
    const auto& n = reinterpret_cast<const xcb_sync_alarm_notify_event_t&>(e);
    if (n.alarm == idle_alarm_) active_ = false;
    if (n.alarm == active_alarm_) active_ = true;
  }

  XcbConnection conn_;
  uint64_t known_generation_ = 0;  // the connection counter_ was read on
  uint64_t armed_generation_ = 0;  // the connection the alarms are set on; 0: none
  xcb_sync_counter_t counter_ = XCB_NONE;
  xcb_sync_alarm_t idle_alarm_ = XCB_NONE;
  xcb_sync_alarm_t active_alarm_ = XCB_NONE;
  uint8_t event_base_ = 0;
  uint32_t query_sequence_ = 0;
  std::chrono::milliseconds limit_{0};
  bool active_ = true;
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
