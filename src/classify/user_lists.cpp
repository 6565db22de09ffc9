/*
 * Turns the user's corrections into stored entries, moves them between the work and distraction
 * lists, and cleans whole lists. Site entries are compared through site_entry_form, as in
 * matching, and application names without regard to case.
 */
#include "classify/user_lists.h"

#include "base/text.h"
#include "classify/normalize.h"
#include "classify/rules.h"

namespace zuvra {

std::string site_correction_key(std::string_view value, bool page) {
  const std::string lowered = trim_lower(value);
  std::string_view t = lowered;
  t = without_web_scheme(t);
  const size_t slash = t.find('/');
  std::string_view host = t.substr(0, slash);
  host = host.substr(0, host.find(':'));
  if (host.starts_with("www.")) host.remove_prefix(4);
  if (host.empty()) return {};
  std::string key(host);
  if (page && slash != std::string_view::npos) {
    const std::string path = normalize_path(t.substr(slash + 1));
    if (!path.empty()) key.append("/").append(path);
  }
  return key;
}

std::string app_correction_key(std::string_view value) { return std::string(trim_unicode(value)); }

bool same_site_entry(std::string_view a, std::string_view b) {
  const SiteEntryForm x = site_entry_form(a);
  const SiteEntryForm y = site_entry_form(b);
  // A missing path equals an empty one, so "example.com" and "example.com/" count as the same
  // entry.
  return x.host == y.host && x.path.value_or("") == y.path.value_or("");
}

bool same_app_entry(std::string_view a, std::string_view b) { return trim_lower(a) == trim_lower(b); }

// Removes the entry from both lists before adding it to one, so it never stands in both. The key
// must not refer to an element of either list, as the erasing moves elements before the key is
// added.
void apply_correction(std::vector<std::string>& work, std::vector<std::string>& distraction, bool site, bool as_work,
                      const std::string& key) {
  auto same = [&](const std::string& entry) { return site ? same_site_entry(entry, key) : same_app_entry(entry, key); };
  std::erase_if(work, same);
  std::erase_if(distraction, same);
  // A looser distraction entry would still match the name: "discord" has to go when "Discord
  // Canary" becomes work.
  if (!site && as_work) {
    std::erase_if(distraction, [&](const std::string& entry) { return app_in_list(key, {entry}); });
  }
  (as_work ? work : distraction).push_back(key);
}

std::vector<std::string> clean_entries(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    const std::string_view t = trim_unicode(e);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Paths are kept, and so are the order and any duplicates that arise when two entries reduce to
// one key.
std::vector<std::string> clean_site_entries(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    std::string key = site_correction_key(e, true);
    if (!key.empty()) out.push_back(std::move(key));
  }
  return out;
}

}  // namespace zuvra
