// The distraction steps of a pass under a scripted clock: a running session on a real database, a notifier that
// records, and the four steps run in pass order on a foreground the test describes.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "engine/allows.h"
#include "engine/distraction_decision.h"
#include "engine/distraction_events.h"
#include "engine/ladder.h"
#include "pass_fixture.h"
#include "platform/notifier.h"
#include "storage/storage.h"
#include "unit/detect/fake_osascript_env.h"

namespace zuvra::testing {

// Keeps the title of each notice in order and drops the body. Returning true reports the notice as
// shown, so tests can count notices by the length of titles.
class RecordingNotifier : public Notifier {
 public:
  bool show(std::string_view title, std::string_view) override {
    titles.emplace_back(title);
    return true;
  }
  std::vector<std::string> titles;
};

// A tab of a browser, or an application in front, as the capture leaves them in the pass.
inline PassValues site(std::string host, std::optional<Tier> tier, std::string browser = "Google Chrome",
                       std::string query = "") {
  PassValues v;
  v.fg.app = std::move(browser);
  v.fg.title = "A page";
  v.browser = true;
  v.tab.url = "https://" + host + "/watch" + query;
  v.tab.title = "A page";
  v.display = "A page";
  v.title = "A page";
  // The host is copied here before the next line moves it away; in the other order the sample key
  // would read a moved-from string.
  v.sample_key = host;
  v.domain = std::move(host);
  v.is_site = true;
  v.tier = tier;
  return v;
}
inline PassValues application(std::string name, std::string path = "/usr/bin/app") {
  PassValues v;
  v.fg.app = std::move(name);
  // The name has been moved into the app field, so title, display and key are read from there and
  // not from the parameter.
  v.fg.title = v.fg.app;
  v.fg.path = std::move(path);
  v.display = v.fg.app;
  v.sample_key = lower_ascii(v.fg.app);
  return v;
}
// Swaps the address alone: domain, sample key and tier stay as the given values had them.
inline PassValues with_url(PassValues v, std::string url) {
  v.tab.url = std::move(url);
  return v;
}

class DistractionTest : public PassTest {
 protected:
  void SetUp() override {
    PassTest::SetUp();
    app_.provide<Notifier>(notifier_);
    session_id_ = app_.state<Storage>().with([](Storage& db) {
      // The row goes in first because the tracker's session is started under its id.
      return db.insert("INSERT INTO sessions (start_time) VALUES ('2025-03-03T09:55:00+01:00')").value();
    });
    tracker([&](Tracker& t) { t.start_session("Code", session_id_, add_secs(clock_.now_local(), -300), "Code"); });
    // Notes each call as "kind value verdict source" in place of reclassifying anything; the
    // optional argument is dropped.
    routines_.apply_reclassify = [this](App&, std::string_view kind, std::string_view value, std::string_view verdict,
                                        std::optional<std::string>, std::string_view source) {
      reclassified_.push_back(std::string(kind) + " " + std::string(value) + " " + std::string(verdict) + " " +
                              std::string(source));
    };
  }

  // The distraction steps of one pass `secs` after the previous one, with `front` in front.
  void step(const PassValues& front, int64_t secs = 1) {
    // The clock moves before the time is read, so the pass sees the gap as already elapsed.
    clock_.advance_secs(secs);
    PassValues v = front;
    v.now = clock_.now_local();
    v.dt = secs;
    // Credit is held between 1 and 5 seconds whatever the gap: a step of 59 has dt 59 but credit
    // 5.
    v.credit = std::clamp<int64_t>(secs, 1, 5);
    v.signed_in = true;
    v.ai_enabled = false;
    Pass pass{app_, routines_, sources_, loop_, v};
    earn_session_passes(pass);
    count_activity_key(pass);
    // The last two steps share memory_, which outlives the call, so what they keep there carries
    // over to the next pass.
    decide_distraction(pass, memory_);
    distraction_events(pass, memory_);
  }
  void steps(const PassValues& f, int n) {
    for (int i = 0; i < n; ++i) step(f);
  }

  // The rows of a query, columns joined with "|", NULL for a missing value.
  std::vector<std::string> rows(const std::string& sql) {
    return app_.state<Storage>().with([&](Storage& db) {
      std::vector<std::string> out;
      auto st = db.prepare(sql);
      EXPECT_TRUE(st.ok()) << sql;
      if (!st.ok()) return out;
      // Columns are counted as the commas before the first " FROM", plus one: "SELECT app_name,
      // duration_seconds, resolved_by FROM" has two commas, hence three columns. The query must
      // write FROM in capitals and keep commas out of its column expressions.
      const int columns = static_cast<int>(std::count(sql.begin(), sql.begin() + sql.find(" FROM"), ',')) + 1;
      while (st.value().step().value()) {
        std::string row;
        for (int c = 0; c < columns; ++c) {
          if (c > 0) row += "|";
          // Null is tested first, then text, then integer, so a closed event reads "Google
          // Chrome|16|returned"; -1 marks a value that is none of these.
          if (st.value().is_null(c)) {
            row += "NULL";
          } else if (auto text = st.value().text_at(c)) {
            row += *text;
          } else {
            row += std::to_string(st.value().int_at(c).value_or(-1));
          }
        }
        out.push_back(row);
      }
      return out;
    });
  }
  std::vector<std::string> distraction_rows() {
    return rows("SELECT app_name, duration_seconds, resolved_by FROM distraction_events ORDER BY id");
  }
  std::vector<bool> distraction_events_emitted() {
    std::vector<bool> out;
    for (const auto& p : shell_.payloads("distraction-changed")) out.push_back(p["active"].get<bool>());
    return out;
  }
  int stage() {
    // Both settings are copied out before the tracker is entered, so one state's callback never
    // runs inside the other's.
    const auto [mode, focus] = settings([](AppSettings& s) { return std::pair{s.response_mode, s.focus_mode}; });
    return tracker([&](Tracker& t) {
      const DistractionLadder l = ladder_for(mode, focus, t.gaming_level, t.working_verdict);
      return ladder_stage(current_distraction_secs(t, clock_.now_local()), l, t.distraction_snoozed, focus);
    });
  }
  // The needle spans the bracket before the tag and the line end, so a message matches only as a
  // whole and not as the start of a longer one.
  bool log_has(const std::string& line) const { return log().find("] [Zuvra] " + line + "\n") != std::string::npos; }
  size_t log_count(const std::string& line) const {
    const std::string all = log();
    const std::string needle = "] [Zuvra] " + line + "\n";
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

  FakeOsascript osascript_;  // a scripting host, so a browser tab can be parked
  RecordingNotifier notifier_;
  DistractionMemory memory_;
  int64_t session_id_ = 0;
  std::vector<std::string> reclassified_;
};

}  // namespace zuvra::testing
