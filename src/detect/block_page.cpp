/*
 * Builds the block page and its state script as text, and keeps the process-wide state the script
 * is made from: the released sites and the last pair of flags. write_block_state stores the pair,
 * reads the released list back and writes the script; unrelease_domain goes through it, while
 * release_domain changes just the list in memory. The list and the pair each sit behind their own
 * lock, and a poisoned one is answered with a default or passed over, except in reset_block_state.
 */
#include "detect/block_page.h"

#include <algorithm>

#include "base/files.h"
#include "base/guarded.h"
#include "base/json.h"
#include "classify/normalize.h"
#include "detect/runtime_dir.h"

namespace zuvra {

namespace {

// Leaf locks: each is held only for its own read or write, never together, and no shared state is locked inside.
Guarded<std::vector<std::string>>& released_state() {
  static Guarded<std::vector<std::string>> state("released domains lock");
  return state;
}

Guarded<BlockState>& last_state() {
  static Guarded<BlockState> state("last block state lock");
  return state;
}

// `from` must not be empty, or the search would match without end. It resumes behind the inserted
// text, so a replacement that contains `from` is not replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string block_page_options(bool snooze, bool allow) {
  return std::string("{s:") + (snooze ? "1" : "0") + ",a:" + (allow ? "1" : "0") + "}";
}

std::string block_page_html(bool snooze, bool allow) {
  std::string html(block_page_template());
  replace_all(html, "{__ZOPT__}", block_page_options(snooze, allow));
  replace_all(html, "{__Z5NOTE__}", kFiveMinuteNote);
  return html;
}

std::string state_script_text(bool active, bool hide_escape, const std::vector<std::string>& released) {
  std::string out = "window.ZUVRA_ACTIVE=";
  out += active ? "true" : "false";
  out += ";\nwindow.ZUVRA_HIDE_ESCAPE=";
  out += hide_escape ? "true" : "false";
  out += ";\nwindow.ZUVRA_RELEASED=[";
  for (size_t i = 0; i < released.size(); ++i) {
    std::string key = released[i];
    // A key typed as a"b\c comes out as abc; dump then puts its own quotes around it.
    std::erase_if(key, [](char c) { return c == '\\' || c == '"'; });
    if (i > 0) out += ',';
    // ASCII-only JSON: line feeds and the other control characters (and U+2028/U+2029) come out as escapes.
    out += json(key).dump(-1, ' ', true, json::error_handler_t::replace);
  }
  out += "];\n";
  return out;
}

std::optional<BlockState> last_block_state() {
  try {
    return last_state().with([](BlockState& s) { return s; });
  } catch (const PoisonedLock&) {
    return std::nullopt;
  }
}

void write_block_state(bool active, bool hide_escape) {
  if (!active) {
    // The list is emptied before the text is built, so a script that says blocking is off names no
    // released site.
    try {
      released_state().with([](std::vector<std::string>& list) { list.clear(); });
    } catch (const PoisonedLock&) {
    }
  }
  try {
    last_state().with([&](BlockState& s) { s = BlockState{active, hide_escape}; });
  } catch (const PoisonedLock&) {
  }
  const std::string text = state_script_text(active, hide_escape, released_domains());
  const std::filesystem::path file = state_script_file();
  if (!file.empty()) write_file_atomic(file, text);
}

std::string released_key(std::string_view site) {
  const std::string text = trim_lower(site);
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return normalize_host(text);
  std::string host = normalize_host(std::string_view(text).substr(0, slash));
  if (host.empty()) return {};
  const std::string path = normalize_path(std::string_view(text).substr(slash + 1));
  // A path that normalizes to nothing adds no slash, so the key is the same as for the bare host.
  if (!path.empty()) host.append("/").append(path);
  return host;
}

std::vector<std::string> released_domains() {
  try {
    return released_state().with([](std::vector<std::string>& list) { return list; });
  } catch (const PoisonedLock&) {
    return {};
  }
}

bool release_domain(std::string_view site) {
  try {
    return released_state().with([&](std::vector<std::string>& list) {
      std::string key = released_key(site);
      // The key is looked for and added under one hold of the lock, so two callers cannot both add
      // it.
      if (key.empty() || std::find(list.begin(), list.end(), key) != list.end()) return false;
      list.push_back(std::move(key));
      return true;
    });
  } catch (const PoisonedLock&) {
    return false;
  }
}

void unrelease_domain(std::string_view site) {
  const std::string key = released_key(site);
  if (key.empty()) return;
  size_t removed = 0;
  try {
    removed = released_state().with([&](std::vector<std::string>& list) { return std::erase(list, key); });
  } catch (const PoisonedLock&) {
    return;
  }
  if (removed == 0) return;
  // The fallback is active because an inactive write would empty the whole released list, not just
  // take one key off it.
  const BlockState s = last_block_state().value_or(BlockState{true, false});
  write_block_state(s.active, s.hide_escape);
}

void reset_block_state() {
  released_state().with([](std::vector<std::string>& list) { list.clear(); });
  last_state().with([](BlockState& s) { s = BlockState{}; });
}

}  // namespace zuvra
