/*
 * Decides from built-in tables whether a host or an application name counts as work, neutral or
 * distraction. Hosts are reduced to a key by normalize_host; table_bits looks that key up in an
 * index built once, and builtin_tier_of tests its rules in a fixed order where the first hit wins.
 * That order matters because one host can satisfy several rules. Application names bypass the
 * index and are searched for known words.
 */
#include "classify/builtin.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "classify/normalize.h"

namespace zuvra {

namespace {

template <class Words>
bool is_one_of(std::string_view s, const Words& words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

template <class Words>
bool contains_any(std::string_view s, const Words& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != s.npos; });
}

// `key` is a proper subdomain of `domain`: it ends with "." followed by the domain.
bool is_subdomain_of(std::string_view key, std::string_view domain) {
  return key.size() > domain.size() && key.ends_with(domain) && key[key.size() - domain.size() - 1] == '.';
}

// The tables a host key is a row of, as bits: one hash lookup in place of scanning every table.
enum TableBit : uint8_t { kAi = 1, kSearch = 2, kDistraction = 4, kWorkSite = 8 };

uint8_t table_bits(std::string_view key) {
  // The index is built on the first call, and C++ runs that initialisation once even with several
  // threads. A row present in several tables carries all their bits, so 1 and 8 make 9. The keys
  // are views of the table rows, not copies of the text.
  static const std::unordered_map<std::string_view, uint8_t> index = [] {
    std::unordered_map<std::string_view, uint8_t> m;
    const std::pair<SiteTable, uint8_t> tables[] = {
        {AI_DOMAINS, kAi},           {SEARCH_DOMAINS, kSearch},      {DISTRACTION_DOMAINS, kDistraction},
        {WORK_DOMAINS, kWorkSite},   {WORK_TOOL_DOMAINS, kWorkSite}, {NEWS_DOMAINS, kWorkSite},
        {SCHOOL_DOMAINS, kWorkSite},
    };
    for (const auto& [table, bit] : tables) {
      for (std::string_view row : table) m[row] |= bit;
    }
    return m;
  }();
  const auto it = index.find(key);
  return it == index.end() ? 0 : it->second;
}

// A distraction row or a subdomain of one: the key or any part of it after a dot is a row.
bool distraction_key(std::string_view key, uint8_t bits) {
  if (bits & kDistraction) return true;
  // For "a.b.example.com" the parts tried are "b.example.com", "example.com" and "com". Starting
  // after a dot keeps "notexample.com" from matching a row "example.com".
  for (size_t dot = key.find('.'); dot != key.npos; dot = key.find('.', dot + 1)) {
    if (table_bits(key.substr(dot + 1)) & kDistraction) return true;
  }
  return false;
}

// builtin_work_host with the host's key and its table bits already known.
bool work_host(std::string_view host, std::string_view key, uint8_t bits) {
  if (bits & kWorkSite) return true;
  // The school ending is tested on the host as given, case included, and not on the key. One
  // trailing dot is dropped, so "x.edu." still matches.
  std::string_view h = host;
  if (h.ends_with('.')) h.remove_suffix(1);
  if (h == "edu" || (h.size() >= 4 && h.ends_with(".edu"))) return true;
  return is_subdomain_of(key, WIKIPEDIA_DOMAIN) || is_subdomain_of(key, WIKTIONARY_DOMAIN);
}

bool has_learning_label(std::string_view key) {
  size_t start = 0;
  while (true) {
    const size_t dot = key.find('.', start);
    // Labels are compared whole: "a.b.com" tests "a", "b" and "com" in turn.
    if (is_one_of(key.substr(start, dot == key.npos ? key.npos : dot - start), LEARNING_PLATFORM_LABELS)) return true;
    if (dot == key.npos) return false;
    start = dot + 1;
  }
}

// The name trimmed and lower-cased, when it has at least `min_bytes` bytes.
std::optional<std::string> app_name(std::string_view name, size_t min_bytes) {
  std::string n = trim_lower(name);
  if (n.size() < min_bytes) return std::nullopt;
  return n;
}

}  // namespace

bool list_matches(std::string_view host, SiteTable table) {
  const std::string key = normalize_host(host);
  return is_one_of(key, table);
}

bool list_matches_or_subdomain(std::string_view host) { return distraction_site_key(normalize_host(host)); }

bool distraction_site_key(std::string_view key) { return distraction_key(key, table_bits(key)); }

bool builtin_work_host(std::string_view host) {
  const std::string key = normalize_host(host);
  return work_host(host, key, table_bits(key));
}

std::optional<Tier> builtin_tier(std::string_view host) {
  const std::string h = trim_lower(host);
  if (h.empty()) return std::nullopt;
  return builtin_tier_of(h, normalize_host(h));
}

std::optional<Tier> builtin_tier_of(std::string_view h, std::string_view key) {
  if (h.empty()) return std::nullopt;
  const uint8_t bits = table_bits(key);
  // Tested first, so a host that is a row of both an AI table and a work table is neutral.
  if (bits & kAi) return Tier::Neutral;
  if (work_host(h, key, bits)) return Tier::Work;
  if (has_learning_label(key)) return Tier::Work;
  if (std::any_of(DOCS_PREFIXES.begin(), DOCS_PREFIXES.end(), [&](std::string_view p) { return h.starts_with(p); })) {
    return Tier::Work;
  }
  const size_t dot = key.find('.');
  if (dot != key.npos) {
    const std::string_view rest = key.substr(dot + 1);
    // "p.example.com", with "p" in WORK_PREFIX_LABELS, is work if "example.com" is a built-in work
    // host. The rest must itself contain a dot, so a bare ending such as "com" is not enough.
    if (is_one_of(key.substr(0, dot), WORK_PREFIX_LABELS) && rest.find('.') != rest.npos && builtin_work_host(rest)) {
      return Tier::Work;
    }
  }
  // Placed ahead of the distraction test, so a search host under a distraction domain stays
  // neutral.
  if (bits & kSearch) return Tier::Neutral;
  if (distraction_key(key, bits)) return Tier::Distraction;
  if (is_local_key(key)) return Tier::Work;
  return std::nullopt;
}

bool is_builtin_work_app(std::string_view name) {
  const auto n = app_name(name, 2);
  // "code" counts only as the full name; searched for as a word, it would also hit "barcode
  // scanner".
  return n && (*n == "code" || contains_any(*n, WORK_APPS));
}

bool is_builtin_ai_app(std::string_view name) {
  const auto n = app_name(name, 2);
  return n && contains_any(*n, AI_APPS);
}

bool is_builtin_distraction_app(std::string_view name) {
  const auto n = app_name(name, 4);
  return n && contains_any(*n, DISTRACTION_APPS);
}

// The work list holds less than the classifier uses: rows of WORK_TOOL_DOMAINS and NEWS_DOMAINS
// also get the work bit in table_bits but are not included here.
BuiltinLists builtin_lists() {
  BuiltinLists lists;
  lists.work.assign(WORK_DOMAINS.begin(), WORK_DOMAINS.end());
  lists.work.insert(lists.work.end(), SCHOOL_DOMAINS.begin(), SCHOOL_DOMAINS.end());
  lists.distraction.assign(DISTRACTION_DOMAINS.begin(), DISTRACTION_DOMAINS.end());
  return lists;
}

void to_json(ordered_json& j, const BuiltinLists& lists) {
  j = ordered_json{{"work", lists.work}, {"distraction", lists.distraction}};
}

}  // namespace zuvra
