// The AI classifier side of the fake backend.
#include <httplib.h>

#include "fake_backend.h"

namespace zuvra::testing {

namespace {

// The contains test comes first because reading a missing key of a const json object is not
// allowed.
bool is_text(const json& body, const char* key) { return body.contains(key) && body[key].is_string(); }

// The member names of an object, in order.
std::vector<std::string> keys_of(const json& body) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  return keys;
}

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

void FakeBackend::set_site_answer(const std::string& domain, json answer) {
  std::lock_guard<std::mutex> l(mutex_);
  site_answers_[domain] = std::move(answer);
}

void FakeBackend::set_deep_answer(const std::string& domain, json answer) {
  std::lock_guard<std::mutex> l(mutex_);
  deep_answers_[domain] = std::move(answer);
}

void FakeBackend::set_app_answer(const std::string& app, json answer) {
  std::lock_guard<std::mutex> l(mutex_);
  app_answers_[app] = std::move(answer);
}

// Checks run from shape to access: a malformed or unknown body gets 400 whatever its token, and a
// share request is answered before authorization is looked at.
void FakeBackend::serve_classifier(const RecordedRequest& r, httplib::Response& res) {
  const json body = r.json_body();
  if (r.method != "POST" || r.header("Content-Type") != "application/json" || !body.is_object()) {
    reply(res, 400, {{"error", "expected a JSON object"}});
    return;
  }
  // Each known request is matched by its exact key list, written alphabetically, so an extra or
  // missing member makes it unknown. As the lists differ, at most one of site, app and deep is
  // true.
  const auto keys = keys_of(body);
  using Keys = std::vector<std::string>;
  if (keys == Keys{"key", "kind", "share", "verdict"} && is_text(body, "key") && is_text(body, "kind") &&
      body["share"] == true && is_text(body, "verdict")) {
    reply(res, 200, {{"ok", true}});
    return;
  }
  const bool site = keys == Keys{"domain", "title", "url"} && is_text(body, "domain") && is_text(body, "title") &&
                    is_text(body, "url");
  const bool app = keys == Keys{"app"} && is_text(body, "app");
  const bool deep = keys == Keys{"deep", "domain"} && body["deep"] == true && is_text(body, "domain");
  if (!site && !app && !deep) {
    reply(res, 400, {{"error", "unknown request"}});
    return;
  }
  const std::string auth = r.header("Authorization");
  // The lock is held from the token check through the answer lookup, so a test calling a setter
  // meanwhile cannot change the maps during the read. The 7 skips "Bearer " with its space.
  std::lock_guard<std::mutex> l(mutex_);
  if (!auth.starts_with("Bearer ") || !user_of_access_locked(auth.substr(7))) {
    reply(res, 401, {{"error", "unauthorized"}});
    return;
  }
  const auto& answers = site ? site_answers_ : deep ? deep_answers_ : app_answers_;
  // Site and deep requests share the domain key but read separate maps; an answer set for one is
  // not seen by the other.
  const auto it = answers.find(body[app ? "app" : "domain"].get<std::string>());
  if (it != answers.end()) {
    reply(res, 200, it->second);
  } else if (deep) {
    // The default deep answer has no confidence member, unlike the default for sites and apps.
    reply(res, 200, {{"classification", "neutral"}});
  } else {
    reply(res, 200, {{"classification", "neutral"}, {"confidence", 100}});
  }
}

}  // namespace zuvra::testing
