// The user's rows, the procedures and the push function, through the program's own client code; every user sees
// and changes only their own rows.
#include "account/cloud_settings.h"
#include "account/opt_ins.h"
#include "backend_fixture.h"
#include "base/crypto.h"
#include "base/time_text.h"

#include <curl/curl.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zuvra::testing {
namespace {

// Two accounts are signed in before each test, so that one can act while the other shows what
// carries over. The base class is built before these members, so sign_in() can already be used in
// their initialisers.
class RestTest : public BackendFixture {
 protected:
  RestTest() : ada(sign_in("ada@example.com")), bob(sign_in("bob@example.com")) {}

  // Reads the account's id out of the token instead of asking the service. The part between the
  // first two dots is decoded from base64url and the id is its "sub" claim: in "hh.ppp.s" a is 2,
  // the next dot is at 6, and 6 - 2 - 1 takes the three characters of "ppp". The signature is not
  // looked at.
  static std::string user_id(const Session& s) {
    const std::string& t = s.access_token;
    const size_t a = t.find('.');
    return json::parse(*base64url_decode(t.substr(a + 1, t.find('.', a + 1) - a - 1))).at("sub");
  }

  // The live-session row as the desktop publishes it: an array of one object, merged on user_id.
  HttpResult publish(const Session& s, json row) {
    // The owner is set from the token over anything the caller put there, so a test that writes
    // into another user's row has to build its request by hand. row is a copy, so the caller's
    // object stays without user_id.
    row["user_id"] = user_id(s);
    return request("POST", "/rest/v1/remote_sessions", s.access_token, json::array({row}).dump(),
                   {"Prefer: resolution=merge-duplicates"});
  }

  // The id is passed apart from the session so that a test can ask for one user's row with
  // another's token. The answer is an array, empty when there is no row this token may see.
  json read_live_row(const Session& s, const std::string& id) {
    const auto r = request("GET",
                           "/rest/v1/remote_sessions?user_id=eq." + id +
                               "&select=active,mode,budget_minutes,source,updated_at,started_at,phone_drifting_since,"
                               "phone_still_working_at&limit=1",
                           s.access_token);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }

  // No token is sent; the account is named in the body. The status is dropped, so a refusal shows
  // only in the returned JSON. If no answer came at all the result is null, and at() on it throws.
  json companion(const std::string& action, const json& body) {
    httplib::Client c(server_->url());
    const auto r = c.Post("/companion/api/" + action, body.dump(), "application/json");
    return r ? json::parse(r->body) : json();
  }

  Session ada, bob;
};

TEST_F(RestTest, SettingsRowsAreTheTokensUsersOwn) {
  EXPECT_EQ(fetch_user_settings(ada.access_token).value(), std::nullopt);  // no row yet: []
  push_user_settings(ada.access_token, "strict", true);
  push_share_classifications(ada.access_token, true);  // merged: the modes stay
  EXPECT_EQ(fetch_user_settings(ada.access_token).value(), (CloudSettings{"strict", true}));
  EXPECT_EQ(fetch_user_settings(bob.access_token).value(), std::nullopt);

  push_user_settings(bob.access_token, "lenient", false);
  EXPECT_EQ(fetch_user_settings(ada.access_token).value(), (CloudSettings{"strict", true}));
  EXPECT_EQ(fetch_user_settings(bob.access_token).value(), (CloudSettings{"lenient", false}));

  // The service stamps updated_at itself; the row carries what was sent beside it.
  clock_.advance_secs(60);
  const auto r = request("GET", "/rest/v1/user_settings?select=share_classifications,updated_by,updated_at,user_id",
                         ada.access_token);
  const json row = json::parse(r.body).at(0);
  EXPECT_EQ(row.at("share_classifications"), true);
  EXPECT_EQ(row.at("updated_by"), "desktop");
  EXPECT_EQ(row.at("user_id"), user_id(ada));
  // The stamp is the time of the last write, 60 s before the clock's present reading; a stamp made
  // on reading would equal now_unix() and fail.
  EXPECT_EQ(parse_rfc3339(row.at("updated_at").get<std::string>())->unix_secs(), clock_.now_unix() - 60);

  // Naming someone else's row finds nothing, and writing one is refused.
  const auto theirs = request("GET", "/rest/v1/user_settings?user_id=eq." + user_id(bob), ada.access_token);
  EXPECT_EQ(theirs.body, "[]");
  const auto write = request("POST", "/rest/v1/user_settings?on_conflict=user_id", ada.access_token,
                             json{{"focus_mode", true}, {"user_id", user_id(bob)}}.dump(),
                             {"Prefer: resolution=merge-duplicates"});
  EXPECT_EQ(write.status, 403);
  // Reading another's row gives an ordinary empty answer, while writing it is an error: 42501 is
  // PostgreSQL's code for insufficient privilege.
  EXPECT_EQ(json::parse(write.body).at("code"), "42501");
  EXPECT_EQ(fetch_user_settings(bob.access_token).value(), (CloudSettings{"lenient", false}));
}

TEST_F(RestTest, OptInsAndTheClassificationCountAreKeptPerUser) {
  EXPECT_EQ(fetch_marketing_opt_in(ada.access_token).value(), false);
  EXPECT_TRUE(call_optin_rpc(ada.access_token, "record_marketing_opt_in", true).ok());
  EXPECT_EQ(fetch_marketing_opt_in(ada.access_token).value(), true);
  EXPECT_EQ(fetch_marketing_opt_in(bob.access_token).value(), false);
  EXPECT_TRUE(call_optin_rpc(ada.access_token, "set_marketing_opt_in", false).ok());
  EXPECT_EQ(fetch_marketing_opt_in(ada.access_token).value(), false);

  EXPECT_TRUE(record_classification_count(ada.access_token, 7).ok());
  EXPECT_TRUE(record_classification_count(bob.access_token, 1).ok());
  // The procedure answers with the user's new total: Ada's 7 and 5 make 12. Bob's 1 was recorded
  // in between, so 13 would mean the count is shared.
  const auto total = request("POST", "/rest/v1/rpc/record_my_classification", ada.access_token, R"({"p_count":5})");
  EXPECT_EQ(total.status, 200);
  EXPECT_EQ(total.body, "12");

  // A value of the wrong type or below zero is a 400. An argument the procedure does not take is a
  // 404, the same as an unknown procedure name, so an extra argument is not simply ignored.
  for (const auto& [path, body, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"/rest/v1/rpc/record_my_classification", R"({"p_count":-1})", 400},
           {"/rest/v1/rpc/record_my_classification", R"({"p_count":"7"})", 400},
           {"/rest/v1/rpc/record_my_classification", R"({"p_count":7,"extra":1})", 404},
           {"/rest/v1/rpc/set_marketing_opt_in", R"({"p_opt_in":1})", 400},
           {"/rest/v1/rpc/drop_everything", R"({})", 404},
       }) {
    const auto r = request("POST", path, ada.access_token, body);
    EXPECT_EQ(r.status, status) << path << " " << body;
    EXPECT_TRUE(json::parse(r.body).at("message").is_string()) << r.body;
  }
}

TEST_F(RestTest, TheLiveRowIsMergedStampedAndReadBackByItsOwner) {
  const std::string id = user_id(ada);
  // started_at has an offset and half a second: 10:00:00.5+01:00 is 09:00:00.5 in UTC, and it must
  // read back in that form, with three decimals and +00:00.
  const json start = {{"active", true},     {"ask_after_secs", 2700}, {"budget_minutes", 15},
                      {"end_prompt_at", nullptr}, {"escalation", 0}, {"mode", "balanced"},
                      {"source", "desktop"}, {"started_at", "2026-12-17T10:00:00.5+01:00"}};
  EXPECT_EQ(publish(ada, start).status, 201);
  json row = read_live_row(ada, id);
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].at("started_at"), "2026-12-17T09:00:00.500+00:00");
  EXPECT_EQ(row[0].at("phone_drifting_since"), nullptr);
  const std::string first_stamp = row[0].at("updated_at");

  // A heartbeat leaves started_at out: the stored start stays, updated_at moves.
  clock_.advance_secs(60);
  json beat = start;
  beat.erase("started_at");
  beat["escalation"] = 2;
  EXPECT_EQ(publish(ada, beat).status, 201);
  row = read_live_row(ada, id);
  EXPECT_EQ(row[0].at("started_at"), "2026-12-17T09:00:00.500+00:00");
  EXPECT_NE(row[0].at("updated_at"), first_stamp);

  // Without the merge preference a second insert is a conflict, as on the hosted service.
  const auto plain = request("POST", "/rest/v1/remote_sessions", ada.access_token, json::array({start}).dump());
  EXPECT_EQ(plain.status, 409);

  // Another user reads nothing of it, even by naming it, and cannot write it.
  EXPECT_EQ(read_live_row(bob, id), json::array());
  // publish() would put Bob's own id back in, so this row is sent without it.
  json foreign = start;
  foreign["user_id"] = id;
  EXPECT_EQ(request("POST", "/rest/v1/remote_sessions", bob.access_token, json::array({foreign}).dump(),
                    {"Prefer: resolution=merge-duplicates"})
                .status,
            403);
  EXPECT_EQ(read_live_row(ada, id)[0].at("source"), "desktop");
}

// The phone's end and a desktop publish of the same session can cross: the desktop's write of that session is
// refused for a minute after the phone's end, so the end stays for the desktop to read; anything else goes through.
TEST_F(RestTest, ADesktopWriteOfASessionThePhoneJustEndedIsRefused) {
  const std::string id = user_id(ada);
  // started_at has three cases: nullopt leaves the key out, json(nullptr) sends null, and a time
  // string sets a start.
  auto row_of = [&](bool active, const char* source, std::optional<json> started_at) {
    json row = {{"active", active},      {"ask_after_secs", 2700}, {"budget_minutes", 15}, {"end_prompt_at", nullptr},
                {"escalation", 1},       {"mode", "balanced"},     {"source", source}};
    if (started_at) row["started_at"] = *started_at;
    return row;
  };
  // A time given in milliseconds from t, as UTC text; one millisecond is 1'000'000 ns, so -600'000
  // gives ten minutes before t.
  auto at = [&](const LocalTime& t, int64_t millis) {
    return json(to_rfc3339_utc(LocalTime{t.unix_nanos + millis * 1'000'000, 0}));
  };

  constexpr std::optional<int64_t> kNoStart;  // a heartbeat leaves the start out
  struct Case {
    const char* what;
    bool phone_ends;  // the companion ends the row, or else the desktop publishes its own end
    bool active;
    const char* source;
    std::optional<int64_t> start_from_end;  // the write's started_at, in milliseconds from the end
    int64_t after_secs;                     // from the end to the write's arrival
    int status;
  };
  // A refusal needs all of these at once: the phone made the end, the write says active, its
  // source is the desktop, it comes within the minute, and its start is absent or less than a
  // second after the end. Each accepted row breaks at least one of them. The edges are exact: a
  // start 999 ms after the end is refused and one at 1'000 ms is taken, and a write after 60 s
  // goes through.
  const Case cases[] = {
      {"a heartbeat of the ended session", true, true, "desktop", kNoStart, 3, 409},
      {"an escalation publish of the ended session", true, true, "desktop", -600'000, 3, 409},
      {"a start at the very moment of the end", true, true, "desktop", 0, 3, 409},
      {"a start rounded up to just after the end", true, true, "desktop", 999, 3, 409},
      {"a session started a second after the end", true, true, "desktop", 1'000, 3, 201},
      {"the same publish once the minute has passed", true, true, "desktop", -600'000, 60, 201},
      {"the desktop's own end", true, false, "desktop", kNoStart, 3, 201},
      {"the phone starting again", true, true, "iphone", 3'000, 3, 201},
      {"a row the desktop itself ended", false, true, "desktop", -600'000, 3, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(publish(ada, row_of(true, "desktop", at(clock_.now_local(), -600'000))).status, 201);
    clock_.advance_secs(1);
    const LocalTime end = clock_.now_local();
    if (c.phone_ends) {
      companion("end", {{"user", id}});
    } else {
      // Null is sent for the start here; leaving the key out would keep the one just published.
      ASSERT_EQ(publish(ada, row_of(false, "desktop", json(nullptr))).status, 201);
    }
    const json ended = read_live_row(ada, id)[0];
    ASSERT_EQ(ended.at("active"), false);
    clock_.advance_secs(c.after_secs);
    // This asks whether an offset is given, not whether it is non-zero: 0 is a real case, the
    // start at the very moment of the end.
    const auto start = c.start_from_end ? std::optional<json>(at(end, *c.start_from_end)) : std::nullopt;
    const HttpResult answer = publish(ada, row_of(c.active, c.source, start));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    const json after = read_live_row(ada, id)[0];
    if (c.status == 409) {
      EXPECT_EQ(json::parse(answer.body).at("code"), "PT409");
      // The columns read back include updated_at, so a refused write must not even move the stamp.
      EXPECT_EQ(after, ended);  // nothing of the write was kept
    } else {
      EXPECT_EQ(after.at("active"), c.active);
      EXPECT_EQ(after.at("source"), c.source);
    }
    // The next round's first publish starts ten minutes back, before this round's end, so within
    // the minute it would look like a late write of the ended session and get 409. Two minutes
    // carry the clock past that.
    clock_.advance_secs(120);
  }
}

TEST_F(RestTest, PushNeedsARegisteredPhoneAndTheCompanionPlaysIt) {
  const std::string id = user_id(ada);
  const std::string notice = R"({"budgetMinutes":15,"mode":"balanced","startedAt":"2026-12-17T09:00:00+00:00","type":"session-start"})";
  const auto unregistered = request("POST", "/functions/v1/session-push", ada.access_token, notice);
  EXPECT_EQ(unregistered.status, 404);
  EXPECT_EQ(unregistered.body, R"({"error":"no registered device"})");

  EXPECT_EQ(companion("register", {{"user", id}}).at("registered"), true);
  const auto sent = request("POST", "/functions/v1/session-push", ada.access_token, notice);
  EXPECT_EQ(sent.status, 200);
  // Ada's registration does not cover Bob. The two 404s here have different causes: Bob has no
  // device, and there is no function called other.
  EXPECT_EQ(request("POST", "/functions/v1/session-push", bob.access_token, notice).status, 404);
  EXPECT_EQ(request("POST", "/functions/v1/session-push", ada.access_token, R"({"kind":1})").status, 400);
  EXPECT_EQ(request("POST", "/functions/v1/other", ada.access_token, notice).status, 404);

  httplib::Client c(server_->url());
  const auto state = c.Get("/companion/api/state?user=" + id);
  ASSERT_TRUE(state);
  const json s = json::parse(state->body);
  // Five posts went out above and one was accepted, so one notice is kept; the one sent before
  // registering is not delivered afterwards.
  ASSERT_EQ(s.at("notices").size(), 1u);
  EXPECT_EQ(s.at("notices")[0].at("notice"), json::parse(notice));

  // The companion writes the row as the phone app does, and the desktop's read sees it.
  companion("start", {{"user", id}});
  json row = read_live_row(ada, id)[0];
  EXPECT_EQ(row.at("active"), true);
  EXPECT_EQ(row.at("source"), "iphone");
  // The start call gives no time of its own; both columns must hold the same moment.
  EXPECT_EQ(row.at("started_at"), row.at("updated_at"));
  clock_.advance_secs(5);
  companion("drifting", {{"user", id}, {"drifting", true}});
  EXPECT_EQ(parse_rfc3339(read_live_row(ada, id)[0].at("phone_drifting_since").get<std::string>())->unix_secs(),
            clock_.now_unix());
  // This has to follow the drifting call, or the null check below would also hold for a row that
  // had not drifted.
  companion("still-working", {{"user", id}});
  row = read_live_row(ada, id)[0];
  EXPECT_EQ(row.at("phone_drifting_since"), nullptr);
  EXPECT_EQ(parse_rfc3339(row.at("phone_still_working_at").get<std::string>())->unix_secs(), clock_.now_unix());
  companion("end", {{"user", id}});
  EXPECT_EQ(read_live_row(ada, id)[0].at("active"), false);

  // Only a JSON request from the page itself, for an account that exists.
  const auto form = c.Post("/companion/api/end", "user=" + id, "application/x-www-form-urlencoded");
  EXPECT_EQ(form->status, 415);
  const auto foreign = c.Post("/companion/api/end", httplib::Headers{{"Origin", "http://evil.example"}},
                              json{{"user", id}}.dump(), "application/json");
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(companion("end", {{"user", "nobody"}}).at("error"), "no such account");
  EXPECT_EQ(c.Get("/companion")->status, 200);
}

TEST_F(RestTest, BadInputGetsAJsonAnswerAndTheServiceCarriesOn) {
  // One byte over the cap. Spaces alone are not valid JSON either, so 413 in place of 400 means
  // that the size is judged before the content.
  const std::string big(backend::kMaxBodyBytes + 1, ' ');
  // 400 is for a body or query that cannot be used, 404 for an unknown table or path, 405 for a
  // method the path does not take and 413 for size. Each case is sent with Ada's valid token, so
  // none of them is refused for want of a login.
  const struct {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"POST", "/rest/v1/user_settings?on_conflict=user_id", "{not json", 400},
      {"POST", "/rest/v1/user_settings?on_conflict=user_id", R"({"focus_mode":"yes"})", 400},
      {"POST", "/rest/v1/user_settings?on_conflict=user_id", R"({"nickname":"x"})", 400},
      {"POST", "/rest/v1/user_settings?on_conflict=response_mode", R"({"focus_mode":true})", 400},
      {"POST", "/rest/v1/remote_sessions", R"([{"active":true},{"mode":"strict"}])", 400},
      {"POST", "/rest/v1/remote_sessions", R"({"started_at":"yesterday"})", 400},
      {"POST", "/rest/v1/remote_sessions", R"({"budget_minutes":1.5})", 400},
      {"POST", "/rest/v1/remote_sessions", big, 413},
      {"GET", "/rest/v1/remote_sessions?select=active,password", "", 400},
      {"GET", "/rest/v1/remote_sessions?limit=-1", "", 400},
      {"GET", "/rest/v1/remote_sessions?active=gt.1", "", 400},
      {"GET", "/rest/v1/users", "", 404},
      {"PUT", "/rest/v1/user_settings", "{}", 405},
      {"DELETE", "/rest/v1/remote_sessions", "", 405},
      {"GET", "/nowhere", "", 404},
      {"GET", "/auth/v1/token?grant_type=pkce", "", 405},
      {"POST", "/auth/v1/token?grant_type=password", "{}", 400},
      {"POST", "/auth/v1/token?grant_type=refresh_token", "[1]", 400},
      {"POST", "/auth/v1/token?grant_type=refresh_token", R"({"refresh_token":7})", 400},
  };
  for (const auto& c : cases) {
    // An empty string in the table means that no body is sent at all, not a body of length zero.
    const auto r = request(c.method, c.path, ada.access_token, c.body.empty() ? std::nullopt : std::optional(c.body));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 60);
    // Whatever the status, the body must be a JSON object, so that a client can read each failure
    // the same way.
    const auto answer = parse_json(r.body);
    EXPECT_TRUE(answer && answer->is_object()) << c.path << ": " << r.body.substr(0, 200);
  }
  push_user_settings(ada.access_token, "balanced", false);
  EXPECT_EQ(fetch_user_settings(ada.access_token).value(), (CloudSettings{"balanced", false}));
  // The requests in the table carried this token too, so the check covers what is logged about
  // failures.
  EXPECT_EQ(log().find(ada.access_token), std::string::npos);
}

// This process's own requests are answered in process exactly as over the socket: the same statuses and bodies for
// reads, writes, refusals and bad input, the body cap included.
TEST_F(RestTest, RequestsAnsweredInProcessGetWhatTheSocketGives) {
  ASSERT_EQ(publish(ada, {{"active", true}, {"mode", "strict"}, {"budget_minutes", 25}}).status, 201);
  const std::string read = "/rest/v1/remote_sessions?user_id=eq." + user_id(ada) +
                           "&select=active,mode,budget_minutes,source&limit=1";
  // The order matters, since entries 0 and 5 are checked by index at the end. Two entries hide
  // ordinary text behind percent signs, %62 for b and %5F for an underscore, so both routes must
  // decode path and query alike. The writes here are all refused, so the first pass leaves the
  // data as the second finds it.
  const struct {
    std::string method, path, body;
    bool bearer;
  } cases[] = {
      {"GET", read, "", true},
      {"GET", read, "", false},
      {"GET", "/rest/v1/remote_sessions?user_id=eq.%62ob&select=active", "", true},
      {"GET", "/rest/v1/remote%5Fsessions?select=mode", "", true},
      {"POST", "/rest/v1/user_settings?on_conflict=user_id", "{not json", true},
      {"POST", "/rest/v1/remote_sessions", std::string(backend::kMaxBodyBytes + 1, ' '), true},
      {"GET", "/rest/v1/users", "", true},
      {"DELETE", "/rest/v1/remote_sessions", "", true},
      {"GET", "/nowhere", "", false},
      {"POST", "/auth/v1/token?grant_type=refresh_token", R"({"refresh_token":"no such token"})", false},
  };
  auto answers = [&] {
    std::vector<std::pair<int, std::string>> got;
    for (const auto& c : cases) {
      const auto r = request(c.method, c.path, c.bearer ? std::optional(ada.access_token) : std::nullopt,
                             c.body.empty() ? std::nullopt : std::optional(c.body));
      // A request that got no answer is kept as a negative curl code, which cannot be mistaken for
      // a status: a timeout, code 28, becomes -28.
      got.emplace_back(r.answered() ? r.status : -r.curl_code, r.body);
    }
    return got;
  };
  const auto over_the_socket = answers();
  std::atomic<int> in_process{0};
  serve_in_process(server_->url(), [&](const HttpRequest& r, std::string_view target, InProcessDeadline deadline) {
    ++in_process;
    return server_->answer(r, target, deadline);
  });
  const auto answered_here = answers();
  // Taken away before in_process goes out of scope, since the handler refers to it.
  stop_serving_in_process(server_->url());
  // Without this count the test could pass by comparing the socket with itself.
  EXPECT_EQ(in_process, static_cast<int>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(answered_here[i], over_the_socket[i]) << cases[i].method << " " << cases[i].path.substr(0, 80);
  }
  // Two equal failures would also pass the loop, so the first answer must be the real row and the
  // sixth the body cap's 413.
  EXPECT_EQ(over_the_socket[0].first, 200);
  EXPECT_NE(over_the_socket[0].second.find("strict"), std::string::npos);
  EXPECT_EQ(over_the_socket[5].first, 413);
}

// A request from this process waits for the database no later than its caller's deadline, whether another
// connection holds the file's write lock or another request holds the service's turn while it waits for that lock:
// it fails as a timeout, and nothing of it is written.
TEST_F(RestTest, AnInProcessRequestOutOfTimeWhileTheDatabaseIsLockedWritesNothing) {
  serve_in_process(server_->url(), [&](const HttpRequest& r, std::string_view target, InProcessDeadline deadline) {
    return server_->answer(r, target, deadline);
  });
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "data" / "backend.db").c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, with nothing written, and holds it until
  // the ROLLBACK below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto publish_within = [&](const Session& s, std::chrono::milliseconds limit) {
    json row = {{"user_id", user_id(s)}, {"active", true}, {"mode", "strict"}};
    HttpRequest r = backend_request(base_url(), "POST", "/rest/v1/remote_sessions", s.access_token, std::nullopt,
                                    {"Prefer: resolution=merge-duplicates", "Content-Type: application/json"});
    r.body = json::array({row}).dump();
    r.total_timeout = limit;
    return http_request(r);
  };
  // The first round meets only the file lock; in the second Bob's request is waiting as well. If
  // his thread is slow to start, Ada's request meets the file lock instead and still times out, so
  // the result does not hang on which comes first.
  for (const bool turn_held : {false, true}) {
    // Bob's request has no time limit: it holds the service's turn while it waits for the file.
    std::thread waiting_for_the_file;
    if (turn_held) waiting_for_the_file = std::thread([&] { publish_within(bob, std::chrono::milliseconds(0)); });
    const HttpResult r = publish_within(ada, std::chrono::milliseconds(200));
    EXPECT_EQ(r.curl_code, CURLE_OPERATION_TIMEDOUT) << "turn held: " << turn_held << ", status " << r.status;
    if (turn_held) {
      // The lock has to go before the join: Bob's request has no limit and would go on waiting for
      // the file.
      ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
      waiting_for_the_file.join();
    }
  }
  sqlite3_close(other);
  // The lock is free by now, so a write that had merely been put off could show up here.
  EXPECT_EQ(read_live_row(ada, user_id(ada)), json::array());
  stop_serving_in_process(server_->url());
}

TEST_F(RestTest, AnotherHostNameIsRefused) {
  // A page on another site that renamed itself to 127.0.0.1 still sends its own name.
  httplib::Client c(server_->url());
  const auto r = c.Get("/companion/api/users", httplib::Headers{{"Host", "evil.example"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 421);
}

// The companion page works under each loopback name it can be opened under; other origins are refused.
TEST_F(RestTest, TheCompanionActsFromEveryLoopbackNameOfItsPage) {
  const std::string id = user_id(ada);
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string host;
    std::string origin;
    int status;
  };
  // The connection goes to the server's own address in each case; only the two headers vary. An
  // accepted origin matches the Host header in scheme, name and port, and the 403 cases differ in
  // one of these, once by a longer name that merely starts the same. In the last case the origin
  // is a loopback name but the host is not, and the host decides with 421.
  const Case cases[] = {
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port, 200},
      {"localhost:" + port, "http://localhost:" + port, 200},
      {"[::1]:" + port, "http://[::1]:" + port, 200},
      {"localhost:" + port, "http://localhost:1", 403},
      {"localhost:" + port, "http://evil.example:" + port, 403},
      {"localhost:" + port, "https://localhost:" + port, 403},
      {"localhost:" + port, "http://localhost:" + port + ".evil.example", 403},
      {"localhost.evil.example:" + port, "http://localhost:" + port, 421},
  };
  for (const auto& c : cases) {
    httplib::Client client(server_->url());
    const auto r = client.Post("/companion/api/register", httplib::Headers{{"Host", c.host}, {"Origin", c.origin}},
                               json{{"user", id}}.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.host << " " << c.origin << ": " << r->body;
  }
}

}  // namespace
}  // namespace zuvra::testing
