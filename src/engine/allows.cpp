#include "engine/allows.h"

#include <fmt/format.h>

#include <optional>

#include "app/app.h"
#include "app/dispatcher.h"
#include "base/log.h"
#include "detect/foreground.h"
#include "engine/distraction_events.h"
#include "session/settings.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

constexpr std::string_view kResolveRow = "UPDATE distraction_events SET duration_seconds=?1, resolved_by=?2 WHERE id=?3";

std::string plural(int64_t n) { return n == 1 ? "" : "s"; }

}  // namespace

std::vector<std::string> expired_keys(const KeyMap<LocalTime>& m, const LocalTime& now) {
  std::vector<std::string> out;
  for (const auto& [key, until] : m) {
    if (until <= now) out.push_back(key);
  }
  return out;
}

bool allow_running(const Tracker& t, std::string_view key, const LocalTime& now) {
  const auto it = find_key(t.temp_allows, key);
  return it != t.temp_allows.end() && it->second > now;
}

std::string current_key(const Tracker& t) {
  if (t.current_url) {
    if (auto host = extract_domain(*t.current_url)) return std::move(*host);
  }
  return t.current_app;
}

Outcome grant_temp_allow(const App& app, std::string_view key, uint64_t minutes) {
  const int64_t mins = minutes < 30 ? 15 : 30;
  struct Granted {
    bool refused = false;
    Outcome stored = Outcome::done();
  };
  const Granted g = app.state<Tracker>().with([&](Tracker& t) {
    if (has_key(t.temp_allow_used, key) || has_key(t.temp_allows, key)) return Granted{true, Outcome::done()};
    const LocalTime now = clock().now_local();
    const bool ends_distraction = iequals_ascii(current_key(t), key);
    // The distraction the allow ends gets its row resolved first, with the tracker held; the tracker changes only
    // once that is saved.
    if (ends_distraction && t.distraction_event_id) {
      const int64_t secs = t.distraction_secs + (t.distraction_since ? span_secs(*t.distraction_since, now) : 0);
      const DbStatus stored = app.state<Storage>().with([&](Storage& db) {
        return db.run(kResolveRow, secs, fmt::format("temp_allow_{}m", mins), *t.distraction_event_id);
      });
      if (!stored) return Granted{false, Outcome::not_saved("the allow", stored.error())};
    }
    // The allow itself is kept in memory only, by design: it lasts minutes, belongs to this session and ends with
    // it, so a restart has nothing of it to restore.
    t.temp_allow_used.emplace(key);
    t.temp_allows[std::string(key)] = add_secs(now, mins * 60);
    t.temp_allow_minutes[std::string(key)] = mins;
    erase_key(t.parked_keys, key);
    erase_key(t.snoozed_until, key);
    if (ends_distraction) {
      t.distraction_source.clear();
      t.distraction_event_id.reset();
      t.distraction_since.reset();
      t.candidate_since.reset();
      t.return_since.reset();
      t.distraction_secs = 0;
    }
    return Granted{};
  });
  if (g.refused) {
    log_ts("Temporary allow REFUSED for {} - already used its allow this session", quoted_form(key));
    return Outcome::refused();
  }
  if (!g.stored.saved()) {
    log_ts("Temporary allow not saved for {}: {}", quoted_form(key), g.stored.error.message);
    return g.stored;
  }
  emit_distraction_changed(app, false);
  log_ts("Temporary allow - {} for {} min (once per site per session)", quoted_form(key), mins);
  return Outcome::done();
}

Outcome temp_allow(const App& app, uint64_t minutes) {
  const std::string key = app.state<Tracker>().with([](Tracker& t) { return current_key(t); });
  if (key.empty()) return Outcome::refused();
  return grant_temp_allow(app, key, minutes);
}

void snooze_distraction(const App& app) {
  const bool snoozed = app.state<Tracker>().with([](Tracker& t) {
    if (!t.distraction_since || t.distraction_snooze_used) return false;
    t.distraction_snoozed = true;
    t.distraction_snooze_used = true;
    return true;
  });
  if (snoozed) log_ts("Distraction snoozed - +5 min (once per session)");
}

std::string human_span(int64_t secs) {
  const int64_t h = secs / 3600;
  const int64_t m = (secs % 3600) / 60;
  if (secs < 3600) return fmt::format("{} minute{}", m, plural(m));
  if (m == 0) return fmt::format("{} hour{}", h, plural(h));
  return fmt::format("{} hour{} {} minute{}", h, plural(h), m, plural(m));
}

void register_allow_commands(Dispatcher& dispatcher) {
  dispatcher.add("temp_allow", [](CommandCall& c) {
    const auto minutes = c.arg<uint64_t>("minutes");
    reject_unless_saved(temp_allow(c.app, minutes));
    return ordered_json(nullptr);
  });
  dispatcher.add("snooze_distraction", [](CommandCall& c) {
    c.state<Tracker>("tracker");
    snooze_distraction(c.app);
    return ordered_json(nullptr);
  });
}

}  // namespace zuvra
