// Detection passes with the real limits, pause, sleep and tray steps and the real session ends, on a session whose
// row is in the database; the phone, the tray and the popup are recorded.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/time_text.h"
#include "engine/limits.h"
#include "engine/pause.h"
#include "engine/session_end.h"
#include "engine/sleep_accounting.h"
#include "pass_fixture.h"

namespace zuvra::testing {

struct Published {
  bool active;
  bool suppress_push;
  bool operator==(const Published&) const = default;
};

class StoryTest : public PassTest {
 protected:
  void SetUp() override {
    PassTest::SetUp();
    routines_.session_ceiling = session_ceiling;
    routines_.end_expired_pause = end_expired_pause;
    routines_.break_reminder = break_reminder;
    routines_.resume_from_auto_break = resume_from_auto_break;
    routines_.tray_and_dot = tray_and_dot;
    routines_.sleep_accounting = sleep_accounting;
    routines_.do_end_session = [this](App& app, std::string_view reason) {
      ends_.push_back(std::string(reason));
      return do_end_session(app, reason);
    };
    routines_.do_end_after_long_away = [this](App& app, LocalTime since) {
      away_.push_back(since);
      return do_end_after_long_away(app, since);
    };
    routines_.publish = [this](App&, bool active, const std::string&, int64_t, bool suppress) {
      published_.push_back({active, suppress});
    };
    routines_.notify_phone_paused = [this](App&, uint64_t minutes) { phone_paused_.push_back(minutes); };
    routines_.set_tray_visual = [this](App&, TrayVisual v) { tray_.push_back(v); };
    routines_.show_popup_at_anchor = [this](App&) { popup_shown_ += 1; };
    app_.provide(routines_);
  }

  // An active session whose row starts `secs_ago` seconds back; its row id.
  int64_t begin_session(int64_t secs_ago = 300) {
    const LocalTime start = add_secs(clock_.now_local(), -secs_ago);
    const int64_t id = app_.state<Storage>().with([&](Storage& db) {
      return db.insert("INSERT INTO sessions (start_time) VALUES (?1)", to_rfc3339(start)).value();
    });
    tracker([&](Tracker& t) { t.start_session("Code", id, start, "Code"); });
    return id;
  }

  // The first column of the first row, as text ("NULL" for null, "" when there is no row).
  std::string sql(const std::string& query) {
    return app_.state<Storage>().with([&](Storage& db) -> std::string {
      auto st = db.prepare(query);
      if (!st) return "error: " + st.error().message;
      auto row = st.value().step();
      if (!row || !row.value()) return "";
      if (auto i = st.value().int_at(0)) return std::to_string(*i);
      return st.value().text_at(0).value_or("NULL");
    });
  }

  // Passes `step` seconds apart until `secs` seconds have gone by.
  void passes_for(int64_t secs, int64_t step = 5) {
    for (int64_t done = 0; done < secs; done += step) pass_after(step);
  }

  // Makes the next pass a fifth one (the sleep accounting runs).
  void next_pass_is_fifth() { loop_.pass_count = (loop_.pass_count / 5 + 1) * 5 - 1; }

  std::string added_log(const std::string& before) const { return log().substr(before.size()); }
  static bool has_line(const std::string& text, const std::string& line) {
    return text.find("] [Zuvra] " + line + "\n") != std::string::npos;
  }

  std::vector<Published> published_;
  std::vector<uint64_t> phone_paused_;
  std::vector<TrayVisual> tray_;
  int popup_shown_ = 0;
};

}  // namespace zuvra::testing
