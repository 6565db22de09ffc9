// The queued publish: the last live-session publish that got no successful answer, held in memory and in the
// settings key `remote_session_pending`, and retried by the phone sync loop for up to 600 seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/clock.h"

namespace zuvra {

// A queued publish is given up this long after it was first queued.
inline constexpr int64_t kPendingMaxAgeSecs = 600;

struct Pending {
  bool active = false;
  std::string mode;
  int64_t budget_minutes = 0;
  LocalTime queued_at;  // UTC
  bool announced = false;
  // The order of the publish that failed (in memory only): a retry goes out only while the queue still holds it.
  uint64_t seq = 0;

  bool same_content(const Pending& o) const {
    return active == o.active && mode == o.mode && budget_minutes == o.budget_minutes;
  }
};

// The stored form: {"active","mode","budget_minutes","queued_at" (UTC, "Z"),"announced"}, compact, in this order.
std::string pending_json(const Pending& p);
// Reads the stored form: one JSON object (white space around it allowed) with all five keys in any order.
std::optional<Pending> parse_pending(std::string_view text);

// The queue in memory (behind the "pending lock").
std::optional<Pending> pending_publish();
void set_pending_publish(std::optional<Pending> p);
// Empties the queue when it holds nothing newer than the publish numbered `seq`; true when it is then empty.
bool clear_pending_up_to(uint64_t seq);

// Writes the settings key: the JSON of the publish, or the empty text.
void persist_pending(App& app, const std::optional<Pending>& p);

// At the phone sync loop's start: takes over a queued publish of the previous run when it is at most 600 s old,
// else clears it.
void restore_pending(App& app);

// On each pass of the phone sync loop: drops a queued start whose session is no longer live, gives up a publish
// older than 600 s, or sends it again.
void retry_pending(App& app);

}  // namespace zuvra
