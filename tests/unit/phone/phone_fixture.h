// The phone sync under test: the account fixture's program (real database, memory secret store, the fake backend
// as SUPABASE_URL, joined task threads) on a scripted clock, with a session engine stand-in that starts and ends
// the tracker's session and records what it was asked.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "app/process_values.h"
#include "base/time_text.h"
#include "phone/pending.h"
#include "phone/publish.h"
#include "phone/sync_loop.h"
#include "support/temp_dir.h"
#include "unit/account/account_fixture.h"

namespace zuvra::testing {

class PhoneFixture : public AccountFixture {
 protected:
  PhoneFixture() {
    set_pending_publish(std::nullopt);
    PHONE_DRIFT_SINCE = 0;
    PHONE_DRIFT_ANSWERED_AT = 0;
    SESSION_PRIOR_SECS = 0;
    control.start_session_at = [this](App& a, LocalTime start, bool suppress) {
      started.emplace_back(start, suppress);
      a.state<Tracker>().with([&](Tracker& t) { t.start_session("Code", 9, start, "Code"); });
      return Outcome::done();
    };
    control.end_session = [this](App& a, std::string_view reason, bool suppress) {
      ended.emplace_back(std::string(reason), suppress);
      a.state<Tracker>().with([&](Tracker& t) { t.end_session(reason); });
      return Outcome::done();
    };
    control.still_working = [this](App&) { ++still_working; };
    loop = new_phone_sync_state();
  }
  ~PhoneFixture() override { settle(); }

  // Every publish asked for so far has landed (or failed) and every thread it started has ended.
  void settle() {
    EXPECT_TRUE(wait_for_publishes(std::chrono::seconds(60)));
    tasks.join();
  }

  // One pass of the loop `secs` after the previous one, and everything it started.
  void pass_after(int64_t secs) {
    clock_.advance_secs(secs);
    phone_sync_pass(app, loop, control);
    settle();
  }

  // A session running here, started `ago` seconds ago.
  void start_here(int64_t ago = 300) {
    app.state<Tracker>().with(
        [&](Tracker& t) { t.start_session("Code", 7, add_secs(clock_.now_local(), -ago), "Code"); });
  }
  template <class F>
  auto tracker(F&& f) {
    return app.state<Tracker>().with(std::forward<F>(f));
  }

  std::string uid() const { return backend.default_user().id; }
  json row() const { return backend.remote_session(uid()); }
  std::string utc(int64_t secs_from_now) { return to_rfc3339_utc(add_secs(clock_.now_local(), secs_from_now)); }

  std::vector<RecordedRequest> upserts() const { return backend.requests("POST", "/rest/v1/remote_sessions"); }
  // The "type" of each notice sent, in order.
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& r : backend.requests("POST", "/functions/v1/session-push")) {
      out.push_back(r.json_body().value("type", ""));
    }
    return out;
  }
  size_t count_in_log(const std::string& line) {
    const std::string text = log_text();
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  ScriptedClock clock_{local_time(2026, 12, 17, 10, 0, 0)};
  ClockOverride clock_override_{clock_};
  SessionControl control;
  PhoneSyncState loop;
  std::vector<std::pair<LocalTime, bool>> started;
  std::vector<std::pair<std::string, bool>> ended;
  int still_working = 0;
};

}  // namespace zuvra::testing
