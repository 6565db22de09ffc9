// Puts the fake osascript first on PATH with a state file and a log of the scripts it received.
#pragma once

#include <stdlib.h>

#include <sstream>
#include <string>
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

 private:
  TempDir dir_;
};

}  // namespace zuvra::testing
