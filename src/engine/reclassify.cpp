/*
 * Turns one correction into a list key, saves it in the user's lists and then brings the live
 * session into line. apply_reclassify saves through correct_lists first and goes on only when that
 * succeeds. A work verdict then goes to release_from_session, which changes the tracker, closes
 * the distraction's row and emits the change. Last, the correction is recorded with the session's
 * figures as they stand after that release.
 */
#include "engine/reclassify.h"

#include <utility>
#include <vector>

#include "app/events.h"
#include "base/log.h"
#include "base/text.h"
#include "classify/normalize.h"
#include "classify/user_lists.h"
#include "classify/work_lists.h"
#include "detect/block_page.h"
#include "detect/foreground.h"
#include "detect/tab_restore.h"
#include "engine/user_lists.h"
#include "session/key_match.h"
#include "session/settings.h"
#include "session/shared_states.h"

namespace zuvra {

namespace {

// The corrected lists, stored in a fixed order; the first list that cannot be stored stops the rest.
DbStatus correct_lists(App& app, bool site, bool as_work, const std::string& key) {
  // Held from the copy to the last save, so another edit under the same lock cannot land in
  // between and be overwritten by this older copy.
  const auto edit = lock_list_edits();
  UserLists l = app.state<AppSettings>().with([](const AppSettings& s) {
    UserLists copy;
    copy.productivity_domains = s.productivity_domains;
    copy.productivity_apps = s.productivity_apps;
    copy.distraction_domains = s.distraction_domains;
    copy.distraction_apps = s.distraction_apps;
    return copy;
  });
  if (site) {
    apply_correction(l.productivity_domains, l.distraction_domains, true, as_work, key);
  } else {
    apply_correction(l.productivity_apps, l.distraction_apps, false, as_work, key);
  }
  // The unary plus turns each lambda into a plain function pointer, since the braced list needs
  // one common type. Each call moves its own list out of `l`, so no list may be read again after
  // its save.
  for (auto save : {+[](App& a, UserLists& x) { return save_productivity_domains(a, std::move(x.productivity_domains)); },
                    +[](App& a, UserLists& x) { return save_productivity_apps(a, std::move(x.productivity_apps)); },
                    +[](App& a, UserLists& x) { return save_distraction_domains(a, std::move(x.distraction_domains)); },
                    +[](App& a, UserLists& x) { return save_distraction_apps(a, std::move(x.distraction_apps)); }}) {
    if (DbStatus stored = save(app, l); !stored) return stored;
  }
  return {};
}

// A work verdict: the item is no longer parked, and when it is in front its running distraction ends now.
void release_from_session(App& app, bool site, const std::string& key) {
  // For a page key such as "example.com/docs" this gives "example.com"; without a slash, find
  // returns npos and the whole key is kept.
  const std::string host = key.substr(0, key.find('/'));
  const std::string host_key = site ? normalize_host(host) : host;
  struct Ended {
    std::optional<int64_t> event_id;
    int64_t secs = 0;
  };
  const std::optional<Ended> ended = app.state<Tracker>().with([&](Tracker& t) -> std::optional<Ended> {
    std::string activity = t.current_app;
    if (t.current_url) {
      if (auto domain = extract_domain(*t.current_url)) activity = std::move(*domain);
    }
    // `activity` is the front tab's domain, or the application's name when there is no URL or no
    // domain in it. The check for an empty host_key keeps two names that both normalize to nothing
    // from matching.
    const bool in_front = iequals_ascii(host, activity) || iequals_ascii(host, t.current_app) ||
                          (site && !host_key.empty() && normalize_host(activity) == host_key);
    erase_key(t.parked_keys, host);
    if (site) erase_key(t.parked_keys, host_key);
    if (!in_front) return std::nullopt;
    // The order matters: the event id is taken before its reset, and the seconds are read after
    // the streak is committed but before they are zeroed.
    Ended e{t.distraction_event_id, 0};
    t.commit_distraction_streak();
    e.secs = t.distraction_secs;
    t.distraction_event_id.reset();
    t.candidate_since.reset();
    t.return_since.reset();
    t.distraction_snoozed = false;
    t.distraction_secs = 0;
    return e;
  });
  // Written outside the tracker's callback from the copied values; a failure here does not undo
  // the correction, whose lists are already stored.
  if (ended && ended->event_id) {
    app.state<Storage>().with(
        [&](Storage& db) { (void)db.close_distraction_event(*ended->event_id, ended->secs, "reclassified"); });
  }
  if (site) restore_domain_tab(key);
  app.emit(events::kDistractionChanged, events::distraction_changed(false));
}

}  // namespace

DbStatus apply_reclassify(App& app, std::string_view kind, std::string_view value, std::string_view verdict,
                          const std::optional<std::string>& scope, std::string_view source) {
  const bool site = kind == "site";
  const bool as_work = verdict != "distraction";
  const std::string key = site ? site_correction_key(value, scope == "page") : app_correction_key(value);
  if (key.empty()) return {};
  const std::string_view word = as_work ? "work" : "distraction";

  if (DbStatus stored = correct_lists(app, site, as_work, key); !stored) return stored;
  // An application is noted under a prefixed, lowercased name, so "Notepad" becomes "app:notepad"
  // and stays apart from site keys.
  note_disagreement(app, site ? key : "app:" + lower_unicode(key), key, word);

  if (as_work) {
    release_from_session(app, site, key);
  } else if (site) {
    unrelease_domain(key);
  }
  log_ts("Reclassified {} as {}", quoted_form(key), word);

  struct Where {
    std::optional<int64_t> session_id;
    int64_t elapsed = 0;
    int64_t drift = 0;
  };
  // Copied out first, so the tracker and the storage are not held together; without a session the
  // id is empty.
  const Where where = app.state<Tracker>().with([](const Tracker& t) {
    return Where{t.session_id, t.elapsed_secs(), t.drift_run_secs};
  });
  app.state<Storage>().with([&](Storage& db) {
    (void)db.record_correction(where.session_id, key, site ? "site" : "app", as_work, source, where.elapsed,
                               where.drift);
  });
  return {};
}

void register_reclassify_commands(Dispatcher& dispatcher) {
  dispatcher.add("reclassify", [](CommandCall& c) {
    const std::string kind = c.arg<std::string>("kind");
    const std::string value = c.arg<std::string>("value");
    const std::string verdict = c.arg<std::string>("verdict");
    const auto scope = c.arg<std::optional<std::string>>("scope");
    c.state<AppSettings>("settings");
    c.state<Storage>("storage");
    c.state<Tracker>("tracker");
    // Only a failed list save rejects the command; a value that gives an empty key still answers
    // null.
    reject_unless_saved(apply_reclassify(c.app, kind, value, verdict, scope, "panel"));
    return ordered_json(nullptr);
  });
}

}  // namespace zuvra
