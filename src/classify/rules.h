// The verdict of a site from the user's own lists first and the built-in lists second, and the tests that place
// an application name in the user's application lists. The callers copy the lists out of the settings record.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/tier.h"

namespace zuvra {

// How a stored site entry is read for matching: trimmed and lower-cased, an "https://" or "http://" in front
// dropped, then split at the first "/" into the host (through normalize_host) and, when there is a "/", the path
// (through normalize_path). The host is empty when the entry names none.
struct SiteEntryForm {
  std::string host;
  std::optional<std::string> path;
};
SiteEntryForm site_entry_form(std::string_view entry);

// One of the user's site lists, read once into its canonical form so that matching costs no more than a few
// lookups. An entry without "/" names a host; an entry with "/" names a page: the host before the first "/" and
// a path after it, each read as site_entry_form reads them; entries whose host part normalises to nothing can
// match no host and are left out.
// Built implicitly from the list as stored, so a plain list of entries may be passed wherever a SiteList is asked.
class SiteList {
 public:
  SiteList() = default;
  SiteList(const std::vector<std::string>& entries);  // NOLINT(google-explicit-constructor)
  SiteList(std::initializer_list<std::string_view> entries);

  // The host key equals a host entry.
  bool has_host(std::string_view key) const;
  // A page entry for this host key matches the path, which is normalised only when the host has page entries.
  bool has_page(std::string_view key, std::string_view path) const;

 private:
  struct Page {
    std::string host;
    std::string path;
  };
  void add(std::string_view entry);
  void finish();

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> hosts_;
  std::vector<Page> pages_;  // sorted by host
};

// The whole verdict of a site without the AI classifier: the user's lists, then the work-suite prefixes, then
// the built-in lists. `path` is a path key as path_of gives it, possibly empty.
std::optional<Tier> classify(std::string_view host, std::string_view path, const SiteList& work,
                             const SiteList& neutral, const SiteList& distraction);

// The user's lists alone: work wins over distraction, distraction over neutral. A host entry covers that host
// only, except that a work or neutral entry for a built-in distraction site covers its subdomains too.
std::optional<Tier> user_tier(std::string_view host, std::string_view path, const SiteList& work,
                              const SiteList& neutral, const SiteList& distraction);

// A host entry names the host, or a page entry names the host and the path (whole path segments; an entry path
// with a query only the exact path key; an empty entry path every page).
bool user_matches(std::string_view host, std::string_view path, const SiteList& list);

// A host entry is a proper parent domain of the host.
bool parent_in_list(std::string_view host, const SiteList& list);

// "mail.", "meet.", "drive.", "calendar." or "classroom." in front of a host with a dot: that host's verdict from
// the user's lists, else work when it is a built-in work host.
std::optional<Tier> work_prefix_inherited_tier(std::string_view host, std::string_view path, const SiteList& work,
                                               const SiteList& neutral, const SiteList& distraction);

// Two-way containment between the lower-cased name and each entry of at least two bytes.
bool app_in_list(std::string_view name, const std::vector<std::string>& list);

// A built-in work application or one in the user's work applications.
bool is_productivity_app(std::string_view name, const std::vector<std::string>& work_apps);

}  // namespace zuvra
