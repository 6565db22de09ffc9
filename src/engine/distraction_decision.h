// Whether what is in front is a distraction, in each pass of an active session: the user's and the built-in
// lists, games, the AI's verdict on applications, and the running temporary allows that cancel it. The same step
// reads the answers left on the block page (five more minutes, this is work, an allow), expires allows and
// snoozes, and parks a site again whose snooze has just run out. Before it: the session passes that let a site
// visited alongside steady work count as neutral, and the count of activity changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/tier.h"
#include "session/tracker.h"

namespace zuvra {

struct Pass;

// The decision of one pass.
struct DistractionDecision {
  bool self_app = false;
  bool user_distraction_app = false;
  bool productivity_app = false;
  bool ai_product_app = false;
  bool game_app = false;
  bool builtin_distraction_app = false;
  bool ai_distraction_app = false;
  bool site_distraction = false;
  bool distraction = false;  // after the running allows
  std::string key;           // the site's host as read, else the application's name as read
};

// What the distraction steps keep from pass to pass, on the loop thread alone. The per-session memories start
// over whenever another session is found running.
struct DistractionMemory {
  DistractionDecision decision;  // this pass's, handed from the decision to the events

  std::optional<LocalTime> session_start;
  std::optional<std::string> block_page_seen;  // the lower-cased host whose block page the last pass had in front
  KeySet cannot_park_noticed;      // lower-cased keys told once that their browser cannot be driven
  KeyMap<LocalTime> block_rows_at;  // lower-cased key: the last instant block that wrote rows and notices

  // Forgets the per-session memories when the session is not the one they belong to.
  void follow_session(const std::optional<LocalTime>& started_at);
};

// The answer the block page left in an address: only exact query pieces ("zuvra5=1", "zuvra_work=1",
// "zuvra_allow=15|30|60") count, never a text that merely contains one.
struct BlockPageAnswer {
  bool snooze = false;
  bool work = false;
  uint64_t allow_minutes = 0;  // 0: none; 15 or 30
  bool any() const { return snooze || work || allow_minutes != 0; }
};
BlockPageAnswer block_page_answer(std::string_view url);

// The host of the site a block page holds, lower-cased, when `url` is the block page; else nothing.
std::optional<std::string> block_page_host(std::string_view url);

// The session passes: withdrawn when the window no longer backs them, granted when it shows a site visited now
// and then alongside an anchor; a pass lowers the site's distraction verdict to neutral unless the user's own
// lists call it a distraction or focus mode is on.
void earn_session_passes(Pass& pass);

// Counts activity-key changes (reported every 60 active passes while signed in) and keeps the last work address.
void count_activity_key(Pass& pass);

// The decision, the block page's answers, the expiry of allows and snoozes, and the re-park after a snooze.
void decide_distraction(Pass& pass, DistractionMemory& m);

}  // namespace zuvra
