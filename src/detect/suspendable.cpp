/*
 * Picks the processes an enforced break may freeze and sends them the stop and continue signals.
 * suspendable_app_pids takes the applications with windows, gathers what is using sound, and
 * passes each application through exemption_of, then through checks on its process id, family and
 * user. What remains is returned as process references, which suspend_pid and resume_pid take, so
 * a caller should keep the list it froze in order to thaw the same processes.
 */
#include "detect/suspendable.h"

#include <array>
#include <csignal>

#include "base/log.h"
#include "base/text.h"
#include "detect/foreground.h"
#include "platform/app_windows.h"
#include "platform/process_guard.h"

namespace zuvra {

namespace {

constexpr std::string_view kOwnName = "zuvra";

// Compared with the whole lower-cased name, so "Dock" is spared by this list but "Docker" is not.
constexpr std::array<std::string_view, 14> kSystemComponents = {
    "dock",          "finder",           "spotlight",          "wallpaper",
    "loginwindow",   "windowserver",     "controlcenter",      "control center",
    "systemuiserver", "screen sharing",  "universalcontrol",   "notificationcenter",
    "notification center", "textinputmenuagent"};

// Searched for inside the name, so "zoom.us" and "Microsoft Teams (work)" both match. A short
// entry added here would spare every application whose name happens to contain it.
constexpr std::array<std::string_view, 14> kCommunication = {
    "discord", "zoom", "microsoft teams", "ms-teams", "teams", "slack", "facetime",
    "webex",   "skype", "signal", "spotify", "apple music", "tidal", "deezer"};

// The desktop's own processes on Linux, by executable file name (lower case).
constexpr std::string_view kDesktopComponents[] = {
    // X servers
    "x", "xorg", "xvfb", "xwayland", "xephyr", "xnest", "xvnc",
    // window managers and compositors
    "xfwm4", "mutter", "kwin_x11", "kwin_wayland", "openbox", "i3", "sway", "awesome", "bspwm", "herbstluftwm",
    "fluxbox", "icewm", "jwm", "marco", "metacity", "muffin", "compiz", "enlightenment", "fvwm", "fvwm3", "dwm",
    "xmonad", "qtile", "picom", "compton", "xcompmgr", "budgie-wm",
    // desktop shells, panels, docks and desktops
    "gnome-shell", "plasmashell", "cinnamon", "budgie-panel", "mate-panel", "xfce4-panel", "xfdesktop", "lxpanel",
    "lxqt-panel", "tint2", "polybar", "waybar", "plank", "cairo-dock", "docky", "latte-dock", "gnome-flashback",
    "caja-desktop", "nemo-desktop", "desktop-icons", "wrapper-2.0",
    // session managers
    "gnome-session-binary", "xfce4-session", "ksmserver", "lxsession", "mate-session", "cinnamon-session",
    "systemd", "xfsettingsd",
    // notification daemons
    "dunst", "notify-osd", "xfce4-notifyd", "mako", "notification-daemon", "mate-notification-daemon",
    // input methods
    "ibus-daemon", "ibus-x11", "ibus-ui-gtk3", "ibus-extension-gtk3", "fcitx", "fcitx5", "uim-xim",
    "onboard", "florence",
    // screen readers and accessibility
    "orca", "at-spi-bus-launcher", "at-spi2-registryd",
    // screen lockers
    "xscreensaver", "light-locker", "i3lock", "slock", "xsecurelock", "gnome-screensaver", "mate-screensaver",
    "cinnamon-screensaver", "xfce4-screensaver", "kscreenlocker_greet", "xss-lock", "xautolock",
    // polkit agents
    "polkit-gnome-authentication-agent-1", "polkit-kde-authentication-agent-1", "polkit-mate-authentication-agent-1",
    "lxpolkit", "lxqt-policykit-agent", "xfce-polkit",
    // the message bus and the sound server
    "dbus-daemon", "dbus-broker", "dbus-launch", "pulseaudio", "pipewire", "pipewire-pulse", "wireplumber",
};

// Families of helpers named by a common beginning.
constexpr std::string_view kDesktopComponentPrefixes[] = {"gsd-", "xdg-desktop-portal", "xdg-permission-store",
                                                          "gvfs", "evolution-", "kded", "ibus-"};

// Expects text that is already lower case. Full names are tried first, then beginnings:
// "gsd-power" is in no list but matches through "gsd-".
bool listed(std::string_view lowered) {
  for (std::string_view c : kDesktopComponents) {
    if (lowered == c) return true;
  }
  for (std::string_view p : kDesktopComponentPrefixes) {
    if (lowered.starts_with(p)) return true;
  }
  return false;
}

std::string file_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

BreakLockConfig break_lock_config(const App& app) {
  if (const auto* config = app.try_service<BreakLockConfig>()) return *config;
  return BreakLockConfig{};
}

bool is_desktop_component(std::string_view name, std::string_view exe) {
  // Either match is enough. "/usr/bin/Xorg" becomes "xorg" and is found whatever the window calls
  // itself; the name is the second chance when the executable is unknown or not listed.
  if (!exe.empty() && listed(lower_ascii(file_name(exe)))) return true;
  return !name.empty() && listed(lower_unicode(trim_unicode(name)));
}

// The rules run in order and the first match gives the reason. suspendable_app_pids skips a
// candidate for any reason but None, so the order changes what is reported, not who is frozen.
Exemption exemption_of(const SuspendCandidate& c, int32_t own_pid, const std::set<std::string>& audio_roots) {
  // Zero and negative ids address process groups when signalled, and 1 is the init process, so
  // none of them may become a target.
  if (c.pid <= 1 || c.pid == own_pid) return Exemption::OwnProcess;
  const std::string lowered = lower_unicode(c.name);
  if (lowered.find(kOwnName) != std::string::npos) return Exemption::OwnName;
  for (std::string_view s : kSystemComponents) {
    if (lowered == s) return Exemption::SystemComponent;
  }
  const std::string trimmed = lower_unicode(trim_unicode(c.name));
  // Must be the whole name: as a part it would spare anything with "music" in its title. "Apple
  // Music" is still covered by the next list.
  if (trimmed == "music") return Exemption::Music;
  for (std::string_view s : kCommunication) {
    if (trimmed.find(s) != std::string::npos) return Exemption::Communication;
  }
  if (is_desktop_component(c.name, c.exe)) return Exemption::DesktopComponent;
  if (is_distraction_app(c.name, "")) return Exemption::Game;
  // An unknown executable cannot be matched here; such a process is spared for sound only by its
  // id, in suspendable_app_pids.
  if (!audio_roots.empty() && !c.exe.empty() && audio_roots.contains(c.exe)) return Exemption::LiveAudio;
  return Exemption::None;
}

std::vector<ProcessRef> suspendable_app_pids(const BreakLockConfig& config, int32_t own_pid) {
  const std::vector<WindowApp> apps = window_apps(config.display);
  // With no windows there is nothing to freeze, so the sound server is not asked.
  if (apps.empty()) return {};

  // What plays or records sound, by executable: a helper process of the same program counts for it.
  std::set<std::string> audio_roots;
  std::set<int32_t> audio_pids;
  for (int32_t pid : audio_client_pids(config.pactl)) {
    // The id is kept even when the executable cannot be found, so the process that holds the sound
    // is still recognised.
    audio_pids.insert(pid);
    if (std::string exe = process_exe(pid); !exe.empty()) audio_roots.insert(std::move(exe));
  }
  if (!audio_roots.empty()) log_ts("Break lock: {} app(s) exempt for live audio", audio_roots.size());

  std::vector<ProcessRef> out;
  for (const WindowApp& app : apps) {
    const SuspendCandidate c{app.pid, app.name, app.exe};
    if (exemption_of(c, own_pid, audio_roots) != Exemption::None) continue;
    // These checks follow the name rules because they need the live process id: a direct sound
    // user, a relative of this program or another user's process is dropped.
    if (audio_pids.contains(app.pid) || is_own_family(app.pid) || !same_user(app.pid)) continue;
    // A process that yields no reference, for instance because it has just ended, is left out. The
    // start time in the reference lets a later signal tell it from a new process that was given
    // the same id.
    if (const auto ref = process_ref(app.pid)) out.push_back(*ref);
  }
  return out;
}

// SIGSTOP cannot be caught or ignored, so the process gets no chance to save or react first; it
// stands still until SIGCONT arrives.
bool suspend_pid(const ProcessRef& p) { return signal_checked(p, SIGSTOP); }

bool resume_pid(const ProcessRef& p) { return signal_checked(p, SIGCONT); }

}  // namespace zuvra
