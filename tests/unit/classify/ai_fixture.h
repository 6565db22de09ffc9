// An application wired for the AI verdicts: a real database in a temp dir, the settings, a tracker and a signed-in
// account, the fake classifier on 127.0.0.1 as the endpoint, a scripted clock, background jobs queued until the
// test runs them, and the focus-mode block recorded.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/account_state.h"
#include "account/tasks.h"
#include "base/clock.h"
#include "classify/ai_client.h"
#include "classify/ai_commands.h"
#include "classify/ai_verdicts.h"
#include "fake_backend.h"
#include "session/shared_states.h"
#include "app/app.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"
#include "unit/storage/db_fixture.h"

namespace zuvra::testing {

// Background jobs wait in a queue until the test runs them, on its own thread, in order.
class QueuedTasks {
 public:
  TaskRunner runner() {
    return {[this](std::function<void()> job) {
      std::lock_guard<std::mutex> l(mutex_);
      jobs_.push_back(std::move(job));
    }};
  }
  size_t pending() const {
    std::lock_guard<std::mutex> l(mutex_);
    return jobs_.size();
  }
  // Runs the jobs queued so far and any they queue; returns how many ran.
  size_t run_all() {
    size_t ran = 0;
    while (true) {
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> l(mutex_);
        if (jobs_.empty()) return ran;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      ++ran;
    }
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
};

class AiTest : public ::testing::Test {
 protected:
  AiTest() : clock_(local_time(2025, 6, 2, 10, 0, 0, 120)), override_(clock_) {}

  void SetUp() override {
    ai_reset_lookup_tables();  // process-wide: earlier tests' lookups must not space or count this test's
    ::setenv(kAiEndpointEnv, backend_.classifier_url().c_str(), 1);
    ::setenv("SUPABASE_URL", backend_.url().c_str(), 1);
    ::setenv("SUPABASE_ANON_KEY", backend_.key().c_str(), 1);
    tokens_ = backend_.issue_tokens(backend_.default_user());
    auto opened = Storage::open(dir_ / "zuvra.db");
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    Tracker tracker;
    tracker.session_id = 7;
    register_session_states(app_, std::move(opened).value(), AppSettings::defaults(), std::move(tracker));
    app_.manage<AccountState>(kAccountLockName, AccountState{true, "user@example.com", tokens_.access_token,
                                                             tokens_.refresh_token});
    app_.provide<TaskRunner>(runner_);
    app_.provide(focus_);
    focus_.block = [this](const App&, std::string_view host, std::optional<int64_t> session) {
      blocked_.emplace_back(std::string(host), session);
    };
  }

  // The verdict of a site with AI on and empty user lists, unless given.
  std::optional<Tier> site(const std::string& host, const std::string& address = "", bool ai_on = true,
                           const SiteList& work = {}, const SiteList& neutral = {},
                           const SiteList& distraction = {}) {
    return ai_classify(app_, host, address, "", work, neutral, distraction, ai_on);
  }

  size_t run_jobs() { return tasks_.run_all(); }

  void sign_out() {
    app_.state<AccountState>().with([](AccountState& s) { s = AccountState{}; });
  }
  void set_override(bool on) {
    app_.state<AppSettings>().with([&](AppSettings& s) { s.ai_override_builtin = on; });
  }
  void set_sharing(bool on) {
    app_.state<AppSettings>().with([&](AppSettings& s) { s.share_classifications = on; });
  }

  // The classifier requests so far, as their bodies, with the lookups' and signals' kinds told apart.
  std::vector<json> bodies(const std::string& member) const {
    std::vector<json> out;
    for (const auto& r : backend_.requests("POST", FakeBackend::kClassifierPath)) {
      const json b = r.json_body();
      if (b.is_object() && b.contains(member)) out.push_back(b);
    }
    return out;
  }
  size_t site_lookups() const { return bodies("url").size(); }
  size_t deep_lookups() const { return bodies("deep").size(); }
  size_t app_lookups() const { return bodies("app").size(); }
  std::vector<json> signals() const { return bodies("share"); }

  // A cached row written `age_secs` ago.
  void cache(const std::string& key, const std::string& label, int64_t version = PROMPT_VERSION,
             int64_t age_secs = 0) {
    app_.state<Storage>().with([&](Storage& s) {
      ASSERT_TRUE(s.run("INSERT OR REPLACE INTO ai_classifications (domain, classification, timestamp, source, "
                        "prompt_version) VALUES (?1, ?2, ?3, 'ai', ?4)",
                        key, label, clock_.now_unix() - age_secs, version));
    });
  }
  // "label|version|timestamp" of the key's row, or "" when there is none.
  std::string stored(const std::string& key) const {
    const auto rows = raw_rows(dir_ / "zuvra.db",
                               "SELECT classification, prompt_version, timestamp FROM ai_classifications "
                               "WHERE domain='" + key + "'");
    return rows.empty() ? "" : rows[0];
  }
  std::string now_label(const std::string& label) const {
    return label + "|" + std::to_string(PROMPT_VERSION) + "|" + std::to_string(clock_.now_unix());
  }

  ScriptedClock clock_;
  ClockOverride override_;
  TempDir dir_;
  FakeBackend backend_;
  FakeTokens tokens_;
  RecordingShell shell_{dir_.path()};
  App app_{shell_};
  QueuedTasks tasks_;
  TaskRunner runner_ = tasks_.runner();
  FocusBlockHook focus_;
  std::vector<std::pair<std::string, std::optional<int64_t>>> blocked_;
};

}  // namespace zuvra::testing
