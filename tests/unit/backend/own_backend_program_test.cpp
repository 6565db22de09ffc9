// The real program on a fresh HOME with no backend configured: it runs its own, and a person signs in through it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <regex>
#include <string>
#include <thread>

#include "backend_fixture.h"
#include "base/files.h"
#include "fakes/xvfb/xvfb.h"
#include "support/program_launch.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

class OwnBackendProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.path() / "run");
    std::filesystem::permissions(home_.path() / "run", std::filesystem::perms::owner_all);
    // The system browser: records the address it was asked to open.
    std::filesystem::create_directories(home_.path() / "bin");
    write_file_atomic(home_.path() / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened\"\n", 0755);
  }

  std::filesystem::path data() const { return home_.path() / ".local" / "share" / "app.zuvra.desktop"; }
  std::string log() const { return read_file(data() / "zuvra.log").value_or(""); }

  template <class F>
  static bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + ProgramLaunch::kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // The popup's web bridge, found from the address the program prints for its popup.
  struct Bridge {
    std::unique_ptr<httplib::Client> client;
    std::string token;
    json invoke(const std::string& cmd, const json& args = json::object()) const {
      const auto r = client->Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}},
                                  json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
      return r ? json::parse(r->body) : json();
    }
  };
  static std::optional<Bridge> bridge_of(ProgramLaunch& zuvra) {
    const auto popup = zuvra.line_after("popup: ");
    std::smatch m;
    if (!popup || !std::regex_search(*popup, m, std::regex(R"(^http://127\.0\.0\.1:(\d+)/.*[?&]token=([^&]+))"))) {
      return std::nullopt;
    }
    return Bridge{std::make_unique<httplib::Client>("127.0.0.1", std::stoi(m[1].str())), m[2].str()};
  }

  // The address of the backend the program runs, from its one log line.
  std::string own_backend_url() const {
    std::string url;
    eventually([&] {
      std::smatch b;
      const std::string text = log();
      if (!std::regex_search(text, b, std::regex(R"(No backend configured - running our own at (http://127\.0\.0\.1:\d+)\n)"))) {
        return false;
      }
      url = b[1].str();
      return true;
    });
    return url;
  }

  // The sign-in panel's button opens the browser on the backend's page; the person confirms there as `email` and
  // the browser follows the redirect to the program's loopback listener. The answer is the confirm page's.
  BrowserScript::Outcome sign_in(const Bridge& bridge, const std::string& backend_url, const std::string& email) {
    EXPECT_EQ(bridge.invoke("start_oauth", {{"provider", "google"}}), (json{{"ok", true}, {"value", nullptr}}));
    std::string opened;
    EXPECT_TRUE(eventually([&] {
      opened = read_file(home_.path() / "opened").value_or("");
      return !opened.empty();
    }));
    if (opened.empty()) return {};
    opened.pop_back();
    EXPECT_EQ(opened.rfind(backend_url + "/auth/v1/authorize?provider=google&redirect_to=", 0), 0u) << opened;
    const auto confirmed = BrowserScript::confirm(opened, email);
    EXPECT_EQ(confirmed.status, 302) << confirmed.body;
    EXPECT_EQ(confirmed.location.rfind("http://127.0.0.1:54545/auth/callback?code=", 0), 0u);
    EXPECT_EQ(BrowserScript::get(confirmed.location).status, 200);
    return confirmed;
  }

  // Who ended each session in the program's database, oldest first.
  std::vector<std::string> ended_by() const {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((data() / "zuvra.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT coalesce(ended_by, '') FROM sessions ORDER BY id", -1, &st, nullptr);
      while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

  static json signed_in_as(const std::string& email) {
    return {{"ok", true},
            {"value", {{"signedIn", true}, {"email", email}, {"aiClassification", true}, {"aiOverrideBuiltin", false}}}};
  }

  TempDir home_;
};

TEST_F(OwnBackendProgramTest, AFreshStartRunsItsOwnBackendAndSignsInThroughIt) {
  ProgramLaunch zuvra(home_.path(), (home_.path() / "bin").string() + ":/usr/bin:/bin");
  const auto bridge = bridge_of(zuvra);
  ASSERT_TRUE(bridge) << log();

  // One log line names the backend it runs; its files are private.
  const std::string backend_url = own_backend_url();
  ASSERT_FALSE(backend_url.empty()) << log();
  EXPECT_EQ(file_mode(data() / "backend.db"), 0600u);
  EXPECT_EQ(file_mode(data() / "backend_secret"), 0600u);

  const auto confirmed = sign_in(*bridge, backend_url, "me@localhost");
  ASSERT_EQ(confirmed.status, 302);
  ASSERT_TRUE(eventually([&] { return bridge->invoke("get_account") == signed_in_as("me@localhost"); }))
      << bridge->invoke("get_account") << log();

  // The companion page's interface answers for that account.
  httplib::Client backend(backend_url);
  const auto users = backend.Get("/companion/api/users");
  ASSERT_TRUE(users);
  const json list = json::parse(users->body).at("users");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("email"), "me@localhost");
  const std::string id = list[0].at("id");
  const auto reg = backend.Post("/companion/api/register", json{{"user", id}}.dump(), "application/json");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->status, 200);
  const auto state = backend.Get("/companion/api/state?user=" + id);
  ASSERT_TRUE(state);
  EXPECT_EQ(json::parse(state->body).at("registered"), true);
  EXPECT_EQ(backend.Get("/companion")->status, 200);

  // Nothing logged holds the code of the redirect.
  const std::string code = confirmed.location.substr(confirmed.location.find("code=") + 5);
  EXPECT_EQ(log().find(code), std::string::npos);
}

// The phone follows the desktop through the backend the program runs for itself: a session started here shows on
// the companion page, the phone ends it and the desktop ends too; the phone starts one and the desktop takes it up,
// and ending it here shows on the phone with its notice.
TEST_F(OwnBackendProgramTest, ThePhoneFollowsASessionHereAndEndsAndStartsOne) {
  if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbServer server;
  ASSERT_TRUE(server.start());
  XDesktop desktop(server.display());
  const xcb_window_t w = desktop.create_window();
  desktop.set_utf8(w, "_NET_WM_NAME", "~/src - Terminal");
  desktop.set_cardinal(w, "_NET_WM_PID", static_cast<uint32_t>(::getpid()));
  desktop.set_class(w, "gnome-terminal", "Gnome-terminal");
  desktop.set_active(w);
  desktop.sync();

  ProgramLaunch zuvra(home_.path(), (home_.path() / "bin").string() + ":/usr/bin:/bin",
                      {"DISPLAY=" + server.display()});
  const auto bridge = bridge_of(zuvra);
  ASSERT_TRUE(bridge) << log();
  const std::string backend_url = own_backend_url();
  ASSERT_FALSE(backend_url.empty()) << log();
  ASSERT_EQ(sign_in(*bridge, backend_url, "me@localhost").status, 302);
  ASSERT_TRUE(eventually([&] { return bridge->invoke("get_account") == signed_in_as("me@localhost"); })) << log();
  // The onboarding wizard's last step, with the terminal among the work applications.
  ASSERT_EQ(bridge->invoke("complete_onboarding", {{"apps", {"Gnome-terminal"}}, {"domains", json::array()},
                                                   {"search", json::array()}}),
            (json{{"ok", true}, {"value", nullptr}}));

  // The companion page registers itself as the account's phone.
  httplib::Client phone(backend_url);
  const auto users = phone.Get("/companion/api/users");
  ASSERT_TRUE(users);
  const std::string id = json::parse(users->body).at("users").at(0).at("id");
  auto phone_post = [&](const std::string& action) {
    const auto r = phone.Post("/companion/api/" + action, json{{"user", id}}.dump(), "application/json");
    return r ? r->status : 0;
  };
  ASSERT_EQ(phone_post("register"), 200);
  json state;
  auto phone_sees = [&](auto test) {
    return eventually([&] {
      const auto r = phone.Get("/companion/api/state?user=" + id);
      if (!r || r->status != 200) return false;
      state = json::parse(r->body);
      return state.at("row").is_object() && test(state.at("row"));
    });
  };
  auto notice_types = [&] {
    std::vector<std::string> types;
    for (const json& n : state.at("notices")) types.push_back(n.at("notice").at("type"));
    return types;
  };
  auto desktop_state = [&] { return bridge->invoke("get_status").at("value").at("state").get<std::string>(); };

  // The terminal in front of the private X server is what the program sees; the popup's start button starts a
  // session: the live row appears with the start, and the phone hears of it.
  ASSERT_TRUE(eventually([&] { return bridge->invoke("get_status").at("value").at("currentApp") == "Gnome-terminal"; }))
      << bridge->invoke("get_status") << log();
  ASSERT_EQ(bridge->invoke("start_session_now"), (json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(phone_sees([](const json& row) { return row.at("active") == true; })) << state << log();
  const json live = state.at("row");
  EXPECT_EQ(live.at("source"), "desktop");
  EXPECT_EQ(live.at("user_id"), id);
  EXPECT_TRUE(live.at("started_at").is_string()) << live;
  EXPECT_TRUE(live.at("updated_at").is_string()) << live;
  ASSERT_TRUE(phone_sees([&](const json&) { return !notice_types().empty(); })) << state << log();
  EXPECT_EQ(notice_types(), std::vector<std::string>{"session-start"});

  // The phone ends it: the desktop's session ends by the phone's hand, and the phone gets no notice of its own end.
  ASSERT_EQ(desktop_state(), "active");
  ASSERT_EQ(phone_post("end"), 200);
  ASSERT_TRUE(eventually([&] { return log().find("Session ended from iPhone") != std::string::npos; })) << log();
  EXPECT_NE(desktop_state(), "active");
  ASSERT_TRUE(phone_sees([](const json& row) { return row.at("source") == "desktop" && row.at("active") == false; }))
      << state << log();
  EXPECT_EQ(notice_types(), std::vector<std::string>{"session-start"});

  // The phone starts one: the desktop takes it up, backdated to the phone's start.
  ASSERT_EQ(phone_post("start"), 200);
  ASSERT_TRUE(eventually([&] { return log().find("Session started from iPhone") != std::string::npos; })) << log();
  EXPECT_EQ(desktop_state(), "active");
  ASSERT_TRUE(phone_sees([](const json& row) { return row.at("source") == "desktop" && row.at("active") == true; }))
      << state << log();

  // The popup's end button: the phone sees the row end and gets the end notice.
  ASSERT_EQ(bridge->invoke("end_session"), (json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(phone_sees([](const json& row) { return row.at("active") == false; })) << state << log();
  ASSERT_TRUE(phone_sees([&](const json&) { return notice_types().size() == 2; })) << state << log();
  EXPECT_EQ(notice_types(), (std::vector<std::string>{"session-end", "session-start"}));  // newest first

  // Both sessions are in the database with who ended them.
  EXPECT_EQ(ended_by(), (std::vector<std::string>{"iphone", "manual"}));

  ASSERT_GT(zuvra.pid(), 0);
  ASSERT_TRUE(signal_process(zuvra.pid(), SIGTERM));
  const auto status = zuvra.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(OwnBackendProgramTest, WithABackendConfiguredItRunsNoneOfItsOwn) {
  ProgramLaunch zuvra(home_.path(), "/usr/bin:/bin",
                      {"SUPABASE_URL=http://127.0.0.1:9", "SUPABASE_ANON_KEY=configured-key"});
  ASSERT_TRUE(zuvra.line_after("popup: "));
  ASSERT_TRUE(eventually([&] { return log().find("] [Zuvra] Zuvra running.\n") != std::string::npos; })) << log();
  EXPECT_EQ(log().find("No backend configured"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data() / "backend.db"));
}

}  // namespace
}  // namespace zuvra::testing
