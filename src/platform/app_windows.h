// The applications the user has open on the desktop: the processes that own a normal top-level window, and the
// processes that play or record sound right now.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zuvra {

struct WindowApp {
  int32_t pid = 0;
  std::string name;  // as the foreground source names it
  std::string exe;   // /proc/<pid>/exe; empty when unknown
};

// The processes of this user that own a normal top-level window of the X session (the window manager's
// _NET_CLIENT_LIST, windows whose _NET_WM_WINDOW_TYPE is normal or, without a type, not transient, by their
// _NET_WM_PID), once each, in list order; only windows whose WM_CLIENT_MACHINE is this host, since a process id
// means nothing on another machine. `display` empty: $DISPLAY. Empty when no X server answers.
std::vector<WindowApp> window_apps(const std::string& display = {});

// The processes that play (sink inputs) or record (source outputs) sound now, by the sound server's
// application.process.id, from `pactl -f json list ...`. Empty when the sound server or the program is absent.
std::vector<int32_t> audio_client_pids(const std::string& pactl = "pactl");

}  // namespace zuvra

namespace zuvra {

// Whether another client holds the keyboard or the pointer grabbed (a stopped client that holds a grab blocks the
// whole desktop's input): tries both grabs on the root window and lets them go. Nothing when no X server answers.
std::optional<bool> input_grabbed_elsewhere(const std::string& display = {});

// The executable of a process (/proc/<pid>/exe), or empty text when unknown.
std::string process_exe(int32_t pid);

}  // namespace zuvra
