// A signed-in or signed-out program for the account tests: the shared states on a real database in a temp dir, a
// memory secret store, the fake backend as SUPABASE_URL, a recording shell, a log file, and a task runner whose
// threads the test joins.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "account/account_state.h"
#include "account/engine_hooks.h"
#include "account/tasks.h"
#include "base/files.h"
#include "base/log.h"
#include "fake_backend.h"
#include "platform/secret_store.h"
#include "session/shared_states.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace zuvra::testing {

// Keeps every thread it starts until join(), which waits for them all (and for any they start).
class JoinedTasks {
 public:
  ~JoinedTasks() { join(); }
  TaskRunner runner() {
    return {[this](std::function<void()> job) {
      std::lock_guard<std::mutex> l(mutex_);
      ++started_;
      threads_.emplace_back(std::move(job));
    }};
  }
  void join() {
    while (true) {
      std::vector<std::thread> batch;
      {
        std::lock_guard<std::mutex> l(mutex_);
        batch.swap(threads_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.join();
    }
  }
  int started() {
    std::lock_guard<std::mutex> l(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  int started_ = 0;
};

// Waits until `done` holds (it is polled); false when it still does not after `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class AccountFixture : public ::testing::Test {
 protected:
  AccountFixture() {
    setenv("SUPABASE_URL", backend.url().c_str(), 1);
    setenv("SUPABASE_ANON_KEY", backend.key().c_str(), 1);
    auto storage = Storage::open(dir / "zuvra.db");
    if (!storage) throw std::runtime_error(storage.error().message);
    register_session_states(app, std::move(storage).value(), AppSettings::defaults());
    app.manage<AccountState>(kAccountLockName);
    app.provide<SecretStore>(store);
    app.provide<TaskRunner>(runner);
    app.provide<SessionEngineHooks>(engine);
    set_log_dir(dir.path());
  }
  ~AccountFixture() override {
    tasks.join();
    reset_log_for_tests();
  }

  // Signs `user` in as a completed sign-in would: fresh tokens from the backend, in the state and the store.
  AccountState sign_in(const FakeUser& user) {
    const FakeTokens t = backend.issue_tokens(user);
    const AccountState s{true, user.email, t.access_token, t.refresh_token};
    set_account(s);
    save_session(store, s);
    return s;
  }
  AccountState sign_in() { return sign_in(backend.default_user()); }

  AccountState account() { return app.state<AccountState>().with([](AccountState& s) { return s; }); }
  void set_account(const AccountState& s) { app.state<AccountState>().with([&](AccountState& a) { a = s; }); }
  AppSettings settings() { return app.state<AppSettings>().with([](AppSettings& s) { return s; }); }
  std::optional<std::string> setting_row(const std::string& key) {
    return app.state<Storage>().with([&](Storage& db) {
      auto v = db.get_setting(key);
      return v.ok() ? v.value() : std::nullopt;
    });
  }
  std::string log_text() { return read_file(dir / "zuvra.log").value_or(""); }

  FakeBackend backend;
  TempDir dir;
  MemorySecretStore store;
  RecordingShell shell;
  App app{shell};
  JoinedTasks tasks;
  TaskRunner runner = tasks.runner();
  std::vector<std::string> ended_by;  // what the session engine was asked to end, in order
  SessionEngineHooks engine{[this](App&, std::string_view reason) { ended_by.emplace_back(reason); }};
};

}  // namespace zuvra::testing
