/*
 * Turns the tracker's distraction state into one action per tick: nothing, a pulse level with an
 * optional tooltip, or giving the tray back. pulse_tick copies the tracker's fields, gets a stage
 * from the ladder and converts it to a level. PULSE_OWNS is true while the pulse is in charge, and
 * PulseMemory keeps what was last sent, so ticks with little change send nothing.
 */
#include "engine/pulse.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "engine/end_model.h"
#include "engine/ladder.h"
#include "engine/process_values.h"
#include "session/shared_states.h"

namespace zuvra {

namespace {

// The sine is moved from -1..1 to 0..1, so the level runs from base to base + amplitude: 120 to
// 230 about every 2.7 seconds at stage 1, 60 to 255 about every 1.4 seconds above it.
uint8_t swing(float base, float amplitude, float frequency, float secs) {
  const float level = base + (std::sin(frequency * secs) + 1.0f) * 0.5f * amplitude;
  return static_cast<uint8_t>(std::clamp(level, 0.0f, 255.0f));
}

PulseAction give_back(PulseMemory& memory) {
  // The exchange lets one caller see true, so GiveBack is returned once and later ticks return the
  // empty action.
  if (!PULSE_OWNS.exchange(false)) return {};
  memory = PulseMemory{};
  return PulseAction{PulseAction::GiveBack};
}

}  // namespace

uint8_t pulse_level(int stage, float secs) {
  if (stage <= 0) return 255;
  if (stage == 1) return swing(120, 110, 2.3f, secs);
  return swing(60, 195, 4.4f, secs);
}

PulseAction pulse_tick(App& app, PulseMemory& memory, float secs) {
  struct Seen {
    TrackerPhase phase;
    bool since_set, candidate_only, open, snoozed;
    int64_t distraction_secs;
    std::string display;
    uint8_t gaming;
  };
  const Seen seen = app.state<Tracker>().with([](Tracker& t) {
    const bool since = t.distraction_since.has_value();
    return Seen{t.phase,
                since,
                t.candidate_since.has_value() && !since && !t.return_since.has_value(),
                t.distraction_open,
                t.distraction_snoozed,
                current_distraction_secs(t, clock().now_local()),
                t.current_display,
                t.gaming_level};
  });
  const bool finishing = finishing_now(app, seen.since_set, seen.open);
  if (seen.phase != TrackerPhase::Active) return give_back(memory);

  uint8_t level = 255;
  bool urgent = false;
  std::optional<std::string> tooltip;
  if (!seen.since_set || finishing) {
    // With a running streak candidate_only is false, so a finishing one gives back here; a bare
    // candidate takes over at the steady level 255.
    if (!seen.candidate_only) return give_back(memory);
    PULSE_OWNS.store(true, std::memory_order_release);
  } else {
    const auto [focus, mode] =
        app.state<AppSettings>().with([](AppSettings& s) { return std::pair(s.focus_mode, s.response_mode); });
    const bool working = app.state<Tracker>().with([](Tracker& t) { return t.working_verdict; });
    const int stage =
        ladder_stage(seen.distraction_secs, ladder_for(mode, focus, seen.gaming, working), seen.snoozed, focus);
    PULSE_OWNS.store(true, std::memory_order_release);
    level = pulse_level(stage, secs);
    urgent = stage >= 2;
    if (seen.display != memory.last_display) {
      memory.last_display = seen.display;
      tooltip = "Off task? " + seen.display;
    }
  }
  // A skipped tick leaves last_level alone, so small steps add up: after 200, 203 is skipped and
  // 205 is sent. A new tooltip goes out regardless.
  if (!tooltip && std::abs(int{level} - int{memory.last_level}) < 4) return {};
  memory.last_level = level;
  return PulseAction{PulseAction::Pulse, level, urgent, std::move(tooltip)};
}

bool pulse_wanted(const Tracker& t) {
  // Wider than the test in pulse_tick, which also gives back for a candidate without a streak once
  // return_since is set.
  return t.phase == TrackerPhase::Active && (t.distraction_since || t.candidate_since);
}

void wake_pulse_when_wanted(App& app) {
  auto* watch = app.try_service<PulseWatch>();
  auto* tracker = app.try_state<Tracker>();
  if (watch == nullptr || tracker == nullptr) return;
  if (tracker->with([](const Tracker& t) { return pulse_wanted(t); })) watch->wakeup.wake();
}

PulseWatch& pulse_watch(App& app) {
  // The lock makes lookup and creation one step, so two first callers cannot each provide a watch.
  static std::mutex making;
  std::lock_guard<std::mutex> l(making);
  if (auto* watch = app.try_service<PulseWatch>()) return *watch;
  auto made = std::make_shared<PulseWatch>();
  PulseWatch& watch = *made;
  app.provide(std::move(made));
  return watch;
}

}  // namespace zuvra
