#include "account/sign_in.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "app/events.h"
#include "account/account_state.h"
#include "base/crypto.h"
#include "base/guarded.h"
#include "base/log.h"
#include "platform/opener.h"
#include "platform/secret_store.h"

namespace zuvra {

namespace {

void emit_auth_error(App& app, const std::string& message) {
  app.emit(events::kAuthError, events::auth_error(message));
}

using Clock = std::chrono::steady_clock;

// The attempt a running listener serves. A new attempt on a port this program already listens on takes the
// listener over: its verifier and deadline replace the earlier attempt's.
struct ListenerAttempt {
  std::string verifier;
  Clock::time_point deadline;
};

class ListenerAttempts {
 public:
  // Hands the running listener on `port` to a new attempt; false when no listener of this program runs there.
  bool take_over(uint16_t port, const std::string& verifier, Clock::time_point deadline) {
    std::lock_guard<std::mutex> l(mutex_);
    const auto it = by_port_.find(port);
    if (it == by_port_.end()) return false;
    it->second = {verifier, deadline};
    return true;
  }
  void add(uint16_t port, ListenerAttempt attempt) {
    std::lock_guard<std::mutex> l(mutex_);
    by_port_[port] = std::move(attempt);
  }
  ListenerAttempt current(uint16_t port) {
    std::lock_guard<std::mutex> l(mutex_);
    return by_port_.at(port);
  }
  // Ends the listener's attempt when its deadline has passed; false when a new attempt moved the deadline.
  bool end_if_due(uint16_t port) {
    std::lock_guard<std::mutex> l(mutex_);
    const auto it = by_port_.find(port);
    if (it != by_port_.end() && it->second.deadline > Clock::now()) return false;
    by_port_.erase(port);
    return true;
  }
  void end(uint16_t port) {
    std::lock_guard<std::mutex> l(mutex_);
    by_port_.erase(port);
  }

 private:
  std::mutex mutex_;
  std::map<uint16_t, ListenerAttempt> by_port_;
};

ListenerAttempts& listener_attempts() {
  static ListenerAttempts attempts;
  return attempts;
}

void run_listener(App& app, LoopbackListener listener, std::chrono::milliseconds read_limit) {
  ListenerAttempts& attempts = listener_attempts();
  const uint16_t port = listener.port();
  try {
    // The first code ends the attempt, whatever the exchange made of it: a refusal or a failure has been told
    // already, and no time-out may follow it. The tokens are stored once the browser has its answer.
    bool over = false;
    std::optional<AccountState> signed_in;
    CallbackHandler handler;
    handler.deadline = [&] { return over ? CallbackHandler::Clock::now() : attempts.current(port).deadline; };
    handler.on_code = [&](const std::string& code) {
      if (over) return false;
      const std::string verifier = attempts.current(port).verifier;
      attempts.end(port);
      over = true;
      signed_in = exchange_for_sign_in(app, code, verifier);
      return signed_in.has_value();
    };
    handler.end_at_deadline = [&] { return over || attempts.end_if_due(port); };
    if (!listener.serve(handler, read_limit) && !over) {
      attempts.end(port);
      emit_auth_error(app, kSignInTimedOut);
    }
    if (signed_in) (void)store_sign_in(app, *signed_in);
  } catch (const PoisonedLock& e) {
    attempts.end(port);
    // A poisoned shared lock ends this thread only.
    log_ts("Sign-in listener stopped: {} poisoned", e.what());
  }
}

}  // namespace

Pkce gen_pkce() {
  Pkce p;
  p.verifier = base64url_encode(random_bytes(32));
  p.challenge = base64url_encode(sha256(p.verifier));
  return p;
}

std::string authorize_url(std::string_view provider, std::string_view challenge, uint16_t port) {
  std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/auth/callback";
  std::string encoded;
  for (char c : redirect) {
    if (c == ':') {
      encoded += "%3A";
    } else if (c == '/') {
      encoded += "%2F";
    } else {
      encoded += c;
    }
  }
  return base_url().url + "/auth/v1/authorize?provider=" + std::string(provider) + "&redirect_to=" + encoded +
         "&code_challenge=" + std::string(challenge) + "&code_challenge_method=S256";
}

AuthResult<Session> exchange_code(const std::string& code, const std::string& verifier) {
  const json body = {{"auth_code", code}, {"code_verifier", verifier}};
  const auto answer = curl(backend_request(base_url(), "POST", "/auth/v1/token?grant_type=pkce", std::nullopt, body));
  if (!answer.ok()) return answer.error();
  return parse_session(answer.value());
}

std::optional<AccountState> exchange_for_sign_in(App& app, const std::string& code, const std::string& verifier) {
  const auto result = exchange_code(code, verifier);
  if (!result.ok()) {
    const AuthError& e = result.error();
    if (e.is_network()) {
      emit_auth_error(app, kSignInUnreachable);
      log_ts("Sign-in failed - network: {}", e.message);
    } else {
      emit_auth_error(app, e.message);
      log_ts("Sign-in failed - token exchange rejected: {}", e.message);
    }
    return std::nullopt;
  }
  const Session& s = result.value();
  AccountState state;
  state.signed_in = true;
  state.email = s.email;
  state.access_token = s.access_token;
  state.refresh_token = s.refresh_token;
  return state;
}

bool store_sign_in(App& app, const AccountState& state) {
  // The secret store is written before, and outside, the account lock: a sign-in that would be gone at the next
  // start is not taken.
  if (!save_session(app.service<SecretStore>(), state)) {
    log_ts("Sign-in failed - the secret store did not keep it");
    emit_auth_error(app, kSignInFailed);
    return false;
  }
  app.state<AccountState>().with([&](AccountState& shared) { shared = state; });
  app.emit(events::kAuthChanged, events::auth_changed(true));
  if (auto* popup = app.try_service<ShowPopupAtAnchor>(); popup != nullptr && popup->show) {
    app.post_to_main([&app, show = popup->show] { show(app); });
  }
  return true;
}

bool complete_sign_in(App& app, const std::string& code, const std::string& verifier) {
  const std::optional<AccountState> state = exchange_for_sign_in(app, code, verifier);
  return state && store_sign_in(app, *state);
}

SignInAttempt begin_sign_in(App& app, std::string_view provider, const SignInOptions& options) {
  SignInAttempt attempt;
  if (provider != "google" && provider != "apple") {
    attempt.error = "unsupported provider";
    return attempt;
  }
  if (base_url().url.empty()) {
    attempt.error = "SUPABASE_URL not configured";
    return attempt;
  }
  Pkce pkce = gen_pkce();
  const auto deadline = Clock::now() + options.times.wait;
  // This program's own earlier attempt still listening: the new one takes its listener over, so the user is not
  // kept waiting for the earlier attempt's time limit.
  if (options.port != 0 && listener_attempts().take_over(options.port, pkce.verifier, deadline)) {
    log_ts("Sign-in restarted: the listener on port {} now waits for the new attempt", options.port);
    app.service<Opener>().open_external(authorize_url(provider, pkce.challenge, options.port));
    return attempt;
  }
  // The port is taken before the browser opens: when something else holds it, the redirect (and its code) would
  // go there, so the attempt stops here and says why.
  LoopbackListener listener(options.port);
  if (!listener.listening()) {
    const int err = listener.bind_error();
    if (err == EADDRINUSE) {
      log_ts("Sign-in listener: port {} is already in use", options.port);
      attempt.error = "Port " + std::to_string(options.port) +
                      " is already in use. Finish the other sign-in or try again in a few minutes.";
    } else {
      log_ts("Sign-in listener: cannot listen on 127.0.0.1:{}: {}", options.port, std::strerror(err));
      attempt.error = std::string("Couldn't start the sign-in: ") + std::strerror(err);
    }
    return attempt;
  }
  const std::string url = authorize_url(provider, pkce.challenge, listener.port());
  listener_attempts().add(listener.port(), {std::move(pkce.verifier), deadline});
  attempt.listener = std::thread(run_listener, std::ref(app), std::move(listener), options.times.read_limit);
  app.service<Opener>().open_external(url);
  return attempt;
}

std::optional<std::string> start_oauth(App& app, std::string_view provider) {
  SignInAttempt attempt = begin_sign_in(app, provider);
  if (attempt.listener.joinable()) attempt.listener.detach();
  return attempt.error;
}

}  // namespace zuvra
