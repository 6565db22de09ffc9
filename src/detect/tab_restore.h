// Bringing parked tabs back. The block pages come back by themselves when the state script says so; in the
// scriptable browsers the tabs are also set back at once, on a short-lived thread, so the caller never waits
// for a browser.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zuvra {

// The browsers driven, in order. Arc is not among them: its tabs come back through the page's own polling.
inline constexpr std::array<std::string_view, 8> RESTORE_BROWSERS = {
    "Google Chrome", "Chromium", "Brave Browser", "Microsoft Edge", "Opera", "Opera GX", "Vivaldi", "Safari"};

// The scripts; the prefix and the addresses are already escaped (as_escape).
// Every parked tab of the browser back to the address in its fragment.
std::string restore_all_script(std::string_view browser, std::string_view escaped_prefix);
// The addresses of the browser's parked tabs, one a line.
std::string parked_tabs_script(std::string_view browser, std::string_view escaped_prefix);
// The parked tabs whose address is one of these back to the address in their fragment.
std::string restore_parked_script(std::string_view browser, std::string_view escaped_prefix,
                                  const std::vector<std::string>& escaped_addresses);

// Whether a parked tab's own address (the block page's fragment) belongs to the released site: the same host
// key, and the key's path, if any, as a whole-segment prefix (or, with a query, exactly).
bool release_covers(std::string_view address, std::string_view release_key);

// Ends all blocking: the state script says inactive (which empties the released sites) and every parked tab of
// every driven browser is set back.
void restore_blocked_tabs();

// Releases one site ("host" or "host/path"): its release key joins the released sites, the state script is
// rewritten, and the parked tabs of exactly that site are set back. Nothing happens for a site without a host.
void restore_domain_tab(std::string_view site);

// Waits until every restore started so far has finished (tests, and the close-out at exit).
void wait_for_tab_restores();

}  // namespace zuvra
