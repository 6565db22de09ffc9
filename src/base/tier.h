// The verdict of an activity. "No verdict" is an empty std::optional<Tier>; where a verdict travels as a number,
// none is 3.
#pragma once

#include <cstdint>
#include <optional>

namespace zuvra {

enum class Tier : uint8_t { Work = 0, Neutral = 1, Distraction = 2 };

inline int tier_number(std::optional<Tier> t) { return t ? static_cast<int>(*t) : 3; }

inline std::optional<Tier> tier_from_number(int64_t n) {
  if (n >= 0 && n <= 2) return static_cast<Tier>(n);
  return std::nullopt;
}

}  // namespace zuvra
