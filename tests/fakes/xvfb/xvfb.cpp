/*
 * Launches Xvfb as a child process and, over separate xcb connections, plays both the applications
 * and the window manager on it. XvfbServer holds the child's pid and display number; an XDesktop
 * connects to the string its display() gives, so start() has to succeed first. The XDesktop
 * setters queue their property requests and end in sync(), so a client that reads afterwards finds
 * the new value. After a failed connection the XDesktop holds null, so ok() must be checked before
 * windows are made.
 */
#include "fakes/xvfb/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

extern char** environ;

namespace zuvra::testing {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);

// Gives the child's pid, or -1 when the spawn failed. `args` is taken by value because argv needs
// writable char pointers, and these point into its strings.
pid_t spawn_xvfb(std::vector<std::string> args, int displayfd_write) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The server is told "-displayfd 3", so the pipe's write end has to be descriptor 3 in the
  // child.
  if (displayfd_write >= 0) posix_spawn_file_actions_adddup2(&fa, displayfd_write, 3);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Does not block: waitpid gives 0 while the child runs. A true result has also reaped it, so the
// pid must not be signalled or waited for again.
bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

bool XvfbServer::installed() { return program_exists("Xvfb"); }

XvfbServer::~XvfbServer() { stop(); }

bool XvfbServer::start(std::optional<int> number) {
  stop();
  std::vector<std::string> common = {"-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  if (number) {
    const std::string n = std::to_string(*number);
    // Either trace of a server counts as taken: for 5, the lock file /tmp/.X5-lock or the socket
    // /tmp/.X11-unix/X5.
    if (::access(("/tmp/.X" + n + "-lock").c_str(), F_OK) == 0 ||
        ::access(("/tmp/.X11-unix/X" + n).c_str(), F_OK) == 0) {
      return false;  // taken
    }
    std::vector<std::string> args = {"Xvfb", ":" + n};
    args.insert(args.end(), common.begin(), common.end());
    pid_ = spawn_xvfb(args, -1);
    if (pid_ < 0) return false;
    number_ = *number;
    while (std::chrono::steady_clock::now() < deadline) {
      if (exited(pid_)) break;  // before connecting: a server that lost the race may have found another's
      // xcb_connect returns an object even on failure, so each attempt is disconnected, whether or
      // not it got through.
      xcb_connection_t* c = xcb_connect(display().c_str(), nullptr);
      const bool up = xcb_connection_has_error(c) == 0;
      xcb_disconnect(c);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return false;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3"};
  args.insert(args.end(), common.begin(), common.end());
  // The parent closes its write end right after this, so a server that exits early shows as end of
  // file and ends the loop before the deadline.
  pid_ = spawn_xvfb(args, p[1]);
  ::close(p[1]);
  std::string text;
  // The number may arrive in pieces, so only the newline completes it: "1" then "2\n" is display
  // 12, not 1.
  while (pid_ >= 0 && text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, 200) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  // Reached without a newline after a failed spawn, an early exit or the deadline; stop() does
  // nothing when there is no pid.
  if (text.find('\n') == std::string::npos) {
    stop();
    return false;
  }
  number_ = std::atoi(text.c_str());
  return true;
}

void XvfbServer::stop() {
  if (pid_ <= 0) return;
  // A paused server would leave SIGTERM pending and the waitpid below would block, so it is
  // continued first.
  signal_process(pid_, SIGCONT);
  if (signal_process(pid_, SIGTERM)) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

void XvfbServer::pause() {
  signal_process(pid_, SIGSTOP);
}

void XvfbServer::resume() {
  signal_process(pid_, SIGCONT);
}

XDesktop::XDesktop(const std::string& display) {
  int screen = 0;
  c_ = xcb_connect(display.c_str(), &screen);
  if (xcb_connection_has_error(c_)) {
    xcb_disconnect(c_);
    c_ = nullptr;
    return;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
  // The screen number comes from the display string: ":7" gives 0 and keeps the first root, ":7.1"
  // steps once.
  for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
  root_ = it.data->root;
}

XDesktop::~XDesktop() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

// Creates the atom if the server lacks it (only_if_exists is 0) and waits for the reply; no reply
// gives XCB_NONE.
xcb_atom_t XDesktop::atom(const std::string& name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  const xcb_atom_t a = r != nullptr ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

xcb_window_t XDesktop::create_window() {
  const xcb_window_t w = xcb_generate_id(c_);
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 10, 10, 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_map_window(c_, w);
  sync();
  return w;
}

void XDesktop::destroy_window(xcb_window_t w) {
  xcb_destroy_window(c_, w);
  sync();
}

void XDesktop::set_utf8(xcb_window_t w, const std::string& property, const std::string& value) {
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(property), atom("UTF8_STRING"), 8,
                      static_cast<uint32_t>(value.size()), value.data());
  sync();
}

void XDesktop::set_latin1(xcb_window_t w, const std::string& property, const std::string& value) {
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(property), XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(value.size()), value.data());
  sync();
}

void XDesktop::set_cardinal(xcb_window_t w, const std::string& property, uint32_t value) {
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(property), XCB_ATOM_CARDINAL, 32, 1, &value);
  if (property == "_NET_WM_PID") {
    // As toolkits do (and the window manager hints ask): a process id comes with the machine it runs on.
    utsname u{};
    if (::uname(&u) == 0) {
      const std::string host = u.nodename;
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8,
                          static_cast<uint32_t>(host.size()), host.data());
    }
  }
  sync();
}

// WM_CLASS is two strings, each ended by a null byte: "xterm" and "XTerm" make 12 bytes.
void XDesktop::set_class(xcb_window_t w, const std::string& instance, const std::string& wm_class) {
  std::string value = instance;
  value.append(1, '\0').append(wm_class).append(1, '\0');
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(value.size()), value.data());
  sync();
}

void XDesktop::set_atoms(xcb_window_t w, const std::string& property, const std::vector<std::string>& atom_names) {
  std::vector<xcb_atom_t> atoms;
  for (const auto& name : atom_names) atoms.push_back(atom(name));
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(property), XCB_ATOM_ATOM, 32,
                      static_cast<uint32_t>(atoms.size()), atoms.data());
  sync();
}

void XDesktop::set_transient_for(xcb_window_t w, xcb_window_t owner) {
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &owner);
  sync();
}

void XDesktop::set_client_list(const std::vector<xcb_window_t>& windows) {
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                      static_cast<uint32_t>(windows.size()), windows.data());
  sync();
}

// With XCB_NONE the property still exists and holds 0, unlike after remove_active(), which deletes
// it but leaves _NET_SUPPORTED naming it.
void XDesktop::set_active(xcb_window_t w) {
  const xcb_atom_t supported = atom("_NET_ACTIVE_WINDOW");
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM, 32, 1, &supported);
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, supported, XCB_ATOM_WINDOW, 32, 1, &w);
  sync();
}

// Fails when another client already holds the grab. Nothing here releases it, so it lasts until
// this connection closes.
bool XDesktop::grab_keyboard() {
  xcb_grab_keyboard_reply_t* r = xcb_grab_keyboard_reply(
      c_, xcb_grab_keyboard(c_, 0, root_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
  const bool ok = r != nullptr && r->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(r);
  return ok;
}

void XDesktop::remove_active() {
  xcb_delete_property(c_, root_, atom("_NET_ACTIVE_WINDOW"));
  sync();
}

// The server handles one connection's requests in order, so a reply to this cheap query means all
// earlier ones are done; its content is not used.
void XDesktop::sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

}  // namespace zuvra::testing
