// The test host: the headless shell, the web bridge and a dispatcher, with a few test commands and whatever the
// host's own file registers (e2e_register). It prints "popup: {address}" once the popup window exists, serves until
// its standard input closes, and keeps its files in the folder given as its first argument.
//
// Test commands:
//   e2e_echo {text}             -> {text, length}
//   e2e_emit {event, payload}   -> null; emits the event (payload: JSON text) from a thread of its own
//   e2e_subscribers             -> pages connected to the event stream
//   e2e_runs                    -> how many e2e_echo calls ran
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "e2e_host.h"
#include "platform/headless_shell.h"
#include "shell/app_config.h"
#include "shell/bridge.h"

namespace {

void register_test_commands(zuvra::App& app, zuvra::Dispatcher& commands, zuvra::Bridge& bridge) {
  using namespace zuvra;
  static std::atomic<int64_t> echo_runs{0};
  commands.add("e2e_echo", [](CommandCall& c) {
    const std::string text = c.arg<std::string>("text");
    ++echo_runs;
    return ordered_json{{"text", text}, {"length", text.size()}};
  });
  commands.add("e2e_emit", [&app](CommandCall& c) {
    const std::string event = c.arg<std::string>("event");
    const auto payload = parse_json(c.arg<std::string>("payload"));
    if (!payload) throw CommandRejected("payload is not JSON");
    std::thread([&app, event, p = ordered_json(*payload)] { app.emit(event, p); }).join();
    return ordered_json(nullptr);
  });
  commands.add("e2e_subscribers", [&bridge](CommandCall&) { return ordered_json(bridge.subscribers()); });
  commands.add("e2e_runs", [](CommandCall&) { return ordered_json(echo_runs.load()); });
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <data folder>\n", argv[0]);
    return 2;
  }
  zuvra::HeadlessShell shell({std::filesystem::path(argv[1])});
  zuvra::App app(shell);
  zuvra::Dispatcher commands;
  zuvra::Bridge bridge(app, commands);
  register_test_commands(app, commands, bridge);
  zuvra::e2e_register(app, commands);
  bridge.start();
  zuvra::connect_headless(shell, bridge);

  std::thread([&shell] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    shell.request_exit(0);
  }).detach();

  zuvra::RunHooks hooks;
  hooks.windows = {zuvra::popup_window_options()};
  hooks.setup = [&shell] {
    std::printf("popup: %s\n", shell.window("popup")->url.c_str());
    std::fflush(stdout);
  };
  const int code = shell.run(hooks);
  bridge.stop();
  return code;
}
