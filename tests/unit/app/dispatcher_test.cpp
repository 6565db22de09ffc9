/*
 * Runs a Dispatcher filled with small handlers and checks the answers it gives to JSON arguments.
 * The fixture's constructor registers the handlers, and each one raises a shared run counter only
 * after its arguments or state have been fetched. Tests send JSON text through a helper that
 * expects the command to exist, then compare the answer's ok flag and value. The counter shows
 * whether a handler got past its arguments, which the answer alone would not prove.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include "support/recording_shell.h"

namespace zuvra {
namespace {

// State for the "count" command. It has to be given to the App before that command can answer, and
// calls starts at 0, so the first answer is 1.
struct Counter {
  int calls = 0;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    // Arguments are read before runs goes up, here and in the handlers below. A failed read
    // therefore leaves runs unchanged, which the rejection test relies on.
    d.add("pause_zuvra", [this](CommandCall& c) {
      const uint64_t minutes = c.arg<uint64_t>("minutes");
      ++runs;
      return ordered_json(minutes < 30);
    });
    d.add("set_typical_session_mins", [this](CommandCall& c) {
      // A missing key and an explicit null both give nullopt and the answer "none", while 0 is a
      // real value and comes back as 0.
      const auto mins = c.arg<std::optional<uint32_t>>("mins");
      ++runs;
      return mins ? ordered_json(*mins) : ordered_json("none");
    });
    d.add("set_quiet_hours", [this](CommandCall& c) {
      // The order of these reads decides which error is reported: with enabled 1 and start 5, the
      // answer names enabled and start is never looked at.
      const bool enabled = c.arg<bool>("enabled");
      const std::string start = c.arg<std::string>("start");
      const std::string end = c.arg<std::string>("end");
      ++runs;
      return ordered_json::array({enabled, start, end});
    });
    d.add("reclassify", [this](CommandCall& c) {
      const auto scope = c.arg<std::optional<std::string>>("scope");
      ++runs;
      return ordered_json(scope.value_or("default"));
    });
    d.add("complete_onboarding", [this](CommandCall& c) {
      const auto apps = c.arg<std::vector<std::string>>("apps");
      ++runs;
      return ordered_json(apps.size());
    });
    d.add("set_popup_height", [this](CommandCall& c) {
      const double h = c.arg<double>("height");
      ++runs;
      return ordered_json(h);
    });
    d.add("count", [this](CommandCall& c) {
      Guarded<Counter>& counter = c.state<Counter>("counter");
      ++runs;
      // The temporary returned by lock() lives until the end of the full expression, so the
      // increment and the copy into JSON both happen before it is destroyed.
      return ordered_json(++counter.lock()->calls);
    });
    d.add("quit", [this](CommandCall&) {
      ++runs;
      return ordered_json(nullptr);
    });
  }

  CommandAnswer call(std::string_view name, const char* args) {
    auto answer = d.dispatch(app, name, json::parse(args));
    EXPECT_TRUE(answer) << name;
    return answer.value_or(CommandAnswer{false, "not found"});
  }

  // Declared before app because app is built from it; members are also destroyed in reverse, so
  // shell outlives app.
  testing::RecordingShell shell;
  App app{shell};
  Dispatcher d;
  int runs = 0;
};

TEST_F(DispatcherTest, RejectsBadArgumentsWithoutRunningTheHandler) {
  struct Case {
    const char* name;
    const char* args;
    const char* text;
  };
  // Texts are compared whole. An array counts as having no keys, 30.0 is refused for an integer
  // although it is whole, and 4294967296 is one above the largest u32. For a bad list element the
  // text describes the element, not the list.
  const Case cases[] = {
      {"pause_zuvra", "{}",
       "invalid args `minutes` for command `pause_zuvra`: command pause_zuvra missing required key minutes"},
      {"pause_zuvra", "[]",
       "invalid args `minutes` for command `pause_zuvra`: command pause_zuvra missing required key minutes"},
      {"pause_zuvra", R"({"minutes": -5})",
       "invalid args `minutes` for command `pause_zuvra`: invalid value: integer `-5`, expected u64"},
      {"pause_zuvra", R"({"minutes": 2.5})",
       "invalid args `minutes` for command `pause_zuvra`: invalid type: floating point `2.5`, expected u64"},
      {"pause_zuvra", R"({"minutes": 30.0})",
       "invalid args `minutes` for command `pause_zuvra`: invalid type: floating point `30.0`, expected u64"},
      {"pause_zuvra", R"({"minutes": "15"})",
       "invalid args `minutes` for command `pause_zuvra`: invalid type: string \"15\", expected u64"},
      {"pause_zuvra", R"({"minutes": null})",
       "invalid args `minutes` for command `pause_zuvra`: invalid type: null, expected u64"},
      {"set_typical_session_mins", R"({"mins": 4294967296})",
       "invalid args `mins` for command `set_typical_session_mins`: invalid value: integer `4294967296`, expected u32"},
      {"set_typical_session_mins", R"({"mins": true})",
       "invalid args `mins` for command `set_typical_session_mins`: invalid type: boolean `true`, expected u32"},
      {"set_quiet_hours", R"({"enabled": true})",
       "invalid args `start` for command `set_quiet_hours`: command set_quiet_hours missing required key start"},
      {"set_quiet_hours", R"({"enabled": 1, "start": 5})",
       "invalid args `enabled` for command `set_quiet_hours`: invalid type: integer `1`, expected a boolean"},
      {"complete_onboarding", R"({"apps": ["a", 3]})",
       "invalid args `apps` for command `complete_onboarding`: invalid type: integer `3`, expected a string"},
      {"complete_onboarding", R"({"apps": "a"})",
       "invalid args `apps` for command `complete_onboarding`: invalid type: string \"a\", expected a sequence"},
      {"set_popup_height", R"({"height": "1"})",
       "invalid args `height` for command `set_popup_height`: invalid type: string \"1\", expected f64"},
      {"count", "{}",
       "state not registered for field `counter` on command `count`: it must be registered before the command is "
       "used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    const CommandAnswer a = call(c.name, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.text);
  }
  // Checked once after the loop, so a handler that ran in any of the cases shows up here.
  EXPECT_EQ(runs, 0);
}

TEST_F(DispatcherTest, DecodesArgumentsAndAnswersTheHandlersValue) {
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
  };
  // Unknown keys are ignored, and 15 gives true because it is under 30. The height 412 is sent as
  // an integer but decoded as a double, so it prints as 412.0.
  const Case cases[] = {
      {"pause_zuvra", R"({"minutes": 15, "extra": "ignored"})", "true"},
      {"set_typical_session_mins", "{}", "\"none\""},
      {"set_typical_session_mins", R"({"mins": null})", "\"none\""},
      {"set_typical_session_mins", R"({"mins": 0})", "0"},
      {"set_quiet_hours", R"({"enabled": false, "start": "22:00", "end": "07:00"})", R"([false,"22:00","07:00"])"},
      {"reclassify", "{}", "\"default\""},
      {"reclassify", R"({"scope": "page"})", "\"page\""},
      {"complete_onboarding", R"({"apps": []})", "0"},
      {"set_popup_height", R"({"height": 412})", "412.0"},
      {"quit", "{}", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    const CommandAnswer a = call(c.name, c.args);
    EXPECT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value.dump(), c.answer);
  }
  // One run for each of the ten rows above.
  EXPECT_EQ(runs, 10);
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  // Case, surrounding spaces and prefixes all count as differences, and dispatch then returns
  // nothing instead of a failed answer.
  for (const char* name : {"Pause_zuvra", "pause_zuvra ", " pause_zuvra", "pause", "get_status", ""}) {
    EXPECT_FALSE(d.dispatch(app, name, json::object())) << name;
  }
  EXPECT_EQ(Dispatcher::not_found_text("get_Status"), "command get_Status not found");
  // The constructor already registered "quit", so adding it again must throw and not replace the
  // handler.
  EXPECT_THROW(d.add("quit", [](CommandCall&) { return ordered_json(); }), std::logic_error);
}

TEST_F(DispatcherTest, HandlersReachRegisteredStates) {
  // The label given here differs from the "counter" the handler passes, and the state is still
  // found, so the two strings need not agree.
  app.manage<Counter>("counter lock");
  EXPECT_EQ(call("count", "{}").value, 1);
  // The second answer is 2 because both calls reach the same Counter.
  EXPECT_EQ(call("count", "{}").value, 2);
}

}  // namespace
}  // namespace zuvra
