/*
 * Sends requests to the backend as the signed-in user and grades the session's distraction for the
 * phone. call_as_user copies the account, reads the user id out of its access token, has the
 * caller's builder make the request and sends it; a 401 leads through one token renewal to a
 * second and last attempt. The escalation part copies settings and tracker values out and leaves
 * the grading to escalation_level_of, which works on its arguments alone.
 */
#include "phone/requests.h"

#include <curl/curl.h>

#include "account/account_state.h"
#include "account/refresh.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "session/settings.h"
#include "session/tracker.h"

namespace zuvra {

PhoneCall call(const HttpRequest& request, HttpConnection* kept) {
  const HttpResult r = http_request(request, kept);
  // With these two codes curl could not set up the transfer, so the caller gets made = false and
  // the reason. Other failures without an answer become the default PhoneCall: made, status 0.
  if (r.curl_code == CURLE_FAILED_INIT || r.curl_code == CURLE_OUT_OF_MEMORY) {
    return {false, 0, "", curl_error_text(r.curl_code)};
  }
  if (!r.answered()) return {};
  return {true, r.status, valid_utf8(r.body), ""};
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> user_id_from_jwt(std::string_view token) {
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  const auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  const auto value = parse_json(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const auto sub = value->find("sub");
  if (sub == value->end() || !sub->is_string()) return std::nullopt;
  std::string id = sub->get<std::string>();
  if (!is_uuid(id)) return std::nullopt;
  return id;
}

std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // A negative char would be invalid input for isalnum and a wrong index into hex; as unsigned
    // char, the byte 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string first_chars(std::string_view text, size_t n) {
  const std::string valid = valid_utf8(text);
  size_t chars = 0;
  for (size_t i = 0; i < valid.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so the cut falls just before a lead byte
    // and splits no character. With n = 1, "éa" (C3 A9 61) is cut at index 2 and gives "é".
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) != 0x80) {
      if (chars == n) return valid.substr(0, i);
      ++chars;
    }
  }
  return valid;
}

namespace {

struct UserToken {
  AccountState account;
  std::string access_token;
  std::string user_id;
};

std::optional<UserToken> signed_in_token(App& app, const AccountState* as) {
  // A copy, so the request and a later renewal work from the same sign-in even if the account
  // changes meanwhile.
  const AccountState account = as ? *as : app.state<AccountState>().with([](const AccountState& s) { return s; });
  if (!account.signed_in || !account.access_token) return std::nullopt;
  auto id = user_id_from_jwt(*account.access_token);
  if (!id) return std::nullopt;
  return UserToken{account, *account.access_token, std::move(*id)};
}

// A refused token: renewed once, for the sign-in it belongs to.
std::optional<UserToken> renew_after_refusal(App& app, const AccountState& started_from) {
  if (!started_from.refresh_token) {
    log_ts("remote session: 401 and no refresh token");
    return std::nullopt;
  }
  const RenewalResult r = renew_tokens(app, started_from, false);
  if (r.outcome == Renewal::Refused || r.outcome == Renewal::Unreachable) {
    log_ts("remote session: token refresh failed: {}", r.error ? r.error->text() : std::string("unknown"));
    return std::nullopt;
  }
  if (r.outcome != Renewal::Renewed && r.outcome != Renewal::AlreadyRenewed) return std::nullopt;
  if (!r.state.signed_in || !r.state.access_token) return std::nullopt;
  // Read again from the new token, so the rebuilt request does not pair it with an id taken from
  // the old one.
  auto id = user_id_from_jwt(*r.state.access_token);
  if (!id) return std::nullopt;
  return UserToken{r.state, *r.state.access_token, std::move(*id)};
}

}  // namespace

std::optional<PhoneCall> call_as_user(App& app, const RequestForUser& build, HttpConnection* kept,
                                      const AccountState* as) {
  const auto user = signed_in_token(app, as);
  if (!user) return std::nullopt;
  PhoneCall answer = call(build(user->access_token, user->user_id), kept);
  if (!answer.made) {
    log_ts("remote session: {}", answer.error);
    return std::nullopt;
  }
  // Status 0 returns here as well: a lost connection starts no renewal.
  if (answer.status != 401) return answer;
  const auto renewed = renew_after_refusal(app, user->account);
  if (!renewed) return std::nullopt;
  answer = call(build(renewed->access_token, renewed->user_id), kept);
  if (!answer.made) {
    log_ts("remote session: {}", answer.error);
    return std::nullopt;
  }
  return answer;
}

bool session_is_live(App& app) {
  return app.state<Tracker>().with(
      [](const Tracker& t) { return t.phase != TrackerPhase::Idle && !t.paused && !t.break_lock; });
}

int64_t escalation_level_of(int64_t distraction_secs, std::string_view response_mode, bool focus_mode,
                            uint8_t gaming_level, bool working_verdict) {
  // Below lower is level 0, from lower up to upper level 1, from upper on level 2. These defaults
  // hold for any response mode other than lenient and strict.
  int64_t lower = 60, upper = 180;
  if (focus_mode) {
    lower = upper = 0;
  } else if (response_mode == "lenient") {
    lower = 180, upper = 300;
  } else if (response_mode == "strict") {
    lower = 0, upper = 45;
  }
  // Gaming outranks the working verdict, which counts only at gaming level 0. With the defaults,
  // 100 seconds are level 1; a working verdict moves the thresholds to 120 and 360, and the same
  // 100 seconds are level 0. Focus mode's zero thresholds stay zero when doubled, so even 0
  // seconds are level 2 there.
  if (gaming_level >= 2) {
    lower = upper = 0;
  } else if (gaming_level == 1) {
    lower = 0;
  } else if (working_verdict) {
    lower *= 2, upper *= 2;
  }
  if (distraction_secs < lower) return 0;
  if (distraction_secs < upper) return 1;
  return 2;
}

int64_t escalation_level(App& app) {
  const auto [mode, focus] =
      app.state<AppSettings>().with([](const AppSettings& s) { return std::pair(s.response_mode, s.focus_mode); });
  struct Seen {
    int64_t x;
    uint8_t gaming;
    bool working;
  };
  const Seen seen = app.state<Tracker>().with([](const Tracker& t) {
    // The stretch still open is added to the stored seconds, so the level can rise while a
    // distraction is going on.
    const int64_t open = t.distraction_since ? span_secs(*t.distraction_since, clock().now_local()) : 0;
    return Seen{open + t.distraction_secs, t.gaming_level, t.working_verdict};
  });
  return escalation_level_of(seen.x, mode, focus, seen.gaming, seen.working);
}

}  // namespace zuvra
