// The log line of a change whose write failed. The detection pass tries an automatic change (an end, the end of a
// pause) again on the next pass, so the same failure is said once a minute at most.
#pragma once

#include <string_view>

#include "storage/outcome.h"

namespace zuvra {

// "{change} not saved: {the database's message}"; nothing when the outcome was saved.
void log_unsaved(std::string_view change, const Outcome& outcome);

// Forgets the last line said (tests that start over).
void reset_unsaved_log_for_tests();

}  // namespace zuvra
