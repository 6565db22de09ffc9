/*
 * Logs a failed write unless the same line was logged within the last minute. Only one line is
 * remembered, so two failures that alternate are logged every time.
 */
#include "engine/unsaved.h"

#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/log.h"

namespace zuvra {

namespace {

constexpr int64_t kRepeatAfterSecs = 60;

// The last line said and when (a leaf lock).
std::mutex g_last_mutex;
std::string g_last_line;
std::optional<LocalTime> g_last_at;

}  // namespace

void log_unsaved(std::string_view change, const Outcome& outcome) {
  if (outcome.saved()) return;
  std::string line = std::string(change) + " not saved: " + outcome.error.message;
  const LocalTime now = clock().now_local();
  {
    std::lock_guard<std::mutex> l(g_last_mutex);
    // Ages 0 to 59 are held back. A clock set back gives a negative age, which logs at once.
    if (line == g_last_line && g_last_at && secs_between(*g_last_at, now) < kRepeatAfterSecs &&
        secs_between(*g_last_at, now) >= 0) {
      return;
    }
    g_last_line = line;
    g_last_at = now;
  }
  log_ts("{}", line);
}

void reset_unsaved_log_for_tests() {
  std::lock_guard<std::mutex> l(g_last_mutex);
  g_last_line.clear();
  g_last_at.reset();
}

}  // namespace zuvra
