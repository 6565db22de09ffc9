// The program's command line: what a launch asks for, before anything starts. Each option is one row of the table
// in command_line.cpp (its text, what it does, its line in the usage).
#pragma once

#include <span>
#include <string>

namespace zuvra {

enum class LaunchAction {
  Run,           // no option: start the program
  PrintVersion,  // --version
  PrintHelp,     // --help
  Refuse,        // an argument the program does not know (the error says which)
  InstallBrowserHosts,  // --install-browser-hosts: write the host manifests of the user's browsers
  BrowserHost,   // a browser starts the program as its extension's native-messaging host
};

struct CommandLine {
  LaunchAction action = LaunchAction::Run;
  std::string error;  // for Refuse: one line without its line feed
  std::string caller;  // for BrowserHost: the extension's origin or id as the browser passed it
};

// The arguments after the program's name.
CommandLine parse_command_line(std::span<char* const> args);

// "Zuvra 0.8.4"
std::string version_text();

// A short usage, ending with a line feed.
std::string usage_text();

}  // namespace zuvra
