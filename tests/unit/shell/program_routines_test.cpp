// The real program's routines: every step of the session engine that is built is wired in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "engine/routines.h"
#include "shell/run.h"

namespace zuvra::testing {
namespace {

TEST(ProgramRoutines, TheSessionStartEndAndCaptureStepsAreWired) {
  const std::vector<std::string_view> unset = unset_routines(program_routines());
  for (std::string_view built : {"capture_tab", "classify_activity", "follow_drift", "arming_sample", "arming_check",
                                 "do_end_session", "do_end_after_long_away", "detection_loop", "apply_reclassify"}) {
    EXPECT_EQ(std::count(unset.begin(), unset.end(), built), 0) << built << " is left empty";
  }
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
