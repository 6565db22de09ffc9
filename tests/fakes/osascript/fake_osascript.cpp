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
//        "error": "text"}}}                      every script to it fails with this message
//
// A script it does not know, byte for byte, fails with "syntax error".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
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

int answer(const json& state, const std::string& script) {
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
