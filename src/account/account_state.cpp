/*
 * Moves the signed-in session between the shared AccountState and one JSON text in the secret
 * store, and copies out of the shared state what requests and pages need. Saving goes through
 * stored_session_text, and both ways of loading go through parse_stored_session, so the two must
 * agree on the member names. Loading only returns a state; putting it in the shared one is left to
 * the caller.
 */
#include "account/account_state.h"

#include <set>

namespace zuvra {

// ordered_json keeps the order of insertion, where plain json would sort the members by name. The
// signed-in flag is not written.
std::string stored_session_text(const AccountState& state) {
  ordered_json j = ordered_json::object();
  j["access_token"] = state.access_token.value_or("");
  j["refresh_token"] = state.refresh_token.value_or("");
  j["email"] = state.email.value_or("");
  return dump_json(j);
}

std::optional<AccountState> parse_stored_session(std::string_view text) {
  // A member given twice makes the whole item unreadable, so the keys of the top-level object are watched.
  bool duplicate = false;
  // The parsed object holds one value per key, so a repeat can only be noticed while parsing.
  // Depth 1 is the top-level object: {"email":"a","email":"b"} is refused, but a second "email"
  // inside a nested object is not counted. A repeat of any other top-level key is refused too.
  std::set<std::string> keys;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    // True keeps the value; the watcher only observes and filters nothing out.
    return true;
  };
  const auto parsed = parse_json(text, watch);
  if (!parsed || duplicate || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  std::string values[3];
  const char* members[3] = {"access_token", "refresh_token", "email"};
  for (int i = 0; i < 3; ++i) {
    const auto it = j.find(members[i]);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    values[i] = it->get<std::string>();
  }
  if (values[1].empty()) return std::nullopt;
  AccountState s;
  // The flag follows from the refresh token being there, since the text does not hold it.
  s.signed_in = true;
  if (!values[0].empty()) s.access_token = values[0];
  s.refresh_token = values[1];
  if (!values[2].empty()) s.email = values[2];
  return s;
}

std::optional<AccountState> load_session(SecretStore& store) {
  const auto text = store.read(kSessionService, kSessionAccount);
  if (!text) return std::nullopt;
  return parse_stored_session(*text);
}

// Unlike load_session, keeps a store that did not answer apart from an empty one: a failure fills
// only the second member. A missing item and a text that is no session both leave the two members
// empty.
StoredSessionRead read_stored_session(SecretStore& store) {
  SecretLookup found = store.lookup(kSessionService, kSessionAccount);
  if (found.failure) return {std::nullopt, std::move(found.failure)};
  if (!found.text) return {};
  return {parse_stored_session(*found.text), std::nullopt};
}

bool save_session(SecretStore& store, const AccountState& state) {
  return store.write(kSessionService, kSessionAccount, stored_session_text(state));
}

void clear_session(SecretStore& store) { store.remove(kSessionService, kSessionAccount); }

// Returns a copy, so the caller can make a slow request with it without holding the lock.
std::optional<std::string> current_access_token(App& app) {
  return app.state<AccountState>().with([](AccountState& s) { return s.access_token; });
}

ordered_json AccountInfo::to_json() const {
  ordered_json j = ordered_json::object();
  j["signedIn"] = signed_in;
  j["email"] = email ? ordered_json(*email) : ordered_json(nullptr);
  j["aiClassification"] = ai_classification;
  j["aiOverrideBuiltin"] = ai_override_builtin;
  return j;
}

AccountInfo get_account(App& app, const AiSwitches& switches) {
  AccountInfo info;
  app.state<AccountState>().with([&](AccountState& s) {
    info.signed_in = s.signed_in;
    info.email = s.email;
  });
  info.ai_classification = switches.ai_classification;
  info.ai_override_builtin = switches.ai_override_builtin;
  return info;
}

}  // namespace zuvra
