/*
 * Finds the name a person knows an application by, from a window's class or its executable. The
 * folders are walked in order of precedence, each entry file is parsed into a DesktopEntry, and
 * index() files the entries under several kinds of key that map to positions in entries_. Each
 * lookup first calls refresh(), which rebuilds entries and maps together when a folder's time
 * stamp has changed. Lookups thus change shared state without a lock, and a pointer from one may
 * dangle after the next.
 */
#include "platform/linux/desktop_entries.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"

namespace zuvra {

namespace fs = std::filesystem;

namespace {

// 1 << 20 is 1,048,576 bytes; a longer file is skipped whole, not cut.
constexpr std::uintmax_t kMaxEntryBytes = 1 << 20;

// Each backslash is taken together with the character after it in a single pass, so an escaped
// backslash followed by n stays a backslash and an n. An unknown escape loses its backslash, and
// one at the very end of the value is kept.
std::string unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: out += v[i];
    }
  }
  return out;
}

// The program an Exec line starts: its first word (quotes honoured), past "env" and its VAR=value words.
std::string exec_program(std::string_view exec) {
  // env FOO=1 "/opt/my app/run" %U splits into four words; "env" and FOO=1 are passed over and
  // /opt/my app/run is returned. The value has been through unescape() before, so the backslashes
  // met here belong to the quoting.
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted && c == '\\' && i + 1 < exec.size()) {
      word += exec[++i];
    } else if (c == '"') {
      quoted = !quoted;
      // Remembers that the word had quotes, so that "" counts as a word although it is empty.
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any || !word.empty()) words.push_back(std::move(word));
      word.clear();
      any = false;
    } else {
      word += c;
    }
  }
  if (any || !word.empty()) words.push_back(std::move(word));
  size_t i = 0;
  if (i < words.size() && fs::path(words[i]).filename() == "env") {
    ++i;
    while (i < words.size() && words[i].find('=') != std::string::npos) ++i;
  }
  return i < words.size() ? words[i] : std::string();
}

// A name with a slash is resolved as a path, a bare one is looked for along $PATH. Symbolic links
// are followed in both cases, because /proc/<pid>/exe, which the result is compared with, names
// the final file. Empty when nothing is found.
std::string resolve_program(const std::string& program) {
  std::error_code ec;
  if (program.find('/') != std::string::npos) {
    const fs::path p = fs::canonical(program, ec);
    return ec ? std::string() : p.string();
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      const fs::path p = fs::canonical(candidate, ec);
      if (!ec) return p.string();
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

// An executable that cannot be resolved, for example because its file is gone, is still looked up
// under the path as given.
std::string canonical_or_self(const std::string& file) {
  std::error_code ec;
  const fs::path p = fs::canonical(file, ec);
  return ec ? file : p.string();
}

template <class Map>
std::optional<size_t> find(const Map& map, const std::string& key) {
  // An empty key can be stored, as by an id that ends in a dot, and a window without a class must
  // not match it.
  if (key.empty()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// A folder that is missing or unreadable gets the least time, so its appearance later counts as a
// change.
fs::file_time_type stamp(const fs::path& dir) {
  std::error_code ec;
  const auto t = fs::last_write_time(dir, ec);
  return ec ? fs::file_time_type::min() : t;
}

// The keys a locale's names go by, best first.
std::vector<std::string> locale_keys(std::string_view locale) {
  std::vector<std::string> keys;
  const size_t at = locale.find('@');
  const std::string_view modifier = at == std::string_view::npos ? std::string_view() : locale.substr(at + 1);
  std::string_view base = locale.substr(0, at);
  base = base.substr(0, base.find('.'));
  // These locales have no translations: with no keys the plain Name stays.
  if (base.empty() || base == "C" || base == "POSIX") return keys;
  const size_t us = base.find('_');
  const std::string_view lang = base.substr(0, us);
  const bool country = us != std::string_view::npos;
  if (country && !modifier.empty()) keys.push_back(fmt::format("{}@{}", base, modifier));
  if (country) keys.emplace_back(base);
  if (!modifier.empty()) keys.push_back(fmt::format("{}@{}", lang, modifier));
  keys.emplace_back(lang);
  return keys;
}

// The file's text, or nothing when it is larger than an entry can be. Few system calls: folders of applications
// hold hundreds of entries.
std::optional<std::string> read_entry_file(const fs::path& file) {
  // O_NONBLOCK keeps the open from waiting should the path turn out to be a FIFO; it makes no
  // difference to a regular file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxEntryBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (static_cast<size_t>(n) < sizeof buf) break;  // a short read of a regular file is its end
  }
  ::close(fd);
  return text;
}

// "Network; ;Office;" gives Network and Office: blank items and the closing semicolon add nothing.
std::vector<std::string> split_list(std::string_view v) {
  std::vector<std::string> out;
  while (!v.empty()) {
    const size_t semi = v.find(';');
    if (std::string_view item = trim_ascii(v.substr(0, semi)); !item.empty()) out.emplace_back(item);
    if (semi == std::string_view::npos) break;
    v.remove_prefix(semi + 1);
  }
  return out;
}

}  // namespace

std::string messages_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // A variable that is set but empty counts as unset, and the next one is asked.
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::optional<DesktopEntry> parse_desktop_entry(const std::string& text, std::string id, std::string_view locale) {
  DesktopEntry e;
  e.id = std::move(id);
  const std::vector<std::string> keys = locale_keys(locale);
  size_t best_rank = keys.size();  // rank of the localised name taken so far; keys.size() means none
  std::string_view rest = text;
  bool in_group = false;
  bool application = false, hidden = false;
  std::string name, localised;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view l = trim_ascii(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      // The first group after [Desktop Entry] ends the reading, so the Name and Exec of an action
      // group cannot replace the application's own. Groups before it are skipped.
      if (in_group) break;
      in_group = l == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_ascii(l.substr(0, eq));
    const std::string value = unescape(trim_ascii(l.substr(eq + 1)));
    if (key == "Type") application = value == "Application";
    else if (key == "Name") name = value;
    else if (key.starts_with("Name[") && key.ends_with("]") && !keys.empty()) {
      // For "Name[de]", 8 characters long, this takes 2 from position 5: "de".
      const std::string_view tag = key.substr(5, key.size() - 6);
      // Only ranks better than the one already taken are tried, so the order of lines in the file
      // does not matter. With keys de_CH and de, Name[de] is taken at rank 1 and a later
      // Name[de_CH] replaces it at rank 0; the other way round, Name[de] finds no rank left to
      // try.
      for (size_t rank = 0; rank < best_rank; ++rank) {
        if (keys[rank] == tag) {
          localised = value;
          best_rank = rank;
          break;
        }
      }
    } else if (key == "Icon") e.icon = value;
    else if (key == "Categories") e.categories = split_list(value);
    else if (key == "StartupWMClass") e.startup_wm_class = value;
    else if (key == "Exec" || key == "TryExec") {
      std::string program = exec_program(value);
      if (!program.empty()) e.programs.push_back(std::move(program));
    } else if (key == "Hidden") hidden = value == "true";
    else if (key == "NoDisplay") e.no_display = value == "true";
  }
  e.name = !localised.empty() ? std::move(localised) : std::move(name);
  if (!application || hidden || e.name.empty()) return std::nullopt;
  return e;
}

std::vector<fs::path> xdg_data_dirs() {
  std::vector<fs::path> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  const bool has_home = home != nullptr && *home != '\0';
  if (data_home != nullptr && *data_home != '\0') {
    dirs.emplace_back(data_home);
  } else if (has_home) {
    dirs.push_back(fs::path(home) / ".local/share");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  // An empty $XDG_DATA_DIRS counts as unset. This decides both the list used here and whether the
  // export folders are added below.
  const bool defaults = data_dirs == nullptr || *data_dirs == '\0';
  std::string_view list = defaults ? "/usr/local/share:/usr/share" : data_dirs;
  while (!list.empty()) {
    const size_t colon = list.find(':');
    const std::string_view d = list.substr(0, colon);
    if (!d.empty()) dirs.emplace_back(d);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  if (defaults) {
    // A session that sets nothing still has the applications Flatpak and Snap install.
    if (has_home) dirs.push_back(fs::path(home) / ".local/share/flatpak/exports/share");
    dirs.emplace_back("/var/lib/flatpak/exports/share");
    dirs.emplace_back("/var/lib/snapd/desktop");
  }
  return dirs;
}

std::vector<fs::path> xdg_application_dirs() {
  std::vector<fs::path> dirs = xdg_data_dirs();
  for (auto& d : dirs) d /= "applications";
  return dirs;
}

DesktopEntries::DesktopEntries(std::vector<fs::path> dirs) : dirs_(std::move(dirs)) {}

void DesktopEntries::refresh() {
  std::vector<fs::file_time_type> stamps;
  // The stamps are taken before the folders are read. A change made during the reading then leaves
  // an older stamp behind and brings another reading at the next lookup; stamps taken afterwards
  // would hide it.
  for (const auto& d : dirs_) stamps.push_back(stamp(d));
  if (loaded_ && stamps == stamps_) return;
  stamps_ = std::move(stamps);
  loaded_ = true;
  index(read_desktop_entries(dirs_, messages_locale()));
}

std::vector<DesktopEntry> read_desktop_entries(const std::vector<fs::path>& dirs, std::string_view locale) {
  std::vector<DesktopEntry> found;
  std::unordered_map<std::string, bool> seen_ids;  // an id in an earlier folder hides the same id later
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // Files directly in dir have depth 0. Folders at depth 4 are not entered, so an entry can
      // lie at most four folders down, which also bounds the walk.
      if (it.depth() > 3) it.disable_recursion_pending();
      const fs::path& file = it->path();
      // An error from is_regular_file() skips this file only, because increment() sets ec anew
      // before the loop tests it.
      if (file.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
      // kde/editor.desktop becomes kde-editor. Only the last extension goes, so
      // org.example.App.desktop keeps its dots.
      std::string id = file.lexically_relative(dir).replace_extension().string();
      for (char& c : id) {
        if (c == '/') c = '-';
      }
      // The id is claimed before the file is read or parsed. That is how a Hidden entry, for which
      // parsing returns nothing, still keeps later folders from supplying the same id.
      if (!seen_ids.emplace(id, true).second) continue;
      const auto text = read_entry_file(file);
      if (!text) continue;
      if (auto e = parse_desktop_entry(*text, std::move(id), locale)) {
        e->file = file;
        found.push_back(std::move(*e));
      }
    }
  }
  return found;
}

void DesktopEntries::index(std::vector<DesktopEntry> entries) {
  // Replacing the entries makes every stored position and every pointer handed out by entry_for()
  // stale, so all the maps are emptied in the same step.
  entries_ = std::move(entries);
  for (auto* m : {&by_wm_class_, &by_wm_class_lower_, &by_id_lower_, &by_program_file_, &by_program_base_}) m->clear();
  // Visible entries first, so a hidden helper entry never names an application that has a visible one.
  for (bool hidden_pass : {false, true}) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      const DesktopEntry& e = entries_[i];
      if (e.no_display != hidden_pass) continue;
      if (!e.startup_wm_class.empty()) {
        // emplace() leaves a key that is already present alone, which is what gives the earlier
        // entry precedence; assigning through operator[] would let the last one win.
        by_wm_class_.emplace(e.startup_wm_class, i);
        by_wm_class_lower_.emplace(lower_ascii(e.startup_wm_class), i);
      }
      const std::string id = lower_ascii(e.id);
      by_id_lower_.emplace(id, i);
      // Reverse-domain ids (org.example.App) also answer to their last part.
      if (const size_t dot = id.rfind('.'); dot != std::string::npos) by_id_lower_.emplace(id.substr(dot + 1), i);
      for (const std::string& program : e.programs) {
        // A program that is not installed resolves to nothing and is filed under its base name
        // alone.
        if (std::string file = resolve_program(program); !file.empty()) by_program_file_.emplace(file, i);
        by_program_base_.emplace(fs::path(program).filename().string(), i);
      }
    }
  }
}

std::optional<std::string> DesktopEntries::name_for(const std::string& exe, const std::string& wm_class,
                                                    const std::string& wm_instance) {
  const DesktopEntry* e = entry_for(exe, wm_class, wm_instance);
  if (e == nullptr) return std::nullopt;
  // The name is copied out, so unlike entry_for()'s pointer it outlives the next lookup.
  return e->name;
}

const DesktopEntry* DesktopEntries::entry_for(const std::string& exe, const std::string& wm_class,
                                              const std::string& wm_instance) {
  refresh();
  // The steps run from the surest match to the loosest, and the first hit ends the search. The
  // window class goes before the executable, which is asked only when neither class nor instance
  // leads to an entry.
  std::optional<size_t> hit = find(by_wm_class_, wm_class);
  if (!hit) hit = find(by_wm_class_lower_, lower_ascii(wm_class));
  if (!hit) hit = find(by_wm_class_lower_, lower_ascii(wm_instance));
  if (!hit) hit = find(by_id_lower_, lower_ascii(wm_class));
  if (!hit) hit = find(by_id_lower_, lower_ascii(wm_instance));
  if (!hit && !exe.empty()) {
    hit = find(by_program_file_, canonical_or_self(exe));
    if (!hit) hit = find(by_program_base_, fs::path(exe).filename().string());
  }
  if (!hit) return nullptr;
  return &entries_[*hit];
}

std::string exe_of(uint32_t pid) {
  if (pid == 0) return {};
  char buf[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink() adds no terminator and cuts a long target without an error, so a result that fills
  // the buffer may be incomplete and is treated as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

WmClass split_wm_class(std::string_view bytes) {
  auto until_nul = [](std::string_view s) { return s.substr(0, s.find('\0')); };
  WmClass out;
  out.instance = std::string(until_nul(bytes));
  // With "editor", NUL, "Editor", NUL the instance has 6 bytes and the class starts at 7. The
  // min() holds the start within the bytes when there is no NUL, where substr() would otherwise
  // throw; the class is then empty.
  out.wm_class = std::string(until_nul(bytes.substr(std::min(bytes.size(), out.instance.size() + 1))));
  return out;
}

std::string window_app_name(DesktopEntries& entries, const std::string& exe, const WmClass& cls) {
  if (auto name = entries.name_for(exe, cls.wm_class, cls.instance)) return *name;
  // Class and instance are raw bytes set by the window's owner and need not be UTF-8.
  if (!cls.wm_class.empty()) return valid_utf8(cls.wm_class);
  if (!cls.instance.empty()) return valid_utf8(cls.instance);
  return valid_utf8(fs::path(exe).filename().string());
}

}  // namespace zuvra
