// The block page a parked tab shows, and the state script beside it that the page polls: whether blocking is
// still on, whether the escape buttons are hidden, and which sites are released. Both files live in the private
// runtime directory (runtime_dir.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvra {

// The page with its two placeholders, "{__ZOPT__}" (the option object) and "{__Z5NOTE__}" (the five-minute note).
std::string_view block_page_template();

inline constexpr std::string_view kFiveMinuteNote = "After 5 minutes you'll be brought back to your work tab.";

// The option object, "{s:1,a:0}": whether the page offers the five-minute snooze and the temporary allow.
std::string block_page_options(bool snooze, bool allow);

// The template with its placeholders filled in.
std::string block_page_html(bool snooze, bool allow);

// The three lines of the state script. Each release key is a JSON string (after its backslashes and double quotes
// are dropped), so no key can break the script.
std::string state_script_text(bool active, bool hide_escape, const std::vector<std::string>& released);

// What the last write_block_state wrote.
struct BlockState {
  bool active = false;
  bool hide_escape = false;
  friend bool operator==(const BlockState&, const BlockState&) = default;
};

// The stored pair, or nothing when its lock is poisoned (each reader picks its own default).
std::optional<BlockState> last_block_state();

// Writes the state script (atomically) and remembers the pair. Blocking ended (active false) also empties the
// released sites. A failed write is ignored: parked pages keep the state they last loaded.
void write_block_state(bool active, bool hide_escape);

// A site ("host" or "host/path") as a release key: the host key, with "/" and the path key when there is a path;
// empty when there is no host.
std::string released_key(std::string_view site);

// The released sites, in the order they were released (empty when the lock is poisoned).
std::vector<std::string> released_domains();

// Adds the site's release key unless it is empty or already there; true when added.
bool release_domain(std::string_view site);

// Takes the site's release key off the released list and, when it was there, rewrites the state script.
void unrelease_domain(std::string_view site);

// Forgets the remembered pair and the released sites, as at start (tests: they are process-wide).
void reset_block_state();

}  // namespace zuvra
