// The real program on a fresh HOME with no backend configured: it runs its own, and a person signs in through it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <string>
#include <thread>

#include "backend_fixture.h"
#include "base/files.h"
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

  TempDir home_;
};

TEST_F(OwnBackendProgramTest, AFreshStartRunsItsOwnBackendAndSignsInThroughIt) {
  ProgramLaunch zuvra(home_.path(), (home_.path() / "bin").string() + ":/usr/bin:/bin");
  const auto popup = zuvra.line_after("popup: ");
  ASSERT_TRUE(popup) << log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*popup, m, std::regex(R"(^http://127\.0\.0\.1:(\d+)/.*[?&]token=([^&]+))")));
  httplib::Client bridge("127.0.0.1", std::stoi(m[1].str()));
  const std::string token = m[2].str();
  auto invoke = [&](const std::string& cmd, const json& args) {
    const auto r = bridge.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}},
                               json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    return r ? json::parse(r->body) : json();
  };

  // One log line names the backend it runs; its files are private.
  std::string backend_url;
  ASSERT_TRUE(eventually([&] {
    std::smatch b;
    const std::string text = log();
    if (!std::regex_search(text, b, std::regex(R"(No backend configured - running our own at (http://127\.0\.0\.1:\d+)\n)"))) {
      return false;
    }
    backend_url = b[1].str();
    return true;
  })) << log();
  EXPECT_EQ(file_mode(data() / "backend.db"), 0600u);
  EXPECT_EQ(file_mode(data() / "backend_secret"), 0600u);

  // The sign-in panel's button opens the browser on the backend's page; the person confirms there and the browser
  // follows the redirect to the program's loopback listener.
  EXPECT_EQ(invoke("start_oauth", {{"provider", "google"}}), (json{{"ok", true}, {"value", nullptr}}));
  std::string opened;
  ASSERT_TRUE(eventually([&] {
    opened = read_file(home_.path() / "opened").value_or("");
    return !opened.empty();
  }));
  opened.pop_back();
  ASSERT_EQ(opened.rfind(backend_url + "/auth/v1/authorize?provider=google&redirect_to=", 0), 0u) << opened;
  const auto confirmed = BrowserScript::confirm(opened, "me@localhost");
  ASSERT_EQ(confirmed.status, 302) << confirmed.body;
  ASSERT_EQ(confirmed.location.rfind("http://127.0.0.1:54545/auth/callback?code=", 0), 0u);
  EXPECT_EQ(BrowserScript::get(confirmed.location).status, 200);

  const json signed_in = {{"ok", true},
                          {"value",
                           {{"signedIn", true},
                            {"email", "me@localhost"},
                            {"aiClassification", true},
                            {"aiOverrideBuiltin", false}}}};
  ASSERT_TRUE(eventually([&] { return invoke("get_account", json::object()) == signed_in; }))
      << invoke("get_account", json::object()) << log();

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
