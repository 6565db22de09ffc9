/*
 * Runs the X11 window closer against a private Xvfb server and checks which windows it asks to
 * close. The fixture starts the server, a client that creates windows, and a sleep process whose
 * pid most of those windows carry. FakeWindowManager then takes the window manager's place on the
 * root window and collects the close requests, so that the count the closer returns can be
 * compared with the windows really asked. The sleep process has to survive, since closing is a
 * request and not a kill.
 */
#include "platform/window_closer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "base/process.h"
#include "fakes/xvfb/xvfb.h"
#include "support/temp_dir.h"

extern char** environ;

namespace zuvra {
namespace {

using testing::TempDir;
using testing::XDesktop;
using testing::XvfbServer;
using Windows = std::set<xcb_window_t>;

// Plays the window manager: holds the root's substructure redirect and collects the close requests sent to it.
class FakeWindowManager {
 public:
  explicit FakeWindowManager(const std::string& display) {
    int screen = 0;
    c_ = xcb_connect(display.c_str(), &screen);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    // X lets one client at a time select substructure redirect on a window. If another already
    // holds it on the root, the checked request returns an error and ok() is false.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_generic_error_t* error =
        xcb_request_check(c_, xcb_change_window_attributes_checked(c_, root_, XCB_CW_EVENT_MASK, &mask));
    ok_ = error == nullptr;
    std::free(error);
    const char name[] = "_NET_CLOSE_WINDOW";
    // The length leaves out the terminating zero, which is not part of an atom's name.
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, sizeof name - 1, name), nullptr);
    close_atom_ = r->atom;
    std::free(r);
  }
  ~FakeWindowManager() { xcb_disconnect(c_); }
  bool ok() const { return ok_; }

  // The windows asked to close so far. The closer's own round trip has made the server send them; this one makes
  // sure they have reached us.
  Windows close_requests() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    Windows got;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      // The top bit of the type marks events sent by another client, as close requests are, so it
      // is masked off before the comparison.
      if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        const auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
        if (m->type == close_atom_ && m->format == 32 && m->data.data32[1] == 2) got.insert(m->window);
      }
      // Polling takes events off the queue, so the next call reports just the requests that
      // arrived since this one.
      std::free(e);
    }
    return got;
  }

  void set_client_list(const std::vector<xcb_window_t>& windows) {
    const char name[] = "_NET_CLIENT_LIST";
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, sizeof name - 1, name), nullptr);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, r->atom, XCB_ATOM_WINDOW, 32,
                        static_cast<uint32_t>(windows.size()), windows.data());
    std::free(r);
    // Waiting for a reply makes sure the server has handled the property change before the closer,
    // on its own connection, reads the list.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t close_atom_ = XCB_NONE;
  bool ok_ = false;
};

class WindowCloserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(server_.start());
    desktop_ = std::make_unique<XDesktop>(server_.display());
    ASSERT_TRUE(desktop_->ok());
    // The argument vector takes pointers to non-const char, so the words are arrays and not
    // literals.
    char arg0[] = "sleep", arg1[] = "300";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(::posix_spawnp(&game_pid_, "sleep", nullptr, nullptr, argv, environ), 0);
  }
  void TearDown() override {
    if (game_pid_ > 0) {
      // Waits only once the signal has gone out; a sleep that was never signalled could block this
      // for up to 300 seconds.
      if (signal_process(game_pid_, SIGTERM)) ::waitpid(game_pid_, nullptr, 0);
    }
  }

  xcb_window_t window(const std::string& wm_class, pid_t pid) {
    const xcb_window_t w = desktop_->create_window();
    desktop_->set_class(w, lower(wm_class), wm_class);
    // The pid is just a property on the window, so a test can make a window appear to belong to
    // whichever process it likes.
    desktop_->set_cardinal(w, "_NET_WM_PID", static_cast<uint32_t>(pid));
    return w;
  }
  static std::string lower(std::string s) {
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  std::unique_ptr<WindowCloser> closer() {
    return make_x11_window_closer({.display = server_.display(), .application_dirs = {apps_.path()}});
  }
  // With WNOHANG, waitpid returns 0 while the child is running and its pid once it has ended.
  bool game_still_runs() { return ::waitpid(game_pid_, nullptr, WNOHANG) == 0; }

  XvfbServer server_;
  std::unique_ptr<XDesktop> desktop_;
  TempDir apps_;
  // Stays -1 when SetUp skips or fails before the spawn, which tells TearDown that there is
  // nothing to end.
  pid_t game_pid_ = -1;
};

TEST_F(WindowCloserTest, AsksEachWindowOfTheApplicationToCloseAndKillsNothing) {
  const xcb_window_t main = window("Fake Game", game_pid_);
  const xcb_window_t second = window("Fake Game", game_pid_);
  window("Other App", game_pid_);
  window("Fake Game", ::getpid());  // one of our own windows: never asked
  FakeWindowManager wm(server_.display());
  ASSERT_TRUE(wm.ok());

  // Of the four windows, one has another class and one carries our own pid, which leaves two.
  EXPECT_EQ(closer()->close_app_windows("Fake Game"), 2u);
  EXPECT_EQ(wm.close_requests(), (Windows{main, second}));
  EXPECT_TRUE(game_still_runs());

  EXPECT_EQ(closer()->close_app_windows("Nothing Like It"), 0u);
  EXPECT_EQ(closer()->close_app_windows(""), 0u);

  // With a window manager's client list, only the windows it manages are asked.
  wm.set_client_list({second});
  EXPECT_EQ(closer()->close_app_windows("Fake Game"), 1u);
  EXPECT_EQ(wm.close_requests(), (Windows{second}));
}

TEST(WindowCloserNoServer, WithoutADisplayNothingIsAsked) {
  // Picks a number between 60000 and 64999, far above those servers normally use; pid 12345 gives
  // :62345.
  EXPECT_EQ(make_x11_window_closer({.display = ":" + std::to_string(60000 + ::getpid() % 5000)})
                ->close_app_windows("Fake Game"),
            0u);
}

}  // namespace
}  // namespace zuvra
