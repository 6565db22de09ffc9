/*
 * Parks the tab in front as soon as a fresh AI verdict calls its host a distraction, provided
 * focus mode is on. The work goes in steps that each take one lock and release it: copy the front
 * tab out of the tracker, check the user's lists, claim the site in parked_keys, store an event,
 * close the tab, reset the tracker's distraction state. The tracker can change between steps, so
 * the claim repeats the session test and the reset compares the session id once more.
 */
#include "detect/focus_block.h"

#include <exception>
#include <string>

#include "app/events.h"
#include "base/log.h"
#include "base/text.h"
#include "classify/normalize.h"
#include "classify/rules.h"
#include "detect/foreground.h"
#include "detect/notices.h"
#include "detect/parking.h"
#include "platform/window_closer.h"
#include "session/key_match.h"
#include "session/settings.h"
#include "session/tracker.h"
#include "app/app.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

// What is in front, copied out of the tracker.
struct InFront {
  std::string app;
  std::optional<std::string> url;
  std::optional<std::string> work_url;
  std::string key;  // the tab's host exactly as the address writes it
  int64_t session_id = 0;
};

// An unset t.session_id never equals a given id, so a true result also means that it holds a
// value.
bool same_session_running(const Tracker& t, int64_t session_id) {
  return t.phase == TrackerPhase::Active && !t.paused && !t.break_lock && t.session_id == session_id;
}

}  // namespace

void focus_block_domain_now(const App& app, std::string_view host, std::optional<int64_t> request_session_id) {
  auto& settings = app.state<AppSettings>();
  auto& tracker = app.state<Tracker>();
  auto& storage = app.state<Storage>();

  if (!settings.with([](AppSettings& s) { return s.focus_mode; })) return;
  if (!request_session_id) return;
  const std::string verdict_host = normalize_host(host);

  const std::optional<InFront> front = tracker.with([&](Tracker& t) -> std::optional<InFront> {
    if (!same_session_running(t, *request_session_id) || !t.current_url) return std::nullopt;
    std::optional<std::string> key = extract_domain(*t.current_url);
    if (!key) return std::nullopt;
    // Both hosts pass through normalize_host(), so like is compared with like, while key keeps the
    // address's own spelling for the allow and parked lookups.
    const std::string tab_host = normalize_host(*key);
    if (tab_host.empty() || tab_host != verdict_host) return std::nullopt;
    return InFront{t.current_app, t.current_url, t.last_work_url, std::move(*key), *t.session_id};
  });
  if (!front) return;
  // Tested before the claim, so a browser that cannot be parked leaves no mark in the tracker or
  // the storage.
  if (!is_browser_app(front->app) || !browser_can_park(front->app)) return;

  const std::string path = front->url ? path_of(*front->url) : std::string();
  const std::optional<Tier> users = settings.with([&](AppSettings& s) {
    return user_tier(verdict_host, path, s.productivity_domains, s.search_domains, s.distraction_domains);
  });
  // The user's own lists outrank the AI verdict; a distraction tier, or no tier, goes on to
  // parking.
  if (users == Tier::Work || users == Tier::Neutral) return;

  // Immediately before anything is recorded: the same session still runs, no allow covers the site, and it is
  // not parked yet (marked parked in the same locked section as the test).
  const bool go = tracker.with([&](Tracker& t) {
    if (!same_session_running(t, front->session_id)) return false;
    const LocalTime now = clock().now_local();
    // An allow ends at its stored time exactly: at that moment now is no longer less, and the site
    // can be parked again.
    if (auto allow = find_key(t.temp_allows, front->key); allow != t.temp_allows.end() && now < allow->second) {
      return false;
    }
    if (has_key(t.parked_keys, front->key)) return false;
    // Because test and insert share one lock, only one of two threads with a verdict for the same
    // key goes on.
    t.parked_keys.insert(front->key);
    t.parked_at[front->key] = now;
    return true;
  });
  if (!go) return;

  if (front->url) storage.with([&](Storage& db) { db.park_url(front->session_id, *front->url); });
  const std::optional<int64_t> event_id = storage.with([&](Storage& db) -> std::optional<int64_t> {
    DbResult<int64_t> id = db.open_distraction_event(front->session_id, front->app, front->url);
    // A failed insert costs only the record: the tab is still parked, and the step that closes the
    // event is skipped.
    if (!id) return std::nullopt;
    return id.value();
  });

  const ParkOutcome outcome =
      close_distraction(front->app, front->url, front->work_url, false, false, app.try_service<WindowCloser>());
  std::string resolution = "auto_close";
  if (outcome == ParkOutcome::CannotPark) {
    // Gives the claim back, since has_key() would otherwise turn away later verdicts for this
    // site.
    tracker.with([&](Tracker& t) { erase_key(t.parked_keys, front->key); });
    notify_cannot_park(app, front->app);
    resolution = "unsupported_browser";
  } else if (outcome == ParkOutcome::AppQuit) {
    // The key stays claimed and the event still closes as "auto_close"; only the notice is added.
    notify_app_closed(app, front->app);
  }

  if (event_id) storage.with([&](Storage& db) { db.close_distraction_event(*event_id, 0, resolution); });

  tracker.with([&](Tracker& t) {
    if (t.session_id != front->session_id) return;  // the session ended meanwhile: leave the next one alone
    t.commit_distraction_streak();
    t.distraction_event_id.reset();
    t.candidate_since.reset();
    t.distraction_snoozed = false;
    t.distraction_sources[front->key] = "ai";
  });

  try {
    app.emit(events::kDistractionChanged, events::distraction_changed(false));
  } catch (const std::exception&) {
    // The pages learn it at their next status poll.
  }
  log_ts("Focus mode - instant block on AI correction {}", quoted_form(front->key));
}

}  // namespace zuvra
