// The native-messaging host: the program started by a browser for its extension (a mode of the `zuvra` program).
// It relays the extension's messages to the running instance over the single-instance socket and the instance's
// commands back, both in the browsers' framing, after checking each message from the browser (size, JSON object,
// known kind). It serves only this program's own extension, and only a running instance of the same user.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuvra {

inline constexpr std::string_view kBrowserHostName = "app.zuvra.browser_host";
// The extension's ids: pinned by its public key in Chromium-family browsers, by its manifest in Firefox.
inline constexpr std::string_view kChromiumExtensionId = "llflkhoikffaknigiemjgjhonkieddoh";
inline constexpr std::string_view kFirefoxExtensionId = "tabs@zuvra.app";

// The caller when these arguments (after the program's name) are a browser starting its host: Chromium-family
// browsers pass the extension's origin ("chrome-extension://<id>/", maybe a --parent-window option after it),
// Firefox the host manifest's path and the extension's id. Nothing for any other launch.
std::optional<std::string> browser_host_caller(std::span<const std::string> args);

// Whether the caller is this program's own extension.
bool is_our_extension(std::string_view caller);

// Why the process that asked the running program for a browser channel is not this program's own host started by
// a browser, or nothing when it is: its executable is this program's very file, its arguments are a browser's
// start of the host for our extension, and its parent is a browser's program as the system installed it (owned by
// the system, in a system folder; a copy named after a browser elsewhere is none). Anything else of the same user
// could otherwise pose as the extension, make up the tab in front and be handed the block page's address.
std::optional<std::string> browser_host_refusal(int32_t peer_pid);

// The running program's handler of browser channels: takes the link (accept_browser_link) only from its own host
// started by a browser, and closes any other at once.
void accept_browser_channel(int fd, int32_t peer_pid);

// Relays between the browser (`in_fd`, `out_fd`) and the running instance whose socket is in `instance_dir`, until
// either side ends. Returns the exit status: 0 after a relay, 1 when it could not start (the browser is told why
// in an error message).
int run_browser_host(std::string_view caller, const std::filesystem::path& instance_dir, int in_fd = 0,
                     int out_fd = 1);

// The host manifests a user's browsers read: one per browser, in the user's own configuration folders.
struct HostManifest {
  std::string browser;          // "Chromium", "Firefox"...
  std::filesystem::path file;   // .../NativeMessagingHosts/app.zuvra.browser_host.json
  std::string text;
  std::vector<std::string> programs;  // the browser's programs, any of which on the system means it is installed
};
std::vector<HostManifest> browser_host_manifests(const std::filesystem::path& program, const std::filesystem::path& home,
                                                 const std::filesystem::path& config_home);

// Whether a program of that name is on PATH or in one of the system's program folders.
bool browser_program_installed(const std::string& name);

// Writes the manifest of every browser that is installed (one of its programs is there, by `installed`) or that
// this account has used (its own configuration folder exists), making the folders it needs; one line per browser
// for the user: written (and where), not installed, or why not.
std::vector<std::string> install_browser_hosts(const std::filesystem::path& program, const std::filesystem::path& home,
                                               const std::filesystem::path& config_home,
                                               const std::function<bool(const std::string&)>& installed =
                                                   browser_program_installed);

}  // namespace zuvra
