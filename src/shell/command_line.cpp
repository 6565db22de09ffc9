/*
 * Sorts a launch into one LaunchAction. The arguments are first offered to browser_host_caller,
 * and only when it finds no caller are they matched against the option table. The usage text is
 * built from the same table, so a new row is both parsed and documented.
 */
#include "shell/command_line.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "detect/browser_host.h"

#include "shell/app_config.h"

namespace zuvra {

namespace {

struct Option {
  std::string_view text;
  LaunchAction action;
  std::string_view help;
};

constexpr Option kOptions[] = {
    {"--help", LaunchAction::PrintHelp, "show this help and exit"},
    {"--version", LaunchAction::PrintVersion, "show the version and exit"},
    {"--install-browser-hosts", LaunchAction::InstallBrowserHosts,
     "let the browsers' Zuvra extension reach Zuvra (writes their host manifests) and exit"},
};

}  // namespace

CommandLine parse_command_line(std::span<char* const> args) {
  CommandLine line;
  std::vector<std::string> texts;
  for (const char* arg : args) texts.emplace_back(arg != nullptr ? arg : "");
  // Asked before the option loop, which would refuse a browser's arguments as unknown.
  if (auto caller = browser_host_caller(texts)) return {LaunchAction::BrowserHost, {}, std::move(*caller)};
  for (const char* arg : args) {
    const std::string_view text = arg != nullptr ? arg : "";
    const Option* known = nullptr;
    for (const Option& o : kOptions) {
      if (o.text == text) known = &o;
    }
    if (known == nullptr) {
      return {LaunchAction::Refuse,
              fmt::format("zuvra: unknown {} '{}' (see zuvra --help)", text.starts_with("-") ? "option" : "argument",
                          text)};
    }
    // The loop goes on after a match, so "--help --version" prints the help, yet "--help extra" is
    // still refused.
    if (line.action == LaunchAction::Run) line.action = known->action;  // the first option asked for wins
  }
  return line;
}

std::string version_text() { return fmt::format("{} {}", kProductName, kAppVersion); }

std::string usage_text() {
  std::string text = fmt::format("Usage: zuvra [option]\nWith no option, starts {} in the system tray.\n\nOptions:\n",
                                 kProductName);
  // The longest option, --install-browser-hosts, has 23 characters, so 25 columns leave two spaces
  // before its help.
  for (const Option& o : kOptions) text += fmt::format("  {:<25}{}\n", o.text, o.help);
  return text;
}

}  // namespace zuvra
