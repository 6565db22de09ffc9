#include "account/refresh.h"

#include <condition_variable>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "app/events.h"
#include "account/cloud_settings.h"
#include "account/engine_hooks.h"
#include "account/tasks.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/secret_store.h"
#include "session/tracker.h"

namespace zuvra {

namespace {

// Lets one renewal run at a time. Held across the token request, so it is never taken while a shared lock is
// held; the account lock is taken inside it.
class RenewalGate {
 public:
  class Turn {
   public:
    explicit Turn(RenewalGate& gate) : gate_(gate) {
      std::unique_lock<std::mutex> l(gate_.mutex_);
      ++gate_.waiting_;
      gate_.free_.wait(l, [this] { return !gate_.busy_; });
      --gate_.waiting_;
      gate_.busy_ = true;
    }
    ~Turn() {
      {
        std::lock_guard<std::mutex> l(gate_.mutex_);
        gate_.busy_ = false;
      }
      gate_.free_.notify_one();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    RenewalGate& gate_;
  };

  size_t waiting() {
    std::lock_guard<std::mutex> l(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool busy_ = false;
  size_t waiting_ = 0;
};

RenewalGate& renewal_gate() {
  static RenewalGate gate;
  return gate;
}

AccountState copy_account(App& app) {
  return app.state<AccountState>().with([](const AccountState& s) { return s; });
}

// The account is still the sign-in that holds this refresh token.
bool same_sign_in(const AccountState& current, const AccountState& started_from) {
  return current.signed_in && current.refresh_token && current.refresh_token == started_from.refresh_token;
}

// A session does not outlive the sign-in it runs under: it ends as a sign-out ends it, its end published with
// the tokens it still has.
void end_session_of_sign_in(App& app) {
  const bool running =
      app.state<Tracker>().with([](const Tracker& t) { return t.phase != TrackerPhase::Idle || t.paused; });
  auto* engine = app.try_service<SessionEngineHooks>();
  if (running && engine != nullptr && engine->do_end_session) engine->do_end_session(app, "sign-out");
}

// A refused refresh ends its own sign-in, and only that one.
void sign_out_refused(App& app, const AccountState& started_from) {
  if (!same_sign_in(copy_account(app), started_from)) return;
  end_session_of_sign_in(app);
  SecretStore& store = app.service<SecretStore>();
  const bool ended = app.state<AccountState>().with([&](AccountState& s) {
    if (!same_sign_in(s, started_from)) return false;
    clear_session(store);
    s = AccountState{};
    return true;
  });
  if (!ended) return;
  app.emit(events::kAuthChanged, events::auth_changed(false));
  log_ts("Refresh failed - signed out (login next launch)");
}

}  // namespace

bool refresh_token_refused(uint16_t status, const json& answer) {
  if (status != 400 || !answer.is_object()) return false;
  auto text = [&](const char* member) {
    const auto it = answer.find(member);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("error") == "invalid_grant") return true;
  static constexpr std::string_view kCodes[] = {"refresh_token_not_found", "refresh_token_already_used",
                                                "session_expired", "session_not_found", "user_banned",
                                                "user_not_found"};
  const std::string code = text("error_code");
  for (const auto c : kCodes) {
    if (code == c) return true;
  }
  for (const char* member : {"error_description", "msg"}) {
    if (contains_ascii_ci(text(member), "refresh token")) return true;
  }
  return false;
}

AuthResult<Session> refresh(const std::string& token) {
  const json body = {{"refresh_token", token}};
  const HttpResult result =
      http_request(backend_request(base_url(), "POST", "/auth/v1/token?grant_type=refresh_token", std::nullopt, body));
  const auto answer = sort_backend_answer(result);
  if (!answer.ok()) return answer.error();
  auto session = parse_session(answer.value());
  if (session.ok() || refresh_token_refused(result.status, answer.value())) return session;
  // Without tokens and without a refusal of the refresh token (a gateway refusing the key, a missing route, a 200
  // without tokens) the answer says nothing about the session: it stays, to be renewed later.
  return AuthError::network(fmt::format("http {}: {}", result.status, session.error().message));
}

bool commit_refreshed_session(App& app, const AccountState& started_from, const AccountState& renewed) {
  SecretStore& store = app.service<SecretStore>();
  enum class Late { No, SignedOut, OtherSignIn };
  const Late late = app.state<AccountState>().with([&](AccountState& s) {
    if (!s.signed_in) return Late::SignedOut;
    if (!same_sign_in(s, started_from)) return Late::OtherSignIn;
    // Stored under the lock, so a sign-out cannot slip in between and find the old item.
    save_session(store, renewed);
    s = renewed;
    return Late::No;
  });
  if (late == Late::SignedOut) log_ts("Session refresh landed after sign-out - discarded");
  if (late == Late::OtherSignIn) log_ts("Session refresh landed after a newer sign-in - discarded");
  return late == Late::No;
}

RenewalResult renew_tokens(App& app, const AccountState& started_from, bool sign_out_when_refused) {
  RenewalResult result;
  if (!started_from.signed_in || !started_from.refresh_token) return result;

  RenewalGate::Turn turn(renewal_gate());
  const AccountState current = copy_account(app);
  if (!same_sign_in(current, started_from)) {
    if (current.signed_in && current.refresh_token) {
      result.outcome = Renewal::AlreadyRenewed;
      result.state = current;
    }
    return result;
  }

  const auto answer = refresh(*current.refresh_token);
  if (!answer.ok()) {
    result.error = answer.error();
    if (answer.error().is_network()) {
      result.outcome = Renewal::Unreachable;
      return result;
    }
    result.outcome = Renewal::Refused;
    if (sign_out_when_refused) sign_out_refused(app, current);
    return result;
  }

  const Session& s = answer.value();
  AccountState renewed = current;
  renewed.access_token = s.access_token;
  renewed.refresh_token = s.refresh_token;
  if (s.email) renewed.email = s.email;
  if (!commit_refreshed_session(app, current, renewed)) {
    result.outcome = Renewal::Discarded;
    return result;
  }
  result.outcome = Renewal::Renewed;
  result.state = std::move(renewed);
  return result;
}

void refresh_session(App& app, const AccountState& started_from) {
  try {
    const RenewalResult r = renew_tokens(app, started_from, true);
    if (r.outcome != Renewal::Renewed && r.outcome != Renewal::AlreadyRenewed) return;
    if (r.state.access_token) pull_settings_from_cloud(app, *r.state.access_token);
  } catch (const PoisonedLock& e) {
    log_ts("Token refresh stopped: {} poisoned", e.what());
  }
}

void refresh_session_on_launch(App& app) {
  AccountState started_from;
  try {
    started_from = copy_account(app);
  } catch (const PoisonedLock& e) {
    log_ts("Token refresh stopped: {} poisoned", e.what());
    return;
  }
  refresh_session(app, started_from);
}

void start_token_refresh(App& app) {
  start_task(app, [&app] { refresh_session_on_launch(app); });
}

void sign_out(App& app) {
  // The end's publish keeps the tokens it was asked for under, so it goes out after they are dropped here and
  // nothing waits for it.
  end_session_of_sign_in(app);
  SecretStore& store = app.service<SecretStore>();
  app.state<AccountState>().with([&](AccountState& s) {
    clear_session(store);
    s = AccountState{};
  });
  log_ts("Signed out - session cleared");
}

size_t token_renewals_waiting() { return renewal_gate().waiting(); }

}  // namespace zuvra
