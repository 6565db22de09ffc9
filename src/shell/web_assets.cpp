/*
 * Finds the embedded asset for a page path by trying a short list of candidate keys in turn, each
 * with a linear scan of the table.
 */
#include "shell/web_assets.h"

#include <string>

namespace zuvra {

namespace {

const WebAsset* lookup(std::span<const WebAsset> table, std::string_view key) {
  for (const WebAsset& a : table) {
    if (a.path == key) return &a;
  }
  return nullptr;
}

}  // namespace

const WebAsset* find_web_asset(std::span<const WebAsset> table, std::string_view path) {
  std::string p(path.empty() ? "index.html" : path);
  // The path is never empty here, so front() is valid; "about" becomes "/about" before the
  // candidates are built.
  if (p.front() != '/') p.insert(p.begin(), '/');
  for (const std::string& key : {p, p + ".html", p + "/index.html", std::string("/index.html")}) {
    if (const WebAsset* a = lookup(table, key)) return a;
  }
  return nullptr;
}

}  // namespace zuvra
