// A real browser for tests: Debian's Chromium (headless, its own profile, the extension loaded unpacked) or
// Firefox ESR (headless, a test profile holding the extension), with the program's host manifest where that
// browser reads it, and a private folder of our own as XDG_RUNTIME_DIR so the host finds the test's instance.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zuvra::testing {

class BrowserRun {
 public:
  enum class Kind { Chromium, Firefox };
  static bool installed(Kind kind);

  // `home` holds the profile and the host manifest; `runtime` is the browser's XDG_RUNTIME_DIR; `urls` open at start.
  // With a `display` the browser shows its windows there (and takes links from other programs); else headless.
  BrowserRun(Kind kind, const std::filesystem::path& home, const std::filesystem::path& runtime,
             const std::vector<std::string>& urls, const std::vector<std::string>& extra_args = {},
             const std::string& display = {});
  ~BrowserRun();  // ends the browser (only the process started here)
  BrowserRun(const BrowserRun&) = delete;
  BrowserRun& operator=(const BrowserRun&) = delete;

  pid_t pid() const { return pid_; }
  // Chromium only: opens a tab through the DevTools endpoint; false when it could not.
  bool open_tab(const std::string& url);
  // Chromium only: brings the open tab showing `url` to the front; false when there is none.
  bool activate_tab(const std::string& url);
  // Hands the running browser a link as another program does (`xdg-open` runs the browser with the address, which
  // passes it to the running one and ends); false when that run failed. Browsers on a display only.
  bool hand_link(const std::string& url);
  std::string log() const;

 private:
  Kind kind_;
  std::filesystem::path home_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

// The zuvra program the host manifests name (the build's).
std::filesystem::path zuvra_program();
// The extension's source folder.
std::filesystem::path extension_dir();

}  // namespace zuvra::testing
