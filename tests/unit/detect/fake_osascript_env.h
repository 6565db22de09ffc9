// Puts the fake osascript first on PATH with a state file and a log of the scripts it received.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process_cache.h"
#include "support/temp_dir.h"

namespace zuvra::testing {

class FakeOsascript {
 public:
  FakeOsascript() {
    ::setenv("ZUVRA_FAKE_OSASCRIPT_STATE", (dir_ / "state.json").c_str(), 1);
    ::setenv("ZUVRA_FAKE_OSASCRIPT_LOG", (dir_ / "scripts.log").c_str(), 1);
    install();
    set_state(json::object());
  }
  ~FakeOsascript() { forget_missing_programs(); }

  // PATH with the fake first, or without any osascript.
  void install() { ::setenv("PATH", FAKE_OSASCRIPT_DIR ":/usr/bin:/bin", 1); }
  void uninstall() { ::setenv("PATH", "/usr/bin:/bin", 1); }

  void set_state(const json& state) { write_text(dir_ / "state.json", state.dump()); }

  // The script of every call so far (the argument after "-e"), in order.
  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "scripts.log").value_or(""));
    std::string line;
    while (std::getline(in, line)) {
      const json args = json::parse(line);
      out.push_back(args.size() == 2 && args[0] == "-e" ? args[1].get<std::string>() : "<bad arguments>");
    }
    return out;
  }
  void clear_scripts() { write_text(dir_ / "scripts.log", ""); }

  // The scripts once at least `n` have arrived (scripts started without waiting arrive later); gives up after a
  // generous while and returns what came.
  std::vector<std::string> wait_for_scripts(size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> got = scripts();
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = scripts();
    }
    return got;
  }

  // The scripts started without waiting, once `expected` of them have arrived: a marker script is started last
  // and waited for too, so a script that should not have come has had its chance to show up. The marker is not
  // returned.
  std::vector<std::string> settle(size_t expected) const {
    static const std::string kMarker = "tell application \"Zuvra Test Marker\" to quit";
    spawn_if_installed({"osascript", "-e", kMarker});
    std::vector<std::string> got = wait_for_scripts(expected + 1);
    std::erase(got, kMarker);
    return got;
  }

  // The state file as the fake left it.
  json state() const { return json::parse(read_file(dir_ / "state.json").value_or("{}")); }
  // The state once `ready` holds for it (a script started without waiting changes it later).
  template <class F>
  json wait_for_state(F ready) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    json got = state();
    while (!ready(got) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = state();
    }
    return got;
  }

 private:
  TempDir dir_;
};

}  // namespace zuvra::testing
