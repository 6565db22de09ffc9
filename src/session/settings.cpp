/*
 * Turns stored text into typed settings and back. load_settings reads the row of each key in
 * kDecoders and lets that key's decoder change one field; later each save_* function goes through
 * save, which encodes the value, writes the row and only then changes the shared record. Decoders
 * clamp or ignore text that does not fit, while the save path stores what it is given. The other
 * functions answer questions from these values: whether a moment is off duty, and how many minutes
 * of distraction are allowed. Storage, AppSettings and Tracker each have their own lock, and the
 * code here takes them one after another, never nested.
 */
#include "session/settings.h"

#include <algorithm>
#include <limits>

#include "base/json.h"
#include "base/text.h"
#include "base/time_text.h"
#include "session/tracker.h"
#include "app/app.h"
#include "app/dispatcher.h"
#include "base/log.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

// Decimal digits with an optional leading sign ('-' only when `allow_minus`), nothing else; nothing on overflow.
std::optional<uint64_t> parse_magnitude(std::string_view s, bool allow_minus, bool& negative) {
  negative = false;
  // A plus is accepted even without `allow_minus`; a minus that is not allowed stays in `s` and
  // fails the digit test below.
  if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Refuses empty text as well as a sign with no digits after it.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161 a next digit of 5 still fits (it gives the 64-bit maximum), while a 6 is
    // refused.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// The range is checked before narrowing, so 4294967296 read as uint32_t gives nothing instead of
// wrapping to 0. White space is not skipped here: a caller that allows it trims first.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  bool negative = false;
  const auto v = parse_magnitude(s, false, negative);
  if (!v || *v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*v);
}

std::optional<int32_t> parse_i32(std::string_view s) {
  bool negative = false;
  const auto v = parse_magnitude(s, true, negative);
  if (!v) return std::nullopt;
  // The negative side reaches one further: 2147483648 with a minus, 2147483647 without. The
  // minimum is widened to 64 bits before it is negated, since its opposite does not fit in
  // int32_t.
  const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : std::numeric_limits<int32_t>::max();
  if (*v > static_cast<uint64_t>(limit)) return std::nullopt;
  return static_cast<int32_t>(negative ? -static_cast<int64_t>(*v) : static_cast<int64_t>(*v));
}

std::optional<std::vector<std::string>> parse_string_list(std::string_view text) {
  const auto j = parse_json(text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& item : *j) {
    // One element that is not a string rejects the whole list, so a field is never half replaced.
    // An empty array is valid and gives an empty list.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool is_response_mode(std::string_view m) { return m == "strict" || m == "balanced" || m == "lenient"; }

// How each key's stored text changes the record. Undecodable text leaves the field as it is, except for the two
// end overrides, which become absent.
using Decoder = void (*)(AppSettings&, const std::string&);

// Replaces the field as a whole; stored entries are not merged with those of the base record.
void decode_list(std::vector<std::string>& field, const std::string& text) {
  if (auto list = parse_string_list(text)) field = std::move(*list);
}

// Empty text, which is how an absent override is stored, gives none, and so do 0 and unreadable
// text. Other numbers are pulled into range: 3 becomes 5 and 600 becomes 480.
std::optional<uint32_t> decode_end_override(const std::string& text) {
  const auto v = parse_unsigned<uint32_t>(trim_unicode(text));
  if (!v || *v == 0) return std::nullopt;
  return std::clamp<uint32_t>(*v, 5, 480);
}

// The keys must match those the save_* functions pass to save: a key missing here would be stored
// but never loaded. The order is free, because each entry writes a field of its own.
const std::pair<const char*, Decoder> kDecoders[] = {
    {"arm_minutes",
     [](AppSettings& s, const std::string& t) {
       // Clamped rather than refused: 0 becomes 1 and 90 becomes 60.
       if (auto v = parse_unsigned<uint64_t>(t)) s.arm_minutes = std::clamp<uint64_t>(*v, 1, 60);
     }},
    {"productivity_apps", [](AppSettings& s, const std::string& t) { decode_list(s.productivity_apps, t); }},
    {"productivity_domains", [](AppSettings& s, const std::string& t) { decode_list(s.productivity_domains, t); }},
    {"search_domains", [](AppSettings& s, const std::string& t) { decode_list(s.search_domains, t); }},
    {"distraction_domains", [](AppSettings& s, const std::string& t) { decode_list(s.distraction_domains, t); }},
    {"distraction_apps", [](AppSettings& s, const std::string& t) { decode_list(s.distraction_apps, t); }},
    {"onboarding_complete", [](AppSettings& s, const std::string& t) { s.onboarding_complete = t == "true"; }},
    {"end_ask_mins", [](AppSettings& s, const std::string& t) { s.end_ask_mins = decode_end_override(t); }},
    {"end_stop_mins", [](AppSettings& s, const std::string& t) { s.end_stop_mins = decode_end_override(t); }},
    {"focus_mode", [](AppSettings& s, const std::string& t) { s.focus_mode = t == "true"; }},
    {"ai_override_builtin", [](AppSettings& s, const std::string& t) { s.ai_override_builtin = t == "true"; }},
    {"break_minutes",
     [](AppSettings& s, const std::string& t) {
       // 0 must bypass the clamp, which would otherwise turn "off" into 15. A stored 5 becomes 15
       // and 300 becomes 240.
       if (auto v = parse_unsigned<uint64_t>(t)) s.break_minutes = *v == 0 ? 0 : std::clamp<uint64_t>(*v, 15, 240);
     }},
    {"response_mode",
     [](AppSettings& s, const std::string& t) {
       if (is_response_mode(t)) s.response_mode = t;
     }},
    {"ai_classification", [](AppSettings& s, const std::string& t) { s.ai_classification = t == "true"; }},
    {"off_until",
     [](AppSettings& s, const std::string& t) {
       // A time already past is kept as well; off_duty_until decides whether it still matters.
       if (parse_rfc3339(t)) s.off_until = t;
     }},
    {"quiet_hours_enabled", [](AppSettings& s, const std::string& t) { s.quiet_hours_enabled = t == "true"; }},
    {"quiet_start",
     [](AppSettings& s, const std::string& t) {
       if (parse_hhmm(t)) s.quiet_start = t;
     }},
    {"quiet_end",
     [](AppSettings& s, const std::string& t) {
       if (parse_hhmm(t)) s.quiet_end = t;
     }},
    {"share_classifications", [](AppSettings& s, const std::string& t) { s.share_classifications = t == "true"; }},
    {"typical_session_mins",
     [](AppSettings& s, const std::string& t) {
       // Out of range is ignored here, not clamped: 0 or 1441 leaves the field as it was.
       if (auto v = parse_unsigned<uint32_t>(t); v && *v >= 1 && *v <= 1440) s.typical_session_mins = *v;
     }},
    {"auto_end_learned", [](AppSettings& s, const std::string& t) { s.auto_end_learned = t == "true"; }},
};

// The text each field is stored as.
std::string encode(uint64_t v) { return std::to_string(v); }
// The decoders compare with exactly "true", so any other text reads back as false.
std::string encode(bool v) { return v ? "true" : "false"; }
std::string encode(const std::string& v) { return v; }
std::string encode(const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : std::string(); }
// None is written as "false", so the difference between "never chosen" and "no" would be lost in
// the row. The setters that use this overload always pass a value.
std::string encode(const std::optional<bool>& v) { return encode(v.value_or(false)); }
// A JSON array of strings, the form parse_string_list reads back.
std::string encode(const std::vector<std::string>& v) { return dump_json(json(v)); }

// The row first: a value that could not be stored is logged and never becomes the record, so what the pages show
// is what the next start loads.
template <class T>
DbStatus save(const App& app, T AppSettings::*field, std::string_view key, T value) {
  // Encoded before anything else, because `value` is moved into the record at the end.
  const std::string text = encode(value);
  DbStatus stored = app.state<Storage>().with([&](Storage& db) { return db.set_setting(key, text); });
  if (!stored) {
    log_ts("Setting {} not saved: {}", key, stored.error().message);
    return stored;
  }
  app.state<AppSettings>().with([&](AppSettings& s) { s.*field = std::move(value); });
  return stored;
}

}  // namespace

// Code after this call in a command runs only when the outcome counts as saved; otherwise the
// exception ends the command.
void reject_unless_saved(const Outcome& outcome) {
  if (!outcome.saved()) throw CommandRejected(outcome.message());
}

void reject_unless_saved(const DbStatus& stored) { reject_unless_saved(Outcome::of(stored, "the setting")); }

// Splits at the first colon, so a second one lands in the minute part and fails as a non-digit.
// Leading zeros are not needed: "7:5" gives 7 * 60 + 5 = 425. "24:00" is refused; midnight is
// "0:00".
std::optional<int32_t> parse_hhmm(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hour = parse_i32(trim_unicode(text.substr(0, colon)));
  const auto minute = parse_i32(trim_unicode(text.substr(colon + 1)));
  if (!hour || !minute || *hour < 0 || *hour >= 24 || *minute < 0 || *minute >= 60) return std::nullopt;
  return *hour * 60 + *minute;
}

std::optional<LocalTime> AppSettings::off_duty_until(const LocalTime& t) const {
  if (off_until.empty()) return std::nullopt;
  const auto until = parse_rfc3339(off_until);
  // A pause that ends exactly at `t` is already over.
  if (!until || *until <= t) return std::nullopt;
  return until;
}

bool AppSettings::in_quiet_hours(const LocalTime& t) const {
  if (!quiet_hours_enabled) return false;
  const auto s = parse_hhmm(quiet_start), e = parse_hhmm(quiet_end);
  // Equal ends mean no quiet time at all, not a whole day. Unreadable ends switch the quiet hours
  // off too.
  if (!s || !e || *s == *e) return false;
  const CivilTime c = civil(t);
  const int32_t m = c.hour * 60 + c.minute;
  // With 20:00 to 08:00 the ends are 1200 and 480, so the second form applies: 23:30 (1410) and
  // 07:59 (479) are quiet, 08:00 (480) is not. An end of 00:00 also takes that form and stops at
  // midnight.
  if (*s < *e) return *s <= m && m < *e;
  return m >= *s || m < *e;  // across midnight
}

AppSettings load_settings(Storage& storage, AppSettings base) {
  // A failed read is skipped just like a missing row, so one bad row does not stop the others from
  // loading.
  for (const auto& [key, decode] : kDecoders) {
    DbResult<std::optional<std::string>> row = storage.get_setting(key);
    if (row.ok() && row.value()) decode(base, *row.value());
  }
  return base;
}

// Focus mode overrides both the response mode and the level. A mode that is neither "lenient" nor
// "strict" gets the balanced figures.
uint64_t distraction_budget_minutes(std::string_view response_mode, bool focus_mode, uint8_t gaming_level) {
  if (focus_mode) return 1;
  // The auto-close thresholds of the response mode: (whole distraction time, the least time), in seconds.
  auto [total, least] = response_mode == "lenient" ? std::pair<uint64_t, uint64_t>{600, 300}
                        : response_mode == "strict" ? std::pair<uint64_t, uint64_t>{75, 45}
                                                    : std::pair<uint64_t, uint64_t>{420, 180};
  // The levels build on each other: level 3 passes both tests and clears both thresholds.
  if (gaming_level >= 2) least = 0;
  if (gaming_level >= 3) total = 0;
  // Whole minutes, rounded down: lenient gives 600 / 60 = 10, balanced 420 / 60 = 7 and strict 75
  // / 60 = 1. At level 3 only 8 seconds remain, which divide to 0 and are raised to 1.
  return std::max<uint64_t>(1, std::max(least + 8, total) / 60);
}

std::pair<std::string, uint64_t> mode_and_budget(const App& app) {
  auto [mode, focus] = app.state<AppSettings>().with(
      [](const AppSettings& s) { return std::make_pair(s.response_mode, s.focus_mode); });
  const uint8_t level = app.state<Tracker>().with([](const Tracker& t) { return t.gaming_level; });
  // Worked out before the return, which moves `mode` away while the budget still needs to read it.
  const uint64_t budget = distraction_budget_minutes(mode, focus, level);
  return {std::move(mode), budget};
}

// The caller clamps first: 90 given here would stand in the record as 90 but load as 60 at the
// next start.
DbStatus save_arm_minutes(const App& app, uint64_t minutes) {
  return save(app, &AppSettings::arm_minutes, "arm_minutes", minutes);
}
// The list setters store the complete list in one row, so pass the whole new list, not just an
// added entry.
DbStatus save_productivity_apps(const App& app, std::vector<std::string> apps) {
  return save(app, &AppSettings::productivity_apps, "productivity_apps", std::move(apps));
}
DbStatus save_productivity_domains(const App& app, std::vector<std::string> domains) {
  return save(app, &AppSettings::productivity_domains, "productivity_domains", std::move(domains));
}
DbStatus save_search_domains(const App& app, std::vector<std::string> domains) {
  return save(app, &AppSettings::search_domains, "search_domains", std::move(domains));
}
DbStatus save_distraction_domains(const App& app, std::vector<std::string> domains) {
  return save(app, &AppSettings::distraction_domains, "distraction_domains", std::move(domains));
}
DbStatus save_distraction_apps(const App& app, std::vector<std::string> apps) {
  return save(app, &AppSettings::distraction_apps, "distraction_apps", std::move(apps));
}
DbStatus save_onboarding_complete(const App& app, bool complete) {
  return save(app, &AppSettings::onboarding_complete, "onboarding_complete", complete);
}
DbStatus save_end_ask_mins(const App& app, std::optional<uint32_t> minutes) {
  return save(app, &AppSettings::end_ask_mins, "end_ask_mins", minutes);
}
DbStatus save_end_stop_mins(const App& app, std::optional<uint32_t> minutes) {
  return save(app, &AppSettings::end_stop_mins, "end_stop_mins", minutes);
}
DbStatus save_focus_mode(const App& app, bool on) { return save(app, &AppSettings::focus_mode, "focus_mode", on); }
DbStatus save_ai_override_builtin(const App& app, bool on) {
  return save(app, &AppSettings::ai_override_builtin, "ai_override_builtin", on);
}
// Pass 0 or 15 to 240; a 10 would be used as it is until the next load turns it into 15.
DbStatus save_break_minutes(const App& app, uint64_t minutes) {
  return save(app, &AppSettings::break_minutes, "break_minutes", minutes);
}
// An unknown mode would be stored, yet ignored by the decoder at the next load.
DbStatus save_response_mode(const App& app, std::string mode) {
  return save(app, &AppSettings::response_mode, "response_mode", std::move(mode));
}
DbStatus save_ai_classification(const App& app, bool on) {
  // Wrapped in an optional because save deduces one type T from both the field and the value; a
  // plain bool would not compile.
  return save(app, &AppSettings::ai_classification, "ai_classification", std::optional<bool>(on));
}
DbStatus save_off_until(const App& app, std::string rfc3339) {
  return save(app, &AppSettings::off_until, "off_until", std::move(rfc3339));
}
DbStatus save_quiet_hours_enabled(const App& app, bool on) {
  return save(app, &AppSettings::quiet_hours_enabled, "quiet_hours_enabled", on);
}
// Text that parse_hhmm cannot read makes in_quiet_hours answer false, so callers check it first.
DbStatus save_quiet_start(const App& app, std::string hhmm) {
  return save(app, &AppSettings::quiet_start, "quiet_start", std::move(hhmm));
}
DbStatus save_quiet_end(const App& app, std::string hhmm) {
  return save(app, &AppSettings::quiet_end, "quiet_end", std::move(hhmm));
}
DbStatus save_share_classifications(const App& app, bool on) {
  return save(app, &AppSettings::share_classifications, "share_classifications", on);
}
// None is stored as empty text, which the decoder skips, so after a load the field holds the base
// record's value.
DbStatus save_typical_session_mins(const App& app, std::optional<uint32_t> minutes) {
  return save(app, &AppSettings::typical_session_mins, "typical_session_mins", minutes);
}
DbStatus save_auto_end_learned(const App& app, bool yes) {
  return save(app, &AppSettings::auto_end_learned, "auto_end_learned", std::optional<bool>(yes));
}

}  // namespace zuvra
