// A fake osascript for tests. Called as `osascript -e <script>`, it appends its arguments as one JSON array line to
// $ZUVRA_FAKE_OSASCRIPT_LOG, then answers the scripts the program sends to browsers and System Events from the JSON
// state file $ZUVRA_FAKE_OSASCRIPT_STATE:
//
//   {"frontmost": "Finder",                      System Events' frontmost process (absent: an error)
//    "hang": false,                              never answer (the caller's time limit must end it)
//    "browsers": {"Google Chrome": {             by AppleScript name; a browser not listed is not running
//        "url": "https://a.example/", "title": "A",    null reads "missing value"
//        "tab_output": "raw text",               printed instead of url and title by the tab script
//        "private": false,                       mode "incognito" / Arc's incognito "true"
//        "denied": false,                        every script to it fails with the automation refusal (-1743)
//        "error": "text",                        every script to it fails with this message
//        "windows": [{"tabs": ["https://a.example/", ...], "active": 0}]}}}   front window first
//
// The enforcement scripts act on "windows" and write the state file back: parking sets the front window's active
// tab and switches back to the work tab; the restore scripts set parked tabs (those that begin with the block-page
// prefix, compared ignoring ASCII case) back to the address after their first "#"; the parked-tab listing prints
// them one a line; a quit removes the browser (any other application quits silently); a notification is accepted.
//
// A script it does not know, byte for byte, fails with "syntax error".
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>
#include <thread>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

int fail(const std::string& message, int code = 1) {
  std::cerr << message << "\n";
  return code;
}

std::string text_or_missing(const json& b, const char* key) {
  if (!b.contains(key) || b[key].is_null()) return "missing value";
  return b[key].get<std::string>();
}

// Matches a script against a pattern in which "@" stands for the contents of one AppleScript string literal and
// "%" for a list of them separated by ", "; the literals are unescaped into `out`, one vector a placeholder.
bool match(std::string_view script, std::string_view pattern, std::vector<std::vector<std::string>>& out) {
  out.clear();
  auto literal = [&](std::string& text) {
    for (size_t i = 0; i < script.size(); ++i) {
      if (script[i] == '\\' && i + 1 < script.size()) {
        text += script[++i];
      } else if (script[i] == '"') {
        script.remove_prefix(i);
        return true;
      } else {
        text += script[i];
      }
    }
    return false;
  };
  for (size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] == '@') {
      out.emplace_back(1);
      if (!literal(out.back()[0])) return false;
    } else if (pattern[p] == '%') {
      out.emplace_back();
      while (true) {
        if (script.empty() || script[0] != '"') return false;
        script.remove_prefix(1);
        out.back().emplace_back();
        if (!literal(out.back().back())) return false;
        script.remove_prefix(1);
        if (!script.starts_with(", ")) break;
        script.remove_prefix(2);
      }
      continue;
    } else {
      if (script.empty() || script[0] != pattern[p]) return false;
      script.remove_prefix(1);
    }
  }
  return script.empty();
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool starts_with_ci(const std::string& s, const std::string& prefix) {
  return lower(s.substr(0, prefix.size())) == lower(prefix);
}

void save(const json& state) {
  const char* file = std::getenv("ZUVRA_FAKE_OSASCRIPT_STATE");
  if (file == nullptr) return;
  const std::string tmp = std::string(file) + "." + std::to_string(::getpid());
  std::ofstream(tmp) << state.dump();
  std::rename(tmp.c_str(), file);
}

constexpr const char* kChromiumPark = "tell application \"@\"\nset URL of active tab of front window to \"@\"\nend tell";
constexpr const char* kChromiumParkBack =
    "tell application \"@\"\nset URL of active tab of front window to \"@\"\ntry\nset _ts to tabs of front window\n"
    "repeat with _i from 1 to (count of _ts)\nif (URL of (item _i of _ts) as string) is \"@\" then\n"
    "set active tab index of front window to _i\nexit repeat\nend if\nend repeat\nend try\nend tell";
constexpr const char* kSafariPark = "tell application \"Safari\"\nset URL of current tab of front window to \"@\"\nend tell";
constexpr const char* kSafariParkBack =
    "tell application \"Safari\"\nset URL of current tab of front window to \"@\"\ntry\n"
    "set current tab of front window to (first tab of front window whose URL is \"@\")\nend try\nend tell";
constexpr const char* kQuit = "tell application \"@\" to quit";
constexpr const char* kNotification = "display notification \"@\" with title \"@\"";
constexpr const char* kRestoreHead =
    "tell application \"@\"\nif it is running then\ntry\nrepeat with _w in windows\nrepeat with _t in tabs of _w\n"
    "set _u to (URL of _t as string)\nif _u starts with \"@\" then\n"
    "set AppleScript's text item delimiters to \"#\"\nset _p to text items of _u\nif (count of _p) > 1 then\n"
    "set _orig to (items 2 thru -1 of _p) as text\nset AppleScript's text item delimiters to \"\"\n";
constexpr const char* kRestoreTail =
    "end if\nset AppleScript's text item delimiters to \"\"\nend if\nend repeat\nend repeat\nend try\nend if\nend tell";
constexpr const char* kParkedList =
    "tell application \"@\"\nif it is running then\nset _out to \"\"\ntry\nrepeat with _w in windows\n"
    "repeat with _t in tabs of _w\nset _u to (URL of _t as string)\n"
    "if _u starts with \"@\" then set _out to _out & _u & linefeed\nend repeat\nend repeat\nend try\n"
    "return _out\nend if\nend tell";

// The parked tabs of a browser: each tab's address, as a reference into the state.
std::vector<json*> parked_tabs(json& browser, const std::string& prefix) {
  std::vector<json*> out;
  if (!browser.contains("windows")) return out;
  for (json& w : browser["windows"]) {
    for (json& t : w["tabs"]) {
      const std::string url = t.get<std::string>();
      if (starts_with_ci(url, prefix) && url.find('#') != std::string::npos) out.push_back(&t);
    }
  }
  return out;
}

// The scripts that park, quit, restore and notify; nothing when the script is none of them.
std::optional<int> answer_enforcement(json& state, const std::string& script) {
  std::vector<std::vector<std::string>> m;
  if (match(script, kNotification, m)) return 0;
  if (match(script, kQuit, m)) {
    if (state.contains("browsers")) state["browsers"].erase(m[0][0]);
    save(state);
    return 0;
  }
  std::string name, address, work;
  bool park = false, back = false;
  if (match(script, kSafariParkBack, m)) {
    name = "Safari", address = m[0][0], work = m[1][0], park = back = true;
  } else if (match(script, kSafariPark, m)) {
    name = "Safari", address = m[0][0], park = true;
  } else if (match(script, kChromiumParkBack, m) && m[0][0] != "Safari") {
    name = m[0][0], address = m[1][0], work = m[2][0], park = back = true;
  } else if (match(script, kChromiumPark, m) && m[0][0] != "Safari") {
    name = m[0][0], address = m[1][0], park = true;
  }
  json& browsers = state["browsers"];
  if (park) {
    if (!browsers.contains(name)) return fail("execution error: " + name + " got an error: Application isn't running. (-600)");
    json& b = browsers[name];
    if (!b.contains("windows") || b["windows"].empty()) return fail("execution error: Can't get front window. (-1728)");
    json& front = b["windows"][0];
    front["tabs"][front.value("active", 0)] = address;
    if (back) {
      for (size_t i = 0; i < front["tabs"].size(); ++i) {
        if (lower(front["tabs"][i].get<std::string>()) == lower(work)) {
          front["active"] = i;
          break;
        }
      }
    }
    save(state);
    return 0;
  }
  const std::string restore_all = std::string(kRestoreHead) + "set URL of _t to _orig\n" + kRestoreTail;
  const std::string restore_some =
      std::string(kRestoreHead) + "if {%} contains _u then\nset URL of _t to _orig\nend if\n" + kRestoreTail;
  const bool all = match(script, restore_all, m);
  const bool some = !all && match(script, restore_some, m);
  const bool list = !all && !some && match(script, kParkedList, m);
  if (!all && !some && !list) return std::nullopt;
  name = m[0][0];
  if (!browsers.contains(name)) return 0;  // "if it is running" is false
  json& b = browsers[name];
  if (b.value("denied", false)) return fail("execution error: Not authorized to send Apple events to " + name + ". (-1743)");
  for (json* tab : parked_tabs(b, m[1][0])) {
    const std::string url = tab->get<std::string>();
    bool chosen = all;
    if (some) {
      for (const std::string& a : m[2]) chosen = chosen || lower(a) == lower(url);
    }
    if (list) std::cout << url << "\n";
    if (chosen) *tab = url.substr(url.find('#') + 1);
  }
  if (list) {
    std::cout << "\n";
  } else {
    save(state);
  }
  return 0;
}

int answer(json& state, const std::string& script) {
  if (std::optional<int> code = answer_enforcement(state, script)) return *code;
  std::smatch m;
  if (script == "tell app \"System Events\" to get name of first process whose frontmost is true") {
    if (!state.contains("frontmost")) return fail("execution error: System Events got an error. (-1728)");
    std::cout << state["frontmost"].get<std::string>() << "\n";
    return 0;
  }
  const json browsers = state.value("browsers", json::object());
  auto browser = [&](const std::string& name) -> const json* {
    auto it = browsers.find(name);
    return it == browsers.end() ? nullptr : &*it;
  };
  static const std::regex running(R"re(application "([^"\\]+)" is running)re");
  if (std::regex_match(script, m, running)) {
    const json* b = browser(m[1]);
    std::cout << (b != nullptr ? "true" : "false") << "\n";
    return 0;
  }
  static const std::regex chromium_tab(
      "tell application \"([^\"\\\\]+)\"\nset t to active tab of front window\nget \\(URL of t\\) & \"\n\" & "
      "\\(title of t\\)\nend tell");
  static const std::regex mode(R"re(tell application "([^"\\]+)" to get mode of front window)re");
  static const std::regex active_url(R"re(tell application "([^"\\]+)" to get URL of active tab of front window)re");
  std::string name, kind;
  if (script ==
      "tell application \"Safari\"\nset t to current tab of front window\nget (URL of t) & \"\n\" & (name of "
      "t)\nend tell") {
    name = "Safari", kind = "tab";
  } else if (script == "tell application \"Safari\" to get URL of current tab of front window") {
    name = "Safari", kind = "url";
  } else if (script == "tell application \"Arc\" to get incognito of front window") {
    name = "Arc", kind = "incognito";
  } else if (std::regex_match(script, m, chromium_tab) && m[1] != "Safari") {
    name = m[1], kind = "tab";
  } else if (std::regex_match(script, m, mode) && m[1] != "Safari") {
    name = m[1], kind = "mode";
  } else if (std::regex_match(script, m, active_url) && m[1] != "Safari") {
    name = m[1], kind = "url";
  } else {
    return fail("syntax error: the fake does not know this script");
  }
  const json* b = browser(name);
  if (b == nullptr) return fail("execution error: " + name + " got an error: Application isn't running. (-600)");
  if (b->value("denied", false)) {
    return fail("execution error: Not authorized to send Apple events to " + name + ". (-1743)");
  }
  if (b->contains("error")) return fail((*b)["error"].get<std::string>());
  const bool is_private = b->value("private", false);
  if (kind == "tab") {
    if (b->contains("tab_output")) {
      std::cout << (*b)["tab_output"].get<std::string>() << "\n";
    } else {
      std::cout << text_or_missing(*b, "url") << "\n" << text_or_missing(*b, "title") << "\n";
    }
  } else if (kind == "url") {
    std::cout << text_or_missing(*b, "url") << "\n";
  } else if (kind == "mode") {
    std::cout << (is_private ? "incognito" : "normal") << "\n";
  } else {
    std::cout << (is_private ? "true" : "false") << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  json args = json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  if (const char* log = std::getenv("ZUVRA_FAKE_OSASCRIPT_LOG")) {
    std::ofstream(log, std::ios::app) << args.dump() << "\n";
  }
  if (argc != 3 || std::string(argv[1]) != "-e") return fail("usage: osascript -e <script>", 2);
  json state = json::object();
  if (const char* file = std::getenv("ZUVRA_FAKE_OSASCRIPT_STATE")) {
    std::ifstream in(file);
    if (in) state = json::parse(in, nullptr, false);
    if (state.is_discarded()) return fail("fake osascript: bad state file", 3);
  }
  if (state.value("hang", false)) {
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return answer(state, argv[2]);
}
