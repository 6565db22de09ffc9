/*
 * Switches launch at login on and off by writing or removing one desktop entry, and tells its
 * state by reading that entry back. No state is cached, so a change another program makes to the
 * file shows at the next enabled() call. Both paths are settled when the object is made: an empty
 * entry path makes the state unknown and every change fail, while an empty program path stops only
 * switching on.
 */
#include "platform/linux/autostart.h"

#include <glib.h>

#include <cstdlib>
#include <fmt/format.h>
#include <system_error>

#include "base/files.h"

namespace zuvra {

namespace fs = std::filesystem;

namespace {

class XdgAutostart : public Autostart {
 public:
  XdgAutostart(fs::path file, fs::path program) : file_(std::move(file)), program_(std::move(program)) {}

  std::optional<bool> enabled() override {
    if (file_.empty()) return std::nullopt;
    std::error_code ec;
    // exists() sets ec only when the lookup itself fails, so a missing file reads as off and an
    // unreadable folder as unknown.
    if (!fs::exists(file_, ec)) return ec ? std::nullopt : std::optional<bool>(false);
    GKeyFile* entry = g_key_file_new();
    std::optional<bool> on;
    if (g_key_file_load_from_file(entry, file_.c_str(), G_KEY_FILE_NONE, nullptr)) {
      // Session managers skip an entry that is hidden or switched off.
      const bool hidden = g_key_file_get_boolean(entry, "Desktop Entry", "Hidden", nullptr);
      // The getter returns false for a missing key as well as for a written false. The error tells
      // them apart, and an entry without the key stays on.
      GError* error = nullptr;
      const bool gnome_on = g_key_file_get_boolean(entry, "Desktop Entry", "X-GNOME-Autostart-enabled", &error);
      const bool switched_off = error == nullptr && !gnome_on;
      if (error != nullptr) g_error_free(error);
      on = !hidden && !switched_off;
    }
    g_key_file_free(entry);
    return on;
  }

  std::optional<std::string> set_enabled(bool on) override {
    if (file_.empty()) return std::string("no configuration folder (HOME is not set)");
    std::error_code ec;
    if (!on) {
      // Removing a file that is not there is no error, so switching off twice succeeds.
      fs::remove(file_, ec);
      return ec ? std::optional<std::string>(ec.message()) : std::nullopt;
    }
    if (program_.empty() || !program_.is_absolute()) return std::string("the program's own path is unknown");
    const std::string path = program_.string();
    if (path.find_first_of("\n\r") != std::string::npos) return std::string("the program's path holds a line break");
    fs::create_directories(file_.parent_path(), ec);
    if (ec) return ec.message();
    const std::string text = fmt::format(
        "[Desktop Entry]\nType=Application\nName=Zuvra\nComment=Work-session tracker\nExec={}\nTerminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        desktop_exec_argument(path));
    if (!write_file_atomic(file_, text, 0644)) return fmt::format("cannot write {}", file_.string());
    return std::nullopt;
  }

 private:
  fs::path file_;
  fs::path program_;
};

fs::path own_program() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

}  // namespace

fs::path autostart_entry_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative $XDG_CONFIG_HOME is passed over in favour of $HOME.
  if (config != nullptr && config[0] == '/') return fs::path(config) / "autostart" / "app.zuvra.desktop";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return {};
  return fs::path(home) / ".config" / "autostart" / "app.zuvra.desktop";
}

std::string desktop_exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // For a$b the first loop gives "a\$b" and this one "a\\$b"; one backslash in a path ends up as
  // four.
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::shared_ptr<Autostart> xdg_autostart(fs::path file, fs::path program) {
  return std::make_shared<XdgAutostart>(std::move(file), std::move(program));
}

std::shared_ptr<Autostart> system_autostart() { return xdg_autostart(autostart_entry_file(), own_program()); }

}  // namespace zuvra
