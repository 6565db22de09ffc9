// The embedded web page: every file of the built page, keyed by its absolute path ("/index.html"), with its
// content type. The table is generated at build time from the page's build output.
#pragma once

#include <span>
#include <string_view>

namespace zuvra {

struct WebAsset {
  std::string_view path;
  std::string_view content_type;
  std::string_view body;
};

// The table built into the program.
std::span<const WebAsset> web_assets();

// Answers a page request for `path` (without its query): an empty path means "index.html"; then the path itself,
// the path + ".html", the path + "/index.html", and finally "index.html". So any path yields the page as long as
// "/index.html" exists; nullptr only when it does not.
const WebAsset* find_web_asset(std::span<const WebAsset> table, std::string_view path);

}  // namespace zuvra
