// Sign-in and tokens, through the program's own client code.
#include "account/cloud_settings.h"
#include "account/refresh.h"
#include "backend/jwt.h"
#include "backend_fixture.h"
#include "base/crypto.h"

namespace zuvra::testing {
namespace {

using AuthTest = BackendFixture;

// Decodes the middle part of a token without checking its signature. The token needs two dots: in
// "h.p.s" they are at 1 and 3, so one character is taken from position 2, giving "p".
json claims_of(const std::string& token) {
  const size_t a = token.find('.');
  return json::parse(*base64url_decode(token.substr(a + 1, token.find('.', a + 1) - a - 1)));
}

TEST_F(AuthTest, TheConfirmedSignInGivesASignedHourLongTokenForTheAccount) {
  const Session s = sign_in("ada@example.com");
  EXPECT_EQ(s.email, "ada@example.com");
  const json claims = claims_of(s.access_token);
  // The subject must be a whole version 4 UUID in lower case: the third group starts with 4 and
  // the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(claims.at("sub").get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(claims.at("exp").get<int64_t>() - claims.at("iat").get<int64_t>(), 3600);
  // Exact equality works because the token's times come from the scripted clock, which the test
  // does not advance here.
  EXPECT_EQ(claims.at("iat").get<int64_t>(), clock_.now_unix());
  // The encoded header is compared as text, so even a different key order in its JSON would fail.
  EXPECT_EQ(s.access_token.substr(0, s.access_token.find('.')), base64url_encode(R"({"alg":"HS256","typ":"JWT"})"));
  EXPECT_EQ(s.refresh_token.size(), 43u);

  // The same account signs in again as the same user; another is another user.
  EXPECT_EQ(claims_of(sign_in("ada@example.com").access_token).at("sub"), claims.at("sub"));
  EXPECT_NE(claims_of(sign_in("bob@example.com").access_token).at("sub"), claims.at("sub"));

  // The secret stays private and nothing logged holds a token.
  EXPECT_EQ(file_mode(dir_.path() / "data" / "backend_secret"), 0600u);
  // Mode 0600 lets only the owner read and write.
  EXPECT_EQ(file_mode(dir_.path() / "data" / "backend.db"), 0600u);
  EXPECT_EQ(log().find(s.refresh_token), std::string::npos);
}

TEST_F(AuthTest, TheAuthorizePageRefusesAnythingButALoopbackRedirectWithAnS256Challenge) {
  const std::string challenge = gen_pkce().challenge;
  // Already percent-encoded, because page() pastes it into the query string as it is.
  const std::string good = "http%3A%2F%2F127.0.0.1%3A54545%2Fauth%2Fcallback";
  auto page = [&](const std::string& provider, const std::string& redirect, const std::string& ch,
                  const std::string& method) {
    return BrowserScript::get(server_->url() + "/auth/v1/authorize?provider=" + provider + "&redirect_to=" + redirect +
                              "&code_challenge=" + ch + "&code_challenge_method=" + method);
  };
  EXPECT_EQ(page("google", good, challenge, "S256").status, 200);
  EXPECT_EQ(page("apple", "http%3A%2F%2Flocalhost%3A9%2F", challenge, "S256").status, 200);
  // Each row changes one field of an accepted request, so the 400 can be put down to that field.
  // The redirects cover a foreign host, a loopback address that is only the start of a longer host
  // name or sits before an @, the https scheme and a missing port.
  const struct {
    std::string provider, redirect, challenge, method;
  } refused[] = {
      {"github", good, challenge, "S256"},
      {"google", "http%3A%2F%2Fevil.example%3A54545%2Fauth%2Fcallback", challenge, "S256"},
      {"google", "http%3A%2F%2F127.0.0.1.evil.example%3A80%2F", challenge, "S256"},
      {"google", "http%3A%2F%2F127.0.0.1%3A80%40evil.example%2F", challenge, "S256"},
      {"google", "https%3A%2F%2F127.0.0.1%3A54545%2F", challenge, "S256"},
      {"google", "http%3A%2F%2F127.0.0.1%2Fauth", challenge, "S256"},
      {"google", good, challenge, "plain"},
      {"google", good, "short", "S256"},
  };
  for (const auto& c : refused) {
    const auto r = page(c.provider, c.redirect, c.challenge, c.method);
    EXPECT_EQ(r.status, 400) << c.provider << " " << c.redirect << " " << c.method;
    EXPECT_TRUE(json::parse(r.body).at("msg").is_string()) << r.body;
  }

  // Cancelling sends the browser back with an error and no code; a made-up flow is refused.
  const auto cancelled = BrowserScript::confirm(server_->url() + "/auth/v1/authorize?provider=google&redirect_to=" +
                                                    good + "&code_challenge=" + challenge + "&code_challenge_method=S256",
                                                "ada@example.com", "cancel");
  // rfind with position 0 tests for a prefix, so further parameters may follow the error.
  EXPECT_EQ(cancelled.location.rfind("http://127.0.0.1:54545/auth/callback?error=access_denied", 0), 0u);
  EXPECT_EQ(cancelled.location.find("code="), std::string::npos);
  httplib::Client c(server_->url());
  const auto forged = c.Post("/auth/v1/authorize/confirm", "flow=made-up&email=a%40b&action=confirm",
                             "application/x-www-form-urlencoded");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 400);
}

TEST_F(AuthTest, TheCodeNeedsItsVerifierIsSpentOnFirstUseAndExpires) {
  // Takes everything after "code=", so the code has to be the last parameter of the redirect.
  // Nothing needs to listen on port 54545, since the Location header is read and not followed.
  auto code_for = [&](const Pkce& pkce) {
    const auto r = BrowserScript::confirm(authorize_url("google", pkce.challenge, 54545), "ada@example.com");
    return r.location.substr(r.location.find("code=") + 5);
  };
  const Pkce pkce = gen_pkce();
  const std::string code = code_for(pkce);
  // A verifier from a different key pair. This failed try also uses up the code, as the next check
  // shows.
  const auto wrong = exchange_code(code, gen_pkce().verifier);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), AuthError::auth("code challenge does not match previously saved code verifier"));
  // One try per code: the right verifier now finds nothing.
  EXPECT_EQ(exchange_code(code, pkce.verifier).error(),
            AuthError::auth("invalid flow state, no valid flow state found"));

  const Pkce again = gen_pkce();
  const std::string used = code_for(again);
  ASSERT_TRUE(exchange_code(used, again.verifier).ok());
  EXPECT_FALSE(exchange_code(used, again.verifier).ok());

  const Pkce late = gen_pkce();
  const std::string stale = code_for(late);
  // 301 seconds later the code has expired, and the error is the same as for a code already spent.
  clock_.advance_secs(301);
  EXPECT_EQ(exchange_code(stale, late.verifier).error(), AuthError::auth("invalid flow state, no valid flow state found"));
  EXPECT_EQ(exchange_code("", late.verifier).error().kind, AuthError::Kind::Auth);
}

TEST_F(AuthTest, RefreshRotatesAndAReuseAfterTheGraceRevokesTheWholeSignIn) {
  const Session first = sign_in("ada@example.com");
  // Moves the clock on so that the renewed access token gets a different issue time from the first
  // one.
  clock_.advance_secs(1);
  const auto second = refresh(first.refresh_token);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second.value().refresh_token, first.refresh_token);
  EXPECT_NE(second.value().access_token, first.access_token);
  EXPECT_EQ(second.value().email, "ada@example.com");

  // Two of the program's threads renewing at once: the second, within seconds, still gets a token set.
  clock_.advance_secs(5);
  ASSERT_TRUE(refresh(first.refresh_token).ok());

  // Later, the spent token coming back means a copy is loose: refused, and every token of that sign-in with it.
  clock_.advance_secs(30);
  // The token was first spent 35 seconds earlier, by now outside the grace that allowed the reuse
  // after 5 seconds.
  EXPECT_EQ(refresh(first.refresh_token).error(), AuthError::auth("Invalid Refresh Token: Already Used"));
  // This token had never been used itself; it fails because it belongs to the same sign-in. The
  // access token checked next fails too, though its hour is not over.
  EXPECT_EQ(refresh(second.value().refresh_token).error(), AuthError::auth("Invalid Refresh Token: Session Revoked"));
  EXPECT_EQ(fetch_user_settings(second.value().access_token).error(), AuthError::auth("JWT session revoked"));

  // Another sign-in of the same account is untouched by that revocation.
  const Session other = sign_in("ada@example.com");
  EXPECT_TRUE(fetch_user_settings(other.access_token).ok());
  EXPECT_EQ(refresh("never-issued").error(), AuthError::auth("Invalid Refresh Token: Refresh Token Not Found"));
  EXPECT_EQ(log().find(first.refresh_token), std::string::npos);
}

TEST_F(AuthTest, AnAccessTokenExpiresAfterAnHourAndARefreshBringsANewOne) {
  const Session s = sign_in("ada@example.com");
  // The limit is exclusive: at 3599 seconds the token still works, and at exactly 3600 it has
  // expired.
  clock_.advance_secs(3599);
  EXPECT_TRUE(fetch_user_settings(s.access_token).ok());
  clock_.advance_secs(1);
  EXPECT_EQ(fetch_user_settings(s.access_token).error(), AuthError::auth("JWT expired"));
  // The refresh token still works after the access token has expired, so no new sign-in is needed.
  const auto renewed = refresh(s.refresh_token);
  ASSERT_TRUE(renewed.ok());
  EXPECT_TRUE(fetch_user_settings(renewed.value().access_token).ok());
}

TEST_F(AuthTest, TokensThatAreNotOursAreRefused) {
  const Session s = sign_in("ada@example.com");
  json claims = claims_of(s.access_token);
  // Encoded before sub is replaced, so the unsigned token carries the true claims and only its
  // missing signature can be the reason for refusal.
  const std::string body = base64url_encode(claims.dump());
  claims["sub"] = "00000000-0000-4000-8000-000000000000";
  // New claims between the original header and signature. The signature covers the old claims, so
  // it no longer matches.
  const std::string forged_sub = s.access_token.substr(0, s.access_token.find('.')) + "." +
                                 base64url_encode(claims.dump()) + s.access_token.substr(s.access_token.rfind('.'));
  const std::string unsigned_token = base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + body + ".";
  // Correct claims and form, but signed with a random key the server does not hold.
  const std::string other_key = backend::sign_jwt(claims_of(s.access_token), random_bytes(32));
  // The server's own anon key is in the list as well: it identifies the program, not a signed-in
  // user, so it is refused as a bearer token.
  for (const std::string& token : {forged_sub, unsigned_token, other_key, std::string("not-a-jwt"), server_->anon_key()}) {
    const auto r = request("GET", "/rest/v1/user_settings?select=response_mode", token);
    EXPECT_EQ(r.status, 401) << token;
    EXPECT_TRUE(json::parse(r.body).at("message").is_string());
  }
  EXPECT_EQ(request("GET", "/rest/v1/user_settings", std::nullopt).status, 401);
  // The access token is good here and only the key is wrong, so a valid token alone is not enough.
  HttpRequest no_key = backend_request({server_->url(), "wrong"}, "GET", "/rest/v1/user_settings", s.access_token);
  EXPECT_EQ(http_request(no_key).status, 401);
}

TEST_F(AuthTest, TokensOutliveARestartOfTheService) {
  const Session s = sign_in("ada@example.com");
  // The old server must be gone before the new one opens the same data directory; assigning
  // directly would build the new one first.
  server_.reset();
  server_ = std::make_unique<backend::Server>(dir_.path() / "data");
  // The new server may listen on another port, so the client needs the new address. The anon key
  // variable is left from the first server, which lets the next line show that the key survived.
  setenv("SUPABASE_URL", server_->url().c_str(), 1);
  EXPECT_EQ(server_->anon_key(), std::string(std::getenv("SUPABASE_ANON_KEY")));
  EXPECT_TRUE(fetch_user_settings(s.access_token).ok());
  // Both tokens came from the first server, so the signing secret and the refresh record must have
  // been read back from disk.
  EXPECT_TRUE(refresh(s.refresh_token).ok());
}

}  // namespace
}  // namespace zuvra::testing
