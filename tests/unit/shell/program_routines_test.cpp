// The real program's routines: every one is wired in, and an empty one is named.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "engine/routines.h"
#include "shell/run.h"

namespace zuvra::testing {
namespace {

TEST(ProgramRoutines, EveryRoutineIsWired) {
  const std::vector<std::string_view> unset = unset_routines(program_routines());
  EXPECT_TRUE(unset.empty()) << unset.front() << " is left empty";
}

TEST(ProgramRoutines, EmptyRoutinesAreNamedInOrder) {
  Routines r;
  r.capture_tab = [](Pass&) {};
  const auto unset = unset_routines(r);
  EXPECT_EQ(unset.front(), "session_ceiling");
  EXPECT_EQ(std::count(unset.begin(), unset.end(), "capture_tab"), 0);
  EXPECT_EQ(unset.back(), "refresh_session_on_launch");
}

}  // namespace
}  // namespace zuvra::testing
