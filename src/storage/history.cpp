// Read-only queries over the stored sessions: the history list, the end-prompt answers, the typical length.
#include <algorithm>

#include "storage/storage.h"

namespace zuvra {

DbResult<std::vector<SessionHistory>> Storage::session_history(int64_t limit) {
  std::vector<SessionHistory> out;
  // A NULL ended_by also fails the != test in SQL, so such a session is left out, as are sessions
  // without an end time.
  DbResult<Statement> sessions = prepare(
      "SELECT id, start_time, COALESCE(duration_seconds, 0), COALESCE(focus_mode, 0), COALESCE(max_gaming_flag, 0) "
      "FROM sessions WHERE end_time IS NOT NULL AND ended_by != 'interrupted' ORDER BY id DESC LIMIT ?1");
  if (!sessions) return sessions.error();
  if (DbStatus b = sessions.value().bind_all(limit); !b) return b.error();
  // Prepared once, run once per listed session.
  DbResult<Statement> count = prepare("SELECT COUNT(*) FROM distraction_events WHERE session_id=?1");
  // Equal counts are ordered by name, so the two names chosen do not vary between calls.
  DbResult<Statement> top = prepare(
      "SELECT app_name FROM distraction_events WHERE session_id=?1 GROUP BY app_name "
      "ORDER BY COUNT(*) DESC, app_name LIMIT 2");
  if (!top) return top.error();

  Statement& s = sessions.value();
  while (true) {
    DbResult<bool> row = s.step();
    if (!row) return row.error();  // a damaged table: no list rather than part of one
    if (!row.value()) break;
    const auto id = s.int_at(0), duration = s.int_at(2), focus = s.int_at(3), gaming = s.int_at(4);
    auto started = s.text_at(1);
    // A row lacking one of these values is skipped, so the list can be shorter than the limit.
    if (!id || !started || !duration || !focus || !gaming) continue;

    SessionHistory h{*id, std::move(*started), *duration, 0, *focus != 0, *gaming, {}};
    // The count is optional: if its statement cannot be prepared, bound or stepped, the session
    // stays listed with 0.
    if (count) {
      Statement& c = count.value();
      c.reset();
      if (c.bind_all(*id)) {
        DbResult<bool> r = c.step();
        if (r && r.value()) h.distraction_count = c.int_at(0).value_or(0);
      }
    }
    Statement& t = top.value();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
    // comes before the bind.
    t.reset();
    if (DbStatus b = t.bind_all(*id); !b) return b.error();
    while (true) {
      DbResult<bool> r = t.step();
      // An error here ends the names but keeps the session with those already read.
      if (!r || !r.value()) break;
      if (auto name = t.text_at(0)) h.top_distractions.push_back(std::move(*name));
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Answers come newest first, and only a stored 1 counts as true. A failure is not reported: the
// caller gets the answers read up to then, possibly none.
std::vector<bool> Storage::end_prompt_answers(int64_t limit) {
  std::vector<bool> out;
  DbResult<Statement> st = prepare("SELECT answer FROM end_prompt_answers ORDER BY id DESC LIMIT ?1");
  if (!st || !st.value().bind_all(limit)) return out;
  Statement& s = st.value();
  while (true) {
    DbResult<bool> row = s.step();
    if (!row || !row.value()) break;
    if (const auto v = s.int_at(0)) out.push_back(*v == 1);
  }
  return out;
}

// The median length of up to 40 of the newest sessions that ran over 300 seconds and ended in one
// of the listed ways; none with fewer than five values.
std::optional<int64_t> Storage::typical_session_secs() {
  DbResult<Statement> st = prepare(
      "SELECT duration_seconds FROM sessions WHERE duration_seconds IS NOT NULL AND duration_seconds > 300 "
      "AND ended_by IN ('manual', 'drifting', 'iphone') ORDER BY id DESC LIMIT 40");
  if (!st) return std::nullopt;
  Statement& s = st.value();
  std::vector<int64_t> values;
  while (true) {
    DbResult<bool> row = s.step();
    if (!row || !row.value()) break;
    if (const auto v = s.int_at(0)) values.push_back(*v);
  }
  if (values.size() < 5) return std::nullopt;
  std::sort(values.begin(), values.end());
  // With an even count this takes the upper middle value: 600, 900, 1200, 1500, 1800, 2400 gives
  // index 3, so 1500.
  return values[values.size() / 2];
}

}  // namespace zuvra
