/*
 * Sends the built-in classification command through the dispatcher and checks the JSON it returns
 * against the tables themselves, including that answering emits no shell event.
 */
#include "classify/commands.h"

#include <gtest/gtest.h>

#include "classify/builtin.h"
#include "support/recording_shell.h"

namespace zuvra {
namespace {

TEST(ClassifyCommands, BuiltinClassificationThroughTheDispatcher) {
  testing::RecordingShell shell;
  App app{shell};
  Dispatcher d;
  register_classify_commands(d);

  const auto answer = d.dispatch(app, "get_builtin_classification", json::object());
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok) << answer->value.dump();
  const ordered_json& v = answer->value;
  ASSERT_EQ(v.size(), 2u);
  // The ordered JSON type keeps insertion order, so this fixes the order of the two keys.
  EXPECT_EQ(v.begin().key(), "work");
  EXPECT_EQ(std::next(v.begin()).key(), "distraction");
  ASSERT_EQ(v["work"].size(), 60u);
  ASSERT_EQ(v["distraction"].size(), 17u);
  EXPECT_EQ(v["work"][0], WORK_DOMAINS[0]);
  EXPECT_EQ(v["work"][15], SCHOOL_DOMAINS[0]);
  // The school rows start at 15, so the last one is 15 + 44 = 59.
  EXPECT_EQ(v["work"][59], SCHOOL_DOMAINS[44]);
  EXPECT_EQ(v["distraction"][16], DISTRACTION_DOMAINS[16]);
  EXPECT_TRUE(shell.events().empty());
}

}  // namespace
}  // namespace zuvra
