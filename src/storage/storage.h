// The one connection to zuvra.db: opening (schema, migrations, repair of sessions a crash left open) and the
// statements of the program's history, settings and AI cache. Used only under the storage lock; the connection
// has no mutex of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db_result.h"
#include "storage/records.h"
#include "storage/statement.h"

struct sqlite3;

namespace zuvra {

class Storage {
 public:
  // Opens (creating when missing) the database at `path`: a missing data directory is created 0700, the file is
  // created (or tightened to) 0600, then write-ahead logging, the schema, the column migrations, the indexes and
  // the repair of unfinished sessions. Any failure but a migration's, an index's or the repair's (each logged)
  // closes the connection and is returned.
  static DbResult<Storage> open(const std::filesystem::path& path);

  Storage(Storage&& other) noexcept;
  Storage& operator=(Storage&& other) noexcept;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();

  // Merges the write-ahead log into the file and closes the connection (at exit). Statements after it fail.
  void close();

  // For the statements other code runs on the connection (the session row, the settings upsert...).
  DbResult<Statement> prepare(std::string_view sql) {
    if (db_ == nullptr) return DbError{21 /* SQLITE_MISUSE */, "the database is closed"};
    return Statement::prepare(db_, sql);
  }
  int64_t last_insert_rowid() const;

  // Prepares, binds ?1, ?2, ... and runs a statement that returns no rows.
  template <class... Args>
  DbStatus run(std::string_view sql, const Args&... args) {
    DbResult<Statement> st = prepare(sql);
    if (!st) return st.error();
    if (DbStatus b = st.value().bind_all(args...); !b) return b;
    return st.value().run();
  }

  // Runs `writes` (returning a DbStatus) as one transaction: all of its rows are written, or, when it or the
  // commit fails, none. Not for use inside another transaction.
  template <class F>
  DbStatus transaction(F&& writes) {
    if (DbStatus begun = run("BEGIN IMMEDIATE"); !begun) return begun;
    return end_transaction(writes());
  }
  // Commits when the writes went through and the transaction is still open (a full or failing disk may have
  // rolled it back already), else rolls back.
  DbStatus end_transaction(DbStatus writes);

  // Like run(), then the id of the row just inserted.
  template <class... Args>
  DbResult<int64_t> insert(std::string_view sql, const Args&... args) {
    if (DbStatus s = run(sql, args...); !s) return s.error();
    return last_insert_rowid();
  }

  // Sessions and events. "Now" is the clock's local time as RFC 3339 text.
  std::optional<PausedSession> load_paused_session();
  DbStatus save_paused_session(int64_t id, int64_t paused_elapsed_secs, std::string_view sleep_timestamp,
                           int64_t pause_duration_secs, uint32_t pauses_used);
  DbResult<int64_t> open_app_event(int64_t session_id, std::string_view app_name, const std::optional<std::string>& url,
                                   const std::optional<std::string>& title, bool is_distraction);
  DbStatus close_app_event(int64_t event_id, int64_t duration_secs);
  DbResult<int64_t> open_distraction_event(int64_t session_id, std::string_view app_name,
                                           const std::optional<std::string>& url);
  DbStatus close_distraction_event(int64_t event_id, int64_t duration_secs, std::string_view resolved_by);
  DbStatus park_url(int64_t session_id, std::string_view url);
  DbResult<int64_t> open_break_event(int64_t session_id, std::string_view reason);
  DbStatus close_break_event(int64_t event_id, int64_t duration_secs);
  // Ends the break row at `end` (not now), its length from its start to then (0 when it began later).
  DbStatus close_break_event_at(int64_t event_id, std::string_view end);
  DbStatus log_focus_mode(std::string_view action, uint32_t mid_session);
  DbStatus log_gaming_flag(int64_t session_id, int64_t level);
  DbStatus set_session_gaming_flag(int64_t session_id, int64_t level);
  DbStatus record_correction(std::optional<int64_t> session_id, std::string_view target, std::string_view kind,
                             bool as_work, std::string_view source, int64_t elapsed_secs, int64_t drift_secs);
  DbStatus record_end_prompt_answer(std::optional<int64_t> session_id, int64_t elapsed_secs, int64_t drift_secs,
                                    bool answer);

  // Settings and the AI cache. AI times are the clock's Unix seconds.
  DbResult<std::optional<std::string>> get_setting(std::string_view key);
  DbStatus set_setting(std::string_view key, std::string_view value);
  std::vector<AiCacheEntry> ai_cache_entries(int64_t limit);
  int64_t count_ai_classifications();
  void upsert_ai_classification(std::string_view site, std::string_view label, std::string_view source,
                                int64_t prompt_version);
  std::optional<std::string> get_ai_classification_any(std::string_view site);
  std::optional<std::string> get_ai_classification_fresh(std::string_view site, int64_t prompt_version,
                                                         int64_t max_age_secs);
  void insert_classification_feedback(std::string_view site, std::string_view ai_label, std::string_view user_label);

  // History and statistics.
  DbResult<std::vector<SessionHistory>> session_history(int64_t limit);
  std::vector<bool> end_prompt_answers(int64_t limit);
  std::optional<int64_t> typical_session_secs();

 private:
  explicit Storage(sqlite3* db) : db_(db) {}
  friend std::string database_damage(const std::filesystem::path& path);
  sqlite3* db_ = nullptr;
};

// A quick look at every page of the file through a read-only connection of its own, which takes as long as the
// file is big: what is damaged, or empty when nothing is.
std::string database_damage(const std::filesystem::path& path);
// The same, said in the log ("SQLite integrity check failed: ...") when the file is damaged. Meant for a thread
// of its own after start-up.
void report_database_damage(const std::filesystem::path& path);

}  // namespace zuvra
