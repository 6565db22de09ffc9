/*
 * Reads the user's site entries into searchable lists and gives a host its tier from them, falling
 * back to the built-in tables. A SiteList keeps whole-host entries in a hash set and page entries
 * in a vector sorted by host. classify reduces the host to a lower-cased text and a key once, then
 * asks the user's lists, the work prefixes and the built-in tables in turn; the first answer wins,
 * and an empty result means that none had one.
 */
#include "classify/rules.h"

#include <algorithm>

#include "classify/builtin.h"
#include "classify/normalize.h"

namespace zuvra {

SiteList::SiteList(const std::vector<std::string>& entries) {
  for (const std::string& e : entries) add(e);
  finish();
}

SiteList::SiteList(std::initializer_list<std::string_view> entries) {
  for (std::string_view e : entries) add(e);
  finish();
}

SiteEntryForm site_entry_form(std::string_view entry) {
  const std::string e = trim_lower(entry);
  std::string_view t = e;
  t = without_web_scheme(t);
  const size_t slash = t.find('/');
  if (slash == std::string_view::npos) return {normalize_host(t), std::nullopt};
  return {normalize_host(t.substr(0, slash)), normalize_path(t.substr(slash + 1))};
}

// The presence of a path decides, not its content: "example.com/" becomes a page entry with an
// empty path, which matches every page of that host.
void SiteList::add(std::string_view entry) {
  SiteEntryForm form = site_entry_form(entry);
  if (form.host.empty()) return;
  if (!form.path) {
    hosts_.insert(std::move(form.host));
  } else {
    pages_.push_back({std::move(form.host), std::move(*form.path)});
  }
}

// Must run after the last add, because has_page does a binary search by host. The order among
// pages of one host is free, as one match is enough.
void SiteList::finish() {
  std::sort(pages_.begin(), pages_.end(), [](const Page& a, const Page& b) { return a.host < b.host; });
}

bool SiteList::has_host(std::string_view key) const { return hosts_.contains(key); }

namespace {

// equal_range compares page with key and key with page, hence both overloads. The page type is
// left open because SiteList::Page is private.
struct PageHost {
  bool operator()(const auto& page, std::string_view key) const { return std::string_view(page.host) < key; }
  bool operator()(std::string_view key, const auto& page) const { return key < std::string_view(page.host); }
};

// An entry path matches a path key: every page when empty, exactly when it carries a query, else whole segments.
bool path_matches(std::string_view entry, std::string_view path) {
  if (entry.empty()) return true;
  if (entry.find('?') != entry.npos) return path == entry;
  // The next character must be "/" so that only whole segments match: "docs/a" covers "docs/a/b"
  // but not "docs/abc".
  return path.starts_with(entry) && (path.size() == entry.size() || path[entry.size()] == '/');
}

}  // namespace

bool SiteList::has_page(std::string_view key, std::string_view path) const {
  const auto [first, last] = std::equal_range(pages_.begin(), pages_.end(), key, PageHost{});
  if (first == last) return false;
  const std::string path_key = normalize_path(path);
  return std::any_of(first, last, [&](const Page& p) { return path_matches(p.path, path_key); });
}

namespace {

// A host as the rules read it: trimmed and lower-cased, and its key. Both are computed once a verdict; the
// operations that trim, lower-case or normalise the same host again would get the same texts.
struct Site {
  std::string lowered;
  std::string key;
};

Site site_of(std::string_view host) {
  Site s{trim_lower(host), {}};
  s.key = normalize_host(s.lowered);
  return s;
}

bool matches_key(std::string_view key, std::string_view path, const SiteList& list) {
  if (key.empty()) return false;
  if (list.has_host(key)) return true;
  return list.has_page(key, path);
}

// Tries each shorter suffix but not the key itself: "a.b.example.com" looks up "b.example.com",
// "example.com" and "com". Page entries are not inherited.
bool parent_of_key(std::string_view key, const SiteList& list) {
  for (size_t dot = key.find('.'); dot != key.npos; dot = key.find('.', dot + 1)) {
    const std::string_view parent = key.substr(dot + 1);
    if (!parent.empty() && list.has_host(parent)) return true;
  }
  return false;
}

std::optional<Tier> user_tier_of(const Site& site, std::string_view path, const SiteList& work, const SiteList& neutral,
                                 const SiteList& distraction) {
  if (site.lowered.empty()) return std::nullopt;
  if (matches_key(site.key, path, work)) return Tier::Work;
  if (matches_key(site.key, path, distraction)) return Tier::Distraction;
  if (matches_key(site.key, path, neutral)) return Tier::Neutral;
  // Only built-in distraction sites inherit from a parent: with "youtube.com" in the work list,
  // "music.youtube.com" is work too. It comes after the exact matches, so an entry for the
  // subdomain itself wins.
  if (distraction_site_key(site.key)) {
    if (parent_of_key(site.key, work)) return Tier::Work;
    if (parent_of_key(site.key, neutral)) return Tier::Neutral;
  }
  return std::nullopt;
}

// Strips a single label: "mail.example.com" takes the user's verdict on "example.com", which may
// be any tier. "drive.com" is left alone, since "com" has no dot. user_tier does not come back
// here, so a second prefix is not stripped.
std::optional<Tier> work_prefix_of(std::string_view key, std::string_view path, const SiteList& work,
                                   const SiteList& neutral, const SiteList& distraction) {
  const size_t dot = key.find('.');
  if (dot == key.npos) return std::nullopt;
  const std::string_view first = key.substr(0, dot);
  const std::string_view rest = key.substr(dot + 1);
  if (std::find(WORK_PREFIX_LABELS.begin(), WORK_PREFIX_LABELS.end(), first) == WORK_PREFIX_LABELS.end() ||
      rest.find('.') == rest.npos) {
    return std::nullopt;
  }
  if (auto tier = user_tier(rest, path, work, neutral, distraction)) return tier;
  if (builtin_work_host(rest)) return Tier::Work;
  return std::nullopt;
}

}  // namespace

bool user_matches(std::string_view host, std::string_view path, const SiteList& list) {
  return matches_key(normalize_host(host), path, list);
}

bool parent_in_list(std::string_view host, const SiteList& list) { return parent_of_key(normalize_host(host), list); }

std::optional<Tier> user_tier(std::string_view host, std::string_view path, const SiteList& work,
                              const SiteList& neutral, const SiteList& distraction) {
  return user_tier_of(site_of(host), path, work, neutral, distraction);
}

std::optional<Tier> work_prefix_inherited_tier(std::string_view host, std::string_view path, const SiteList& work,
                                               const SiteList& neutral, const SiteList& distraction) {
  return work_prefix_of(normalize_host(host), path, work, neutral, distraction);
}

std::optional<Tier> classify(std::string_view host, std::string_view path, const SiteList& work,
                             const SiteList& neutral, const SiteList& distraction) {
  const Site site = site_of(host);
  if (auto tier = user_tier_of(site, path, work, neutral, distraction)) return tier;
  // Has to precede the built-in tables. With "google.com" in the user's distraction list,
  // "mail.google.com" becomes a distraction here, before its built-in row as a work site is
  // reached.
  if (auto tier = work_prefix_of(site.key, path, work, neutral, distraction)) return tier;
  return builtin_tier_of(site.lowered, site.key);
}

bool app_in_list(std::string_view name, const std::vector<std::string>& list) {
  const std::string n = trim_lower(name);
  // An empty name would be found inside every entry, so it must stop here.
  if (n.empty()) return false;
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    const std::string e = trim_lower(entry);
    // Containment works both ways: the name "code" matches the entry "visual studio code" and the
    // reverse. Without the size limit, a one-letter entry would match every name with that letter.
    return e.size() >= 2 && (n.find(e) != n.npos || e.find(n) != e.npos);
  });
}

bool is_productivity_app(std::string_view name, const std::vector<std::string>& work_apps) {
  if (trim_lower(name).empty()) return false;
  return is_builtin_work_app(name) || app_in_list(name, work_apps);
}

}  // namespace zuvra
