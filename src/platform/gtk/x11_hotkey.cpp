// Global shortcuts through an X11 key grab on the root window, on a connection of their own.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// The header has a struct member called explicit, a keyword in C++, so the word is renamed just
// while the header is read.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/gtk_shell.h"

namespace zuvra {

namespace {

constexpr xcb_keysym_t kAltL = 0xffe9, kAltR = 0xffea, kSuperL = 0xffeb, kSuperR = 0xffec, kNumLock = 0xff7f;

struct Grab {
  Shortcut shortcut;
  xcb_keycode_t keycode = 0;
  uint16_t modifiers = 0;  // the shortcut's own modifier bits, without the lock keys
  // Set when a press is delivered and cleared by the release; deliver uses it to drop repeats, and
  // releases whose press was not delivered.
  bool down = false;
};

// register_shortcut places the grabs on the caller's thread, and one reader thread turns key
// events into handler calls. mutex_ covers the grab list and the handler, which both sides use.
class X11Shortcuts : public GlobalShortcuts {
 public:
  explicit X11Shortcuts(std::string display) : display_(std::move(display)) {}

  // The write to wake_ gets the reader out of its endless poll. It must be joined before the rest
  // is freed, since it uses the connection and the descriptor until it returns.
  ~X11Shortcuts() override {
    if (wake_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof(one));
    }
    if (reader_.joinable()) reader_.join();
    if (symbols_ != nullptr) xcb_key_symbols_free(symbols_);
    if (c_ != nullptr) xcb_disconnect(c_);
    if (wake_ >= 0) ::close(wake_);
  }

  void set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) override {
    std::lock_guard<std::mutex> l(mutex_);
    handler_ = std::move(handler);
  }

  // Returns nullopt on success and a message on failure; a failed shortcut is not added to grabs_.
  std::optional<std::string> register_shortcut(const Shortcut& shortcut) override {
    std::lock_guard<std::mutex> l(mutex_);
    if (!connect()) return std::string("no X11 display");
    Grab g;
    g.shortcut = shortcut;
    // Setting bit 0x20 turns a capital into its small letter, which has the same value as its
    // keysym: K is 0x4b and becomes 0x6b, k.
    const xcb_keysym_t sym = static_cast<xcb_keysym_t>(shortcut.key) | 0x20;  // the lower-case letter
    if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, sym)) {
      g.keycode = codes[0];
      std::free(codes);
    }
    if (g.keycode == 0) return std::string("the key has no key code on this keyboard");
    // Which modifier bit Alt, Super or Num Lock sits on depends on the keyboard mapping, so it is
    // looked up; the third argument is the customary bit.
    const uint16_t alt = modifier_of({kAltL, kAltR}, XCB_MOD_MASK_1);
    const uint16_t super = modifier_of({kSuperL, kSuperR}, XCB_MOD_MASK_4);
    const uint16_t num_lock = modifier_of({kNumLock}, XCB_MOD_MASK_2);
    g.modifiers = static_cast<uint16_t>((shortcut.modifiers.alt ? alt : 0) | (shortcut.modifiers.super ? super : 0) |
                                        (shortcut.modifiers.control ? XCB_MOD_MASK_CONTROL : 0) |
                                        (shortcut.modifiers.shift ? XCB_MOD_MASK_SHIFT : 0));
    locks_ = static_cast<uint16_t>(XCB_MOD_MASK_LOCK | num_lock);
    // The server matches a grab's modifiers exactly, so each state of the lock keys needs its own
    // grab. Control with Shift is 0x05; with Caps Lock at 0x02 and Num Lock at 0x10 the four grabs
    // are 0x05, 0x07, 0x15 and 0x17.
    const uint16_t variants[] = {0, XCB_MOD_MASK_LOCK, num_lock, static_cast<uint16_t>(XCB_MOD_MASK_LOCK | num_lock)};
    std::vector<xcb_void_cookie_t> cookies;
    for (uint16_t v : variants) {
      cookies.push_back(xcb_grab_key_checked(c_, 0, root_, static_cast<uint16_t>(g.modifiers | v), g.keycode,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    bool refused = false;
    for (auto cookie : cookies) {
      if (xcb_generic_error_t* e = xcb_request_check(c_, cookie)) {
        refused = true;
        std::free(e);
      }
    }
    // One refusal gives up all four, or the shortcut would work or not depending on the lock keys.
    if (refused) {
      for (uint16_t v : variants) xcb_ungrab_key(c_, g.keycode, root_, static_cast<uint16_t>(g.modifiers | v));
      xcb_flush(c_);
      return std::string("the key combination is taken by another program");
    }
    grabs_.push_back(g);
    if (!reader_.joinable()) reader_ = std::thread([this] { read_events(); });
    return std::nullopt;
  }

 private:
  bool connect() {
    if (c_ != nullptr) return true;
    xcb_connection_t* c = xcb_connect(display_.empty() ? nullptr : display_.c_str(), nullptr);
    // xcb_connect returns an object even when it fails, and that still has to be released with
    // xcb_disconnect. c_ stays null, so the next registration tries again.
    if (c == nullptr || xcb_connection_has_error(c)) {
      if (c != nullptr) xcb_disconnect(c);
      return false;
    }
    c_ = c;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    symbols_ = xcb_key_symbols_alloc(c_);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A held key then repeats as presses alone, with one release at the end.
    if (auto* x = xcb_xkb_use_extension_reply(c_, xcb_xkb_use_extension(c_, 1, 0), nullptr)) {
      if (x->supported) {
        // Without this flag a held key sends a release before each repeated press, and deliver
        // would report every repeat as a new press.
        const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
        std::free(xcb_xkb_per_client_flags_reply(
            c_, xcb_xkb_per_client_flags(c_, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
      }
      std::free(x);
    }
    return true;
  }

  // The modifier bit that one of the keysyms sits on; the usual bit when none does.
  uint16_t modifier_of(std::initializer_list<xcb_keysym_t> syms, uint16_t fallback) {
    auto* reply = xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr);
    if (reply == nullptr) return fallback;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
    const int per = reply->keycodes_per_modifier;
    uint16_t found = 0;
    for (int mod = 0; mod < 8 && found == 0; ++mod) {
      for (int k = 0; k < per && found == 0; ++k) {
        // The table has eight rows, one for each modifier bit, with `per` key codes in each. With
        // 4 per row, entry 1 of row 6 is codes[25], and a match there gives 1 << 6, or 0x40. Code
        // 0 marks an unused place.
        const xcb_keycode_t code = codes[mod * per + k];
        if (code == 0) continue;
        for (int col = 0; col < 4 && found == 0; ++col) {
          const xcb_keysym_t s = xcb_key_symbols_get_keysym(symbols_, code, col);
          for (xcb_keysym_t want : syms) {
            if (s == want) found = static_cast<uint16_t>(1u << mod);
          }
        }
      }
    }
    std::free(reply);
    return found != 0 ? found : fallback;
  }

  void read_events() {
    pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) continue;
      if ((fds[1].revents & POLLIN) != 0) return;
      if (xcb_connection_has_error(c_)) return;
      // One read can bring in several events, and those already in the library's queue no longer
      // make the socket readable, so the queue is emptied before the next poll.
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        // The top bit only marks events sent by another client; it is masked off to leave the
        // plain type.
        const uint8_t type = e->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
          const auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
          // Taking the lock bits out makes the state comparable with Grab::modifiers: 0x15 without
          // 0x12 is 0x05.
          deliver(k->detail, static_cast<uint16_t>(k->state & ~locks_), type == XCB_KEY_PRESS);
        }
        std::free(e);
      }
      if (xcb_connection_has_error(c_)) return;
    }
  }

  void deliver(xcb_keycode_t code, uint16_t state, bool pressed) {
    std::function<void(const Shortcut&, ShortcutState)> handler;
    std::optional<Shortcut> hit;
    {
      std::lock_guard<std::mutex> l(mutex_);
      for (Grab& g : grabs_) {
        if (g.keycode != code) continue;
        if (pressed) {
          // The low eight bits are the modifiers; the pointer buttons sit above them and do not
          // matter here. A release is matched by key code alone, because the modifiers may be let
          // go before the key.
          if ((state & 0xff) != g.modifiers || g.down) continue;  // a repeat of a held key is no new press
          g.down = true;
        } else {
          if (!g.down) continue;
          g.down = false;
        }
        hit = g.shortcut;
        break;
      }
      handler = handler_;
    }
    // Called on the reader thread with the lock released, so the handler may itself call
    // set_handler or register_shortcut.
    if (hit && handler) handler(*hit, pressed ? ShortcutState::Pressed : ShortcutState::Released);
  }

  std::string display_;
  std::mutex mutex_;
  std::function<void(const Shortcut&, ShortcutState)> handler_;
  std::vector<Grab> grabs_;
  uint16_t locks_ = 0;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  xcb_key_symbols_t* symbols_ = nullptr;
  int wake_ = -1;
  std::thread reader_;
};

}  // namespace

// No connection is opened here: an unreachable display shows up as the message from the first
// register_shortcut. An empty name leaves the choice to the DISPLAY variable.
std::unique_ptr<GlobalShortcuts> make_x11_global_shortcuts(std::string display) {
  return std::make_unique<X11Shortcuts>(std::move(display));
}

}  // namespace zuvra
