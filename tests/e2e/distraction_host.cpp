// The distraction test's host: real shared states, the program's own routines for the detection pass and the
// allow commands, with a scripted clock and a foreground the test chooses, and a few commands that play the
// desktop's part:
//   e2e_start_session          -> bool; a session starts as the arming window would start it
//   e2e_front {app}            -> null; that application is in front from now on
//   e2e_passes {count, secs}   -> null; `count` detection passes, each `secs` after the previous one
//   e2e_distraction            -> {candidate, open, secs, snoozed, stage, allowed}: the running distraction
#include <memory>

#include "account/account_state.h"
#include "base/clock.h"
#include "engine/allows.h"
#include "engine/detection_loop.h"
#include "engine/ladder.h"
#include "engine/session_start.h"
#include "e2e_host.h"
#include "fakes/platform/fake_platform.h"
#include "session/shared_states.h"
#include "shell/run.h"

namespace zuvra {

namespace {

struct Desk {
  ScriptedClock clock{system_local(1'741'000'000'000'000'000)};
  ClockOverride use_clock{clock};
  testing::FakeForeground* front = nullptr;
  DesktopSources sources;
  Routines routines = program_routines();
  LoopState loop;
};

}  // namespace

void e2e_register(App& app, Dispatcher& commands) {
  // Lives as long as the process.
  auto* desk = new Desk();
  auto fg = std::make_unique<testing::FakeForeground>();
  desk->front = fg.get();
  desk->front->window = ActiveWindow{"main.cpp - Code", "Code", "/usr/bin/code", 42};
  desk->sources.foreground = std::move(fg);
  desk->sources.idle = std::make_unique<testing::FakeIdle>();
  desk->sources.display = std::make_unique<testing::FakeDisplaySleep>();
  desk->sources.accessibility = std::make_unique<testing::FakeAccessibility>();
  desk->loop = new_loop_state();
  if (!desk->routines.capture_tab) {
    // A build without the tab capture: what is in front reaches the tracker as the capture would leave it.
    desk->routines.capture_tab = [](Pass& pass) {
      pass.values.display = pass.values.fg.title;
      pass.app.state<Tracker>().with([&](Tracker& t) {
        t.current_app = pass.values.fg.app;
        t.current_display = pass.values.display;
      });
    };
  }

  auto opened = Storage::open(app.data_dir() / "zuvra.db");
  if (!opened) throw std::runtime_error(opened.error().message);
  AppSettings settings;
  settings.onboarding_complete = true;
  settings.ai_classification = false;
  register_session_states(app, std::move(opened).value(), settings);
  app.manage<AccountState>(kAccountLockName, AccountState{.signed_in = true});
  register_allow_commands(commands);

  commands.add("e2e_start_session", [](CommandCall& c) {
    return ordered_json(begin_session(c.app, "Code", "main.cpp - Code", std::nullopt, std::nullopt, false, 0,
                                      std::nullopt)
                                      .is_done());
  });
  commands.add("e2e_front", [desk](CommandCall& c) {
    const std::string name = c.arg<std::string>("app");
    desk->front->window = ActiveWindow{name, name, "/usr/bin/" + name, 43};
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
  commands.add("e2e_distraction", [](CommandCall& c) {
    const auto [mode, focus] =
        c.app.state<AppSettings>().with([](AppSettings& s) { return std::pair{s.response_mode, s.focus_mode}; });
    return c.app.state<Tracker>().with([&](Tracker& t) {
      const int64_t secs = current_distraction_secs(t, clock().now_local());
      ordered_json allowed = ordered_json::array();
      for (const auto& [key, until] : t.temp_allows) allowed.push_back(key);
      return ordered_json{
          {"candidate", t.candidate_since.has_value()},
          {"open", t.distraction_since.has_value()},
          {"secs", secs},
          {"snoozed", t.distraction_snoozed},
          {"stage", ladder_stage(secs, ladder_for(mode, focus, t.gaming_level, t.working_verdict),
                                 t.distraction_snoozed, focus)},
          {"allowed", allowed},
      };
    });
  });
}

}  // namespace zuvra
