// The native-messaging host: the program started by a browser for its extension (a mode of the `zuvra` program).
// It relays the extension's messages to the running instance over the single-instance socket and the instance's
// commands back, both in the browsers' framing, after checking each message from the browser (size, JSON object,
// known kind). It serves only this program's own extension, and only a running instance of the same user.
#pragma once

#include <filesystem>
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
};
std::vector<HostManifest> browser_host_manifests(const std::filesystem::path& program, const std::filesystem::path& home,
                                                 const std::filesystem::path& config_home);

// Writes those of the browsers this account has used (whose own configuration folder exists); one line per
// browser for the user: written, skipped, or why not.
std::vector<std::string> install_browser_hosts(const std::filesystem::path& program, const std::filesystem::path& home,
                                               const std::filesystem::path& config_home);

}  // namespace zuvra
