// The statements of sessions and their events, settings and the AI verdict cache.
#include <sqlite3.h>

#include <limits>

#include "base/clock.h"
#include "base/time_text.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

std::string now_text() { return to_rfc3339(clock().now_local()); }

// The first column of the first row as text; nothing when there is no row or it cannot be read.
std::optional<std::string> first_text(DbResult<Statement>& st) {
  // An error, an empty result and an unreadable value all end as nothing here, so callers cannot
  // tell them apart.
  if (!st) return std::nullopt;
  DbResult<bool> row = st.value().step();
  if (!row || !row.value()) return std::nullopt;
  return st.value().text_at(0);
}

}  // namespace

// --- Sessions and events ---

std::optional<PausedSession> Storage::load_paused_session() {
  // Picks the unfinished paused session with the highest id. The COALESCE calls matter because
  // int_at() gives nothing for NULL: without them one unset counter would make the whole session
  // unreadable. sleep_timestamp has no such default, so a row without it is not loaded.
  DbResult<Statement> st = prepare(
      "SELECT id, sleep_timestamp, COALESCE(paused_elapsed_secs, 0), COALESCE(resume_count, 0), "
      "COALESCE(pause_duration_secs, 0), COALESCE(pauses_used, 0) FROM sessions "
      "WHERE paused_at IS NOT NULL AND end_time IS NULL ORDER BY id DESC LIMIT 1");
  if (!st) return std::nullopt;
  Statement& s = st.value();
  DbResult<bool> row = s.step();
  if (!row || !row.value()) return std::nullopt;
  const auto id = s.int_at(0);
  auto sleep = s.text_at(1);
  const auto elapsed = s.int_at(2), resumes = s.int_at(3), duration = s.int_at(4), pauses = s.int_at(5);
  if (!id || !sleep || !elapsed || !resumes || !duration || !pauses) return std::nullopt;
  // The range is checked before the cast to 32 bits, which would wrap: 4294967296 would turn into
  // 0.
  if (*pauses < 0 || *pauses > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return PausedSession{*id, std::move(*sleep), *elapsed, *resumes, *duration, static_cast<uint32_t>(*pauses)};
}

// The numbered parameters let the id be bound first though the SQL uses it last; the arguments
// must follow the numbers, not the order in the text. paused_at gets the time of this call, which
// is what makes load_paused_session() find the row while end_time is NULL.
DbStatus Storage::save_paused_session(int64_t id, int64_t paused_elapsed_secs, std::string_view sleep_timestamp,
                                      int64_t pause_duration_secs, uint32_t pauses_used) {
  return run(
      "UPDATE sessions SET paused_at=?2, sleep_timestamp=?3, paused_elapsed_secs=?4, pause_duration_secs=?5, "
      "pauses_used=?6 WHERE id=?1",
      id, now_text(), sleep_timestamp, paused_elapsed_secs, pause_duration_secs, pauses_used);
}

DbResult<int64_t> Storage::open_app_event(int64_t session_id, std::string_view app_name,
                                          const std::optional<std::string>& url,
                                          const std::optional<std::string>& title, bool is_distraction) {
  // The row starts without a duration. The caller keeps the returned id and hands it to
  // close_app_event(), which fills the duration in. An empty url or title is stored as NULL.
  return insert(
      "INSERT INTO app_events (session_id, app_name, url, title, timestamp, is_distraction) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      session_id, app_name, url, title, now_text(), is_distraction);
}

DbStatus Storage::close_app_event(int64_t event_id, int64_t duration_secs) {
  // An id that matches no row changes nothing and still counts as success, as in the other updates
  // by id here.
  return run("UPDATE app_events SET duration_seconds=?2 WHERE id=?1", event_id, duration_secs);
}

DbResult<int64_t> Storage::open_distraction_event(int64_t session_id, std::string_view app_name,
                                                  const std::optional<std::string>& url) {
  return insert("INSERT INTO distraction_events (session_id, app_name, url, timestamp) VALUES (?1, ?2, ?3, ?4)",
                session_id, app_name, url, now_text());
}

DbStatus Storage::close_distraction_event(int64_t event_id, int64_t duration_secs, std::string_view resolved_by) {
  return run("UPDATE distraction_events SET duration_seconds=?2, resolved_by=?3 WHERE id=?1", event_id,
             duration_secs, resolved_by);
}

DbStatus Storage::park_url(int64_t session_id, std::string_view url) {
  // Uses run(), not insert(): the caller gets a status and no row id, unlike with the open_
  // methods.
  return run("INSERT INTO parked_urls (session_id, url, timestamp) VALUES (?1, ?2, ?3)", session_id, url,
             now_text());
}

DbResult<int64_t> Storage::open_break_event(int64_t session_id, std::string_view reason) {
  return insert("INSERT INTO break_events (session_id, start_time, reason) VALUES (?1, ?2, ?3)", session_id,
                now_text(), reason);
}

// The end is the time of this call, but the length is the caller's figure and is not worked out
// from the stored start; close_break_event_at() is the one that computes it.
DbStatus Storage::close_break_event(int64_t event_id, int64_t duration_secs) {
  return run("UPDATE break_events SET end_time=?2, duration_seconds=?3 WHERE id=?1", event_id, now_text(),
             duration_secs);
}

DbStatus Storage::close_break_event_at(int64_t event_id, std::string_view end) {
  std::optional<LocalTime> start;
  {
    // The inner block finalizes this SELECT before the UPDATE below. It is stepped only as far as
    // its first row, so it would otherwise still be an active read on the same connection while
    // the row is written.
    auto st = prepare("SELECT start_time FROM break_events WHERE id=?1");
    if (!st) return st.error();
    if (DbStatus b = st.value().bind_all(event_id); !b) return b;
    DbResult<bool> found = st.value().step();
    if (!found) return found.error();
    // No such break means there is nothing to end, which is reported as success.
    if (!found.value()) return {};
    start = parse_rfc3339(st.value().text_at(0).value_or(""));
  }
  const auto until = parse_rfc3339(end);
  // If either time cannot be parsed the length is 0, yet the row still gets its end, stored
  // exactly as the caller passed it.
  const int64_t secs = start && until ? span_secs(*start, *until) : 0;
  return run("UPDATE break_events SET end_time=?2, duration_seconds=?3 WHERE id=?1", event_id, end, secs);
}

DbStatus Storage::log_focus_mode(std::string_view action, uint32_t mid_session) {
  return run("INSERT INTO focus_mode_events (action, mid_session, timestamp) VALUES (?1, ?2, ?3)", action,
             mid_session, now_text());
}

DbStatus Storage::log_gaming_flag(int64_t session_id, int64_t level) {
  return run("INSERT INTO gaming_flags (session_id, level, timestamp) VALUES (?1, ?2, ?3)", session_id, level,
             now_text());
}

DbStatus Storage::set_session_gaming_flag(int64_t session_id, int64_t level) {
  // The condition lets the stored level only rise: with 2 stored, a level of 1 or 2 changes
  // nothing and 3 replaces it. A call that changes nothing still succeeds, so levels can be
  // reported in any order.
  return run("UPDATE sessions SET max_gaming_flag=?2 WHERE id=?1 AND max_gaming_flag < ?2", session_id, level);
}

DbStatus Storage::record_correction(std::optional<int64_t> session_id, std::string_view target,
                                    std::string_view kind, bool as_work, std::string_view source,
                                    int64_t elapsed_secs, int64_t drift_secs) {
  // An empty session_id is stored as NULL, so a correction can be recorded without a session.
  return run(
      "INSERT INTO corrections (session_id, ts, target, kind, as_work, source, elapsed_secs, drift_secs) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      session_id, now_text(), target, kind, as_work, source, elapsed_secs, drift_secs);
}

DbStatus Storage::record_end_prompt_answer(std::optional<int64_t> session_id, int64_t elapsed_secs,
                                           int64_t drift_secs, bool answer) {
  return run(
      "INSERT INTO end_prompt_answers (session_id, asked_at, elapsed_secs, drift_secs, answer) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      session_id, now_text(), elapsed_secs, drift_secs, answer);
}

// --- Settings ---

DbResult<std::optional<std::string>> Storage::get_setting(std::string_view key) {
  // The result has three outcomes that callers must keep apart: an error, success with an empty
  // optional when the key has no row, and success with the text.
  DbResult<Statement> st = prepare("SELECT value FROM settings WHERE key=?1");
  if (!st) return st.error();
  Statement& s = st.value();
  if (DbStatus b = s.bind_all(key); !b) return b.error();
  DbResult<bool> row = s.step();
  if (!row) return row.error();
  if (!row.value()) return std::optional<std::string>{};
  std::optional<std::string> value = s.text_at(0);
  // The row exists but text_at() could not read it (NULL, another storage class or invalid UTF-8).
  // Returning the empty optional here would make it look like a key that was never set.
  if (!value) return DbError{SQLITE_MISMATCH, "settings value is not text"};
  return value;
}

DbStatus Storage::set_setting(std::string_view key, std::string_view value) {
  // ON CONFLICT(key) needs a unique index or primary key on that column, otherwise SQLite refuses
  // the statement. "excluded" is the row that could not be inserted, so the new value wins.
  return run("INSERT INTO settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
             key, value);
}

// --- AI verdict cache ---

std::vector<AiCacheEntry> Storage::ai_cache_entries(int64_t limit) {
  std::vector<AiCacheEntry> out;
  // Newest entries come first. SQLite treats a negative LIMIT as no limit. Rows skipped below
  // still count towards it, so the list can be shorter than the limit even when the table holds
  // more rows.
  DbResult<Statement> st = prepare(
      "SELECT domain, classification, COALESCE(source, 'ai'), prompt_version, timestamp FROM ai_classifications "
      "ORDER BY timestamp DESC LIMIT ?1");
  if (!st || !st.value().bind_all(limit)) return out;
  Statement& s = st.value();
  while (true) {
    DbResult<bool> row = s.step();
    // An error part-way ends the loop just as the last row does, and the entries read so far are
    // returned.
    if (!row || !row.value()) break;
    auto site = s.text_at(0), label = s.text_at(1), source = s.text_at(2);
    const auto version = s.int_at(3), at = s.int_at(4);
    // One unreadable column drops just this row; the loop goes on with the next.
    if (!site || !label || !source || !version || !at) continue;
    out.push_back(AiCacheEntry{std::move(*site), std::move(*label), std::move(*source), *version, *at});
  }
  return out;
}

// COUNT(*) gives one row even for an empty table, so 0 means either no entries or a failed query.
int64_t Storage::count_ai_classifications() {
  DbResult<Statement> st = prepare("SELECT COUNT(*) FROM ai_classifications");
  if (!st) return 0;
  DbResult<bool> row = st.value().step();
  if (!row || !row.value()) return 0;
  return st.value().int_at(0).value_or(0);
}

// Each domain has one row, and a new verdict replaces all its other columns. After a write with
// prompt version 4, a fresh lookup for version 3 finds nothing, even if a version 3 verdict was
// there before. The time is a Unix number, not text as for events, so that it can be compared with
// a cutoff. The write's status is dropped.
void Storage::upsert_ai_classification(std::string_view site, std::string_view label, std::string_view source,
                                       int64_t prompt_version) {
  (void)run(
      "INSERT INTO ai_classifications (domain, classification, timestamp, source, prompt_version) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(domain) DO UPDATE SET classification=excluded.classification, "
      "timestamp=excluded.timestamp, source=excluded.source, prompt_version=excluded.prompt_version",
      site, label, clock().now_unix(), source, prompt_version);
}

// Ignores age and prompt version, so it can still answer where get_ai_classification_fresh() gives
// nothing.
std::optional<std::string> Storage::get_ai_classification_any(std::string_view site) {
  DbResult<Statement> st = prepare("SELECT classification FROM ai_classifications WHERE domain=?1");
  if (!st || !st.value().bind_all(site)) return std::nullopt;
  return first_text(st);
}

std::optional<std::string> Storage::get_ai_classification_fresh(std::string_view site, int64_t prompt_version,
                                                                int64_t max_age_secs) {
  // The oldest time still accepted. With now at 1000000 and a maximum age of 3600 it is 996400: a
  // verdict stamped 996400 is used, one stamped 996399 is not.
  const int64_t cutoff = clock().now_unix() - max_age_secs;
  DbResult<Statement> st = prepare(
      "SELECT classification FROM ai_classifications WHERE domain=?1 AND prompt_version=?2 AND timestamp>=?3");
  if (!st || !st.value().bind_all(site, prompt_version, cutoff)) return std::nullopt;
  return first_text(st);
}

void Storage::insert_classification_feedback(std::string_view site, std::string_view ai_label,
                                             std::string_view user_label) {
  (void)run("INSERT INTO classification_feedback (domain, ai_said, user_said, timestamp) VALUES (?1, ?2, ?3, ?4)",
            site, ai_label, user_label, clock().now_unix());
}

}  // namespace zuvra
