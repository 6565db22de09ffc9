/*
 * Registers a storage, a tracker and settings with one App, then checks that each is fetched by
 * its type, holds the value it was given and sits behind a lock with its own name. The second test
 * throws inside each lock and expects the next caller to be stopped by an exception carrying that
 * name.
 */
#include "session/shared_states.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "app/app.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

class SharedStatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Storage::open(dir_ / "zuvra.db");
    ASSERT_TRUE(opened.ok());
    AppSettings settings;
    settings.arm_minutes = 3;
    Tracker tracker;
    tracker.pause_len_secs = 900;
    // A failed open ends SetUp at the assertion above, so value() is only taken from an ok result.
    register_session_states(app_, std::move(opened).value(), settings, tracker);
  }
  // Destruction runs in reverse order: app_ goes first, while its shell and the directory holding
  // the database still exist.
  testing::TempDir dir_;
  testing::RecordingShell shell_;
  App app_{shell_};
};

TEST_F(SharedStatesTest, EachStateIsReachableThroughTheApp) {
  EXPECT_EQ(app_.state<Tracker>().name(), "tracker lock");
  EXPECT_EQ(app_.state<Storage>().name(), "storage lock");
  EXPECT_EQ(app_.state<AppSettings>().name(), "settings lock");
  EXPECT_EQ(app_.state<Tracker>().with([](Tracker& t) { return t.pause_len_secs; }), 900);
  EXPECT_EQ(app_.state<AppSettings>().with([](AppSettings& s) { return s.arm_minutes; }), 3u);
  EXPECT_TRUE(app_.state<Storage>().with([](Storage& db) { return db.set_setting("tour_seen", "1").ok(); }));
}

TEST_F(SharedStatesTest, APoisonedStateStopsTheNextLockerWithItsName) {
  const std::vector<std::pair<std::string, std::function<void(bool)>>> cases = {
      {"tracker lock",
       [&](bool fail) { app_.state<Tracker>().with([&](Tracker&) { if (fail) throw std::runtime_error("x"); }); }},
      {"storage lock",
       [&](bool fail) { app_.state<Storage>().with([&](Storage&) { if (fail) throw std::runtime_error("x"); }); }},
      {"settings lock",
       [&](bool fail) {
         app_.state<AppSettings>().with([&](AppSettings&) { if (fail) throw std::runtime_error("x"); });
       }},
  };
  for (const auto& [name, use] : cases) {
    // This call must pass, so that the throw on the next line is what poisons the lock.
    use(false);
    EXPECT_THROW(use(true), std::runtime_error);
    try {
      use(false);
      ADD_FAILURE() << name << " was not poisoned";
    } catch (const PoisonedLock& e) {
      EXPECT_EQ(std::string(e.what()), name);
    }
  }
}

}  // namespace
}  // namespace zuvra
