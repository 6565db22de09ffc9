// The name under which the engine books time, holds allows and parks: what is in front, in the letter case it was
// read in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zuvra {

// A browser: the host of its tab's address; without one, its display name unless that is empty or only the
// browser's own name (then nothing). Any other application: its display name, else its name. May be empty.
std::string activity_key(std::string_view app_name, std::string_view display_name,
                         const std::optional<std::string>& url);

}  // namespace zuvra
