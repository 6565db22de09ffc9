// The correction test's host: the program's own commands, routines and shared states, with a scripted clock, a
// foreground the test chooses and browser tabs read from the fake osascript, plus a few commands that play the
// desktop's part:
//   e2e_start_session         -> bool; a session starts as the arming window would start it
//   e2e_front {app, url}      -> null; that application is in front from now on, its active tab at `url`
//   e2e_passes {count, secs}  -> null; `count` detection passes, each `secs` after the previous one
//   e2e_state                 -> {candidate, open, workSites, distractionSites, settings: {the settings pages'
//                                values}}
//   e2e_refuse_writes {on}    -> null; the database file (and its log) made immutable, or writable again: the
//                                kernel refuses every write, also through the open connection
// The user's distraction list starts with one entry written the way a person might type it.
#include <stdlib.h>

#include <memory>

#include "account/account_state.h"
#include "base/clock.h"
#include "base/files.h"
#include "engine/detection_loop.h"
#include "engine/session_start.h"
#include "e2e_host.h"
#include "fakes/platform/fake_platform.h"
#include "session/shared_states.h"
#include "shell/popup_anchor.h"
#include "shell/run.h"
#include "support/file_faults.h"

namespace zuvra {

namespace {

struct Desk {
  ScriptedClock clock{system_local(1'741'000'000'000'000'000)};
  ClockOverride use_clock{clock};
  testing::FakeForeground* front = nullptr;
  DesktopSources sources;
  Routines routines = program_routines();
  LoopState loop = new_loop_state();
  std::filesystem::path tabs;  // the fake osascript's state
};

}  // namespace

void e2e_register(App& app, Dispatcher& commands) {
  auto* desk = new Desk();  // lives as long as the process
  desk->tabs = app.data_dir() / "osascript.json";
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (std::string(FAKE_OSASCRIPT_DIR) + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  ::setenv("ZUVRA_FAKE_OSASCRIPT_STATE", desk->tabs.c_str(), 1);
  write_file_atomic(desk->tabs, "{}");

  auto fg = std::make_unique<testing::FakeForeground>();
  desk->front = fg.get();
  desk->front->window = ActiveWindow{"main.cpp - Code", "Code", "/usr/bin/code", 42};
  desk->sources.foreground = std::move(fg);
  desk->sources.idle = std::make_unique<testing::FakeIdle>();
  desk->sources.display = std::make_unique<testing::FakeDisplaySleep>();
  desk->sources.accessibility = std::make_unique<testing::FakeAccessibility>();

  auto opened = Storage::open(app.data_dir() / "zuvra.db");
  if (!opened) throw std::runtime_error(opened.error().message);
  AppSettings settings;
  settings.onboarding_complete = true;
  settings.ai_classification = false;
  settings.distraction_domains = {"https://www.News.example/"};
  register_session_states(app, std::move(opened).value(), settings);
  app.manage<AccountState>(kAccountLockName, AccountState{.signed_in = true});
  app.manage<PopupAnchor>(kAnchorLock);
  app.provide(desk->routines);
  register_program_commands(commands);

  commands.add("e2e_start_session", [](CommandCall& c) {
    return ordered_json(begin_session(c.app, "Code", "main.cpp - Code", std::nullopt, std::nullopt, false, 0,
                                      std::nullopt)
                                      .is_done());
  });
  commands.add("e2e_front", [desk](CommandCall& c) {
    const std::string name = c.arg<std::string>("app");
    const std::string url = c.arg<std::string>("url");
    desk->front->window = ActiveWindow{name, name, "/usr/bin/" + name, 43};
    json tabs = json::object();
    if (!url.empty()) tabs["browsers"][name] = {{"url", url}, {"title", "A page"}};
    write_file_atomic(desk->tabs, tabs.dump());
    return ordered_json(nullptr);
  });
  commands.add("e2e_passes", [desk](CommandCall& c) {
    const uint64_t count = c.arg<uint64_t>("count");
    const uint64_t secs = c.arg<uint64_t>("secs");
    for (uint64_t i = 0; i < count; ++i) {
      desk->clock.advance_secs(static_cast<int64_t>(secs));
      detection_pass(c.app, desk->routines, desk->sources, desk->loop);
    }
    return ordered_json(nullptr);
  });
  commands.add("e2e_refuse_writes", [](CommandCall& c) {
    const bool on = c.arg<bool>("on");
    const auto file = c.app.data_dir() / "zuvra.db";
    if (on) {
      c.app.state<Storage>().with([](Storage& db) { (void)db.run("PRAGMA wal_checkpoint(TRUNCATE)"); });
    }
    for (const auto& f : {file, std::filesystem::path(file.string() + "-wal")}) {
      if (!testing::set_immutable(f, on) && on) throw CommandRejected("cannot make " + f.string() + " immutable here");
    }
    return ordered_json(nullptr);
  });
  commands.add("e2e_state", [](CommandCall& c) {
    const AppSettings s = c.app.state<AppSettings>().with([](const AppSettings& record) { return record; });
    const ordered_json values = {{"armMinutes", s.arm_minutes},     {"breakMinutes", s.break_minutes},
                                 {"responseMode", s.response_mode}, {"focusMode", s.focus_mode},
                                 {"quietHours", s.quiet_hours_enabled}, {"quietStart", s.quiet_start},
                                 {"quietEnd", s.quiet_end},         {"workApps", s.productivity_apps}};
    return c.app.state<Tracker>().with([&](const Tracker& t) {
      return ordered_json{{"candidate", t.candidate_since.has_value()},
                          {"open", t.distraction_since.has_value()},
                          {"workSites", s.productivity_domains},
                          {"distractionSites", s.distraction_domains},
                          {"settings", values}};
    });
  });
}

}  // namespace zuvra
