// Activity keys compared the one way every caller uses: equal ignoring ASCII case (sites' keys are lower-case
// hosts, applications' keys their names as the desktop reports them).
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace zuvra {

// The key of a map entry or a set element.
template <class V>
const std::string& key_of(const std::pair<const std::string, V>& entry) {
  return entry.first;
}
inline const std::string& key_of(const std::string& entry) { return entry; }

// The entry of `m` whose key equals `key` ignoring ASCII case (the exact key first); end() when none.
template <class M>
auto find_key(M& m, std::string_view key) {
  auto it = m.find(key);
  if (it != m.end()) return it;
  for (it = m.begin(); it != m.end(); ++it) {
    if (iequals_ascii(key_of(*it), key)) return it;
  }
  return it;
}
template <class M>
bool has_key(const M& m, std::string_view key) {
  return find_key(m, key) != m.end();
}

// Removes every entry whose key equals `key` ignoring ASCII case.
template <class M>
void erase_key(M& m, std::string_view key) {
  std::erase_if(m, [&](const auto& entry) { return iequals_ascii(key_of(entry), key); });
}

}  // namespace zuvra
