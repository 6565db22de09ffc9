#include "engine/arming.h"

#include "base/log.h"
#include "base/text.h"
#include "classify/ai_verdicts.h"
#include "classify/builtin.h"
#include "engine/capture.h"
#include "engine/process_values.h"
#include "engine/session_start.h"
#include "session/settings.h"
#include "session/tracker.h"

namespace zuvra {

namespace {

// With the default target, anchored work starts a session this early.
constexpr uint64_t kEarlyArmMinutes = 5;
constexpr int64_t kEarlyWorkSecs = 100;

int64_t worked_secs(const Tracker& t, const LocalTime& now) {
  return t.arming_secs + (t.arming_since ? span_secs(*t.arming_since, now) : 0);
}

}  // namespace

void arming_sample(Pass& pass) {
  PassValues& v = pass.values;
  const UserLists& lists = lists_of(pass);
  const std::string& name = v.fg.app;
  const bool asleep = pass.sources.display && pass.sources.display->main_display_asleep() == true;
  static const std::string kNone;

  std::optional<Tier> site_tier;
  bool site_read = false;
  auto site = [&] {
    if (!site_read) {
      site_tier = ai_classify(pass.app, v.domain.value_or(kNone), v.tab.url.value_or(kNone), v.title.value_or(kNone),
                              lists.work, lists.neutral, lists.distraction, v.ai_enabled);
      site_read = true;
    }
    return site_tier;
  };

  bool work = false;
  if (!v.private_window && !asleep) {
    if (is_productivity_app(name, lists.productivity_apps)) {
      work = true;
    } else if (v.browser) {
      work = site() == Tier::Work;
    } else if (!app_in_list(name, lists.distraction_apps) && !is_builtin_distraction_app(name) &&
               !is_distraction_app(name, v.fg.path)) {
      work = ai_app_tier(pass.app, name, v.ai_enabled) == Tier::Work;
    }

    Sample s;
    s.app = name;
    s.domain = v.domain.value_or(kNone);
    s.at = v.now;
    s.input_active = input_active(pass);
    if (v.browser && v.domain && !v.domain->empty()) {
      s.tier = site();
    } else if (work) {
      s.tier = Tier::Work;
    } else {
      s.tier = app_in_list(name, lists.distraction_apps) ? Tier::Distraction : Tier::Neutral;
    }
    pass.loop.sample_window.push(std::move(s));
  }

  const bool opened = pass.app.state<Tracker>().with([&](Tracker& t) {
    bool first = false;
    if (work) {
      if (!t.arming_started) {
        t.arming_started = v.now;
        t.trigger_app = name;
        first = true;
      }
      if (!t.arming_since) t.arming_since = v.now;
    } else if (t.arming_since) {
      t.arming_secs += span_secs(*t.arming_since, v.now);
      t.arming_since.reset();
    }
    return first;
  });
  if (opened) log_ts("Arming window started - app={}", quoted_form(name));
}

void arming_check(Pass& pass) {
  const PassValues& v = pass.values;
  const uint64_t arm = pass.app.state<AppSettings>().with([](const AppSettings& s) { return s.arm_minutes; });
  enum class Outcome { Nothing, Reset, Start };
  const Outcome outcome = pass.app.state<Tracker>().with([&](Tracker& t) {
    if (t.phase != TrackerPhase::Idle || !t.arming_started) return Outcome::Nothing;
    const int64_t age = secs_between(*t.arming_started, v.now);
    const int64_t worked = worked_secs(t, v.now);
    // An age below zero (the clock went back) reads as a very large one.
    if (static_cast<uint64_t>(age) >= arm * 180 || PENDING_SLEEP_SECS.load() > 0) {
      t.clear_arming();
      return Outcome::Reset;
    }
    const bool early = arm == kEarlyArmMinutes && !t.paused && worked >= kEarlyWorkSecs &&
                       pass.loop.sample_window.verdict() == WindowVerdict::Anchored;
    return static_cast<uint64_t>(worked) >= arm * 60 || early ? Outcome::Start : Outcome::Nothing;
  });
  if (outcome == Outcome::Reset) log_ts("Arming window expired - reset");
  if (outcome != Outcome::Start) return;

  struct Armed {
    std::optional<LocalTime> started;
    std::string trigger;
    std::optional<std::string> url;
    int64_t worked = 0;
  };
  const Armed armed = pass.app.state<Tracker>().with([&](const Tracker& t) {
    return Armed{t.arming_started, t.trigger_app.empty() ? t.current_app : t.trigger_app, t.current_url,
                 worked_secs(t, clock().now_local())};
  });
  if (!begin_session(pass.app, armed.trigger, armed.trigger, armed.url, armed.started, true, armed.worked / 60,
                     std::nullopt)
           .is_done()) {
    return;
  }
  pass.loop.session_passes.clear();
  pass.loop.sample_window.clear();
  log_ts("Session started (finish-line)");
}

}  // namespace zuvra
