// The frontmost window on X11, by the window manager's EWMH hints, read again only when the server says something
// changed: property-change events on the root (the active window) and on the active window (its title, process and
// class), and its destruction. A call in which nothing changed makes no round trip; one after a change makes at most
// two: the root's active window, then the window's four properties asked for together.
#include <cstring>
#include <unordered_map>

#include "base/text.h"
#include "platform/foreground_source.h"
#include "platform/linux/desktop_entries.h"
#include "platform/linux/xcb_connection.h"

namespace zuvra {

namespace {

enum Atom : size_t { kNetActiveWindow, kNetWmName, kUtf8String, kNetWmPid };

constexpr uint32_t kMaxTitleWords = 4096;  // titles are read up to 16 KiB
constexpr uint32_t kMaxClassWords = 256;
constexpr size_t kMaxCachedNames = 512;

std::string_view property_bytes(const xcb_get_property_reply_t* r) {
  if (r == nullptr || r->format != 8) return {};
  return {static_cast<const char*>(xcb_get_property_value(r)),
          static_cast<size_t>(xcb_get_property_value_length(r))};
}

std::optional<uint32_t> property_word(const xcb_get_property_reply_t* r, xcb_atom_t type) {
  if (r == nullptr || r->type != type || r->format != 32 || xcb_get_property_value_length(r) < 4) return std::nullopt;
  uint32_t v = 0;
  std::memcpy(&v, xcb_get_property_value(r), sizeof v);
  return v;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string_view until_nul(std::string_view s) { return s.substr(0, s.find('\0')); }

class X11Foreground final : public ForegroundSource {
 public:
  explicit X11Foreground(X11ForegroundOptions o)
      : conn_(std::move(o.display), {"_NET_ACTIVE_WINDOW", "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_PID"}),
        entries_(o.application_dirs.empty() ? xdg_application_dirs() : std::move(o.application_dirs)) {
    conn_.on_event([this](const xcb_generic_event_t& e) { note(e); });
  }

  std::optional<ActiveWindow> active_window() override {
    xcb_connection_t* c = conn_.get();  // reads the events that came meanwhile
    if (c == nullptr) return std::nullopt;
    if (conn_.generation() != generation_) {
      // A new connection: nothing is watched yet and nothing known holds.
      generation_ = conn_.generation();
      watched_ = XCB_NONE;
      active_dirty_ = true;
      const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(c, conn_.root(), XCB_CW_EVENT_MASK, &mask);
    }
    if (active_dirty_) {
      const auto active = conn_.reply<xcb_get_property_reply_t>(
          xcb_get_property(c, 0, conn_.root(), conn_.atom(kNetActiveWindow), XCB_ATOM_WINDOW, 0, 1).sequence);
      if (!conn_.alive()) return std::nullopt;
      active_dirty_ = false;
      const auto w = static_cast<xcb_window_t>(property_word(active.get(), XCB_ATOM_WINDOW).value_or(XCB_NONE));
      if (w != watched_) watch(c, w);
    }
    if (window_dirty_) {
      window_dirty_ = false;
      cached_ = watched_ == XCB_NONE ? std::nullopt : read_window(c, watched_);
      if (!conn_.alive()) return std::nullopt;
    }
    return cached_;
  }

 private:
  // Remembers what an event says has changed.
  void note(const xcb_generic_event_t& e) {
    switch (e.response_type & 0x7f) {
      case XCB_PROPERTY_NOTIFY: {
        const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        if (p.window == conn_.root()) {
          if (p.atom == conn_.atom(kNetActiveWindow)) active_dirty_ = true;
        } else if (p.window == watched_ && (p.atom == conn_.atom(kNetWmName) || p.atom == XCB_ATOM_WM_NAME ||
                                            p.atom == conn_.atom(kNetWmPid) || p.atom == XCB_ATOM_WM_CLASS)) {
          window_dirty_ = true;
        }
        break;
      }
      case XCB_DESTROY_NOTIFY:
        if (reinterpret_cast<const xcb_destroy_notify_event_t&>(e).window == watched_) {
          active_dirty_ = true;
          window_dirty_ = true;
        }
        break;
      default:
        break;
    }
  }

  // Follows the changes of the window now active (and no longer those of the one before). The events are asked
  // for before its properties are read, so a change right after the read is not missed.
  void watch(xcb_connection_t* c, xcb_window_t w) {
    if (watched_ != XCB_NONE) {
      const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
      xcb_change_window_attributes(c, watched_, XCB_CW_EVENT_MASK, &none);
    }
    watched_ = w;
    window_dirty_ = true;
    if (w != XCB_NONE) {
      const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &mask);
    }
  }

  std::optional<ActiveWindow> read_window(xcb_connection_t* c, xcb_window_t w) {
    const unsigned net_name = xcb_get_property(c, 0, w, conn_.atom(kNetWmName), conn_.atom(kUtf8String), 0,
                                               kMaxTitleWords).sequence;
    const unsigned name =
        xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxTitleWords).sequence;
    const unsigned pid = xcb_get_property(c, 0, w, conn_.atom(kNetWmPid), XCB_ATOM_CARDINAL, 0, 1).sequence;
    const unsigned klass =
        xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, kMaxClassWords).sequence;
    const auto net_name_r = conn_.reply<xcb_get_property_reply_t>(net_name);
    const auto name_r = conn_.reply<xcb_get_property_reply_t>(name);
    const auto pid_r = conn_.reply<xcb_get_property_reply_t>(pid);
    const auto class_r = conn_.reply<xcb_get_property_reply_t>(klass);
    // An error reply means the window is gone (closed since the root named it): nothing in front.
    if (!net_name_r || !name_r || !pid_r || !class_r) return std::nullopt;

    ActiveWindow out;
    std::string_view title = until_nul(property_bytes(net_name_r.get()));
    if (!title.empty()) {
      out.title = valid_utf8(title);
    } else if (name_r->type == XCB_ATOM_STRING) {
      out.title = latin1_to_utf8(until_nul(property_bytes(name_r.get())));
    } else {
      out.title = valid_utf8(until_nul(property_bytes(name_r.get())));
    }
    out.pid = property_word(pid_r.get(), XCB_ATOM_CARDINAL).value_or(0);
    out.path = exe_of(out.pid);
    const WmClass cls = split_wm_class(property_bytes(class_r.get()));
    const Known& known = app_of(out.path, cls);
    out.app_name = known.name;
    out.desktop_id = known.desktop_id;
    out.startup_wm_class = known.startup_wm_class;
    out.wm_class = valid_utf8(cls.wm_class);
    out.wm_instance = valid_utf8(cls.instance);
    return out;
  }

  struct Known {
    std::string name;  // as a person knows it
    std::string desktop_id;
    std::string startup_wm_class;
  };

  // The application of a window, cached by executable, class and instance.
  const Known& app_of(const std::string& exe, const WmClass& cls) {
    std::string key = exe;
    key.append(1, '\0').append(cls.wm_class).append(1, '\0').append(cls.instance);
    if (auto it = known_.find(key); it != known_.end()) return it->second;
    if (known_.size() >= kMaxCachedNames) known_.clear();
    Known k{window_app_name(entries_, exe, cls), {}, {}};
    if (const DesktopEntry* e = entries_.entry_for(exe, cls.wm_class, cls.instance)) {
      k.desktop_id = e->id;
      k.startup_wm_class = e->startup_wm_class;
    }
    return known_.emplace(std::move(key), std::move(k)).first->second;
  }

  XcbConnection conn_;
  DesktopEntries entries_;
  std::unordered_map<std::string, Known> known_;  // executable, class, instance -> application

  // What the server told us so far, on the connection of `generation_`.
  uint64_t generation_ = 0;
  xcb_window_t watched_ = XCB_NONE;  // the active window, whose changes are followed
  bool active_dirty_ = true;         // the root's active window may have changed
  bool window_dirty_ = true;         // the watched window's properties may have changed
  std::optional<ActiveWindow> cached_;
};

}  // namespace

std::unique_ptr<ForegroundSource> make_x11_foreground_source(X11ForegroundOptions options) {
  return std::make_unique<X11Foreground>(std::move(options));
}

}  // namespace zuvra
