#include "engine/capture.h"

#include "app/events.h"
#include "base/text.h"
#include "classify/ai_verdicts.h"
#include "classify/builtin.h"
#include "detect/parking.h"
#include "session/tracker.h"

namespace zuvra {

namespace {

constexpr auto kInputIdleLimit = std::chrono::seconds(5);

ordered_json or_null(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

}  // namespace

Tier app_sample_tier(std::string_view name, const UserLists& lists) {
  if (app_in_list(name, lists.distraction_apps) || is_builtin_distraction_app(name)) return Tier::Distraction;
  if (is_productivity_app(name, lists.productivity_apps) || is_builtin_work_app(name)) return Tier::Work;
  return Tier::Neutral;
}

bool input_active(Pass& pass) {
  if (!pass.sources.idle) return true;
  return pass.sources.idle->input_within(kInputIdleLimit).value_or(true);
}

void capture_tab(Pass& pass) {
  PassValues& v = pass.values;
  const std::string& name = v.fg.app;
  v.browser = is_browser_app(name);
  v.private_window = false;
  v.tab = {};
  if (v.browser) v.private_window = browser_is_private(name, v.fg.pid);
  if (v.private_window) {
    v.display = name;
  } else {
    if (v.browser && pass.sources.accessibility) {
      v.tab = browser_tab_info(name, v.fg.pid, *pass.sources.accessibility);
    }
    // Our own block page is never a site (the one served on 127.0.0.1 would read as a local host, which is work),
    // and the served page's secret goes no further than this: the pass keeps the file page's form of it.
    if (v.tab.url) {
      if (std::optional<std::string> own = own_block_page_address(*v.tab.url)) v.tab.url = std::move(own);
    }
    v.display = v.fg.title;
  }
  if (v.tab.title) {
    v.title = v.tab.title;
  } else if (v.browser && !v.private_window && !v.display.empty()) {
    v.title = v.display;
  } else {
    v.title.reset();
  }
  v.domain = v.tab.url ? extract_domain(*v.tab.url) : std::nullopt;
  v.is_site = v.browser && v.domain && !v.domain->empty();

  pass.app.state<Tracker>().with([&](Tracker& t) {
    if (t.current_app != name) t.current_app = name;
    if (t.current_display != v.display) t.current_display = v.display;
    if (t.current_url != v.tab.url) t.current_url = v.tab.url;
    if (t.current_title != v.title) t.current_title = v.title;
    t.private_tab = v.private_window;
  });

  LoopState& loop = pass.loop;
  const bool app_changed = name != loop.prev_app;
  const bool display_changed = v.display != loop.prev_display;
  const bool url_changed = v.tab.url != loop.prev_url;
  if (!app_changed && !display_changed && !url_changed) return;
  try {
    pass.app.emit(events::kFgChanged, ordered_json{{"app", name},
                                                   {"display", v.display},
                                                   {"title", or_null(v.title)},
                                                   {"url", or_null(v.tab.url)},
                                                   {"domain", or_null(v.domain)}});
  } catch (const std::exception&) {
    // the pages read the same at their next poll
  }
  if (app_changed) loop.prev_app = name;
  if (display_changed) loop.prev_display = v.display;
  if (url_changed) loop.prev_url = v.tab.url;
}

void classify_activity(Pass& pass) {
  PassValues& v = pass.values;
  const UserLists& lists = lists_of(pass);
  static const std::string kNone;
  v.tier = ai_classify(pass.app, v.domain.value_or(kNone), v.tab.url.value_or(kNone), v.title.value_or(kNone),
                       lists.work, lists.neutral, lists.distraction, v.ai_enabled);
  v.phase_after_classify = pass.app.state<Tracker>().with([](const Tracker& t) { return t.phase; });

  const std::string& name = v.fg.app;
  if (v.is_site) {
    v.sample_key = *v.domain;
    v.pass_key = lower_unicode(*v.domain);
  } else if (v.browser) {
    v.sample_key.clear();
    v.pass_key.clear();
  } else {
    v.pass_key = lower_unicode(name);
    v.sample_key = v.pass_key;
  }
  if (!v.sample_key.empty()) {
    Sample s;
    s.app = name;
    s.domain = v.is_site ? *v.domain : std::string();
    s.at = v.now;
    s.input_active = input_active(pass);
    s.tier = v.is_site ? v.tier : std::optional<Tier>(app_sample_tier(name, lists));
    pass.loop.sample_window.push(std::move(s));
  }
  v.verdict = pass.loop.sample_window.verdict();
  const bool anchored = v.verdict == WindowVerdict::Anchored;
  pass.app.state<Tracker>().with([&](Tracker& t) { t.working_verdict = anchored; });
}

void count_drift(Pass& pass) {
  const PassValues& v = pass.values;
  if (!v.verdict) return;
  pass.app.state<Tracker>().with([&](Tracker& t) {
    switch (*v.verdict) {
      case WindowVerdict::Drifting:
        t.drift_run_secs += v.credit;
        break;
      case WindowVerdict::Anchored:
        t.drift_run_secs = 0;
        if (t.drift_total_secs >= 1) t.drift_total_secs = std::max<int64_t>(0, t.drift_total_secs - v.credit);
        break;
      case WindowVerdict::Unclear:
        t.drift_run_secs = 0;
        break;
    }
  });
}

}  // namespace zuvra
