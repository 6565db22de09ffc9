/*
 * Sends the "complete_onboarding" command through a real dispatcher, on a database in a temp
 * folder, and checks what it leaves in the settings rows, the shared settings, the tracker, the
 * log and the shell. The fixture opens the storage, provides the fakes and registers the command
 * before a test calls complete(). Window, activation policy and popup effects are queued, so a
 * test has to call shell_.run_posted() before it looks at them. Failures are arranged beforehand,
 * through a refusal in the autostart fake or a trigger in the database.
 */
#include "engine/onboarding.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "engine/routines.h"
#include "platform/autostart.h"
#include "session/shared_states.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"
#include "unit/storage/db_fixture.h"

namespace zuvra::testing {
namespace {

using Texts = std::vector<std::string>;

// The onboarding window and the activation policy, as far as the completion changes them.
class DesktopShell : public RecordingShell {
 public:
  using RecordingShell::RecordingShell;
  // Knows the onboarding window alone, and only while it is open, so a second close_window()
  // returns false.
  bool has_window(std::string_view label) const override { return label == kOnboardingWindow && onboarding_open; }
  bool close_window(std::string_view label) override {
    if (!has_window(label)) return false;
    onboarding_open = false;
    return true;
  }
  void set_activation_policy(ActivationPolicy p) override { policy = p; }

  bool onboarding_open = true;
  std::optional<ActivationPolicy> policy;
};

// An autostart switch held in memory. With `refusal` set, set_enabled() hands that text back and
// leaves `on` as it was; an empty optional means success.
class FakeAutostart : public Autostart {
 public:
  std::optional<bool> enabled() override { return on; }
  std::optional<std::string> set_enabled(bool value) override {
    if (refusal) return refusal;
    on = value;
    return std::nullopt;
  }
  bool on = false;
  std::optional<std::string> refusal;
};

class OnboardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_dir(dir_.path());
    auto opened = Storage::open(dir_ / "zuvra.db");
    ASSERT_TRUE(opened.ok());
    // The storage moves into the app here, so tests reach it through app_.state<Storage>() or read
    // the database file by its path.
    register_session_states(app_, std::move(opened).value(), AppSettings{});
    // Counts the popups instead of showing them; the counter tells a repeated popup from a single
    // one.
    routines_.show_popup_at_anchor = [this](App&) { ++popups_; };
    app_.provide(routines_);
    // The app gets the interface pointer, while autostart_ keeps the derived type so that tests
    // can set `refusal` and read `on`.
    app_.provide(std::shared_ptr<Autostart>(autostart_));
    register_onboarding_commands(commands_);
  }
  void TearDown() override { reset_log_for_tests(); }

  CommandAnswer complete(const Texts& apps, const Texts& domains, const Texts& search) {
    auto answer = commands_.dispatch(app_, "complete_onboarding", {{"apps", apps}, {"domains", domains}, {"search", search}});
    // A command name the dispatcher doesn't know becomes a failed answer, so the test stops at its
    // check of `ok` with a readable text.
    return answer.value_or(CommandAnswer{false, "not registered"});
  }
  // Reads the row from the database file rather than the shared settings, so the two can be
  // compared. The key is pasted into the SQL and must hold no quote.
  std::string stored(const std::string& key) const {
    return raw_value(dir_ / "zuvra.db", "SELECT value FROM settings WHERE key='" + key + "'");
  }
  std::string log() const { return read_file(dir_ / "zuvra.log").value_or(""); }
  template <class F>
  auto settings(F&& f) {
    return app_.state<AppSettings>().with(std::forward<F>(f));
  }

  // The order of these members matters: shell_ is built from the path of dir_ and app_ from
  // shell_, and they are destroyed in reverse.
  TempDir dir_;
  DesktopShell shell_{dir_.path()};
  App app_{shell_};
  Routines routines_;
  std::shared_ptr<FakeAutostart> autostart_ = std::make_shared<FakeAutostart>();
  Dispatcher commands_;
  int popups_ = 0;
};

TEST_F(OnboardingTest, ThePicksBecomeTheListsAndTheProgramMovesToTheTray) {
  // The tracker starts out arming, with 50 seconds and a trigger app, so the zero and empty values
  // checked later show that the completion cleared them.
  app_.state<Tracker>().with([](Tracker& t) {
    t.arming_started = t.arming_since = local_time(2025, 3, 3, 9, 0, 0, 60);
    t.arming_secs = 50;
    t.trigger_app = "Code";
  });
  const CommandAnswer answer = complete({" Code ", "  ", "Code", "TERMINAL"},
                                        {" HTTPS://WWW.Docs.Example.com/Guide/ ", "GitHub.com", "www."},
                                        {"https://search.tld/", "Search.TLD"});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_TRUE(answer.value.is_null());

  // Apps trimmed, empties dropped, case and duplicates kept; sites stored as the keys they name.
  EXPECT_EQ(stored("productivity_apps"), R"(["Code","Code","TERMINAL"])");
  EXPECT_EQ(stored("productivity_domains"), R"(["docs.example.com/guide","github.com"])");
  EXPECT_EQ(stored("search_domains"), R"(["search.tld","search.tld"])");
  EXPECT_EQ(stored("onboarding_complete"), "true");
  settings([](const AppSettings& s) {
    EXPECT_EQ(s.productivity_apps, (Texts{"Code", "Code", "TERMINAL"}));
    EXPECT_EQ(s.productivity_domains, (Texts{"docs.example.com/guide", "github.com"}));
    EXPECT_EQ(s.search_domains, (Texts{"search.tld", "search.tld"}));
    EXPECT_TRUE(s.onboarding_complete);
  });
  EXPECT_TRUE(autostart_->on);
  app_.state<Tracker>().with([](Tracker& t) {
    EXPECT_FALSE(t.arming_started || t.arming_since);
    EXPECT_EQ(t.arming_secs, 0);
    EXPECT_EQ(t.trigger_app, "");
  });
  EXPECT_NE(log().find("Onboarding complete"), std::string::npos);

  // The window changes wait for the main thread.
  EXPECT_TRUE(shell_.onboarding_open);
  shell_.run_posted();
  EXPECT_FALSE(shell_.onboarding_open);
  EXPECT_EQ(shell_.policy, ActivationPolicy::Accessory);
  EXPECT_EQ(popups_, 1);

  // Again, with empty picks: the lists are replaced, not merged, and the popup shows again.
  ASSERT_TRUE(complete({}, {}, {}).ok);
  shell_.run_posted();
  for (const char* key : {"productivity_apps", "productivity_domains", "search_domains"}) {
    EXPECT_EQ(stored(key), "[]") << key;
  }
  EXPECT_TRUE(settings([](const AppSettings& s) { return s.productivity_apps.empty() && s.search_domains.empty(); }));
  // The second popup comes although the onboarding window was already closed by the first
  // completion.
  EXPECT_EQ(popups_, 2);
}

TEST_F(OnboardingTest, LaunchAtLoginThatIsRefusedIsLoggedAndTheRestGoesOn) {
  autostart_->refusal = "read-only configuration folder";
  ASSERT_TRUE(complete({"Code"}, {}, {}).ok);
  shell_.run_posted();
  EXPECT_NE(log().find("autostart enable failed: read-only configuration folder"), std::string::npos) << log();
  EXPECT_TRUE(settings([](const AppSettings& s) { return s.onboarding_complete; }));
  EXPECT_EQ(popups_, 1);
}

TEST_F(OnboardingTest, ASettingThatCannotBeStoredIsReportedAndOnboardingStaysOpen) {
  // Only the completion mark fails: the picks are stored, onboarding is not complete, and the wizard stays.
  app_.state<Storage>().with([](Storage& db) {
    // The WHEN clause limits the abort to one key, so the rows for the picks still go in. The text
    // given to RAISE is what the answer ends with.
    ASSERT_TRUE(db.run("CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key='onboarding_complete' "
                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  });
  const CommandAnswer answer = complete({"Code"}, {"github.com"}, {});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "the setting could not be saved: disk full");
  EXPECT_EQ(stored("productivity_apps"), R"(["Code"])");
  // The shared settings must agree with the database here: a mark that was not stored may not be
  // set in memory either.
  EXPECT_FALSE(settings([](const AppSettings& s) { return s.onboarding_complete; }));
  EXPECT_NE(log().find("Onboarding not completed - a setting could not be saved"), std::string::npos) << log();
  EXPECT_EQ(log().find("Onboarding complete"), std::string::npos);
  EXPECT_FALSE(autostart_->on);
  // Running the queue first shows that no window change was posted at all, not merely that one is
  // still waiting.
  shell_.run_posted();
  EXPECT_TRUE(shell_.onboarding_open);
  EXPECT_FALSE(shell_.policy);
  EXPECT_EQ(popups_, 0);
}

}  // namespace
}  // namespace zuvra::testing
