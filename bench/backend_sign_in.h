// For the benchmarks that drive the program's own backend as a signed-in program would: the sign-in made as the
// browser makes it, without a loopback listener (the code is read from the redirect), and the phone sync's read of
// the live row.
#pragma once

#include <httplib.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "account/sign_in.h"
#include "base/crypto.h"
#include "base/json.h"

namespace zuvra::bench {

struct SignedIn {
  std::string token;
  std::string user_id;
};

// Points the program's client at the backend at `url` and signs `email` in there.
inline SignedIn sign_in_at(const std::string& url, const std::string& anon_key, const std::string& email) {
  setenv("SUPABASE_URL", url.c_str(), 1);
  setenv("SUPABASE_ANON_KEY", anon_key.c_str(), 1);
  const Pkce pkce = gen_pkce();
  const std::string authorize = authorize_url("google", pkce.challenge, 54545);
  httplib::Client page(url);
  const auto form = page.Get(authorize.substr(url.size()));
  std::smatch m;
  std::regex_search(form->body, m, std::regex("name='flow' value='([^']*)'"));
  const auto confirmed =
      page.Post("/auth/v1/authorize/confirm", httplib::Params{{"flow", m[1].str()}, {"email", email}});
  const std::string location = confirmed->get_header_value("Location");
  const Session session = exchange_code(location.substr(location.find("code=") + 5), pkce.verifier).value();
  const std::string& t = session.access_token;
  const size_t a = t.find('.');
  const json claims = json::parse(*base64url_decode(t.substr(a + 1, t.find('.', a + 1) - a - 1)));
  return {t, claims.at("sub").get<std::string>()};
}

// The path and query of the phone sync's read of the user's live row.
inline std::string live_row_read_path(const std::string& user_id) {
  return "/rest/v1/remote_sessions?user_id=eq." + user_id +
         "&select=active,mode,budget_minutes,source,updated_at,started_at,phone_drifting_since,"
         "phone_still_working_at&limit=1";
}

}  // namespace zuvra::bench
