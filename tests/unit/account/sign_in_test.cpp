/*
 * Runs the browser sign-in from start to end against a fake backend and real loopback connections.
 * begin_sign_in() opens the authorize address, the backend redirects the browser to the loopback
 * listener, and the code caught there is exchanged for tokens together with the PKCE verifier. The
 * listener works on a thread that the attempt hands back, so a test joins it before judging the
 * outcome. Success shows in the account, the secret store and an "auth-changed" event; failure
 * gives an "auth-error" event and leaves the account alone. The backend's address and key are
 * passed through environment variables.
 */
#include "account/sign_in.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "account/account_state.h"
#include "account/commands.h"
#include "base/crypto.h"
#include "fake_backend.h"
#include "fake_browser.h"
#include "platform/opener.h"
#include "platform/secret_store.h"
#include "support/recording_shell.h"
#include "support/test_ports.h"

namespace zuvra {
namespace {

using namespace std::chrono_literals;
using testing::CannedReply;
using testing::FakeBackend;

// Plays the user's browser: every address opened is visited on a thread of its own, following redirects.
class BrowserOpener : public Opener {
 public:
  explicit BrowserOpener(bool visit) : visit_(visit) {}
  // Opened addresses are only recorded; the test visits them itself.
  void record_only() { visit_ = false; }
  // The visiting threads write to this object's members, and a std::thread destroyed while still
  // joinable would terminate the program.
  ~BrowserOpener() override { join(); }
  void open_external(const std::string& url) override {
    std::lock_guard<std::mutex> l(mutex_);
    urls_.push_back(url);
    if (visit_) {
      // A visit ends only when the listener has answered the redirect, so making it on the calling
      // thread could hold up the very attempt that opened the address.
      threads_.emplace_back([this, url] {
        auto v = testing::browse(url);
        // Taken only after the visit, so that urls() and visits() stay usable while a page is
        // still loading.
        std::lock_guard<std::mutex> g(mutex_);
        visits_.push_back(std::move(v));
      });
    }
  }
  // Does not take the mutex: a visiting thread needs it to file its result, and joining while
  // holding it would hang. No address may therefore be opened at the same moment. Finished threads
  // stay in the list, and joinable() lets the destructor go over them again.
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<std::string> urls() {
    std::lock_guard<std::mutex> l(mutex_);
    return urls_;
  }
  std::vector<testing::BrowserVisit> visits() {
    std::lock_guard<std::mutex> l(mutex_);
    return visits_;
  }

 private:
  bool visit_;
  std::mutex mutex_;
  std::vector<std::string> urls_;
  std::vector<std::thread> threads_;
  std::vector<testing::BrowserVisit> visits_;
};

// A keyring that asks the user to create it first: a write waits until the test lets it go, and is then refused
// (the user closed the dialog).
class KeyringToCreate : public SecretStore {
 public:
  std::optional<std::string> read(const std::string&, const std::string&) override { return std::nullopt; }
  bool write(const std::string&, const std::string&, const std::string&) override {
    // The wait below gives up the mutex while it sleeps; otherwise neither wait_until_asking() nor
    // dismiss() could get in.
    std::unique_lock<std::mutex> l(mutex_);
    asking_ = true;
    changed_.notify_all();
    changed_.wait(l, [this] { return answered_; });
    return false;
  }
  bool remove(const std::string&, const std::string&) override { return true; }
  // False when no write has come within 60 s, so a sign-in that never reaches the store fails the
  // test instead of hanging it.
  bool wait_until_asking() {
    std::unique_lock<std::mutex> l(mutex_);
    return changed_.wait_for(l, 60s, [this] { return asking_; });
  }
  // The flag stays set, so a write that comes after the dismissal is refused without waiting.
  void dismiss() {
    std::lock_guard<std::mutex> l(mutex_);
    answered_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asking_ = false;
  bool answered_ = false;
};

class SignInTest : public ::testing::Test {
 protected:
  // The variables belong to the process and are not put back, so every test of this fixture starts
  // by setting them again, whatever an earlier test left there.
  SignInTest() {
    setenv("SUPABASE_URL", backend.url().c_str(), 1);
    setenv("SUPABASE_ANON_KEY", backend.key().c_str(), 1);
    app.manage<AccountState>(kAccountLockName);
    app.provide<SecretStore>(store);
    app.provide<Opener>(browser);
    app.provide<ShowPopupAtAnchor>(popup);
  }

  std::vector<std::string> auth_errors() const {
    std::vector<std::string> out;
    for (const auto& p : shell.payloads("auth-error")) out.push_back(p.at("error").get<std::string>());
    return out;
  }

  AccountState account() { return app.state<AccountState>().with([](AccountState& s) { return s; }); }

  // Runs a whole attempt on a free port and waits for its listener to end.
  SignInAttempt sign_in(std::string_view provider, LoopbackTimes times = {30s, 5s}) {
    // Port 0 lets the system choose, so that runs at the same time do not meet on a fixed port.
    SignInAttempt a = begin_sign_in(app, provider, SignInOptions{0, times});
    // Not joinable when the attempt failed to start or handed its work to a listener that was
    // already running.
    if (a.listener.joinable()) a.listener.join();
    // Comes after the listener's end, when the visits have had their answers; from here on
    // visits() is complete.
    browser.join();
    return a;
  }

  // The order of these members matters, as they are destroyed from the last to the first. The app
  // goes before the shell, popup, browser and store it refers to, and the browser joins its visits
  // while the backend is still there to serve them.
  FakeBackend backend;
  MemorySecretStore store;
  BrowserOpener browser{true};
  int popups_shown = 0;
  ShowPopupAtAnchor popup{[this](App&) { ++popups_shown; }};
  testing::RecordingShell shell;
  App app{shell};
};

TEST(Pkce, VerifierAndChallengeAreUrlSafeAndLinkedBySha256) {
  // 32 bytes are 256 bits, and at 6 bits a character that makes 43 characters of base64url without
  // padding. A SHA-256 digest has that size, so the challenge fits the same pattern.
  const std::regex url_safe("[A-Za-z0-9_-]{43}");
  const Pkce a = gen_pkce();
  const Pkce b = gen_pkce();
  EXPECT_TRUE(std::regex_match(a.verifier, url_safe)) << a.verifier;
  EXPECT_TRUE(std::regex_match(a.challenge, url_safe)) << a.challenge;
  // The hash is taken over the verifier's text, not over the bytes it encodes.
  EXPECT_EQ(a.challenge, base64url_encode(sha256(a.verifier)));
  EXPECT_NE(a.verifier, b.verifier);
}

TEST(AuthorizeUrl, EncodesOnlyTheRedirect) {
  setenv("SUPABASE_URL", "https://proj.example.co", 1);
  // Without a port argument the redirect goes to 54545. The challenge is inserted as it is, which
  // works because "-" and "_" need no encoding in a query.
  EXPECT_EQ(authorize_url("google", "CHAL-_"),
            "https://proj.example.co/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A54545%2F"
            "auth%2Fcallback&code_challenge=CHAL-_&code_challenge_method=S256");
  EXPECT_EQ(authorize_url("apple", "C", 4321),
            "https://proj.example.co/auth/v1/authorize?provider=apple&redirect_to=http%3A%2F%2F127.0.0.1%3A4321%2F"
            "auth%2Fcallback&code_challenge=C&code_challenge_method=S256");
}

TEST_F(SignInTest, BrowserRedirectEndsSignedInWithTheSessionStored) {
  const SignInAttempt a = sign_in("google");
  EXPECT_EQ(a.error, std::nullopt);

  // The browser went to the backend's authorize page and on to the loopback callback, which showed the page.
  ASSERT_EQ(browser.visits().size(), 1u);
  const auto visit = browser.visits()[0];
  // Two addresses: the backend's authorize page and the callback it redirects to.
  ASSERT_EQ(visit.visited.size(), 2u);
  EXPECT_TRUE(visit.visited[1].starts_with("http://127.0.0.1:")) << visit.visited[1];
  EXPECT_EQ(visit.status, 200);
  EXPECT_NE(visit.body.find("Signed in to Zuvra"), std::string::npos);
  const auto authorize = backend.requests("GET", "/auth/v1/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  EXPECT_EQ(authorize[0].param("provider"), "google");
  EXPECT_EQ(authorize[0].param("code_challenge_method"), "S256");

  // The code went to the token endpoint with the verifier, without authorisation.
  const auto token = backend.requests("POST", "/auth/v1/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].query, "grant_type=pkce");
  EXPECT_EQ(token[0].header("apikey"), FakeBackend::kAnonKey);
  EXPECT_FALSE(token[0].has_header("Authorization"));
  const json body = token[0].json_body();
  // The expected text is rebuilt from the body's own values, since code and verifier differ from
  // run to run. This proves that the body has these two keys and no others, in the form
  // dump_json() writes.
  EXPECT_EQ(token[0].body, dump_json(json{{"auth_code", body["auth_code"]}, {"code_verifier", body["code_verifier"]}}));
  // Ties the two requests together: hashing the verifier sent now gives the challenge sent with
  // the authorize request.
  EXPECT_EQ(base64url_encode(sha256(body["code_verifier"].get<std::string>())), authorize[0].param("code_challenge"));

  const AccountState s = account();
  EXPECT_TRUE(s.signed_in);
  EXPECT_EQ(s.email, "user@example.com");
  ASSERT_TRUE(s.access_token && s.refresh_token);
  EXPECT_TRUE(backend.access_token_valid(*s.access_token));
  EXPECT_TRUE(backend.refresh_token_valid(*s.refresh_token));
  EXPECT_EQ(load_session(store), s);

  EXPECT_EQ(shell.payloads("auth-changed"), std::vector<ordered_json>{ordered_json::parse(R"({"signedIn":true})")});
  EXPECT_TRUE(shell.payloads("auth-error").empty());
  EXPECT_EQ(popups_shown, 0);  // shown on the main thread
  // Runs what the listener's thread posted for the main thread; until then the popup has to stay
  // closed.
  shell.run_posted();
  EXPECT_EQ(popups_shown, 1);
}

TEST_F(SignInTest, TheBrowserIsAnsweredBeforeTheKeyringIsAskedAndAStoreThatFailsIsToldToThePopup) {
  // A program of its own, whose secret store is that keyring.
  KeyringToCreate keyring;
  testing::RecordingShell own_shell;
  App own{own_shell};
  own.manage<AccountState>(kAccountLockName);
  own.provide<SecretStore>(keyring);
  own.provide<Opener>(browser);
  own.provide<ShowPopupAtAnchor>(popup);
  SignInAttempt a = begin_sign_in(own, "google", SignInOptions{0, {30s, 5s}});
  ASSERT_EQ(a.error, std::nullopt);
  // From here on the listener's thread is stuck inside write(), which makes the browser check
  // below independent of timing.
  ASSERT_TRUE(keyring.wait_until_asking());
  // While the keyring waits on the user, the browser already has its page.
  browser.join();
  ASSERT_EQ(browser.visits().size(), 1u);
  EXPECT_EQ(browser.visits()[0].status, 200);
  EXPECT_NE(browser.visits()[0].body.find("Signed in to Zuvra"), std::string::npos);

  // Has to come before the join, as the write waits without a limit of its own.
  keyring.dismiss();
  a.listener.join();
  // Not kept, so not taken: the popup says so, and nothing is signed in.
  ASSERT_EQ(own_shell.payloads("auth-error").size(), 1u);
  EXPECT_EQ(own_shell.payloads("auth-error")[0].at("error"), "Sign-in failed. Try again.");
  EXPECT_FALSE(own.state<AccountState>().with([](AccountState& s) { return s.signed_in; }));
  EXPECT_TRUE(own_shell.payloads("auth-changed").empty());
  // Run although nothing is expected, to show that no opening of the popup was left waiting.
  own_shell.run_posted();
  EXPECT_EQ(popups_shown, 0);
}

TEST_F(SignInTest, CancelledAtTheProviderEndsInTheTimeOut) {
  backend.cancel_next_authorize();
  // The error redirect brings no code, so the listener goes on waiting until its 500 ms are over.
  // That is why the user reads of a time-out and not of a cancellation.
  sign_in("apple", {500ms, 200ms});
  ASSERT_EQ(browser.visits().size(), 1u);
  EXPECT_EQ(browser.visits()[0].status, 200);  // the error redirect still gets a page, one that does not claim success
  EXPECT_NE(browser.visits()[0].body.find("Sign-in did not complete"), std::string::npos);
  EXPECT_TRUE(backend.requests("POST", "/auth/v1/token").empty());
  EXPECT_EQ(shell.payloads("auth-error"),
            std::vector<ordered_json>{ordered_json::parse(R"({"error":"Sign-in timed out. Please try again."})")});
  EXPECT_FALSE(account().signed_in);
}

TEST_F(SignInTest, ARefusedCodeEndsTheAttemptWithOneError) {
  BrowserOpener& manual = browser;
  manual.record_only();
  SignInAttempt a = begin_sign_in(app, "google", SignInOptions{0, {60s, 5s}});
  ASSERT_TRUE(a.listener.joinable());
  ASSERT_EQ(manual.urls().size(), 1u);
  const std::string url = manual.urls()[0];
  const std::string port = url.substr(url.find("127.0.0.1%3A") + 12, url.find("%2Fauth%2Fcallback") - url.find("127.0.0.1%3A") - 12);

  // A callback with a code the backend refuses: the browser is told so after the exchange, the panel gets the
  // refusal, and the attempt is over at once, with no time-out after it.
  const auto stray = testing::browse("http://127.0.0.1:" + port + "/auth/callback?code=made-up");
  // A refusal is also answered with status 200; only the text of the page tells it from a success.
  EXPECT_EQ(stray.status, 200);
  EXPECT_NE(stray.body.find("Sign-in did not complete"), std::string::npos);
  a.listener.join();  // well before its 60 s
  EXPECT_EQ(auth_errors(), std::vector<std::string>{"invalid flow state, no valid flow state found"});
  EXPECT_FALSE(account().signed_in);

  // A new attempt gets the listener afresh and signs in.
  SignInAttempt b = begin_sign_in(app, "google", SignInOptions{0, {60s, 5s}});
  ASSERT_TRUE(b.listener.joinable());
  ASSERT_EQ(manual.urls().size(), 2u);
  // Takes the second address, because the first one carries the challenge of the attempt that is
  // already over.
  const auto real = testing::browse(manual.urls()[1]);
  b.listener.join();
  EXPECT_NE(real.body.find("Signed in to Zuvra"), std::string::npos);
  EXPECT_TRUE(account().signed_in);
  // The events were not cleared in between, so this is still the one error of the first attempt.
  EXPECT_EQ(auth_errors().size(), 1u);
}

TEST_F(SignInTest, NewAttemptTakesOverThisProgramsListener) {
  BrowserOpener& manual = browser;
  manual.record_only();
  // A fixed number instead of 0, because both attempts have to ask for the same port.
  const uint16_t port = testing::closed_loopback_port();
  SignInAttempt first = begin_sign_in(app, "google", SignInOptions{port, {60s, 5s}});
  ASSERT_TRUE(first.listener.joinable());
  SignInAttempt second = begin_sign_in(app, "apple", SignInOptions{port, {60s, 5s}});
  EXPECT_EQ(second.error, std::nullopt);
  // The second attempt starts no thread of its own; it counts on the one that is already
  // listening.
  EXPECT_FALSE(second.listener.joinable());
  ASSERT_EQ(manual.urls().size(), 2u);
  // The addresses differ in provider and challenge, so the second one cannot be a repeat of the
  // first.
  EXPECT_NE(manual.urls()[0], manual.urls()[1]);

  // The second attempt's redirect completes through the first listener, with the second attempt's verifier.
  const auto visit = testing::browse(manual.urls()[1]);
  // It is the first attempt's thread that receives the second attempt's code and then ends.
  first.listener.join();
  EXPECT_NE(visit.body.find("Signed in to Zuvra"), std::string::npos);
  EXPECT_TRUE(account().signed_in);
  EXPECT_TRUE(auth_errors().empty());
}

TEST_F(SignInTest, BusyPortStopsTheAttemptBeforeTheBrowserOpens) {
  // Opened directly and not through begin_sign_in(), so it stands for a port held by someone else,
  // which an attempt must not take over.
  LoopbackListener holder(0);
  ASSERT_TRUE(holder.listening());
  SignInAttempt a = begin_sign_in(app, "google", SignInOptions{holder.port(), {}});
  EXPECT_FALSE(a.listener.joinable());
  ASSERT_TRUE(a.error);
  EXPECT_EQ(*a.error, "Port " + std::to_string(holder.port()) +
                          " is already in use. Finish the other sign-in or try again in a few minutes.");
  EXPECT_TRUE(browser.urls().empty());
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(SignInTest, FailedExchangeLeavesTheAccountAsItWas) {
  // A complete session in memory and in the store, so that a failed exchange has something it
  // could damage.
  const AccountState before{true, "old@x.org", "old-a", "old-r"};
  app.state<AccountState>().with([&](AccountState& s) { s = before; });
  save_session(store, before);
  struct Case {
    CannedReply reply;
    const char* shown;
  };
  // A refusal is shown in the service's own words, even when they are empty. A 200 without both
  // tokens gives a general text, while a 5xx, a 429, an unreadable body or a dropped connection
  // all read as the server being out of reach.
  const Case cases[] = {
      {{.status = 400, .body = R"({"error":"invalid_grant","error_description":"Code expired"})"}, "Code expired"},
      {{.status = 404, .body = R"({"msg":""})"}, ""},
      {{.status = 200, .body = R"({"access_token":"a"})"}, "authentication failed"},
      {{.status = 503, .body = R"({"error_description":"down"})"}, "Couldn't reach the sign-in server."},
      {{.status = 429, .body = "{}"}, "Couldn't reach the sign-in server."},
      {{.status = 200, .body = "<html>"}, "Couldn't reach the sign-in server."},
      {{.drop = true}, "Couldn't reach the sign-in server."},
  };
  for (const auto& c : cases) {
    shell.clear_events();
    // Used for one request only, so after the loop the fake service answers by itself again.
    backend.answer("POST", "/auth/v1/token", c.reply, 1);
    // Called directly with a made-up code, as neither browser nor listener plays a part in how the
    // reply is judged.
    complete_sign_in(app, "code", "verifier");
    EXPECT_EQ(auth_errors(), std::vector<std::string>{c.shown}) << c.shown;
    EXPECT_TRUE(shell.payloads("auth-changed").empty());
    EXPECT_EQ(account(), before);
    EXPECT_EQ(load_session(store), before);
  }
  // The real service refuses a code that was never issued, and a verifier that does not match the challenge.
  shell.clear_events();
  complete_sign_in(app, "no-such-code", "verifier");
  EXPECT_EQ(auth_errors(), std::vector<std::string>{"invalid flow state, no valid flow state found"});

  const Pkce pkce = gen_pkce();
  // Gets a real code from the backend without handing it in. Nothing listens on the redirect's
  // port, so the visit ends there, but the address with the code is still on the list of visited
  // ones.
  const auto visit = testing::browse(backend.url() + "/auth/v1/authorize?provider=google&redirect_to=" +
                                     "http%3A%2F%2F127.0.0.1%3A" + std::to_string(testing::closed_loopback_port()) +
                                     "%2Fauth%2Fcallback&code_challenge=" + pkce.challenge +
                                     "&code_challenge_method=S256");
  const std::string location = visit.visited.back();
  // Takes everything after "code=", whose length is 5, and so relies on the code being the last
  // parameter of the address.
  const std::string code = location.substr(location.find("code=") + 5);
  shell.clear_events();
  // The code is valid, but this newly made verifier does not hash to the challenge it was issued
  // for.
  complete_sign_in(app, code, gen_pkce().verifier);
  EXPECT_EQ(auth_errors(), std::vector<std::string>{"code challenge does not match previously saved code verifier"});
  EXPECT_EQ(account(), before);

  // Through the listener: the browser learns of the refusal, and that one error ends the attempt.
  shell.clear_events();
  backend.answer("POST", "/auth/v1/token", {.status = 400, .body = R"({"error_description":"Code expired"})"});
  sign_in("google", {1s, 200ms});
  ASSERT_EQ(browser.visits().size(), 1u);
  EXPECT_NE(browser.visits()[0].body.find("Sign-in did not complete"), std::string::npos);
  EXPECT_EQ(auth_errors(), (std::vector<std::string>{"Code expired"}));
  EXPECT_EQ(account(), before);
}

TEST_F(SignInTest, UnreachableBackendIsANetworkFailure) {
  // Nothing listens on this port, so the connection is refused at once and no time-out is
  // involved.
  setenv("SUPABASE_URL", ("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port())).c_str(), 1);
  const auto r = exchange_code("c", "v");
  ASSERT_FALSE(r.ok());
  // 7 is curl's exit code for a failed connection.
  EXPECT_EQ(r.error(), AuthError::network("curl exit Some(7)"));
}

TEST_F(SignInTest, CommandRejectsBadProviderAndMissingAddress) {
  Dispatcher d;
  register_account_commands(d);
  struct Case {
    const char* provider;
    bool configured;
    const char* rejection;
  };
  // Provider names are compared exactly: "Google" is refused, while "google" passes that check and
  // fails only on the missing address.
  const Case cases[] = {
      {"Google", true, "unsupported provider"},
      {"", true, "unsupported provider"},
      {"github", true, "unsupported provider"},
      {"google", false, "SUPABASE_URL not configured"},
  };
  for (const auto& c : cases) {
    if (c.configured) {
      setenv("SUPABASE_URL", backend.url().c_str(), 1);
    } else {
      // Blanks alone count as not configured. Each case sets the variable again, so their order
      // does not matter.
      setenv("SUPABASE_URL", "  ", 1);
    }
    const auto answer = d.dispatch(app, "start_oauth", json{{"provider", c.provider}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok) << c.provider;
    EXPECT_EQ(answer->value, c.rejection) << c.provider;
  }
  // Rejections travel only in the command's answer: no page was opened and no event sent in any of
  // the cases.
  EXPECT_TRUE(browser.urls().empty());
  EXPECT_TRUE(shell.events().empty());
}

}  // namespace
}  // namespace zuvra
