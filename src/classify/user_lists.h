// The user's own lists as corrections, the settings pages and onboarding edit them: the keys a correction names,
// how typed entries are cleaned, and which entries a correction takes off a list. Pure functions of their text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zuvra {

// The key of a site correction: the value trimmed and lower-cased, an "https://" or "http://" in front dropped,
// the host (before the first "/") cut at its first ":" and one leading "www." dropped; with `page` and a path
// that normalize_path leaves non-empty, "host/path". Empty when there is no host.
std::string site_correction_key(std::string_view value, bool page);

// The key of an application correction: the name trimmed, its case kept.
std::string app_correction_key(std::string_view value);

// The same site entry as matching reads it (site_entry_form): the same host and the same path, where an entry
// without a path and one with an empty path both name the whole host.
bool same_site_entry(std::string_view a, std::string_view b);

// The same application entry: equal once trimmed and lower-cased.
bool same_app_entry(std::string_view a, std::string_view b);

// A correction applied to the work and distraction lists of its kind: the entries naming the corrected item are
// taken off both lists (sites: same_site_entry; applications: same_app_entry, and for a work verdict also every
// distraction entry that matches the name, since a distraction entry outranks a work one for applications), then
// the key is appended to the work list or to the distraction list. The other entries keep their order.
void apply_correction(std::vector<std::string>& work, std::vector<std::string>& distraction, bool site, bool as_work,
                      const std::string& key);

// Entries as typed, trimmed; those left empty are dropped. Order, case and duplicates stay.
std::vector<std::string> clean_entries(const std::vector<std::string>& entries);

// Site entries as typed, each stored as the page key it names (site_correction_key with its path), so that an
// address typed with a scheme, a port or "www." matches; those naming no host are dropped. Order and duplicates
// stay.
std::vector<std::string> clean_site_entries(const std::vector<std::string>& entries);

}  // namespace zuvra
