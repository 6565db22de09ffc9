/*
 * Decides in each pass whether what is in front is a distraction, and applies the exceptions that
 * soften or delay that verdict. earn_session_passes must run before decide_distraction, because it
 * may lower the tier from which a site's verdict is taken. decide_distraction fills the decision
 * in DistractionMemory, applies the block page's answers and running allows, then drops what has
 * expired and may park the site again. Allows, snoozes and parked keys live in the shared Tracker
 * and are reached through its with() calls.
 */
#include "engine/distraction_decision.h"

#include <limits>
#include <utility>

#include "account/account_state.h"
#include "account/opt_ins.h"
#include "app/app.h"
#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "classify/ai_verdicts.h"
#include "classify/builtin.h"
#include "classify/normalize.h"
#include "detect/foreground.h"
#include "detect/notices.h"
#include "detect/parking.h"
#include "engine/allows.h"
#include "engine/detection_loop.h"
#include "engine/distraction_events.h"
#include "engine/ladder.h"
#include "engine/routines.h"
#include "engine/user_lists.h"
#include "platform/window_closer.h"
#include "session/settings.h"
#include "session/window.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

constexpr int64_t kBlockPageSnoozeSecs = 300;
constexpr uint32_t kReportEveryPasses = 60;

// The program's own windows, by any spelling that begins with its name.
bool is_self_app(std::string_view name) {
  const std::string n = lower_unicode(trim_unicode(name));
  return n.size() >= 5 && n.starts_with("zuvra");
}

// The answers the block page may leave, read once for a site whose block page was just in front. True when the
// site was marked as work here.
bool act_on_answer(Pass& pass, DistractionMemory& m, const BlockPageAnswer& a) {
  App& app = pass.app;
  const std::string& key = m.decision.key;
  if (lists_of(pass).focus_mode) return false;
  auto& tracker = app.state<Tracker>();

  if (a.snooze) {
    // One snooze per key: it must be parked and not yet in snooze_used, and the same call records
    // both the use and the end time. Granted at 14:00:00, it runs until 14:05:00.
    const bool snoozed = tracker.with([&](Tracker& t) {
      if (!has_key(t.parked_keys, key) || has_key(t.snooze_used, key)) return false;
      t.snooze_used.emplace(key);
      t.snoozed_until[key] = add_secs(clock().now_local(), kBlockPageSnoozeSecs);
      return true;
    });
    if (snoozed) log_ts("Block-page snooze - 5 more min for {}", quoted_form(key));
  }
  bool marked_now = false;
  if (a.work) {
    const bool parked = tracker.with([&](Tracker& t) { return has_key(t.parked_keys, key); });
    const bool marked = parked && tracker.with([&](Tracker& t) { return has_key(t.marked_work, key); });
    if (parked && !marked) {
      tracker.with([&](Tracker& t) { t.marked_work.emplace(key); });
      call_if_set(pass.routines.apply_reclassify, app, pass.values.is_site ? "site" : "app", key, "work", std::nullopt, "block_page");
      log_ts("Block page: user marked {} as work", quoted_form(key));
      marked_now = true;
    }
  }
  if (a.allow_minutes != 0) {
    // An allow already held is not extended or replaced by a second answer.
    const bool grant = tracker.with([&](Tracker& t) { return has_key(t.parked_keys, key) && !has_key(t.temp_allows, key); });
    if (grant) grant_temp_allow(app, key, a.allow_minutes);
  }
  return marked_now;
}

// A site whose block-page snooze has run out while it is still in front goes back to the block page at once.
void park_again(Pass& pass, DistractionMemory& m) {
  const App& app = pass.app;
  const PassValues& v = pass.values;
  const bool focus_mode = lists_of(pass).focus_mode;
  const std::string& key = m.decision.key;
  struct Seen {
    std::optional<int64_t> session_id;
    std::optional<std::string> work_url;
    std::optional<int64_t> event_id;
    int64_t secs = 0;
    bool snooze = false;
    bool allow = false;
  };
  const Seen seen = app.state<Tracker>().with([&](Tracker& t) {
    Seen s{t.session_id, t.last_work_url, t.distraction_event_id,
           current_distraction_secs(t, clock().now_local()), false, false};
    // In focus mode both stay false, matching act_on_answer, which ignores the answers there.
    // Elsewhere each is true only while the key has not used it up.
    if (!focus_mode) {
      s.snooze = !has_key(t.snooze_used, key);
      s.allow = !has_key(t.temp_allow_used, key);
    }
    return s;
  });
  const std::optional<std::string> url = v.browser ? v.tab.url : std::nullopt;
  if (url && seen.session_id) app.state<Storage>().with([&](Storage& db) { (void)db.park_url(*seen.session_id, *url); });

  const ParkOutcome outcome =
      close_distraction(v.fg.app, url, seen.work_url, seen.snooze, seen.allow, app.try_service<WindowCloser>());
  std::string resolution = "snooze_expired";
  if (outcome == ParkOutcome::CannotPark) {
    notify_cannot_park(app, v.fg.app);
    resolution = "unsupported_browser";
  } else if (outcome == ParkOutcome::AppQuit) {
    notify_app_closed(app, v.fg.app);
  }
  if (seen.event_id) {
    app.state<Storage>().with([&](Storage& db) { (void)db.close_distraction_event(*seen.event_id, seen.secs, resolution); });
  }
  // The event is over, so its id and both start times go: left in place, they would make
  // follow_distraction carry on the closed event instead of starting a candidate with a new
  // opening grace.
  app.state<Tracker>().with([](Tracker& t) {
    t.distraction_source.clear();
    t.distraction_event_id.reset();
    t.distraction_since.reset();
    t.candidate_since.reset();
    t.distraction_secs = 0;
  });
  emit_distraction_changed(app, false);
  log_ts("Block-page snooze expired - {} re-parked, back to work tab", quoted_form(key));
}

}  // namespace

// An empty start is compared like any other value, so going from a start to none also clears the
// memories.
void DistractionMemory::follow_session(const std::optional<LocalTime>& started_at) {
  if (started_at == session_start) return;
  session_start = started_at;
  block_page_seen.reset();
  cannot_park_noticed.clear();
  block_rows_at.clear();
}

// Drops the fragment, takes what follows the first '?' and compares the pieces between '&' whole.
// From "/x?v=1&zuvra5=1#top" it gets "v=1" and "zuvra5=1" and sets snooze; "zuvra5=10" would match
// nothing.
BlockPageAnswer block_page_answer(std::string_view url) {
  BlockPageAnswer a;
  std::string_view rest = url.substr(0, url.find('#'));
  const size_t q = rest.find('?');
  if (q == std::string_view::npos) return a;
  rest.remove_prefix(q + 1);
  bool allow30 = false;
  bool allow15 = false;
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (piece == "zuvra5=1") a.snooze = true;
    if (piece == "zuvra_work=1") a.work = true;
    if (piece == "zuvra_allow=30" || piece == "zuvra_allow=60") allow30 = true;
    if (piece == "zuvra_allow=15") allow15 = true;
    // The last piece must end the loop here: npos + 1 wraps to 0, so remove_prefix would take
    // nothing away and the loop would run for ever.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // An answer of 60 is granted as 30, and when both lengths appear, 30 wins over 15.
  a.allow_minutes = allow30 ? 30 : allow15 ? 15 : 0;
  return a;
}

// The site is read from behind the '#' of the block page's address; without a '#', or without a
// domain after it, the result is empty.
std::optional<std::string> block_page_host(std::string_view url) {
  const std::optional<std::string> page = own_block_page_address(url);
  if (!page) return std::nullopt;
  const size_t hash = page->find('#');
  if (hash == std::string::npos) return std::nullopt;
  const std::optional<std::string> host = extract_domain(std::string_view(*page).substr(hash + 1));
  if (!host) return std::nullopt;
  return lower_ascii(*host);
}

void earn_session_passes(Pass& pass) {
  PassValues& v = pass.values;
  const Window& window = pass.loop.sample_window;
  KeySet& passes = pass.loop.session_passes;
  if (!passes.empty()) {
    const WindowSignals& signals = window.signals();
    if (signals.samples >= 60) {
      const std::vector<WindowRun> runs = window.runs();
      // A key may appear in several runs, so their counts are added. With an anchor of 30 samples,
      // runs of 12 and 9 keep the pass (21 < 30), while 12 and 18 lose it, since 30 is not below
      // 30. Without an anchor the pass is lost too.
      std::erase_if(passes, [&](const std::string& key) {
        bool seen = false;
        uint64_t samples = 0;
        for (const WindowRun& r : runs) {
          if (r.key != key) continue;
          seen = true;
          samples += r.count;
        }
        const bool stays = signals.anchor && seen && samples < signals.anchor_samples;
        if (!stays) log_ts("session pass withdrawn: {}", key);
        return !stays;
      });
    }
  }
  for (std::string& key : window.earning_a_pass()) {
    const std::string shown = key;
    if (passes.insert(std::move(key)).second) log_ts("session pass granted: {} (working alongside an anchor)", shown);
  }

  const UserLists& lists = lists_of(pass);
  if (v.tier != Tier::Distraction || lists.focus_mode || v.sample_key.empty()) return;
  const bool users_distraction =
      v.is_site ? user_tier(*v.domain, v.tab.url ? path_of(*v.tab.url) : std::string(), lists.work, lists.neutral,
                            lists.distraction) == Tier::Distraction
                : app_in_list(v.fg.app, lists.distraction_apps);
  // The window keys its samples lower-cased.
  if (!users_distraction && passes.contains(lower_unicode(v.sample_key))) v.tier = Tier::Neutral;
}

void count_activity_key(Pass& pass) {
  App& app = pass.app;
  PassValues& v = pass.values;
  // A browser without a domain gives an empty key, which is not counted: going from a site to a
  // blank tab and back leaves key_changes as it was.
  v.pass_key = v.is_site ? lower_unicode(*v.domain) : v.browser ? std::string() : lower_unicode(v.fg.app);
  const std::optional<uint32_t> report = app.state<Tracker>().with([&](Tracker& t) -> std::optional<uint32_t> {
    if (!v.pass_key.empty() && v.pass_key != t.last_key) {
      t.last_key = v.pass_key;
      if (t.key_changes != std::numeric_limits<uint32_t>::max()) ++t.key_changes;
    }
    ++t.active_passes;
    // At every 60th active pass the count is taken and set to zero together. While signed out it
    // is kept and goes on growing towards a later report.
    if (t.active_passes % kReportEveryPasses != 0 || !v.signed_in || t.key_changes == 0) return std::nullopt;
    return std::exchange(t.key_changes, 0);
  });
  if (report) {
    if (std::optional<std::string> token = current_access_token(app)) {
      spawn_thread([token = std::move(*token), count = *report] { (void)record_classification_count(token, count); });
    }
  }
  const std::optional<std::string>& url = v.tab.url;
  // park_again and block_now hand this address to close_distraction, so it is kept only for work
  // sites and stays until another one replaces it.
  if (v.tier == Tier::Work && url && url->size() >= 4 && url->starts_with("http")) {
    app.state<Tracker>().with([&](Tracker& t) { t.last_work_url = *url; });
  }
}

// The allow check runs after the answers so that an allow just granted is seen. The re-park runs
// last, so a site allowed or marked as work in this pass is not parked again when its snooze ends.
void decide_distraction(Pass& pass, DistractionMemory& m) {
  App& app = pass.app;
  const PassValues& v = pass.values;
  const UserLists& lists = lists_of(pass);
  const std::string& name = v.fg.app;
  DistractionDecision& d = m.decision;
  d = DistractionDecision{};

  // The decision; the AI is asked last, only when nothing else has decided.
  if (!v.browser) {
    d.self_app = is_self_app(name);
    // The user's distraction list beats the productivity list: an application on both gets
    // user_distraction_app and not productivity_app.
    d.user_distraction_app = !d.self_app && app_in_list(name, lists.distraction_apps);
    d.productivity_app = !d.user_distraction_app && is_productivity_app(name, lists.productivity_apps);
    d.ai_product_app = is_builtin_ai_app(name);
    d.game_app = !d.productivity_app && !d.self_app && !d.ai_product_app && is_distraction_app(name, v.fg.path);
    d.builtin_distraction_app =
        !d.self_app && !d.ai_product_app && !d.productivity_app && is_builtin_distraction_app(name);
    const bool decided = d.self_app || d.user_distraction_app || d.productivity_app || d.ai_product_app ||
                         d.game_app || d.builtin_distraction_app;
    d.ai_distraction_app = !decided && ai_app_tier(app, name, v.ai_enabled) == Tier::Distraction;
  }
  d.site_distraction = v.is_site && v.tier == Tier::Distraction;
  d.distraction = d.site_distraction || d.ai_distraction_app || d.builtin_distraction_app || d.game_app ||
                  d.user_distraction_app;
  d.key = v.is_site ? *v.domain : name;

  // The block page's answers count only in the address the block page itself went to: the site whose block page
  // the previous pass had in front. An answer decides the pass it is read in: a site marked as work here, or
  // allowed here, is no distraction already.
  const LocalTime now = clock().now_local();
  // Must come before block_page_seen is read, or a block page from an earlier session could vouch
  // for an answer in this one.
  app.state<Tracker>().with([&](Tracker& t) { m.follow_session(t.started_at); });
  // The memory lasts one pass. With a site's block page in front in pass 1, an answer in that
  // site's address counts in pass 2; in pass 3 the same address finds came_from empty, so an
  // answer left in the tab is not read again.
  const std::optional<std::string> came_from = std::exchange(m.block_page_seen, std::nullopt);
  if (v.tab.url) {
    m.block_page_seen = block_page_host(*v.tab.url);
    if (!m.block_page_seen && v.is_site && came_from == lower_ascii(*v.domain)) {
      const BlockPageAnswer answer = block_page_answer(*v.tab.url);
      if (answer.any() && act_on_answer(pass, m, answer)) {
        d.distraction = false;
        // Later steps of this pass see Work, so back_to_work ends a running distraction without
        // waiting for the return grace.
        pass.values.tier = Tier::Work;  // as the lists classify it from the next pass on
      }
    }
  }

  // A running allow cancels it.
  app.state<Tracker>().with([&](Tracker& t) {
    if (d.distraction && allow_running(t, d.key, now)) d.distraction = false;
  });

  // Allows and snoozes that have run out.
  const std::vector<std::string> ended_allows = app.state<Tracker>().with([&](Tracker& t) {
    std::vector<std::string> keys = expired_keys(t.temp_allows, now);
    for (const std::string& k : keys) {
      t.temp_allows.erase(k);
      t.temp_allow_minutes.erase(k);
    }
    return keys;
  });
  for (const std::string& k : ended_allows) {
    log_ts("Temporary allow expired - {}, normal detection resumed", quoted_form(k));
  }
  const bool snooze_ended = app.state<Tracker>().with([&](Tracker& t) {
    bool mine = false;
    // Expired snoozes are all removed, so each leads to at most one re-park, and only the one for
    // the key in front asks for it; the others lapse quietly.
    for (const std::string& k : expired_keys(t.snoozed_until, now)) {
      mine = mine || iequals_ascii(k, d.key);
      t.snoozed_until.erase(k);
    }
    return mine;
  });
  if (snooze_ended && d.distraction) park_again(pass, m);
}

}  // namespace zuvra
