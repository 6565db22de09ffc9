#include "engine/allows.h"

#include <fmt/format.h>

#include <optional>

#include "app/app.h"
#include "app/dispatcher.h"
#include "base/log.h"
#include "detect/foreground.h"
#include "engine/distraction_events.h"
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

void grant_temp_allow(const App& app, std::string_view key, uint64_t minutes) {
  const int64_t mins = minutes < 30 ? 15 : 30;
  struct Ended {
    int64_t row = 0;
    int64_t secs = 0;
  };
  struct Granted {
    bool refused = false;
    std::optional<Ended> ended;
  };
  const Granted g = app.state<Tracker>().with([&](Tracker& t) {
    if (has_key(t.temp_allow_used, key) || has_key(t.temp_allows, key)) return Granted{true, std::nullopt};
    const LocalTime now = clock().now_local();
    t.temp_allow_used.emplace(key);
    t.temp_allows[std::string(key)] = add_secs(now, mins * 60);
    t.temp_allow_minutes[std::string(key)] = mins;
    erase_key(t.parked_keys, key);
    erase_key(t.snoozed_until, key);

    Granted out;
    if (iequals_ascii(current_key(t), key)) {
      const int64_t secs = t.distraction_secs + (t.distraction_since ? span_secs(*t.distraction_since, now) : 0);
      t.distraction_source.clear();
      if (t.distraction_event_id) out.ended = Ended{*t.distraction_event_id, secs};
      t.distraction_event_id.reset();
      t.distraction_since.reset();
      t.candidate_since.reset();
      t.return_since.reset();
      t.distraction_secs = 0;
    }
    return out;
  });
  if (g.refused) {
    log_ts("Temporary allow REFUSED for {} - already used its allow this session", quoted_form(key));
    return;
  }
  if (g.ended) {
    app.state<Storage>().with([&](Storage& db) {
      (void)db.run(kResolveRow, g.ended->secs, fmt::format("temp_allow_{}m", mins), g.ended->row);
    });
  }
  emit_distraction_changed(app, false);
  log_ts("Temporary allow - {} for {} min (once per site per session)", quoted_form(key), mins);
}

void temp_allow(const App& app, uint64_t minutes) {
  const std::string key = app.state<Tracker>().with([](Tracker& t) { return current_key(t); });
  if (!key.empty()) grant_temp_allow(app, key, minutes);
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
    temp_allow(c.app, minutes);
    return ordered_json(nullptr);
  });
  dispatcher.add("snooze_distraction", [](CommandCall& c) {
    c.state<Tracker>("tracker");
    snooze_distraction(c.app);
    return ordered_json(nullptr);
  });
}

}  // namespace zuvra
