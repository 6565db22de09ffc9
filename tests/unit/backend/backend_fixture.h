// The backend service on a free loopback port with its files in a temp dir, the program's client pointed at it,
// a scripted clock, and a script that plays the browser through the sign-in page.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "account/backend.h"
#include "account/loopback.h"
#include "account/sign_in.h"
#include "backend/server.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/http.h"
#include "base/log.h"
#include "support/temp_dir.h"

namespace zuvra::testing {

// What a browser does with an address on the backend's sign-in page: loads it, fills in the account and presses a
// button. The answer is the address the browser is sent to next, or nothing when the page refused.
struct BrowserScript {
  struct Outcome {
    int status = 0;
    std::string location;  // empty when not redirected
    std::string body;
  };

  static std::pair<std::string, std::string> split(const std::string& url) {  // (origin, path and query)
    const size_t slash = url.find('/', url.find("//") + 2);
    return {url.substr(0, slash), slash == std::string::npos ? "/" : url.substr(slash)};
  }

  static Outcome get(const std::string& url) {
    const auto [origin, target] = split(url);
    httplib::Client c(origin);
    const auto r = c.Get(target);
    if (!r) return {};
    return {r->status, r->get_header_value("Location"), r->body};
  }

  // Loads the page and confirms (or cancels) the sign-in of `email`.
  static Outcome confirm(const std::string& authorize_url, const std::string& email, const std::string& action = "confirm") {
    const Outcome page = get(authorize_url);
    std::smatch m;
    if (page.status != 200 || !std::regex_search(page.body, m, std::regex("name='flow' value='([^']*)'"))) return page;
    const auto [origin, target] = split(authorize_url);
    httplib::Client c(origin);
    const auto r = c.Post("/auth/v1/authorize/confirm",
                          httplib::Params{{"flow", m[1].str()}, {"email", email}, {"action", action}});
    if (!r) return {};
    return {r->status, r->get_header_value("Location"), r->body};
  }
};

class BackendFixture : public ::testing::Test {
 protected:
  BackendFixture() : clock_(system_local(SystemClock().now_local().unix_nanos)), override_(clock_) {
    set_log_dir(dir_.path());
    server_ = std::make_unique<backend::Server>(dir_.path() / "data");
    setenv("SUPABASE_URL", server_->url().c_str(), 1);
    setenv("SUPABASE_ANON_KEY", server_->anon_key().c_str(), 1);
  }
  ~BackendFixture() override {
    server_.reset();
    unsetenv("SUPABASE_URL");
    unsetenv("SUPABASE_ANON_KEY");
    reset_log_for_tests();
  }

  // The whole sign-in as the program makes it: a proof key, the browser address, the page confirmed by the
  // browser script, the redirect to a loopback listener, and the code exchanged with the verifier.
  Session sign_in(const std::string& email) {
    const Pkce pkce = gen_pkce();
    LoopbackListener listener(0);
    std::optional<std::string> code;
    std::thread waiter([&] { code = listener.wait_for_code({std::chrono::seconds(20), std::chrono::seconds(5)}); });
    const auto confirmed = BrowserScript::confirm(authorize_url("google", pkce.challenge, listener.port()), email);
    EXPECT_EQ(confirmed.status, 302) << confirmed.body;
    EXPECT_EQ(BrowserScript::get(confirmed.location).status, 200);
    waiter.join();
    if (!code) throw std::runtime_error("no code reached the loopback listener");
    const auto session = exchange_code(*code, pkce.verifier);
    if (!session.ok()) throw std::runtime_error("exchange refused: " + session.error().text());
    return session.value();
  }

  // A raw request to the backend, as the program's client sends it.
  HttpResult request(const std::string& method, const std::string& path, const std::optional<std::string>& bearer,
                     const std::optional<std::string>& body = std::nullopt, std::vector<std::string> headers = {}) {
    HttpRequest r = backend_request(base_url(), method, path, bearer, std::nullopt, headers);
    if (body) {
      r.headers.emplace_back("Content-Type: application/json");
      r.body = *body;
    }
    return http_request(r);
  }

  std::string log() const { return read_file(dir_.path() / "zuvra.log").value_or(""); }

  TempDir dir_;
  ScriptedClock clock_;
  ClockOverride override_;
  std::unique_ptr<backend::Server> server_;
};

}  // namespace zuvra::testing
