// The applications an enforced break freezes, and the freezing and thawing of one process. The candidates are the
// user's processes with a normal window on the desktop; the program itself, its family, the desktop's own parts,
// communication and music applications, games and whatever plays or records sound stay running.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/process_ref.h"
#include "app/app.h"

namespace zuvra {

// Where the break lock finds the desktop and its helpers; the application provides it (tests point it at a
// private X server, a fake pactl and the built guardian).
struct BreakLockConfig {
  std::string display;             // the X display; empty: $DISPLAY
  std::string pactl = "pactl";     // the sound server's client
  std::filesystem::path guardian;  // the guardian program; empty: no process is ever frozen
};

// The application's configuration, or the defaults (no guardian) when it provides none.
BreakLockConfig break_lock_config(const App& app);

struct SuspendCandidate {
  int32_t pid = 0;
  std::string name;
  std::string exe;
};

// Why a candidate keeps running; None: it is frozen.
enum class Exemption {
  None,
  OwnProcess,        // an id of 1 or less, or the program itself
  OwnName,           // the name contains the program's
  SystemComponent,   // a named part of the system (whole name)
  Music,             // named "music"
  Communication,     // communication and music applications (part of the name)
  DesktopComponent,  // X server, window manager, panel, notifications, input method, locker... (executable or name)
  Game,              // a game or game launcher
  LiveAudio,         // plays or records sound now
};

// The desktop's own parts, by the executable's file name or the name, whatever their case.
bool is_desktop_component(std::string_view name, std::string_view exe);

// The first rule that keeps the candidate running. `audio_roots` holds the executables that play or record sound.
Exemption exemption_of(const SuspendCandidate& c, int32_t own_pid, const std::set<std::string>& audio_roots);

// The processes to freeze now, each with its start time, in the desktop's list order. Never this program, its
// ancestors or descendants, nor a process of another user.
std::vector<ProcessRef> suspendable_app_pids(const BreakLockConfig& config, int32_t own_pid);

// Stops or continues one process (SIGSTOP / SIGCONT) when its id still names the process that was chosen; false
// when a check refused or it is gone.
bool suspend_pid(const ProcessRef& p);
bool resume_pid(const ProcessRef& p);

}  // namespace zuvra
