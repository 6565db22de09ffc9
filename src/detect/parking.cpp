/*
 * Decides how a distraction is dealt with and builds the addresses and AppleScripts for it.
 * close_distraction strips the tab's address of markers, then takes one of three ways: the browser
 * extension when it is connected, a script for a browser that has a script name, or a quit request
 * for anything that is not a browser. On both parking ways the block page is written first and the
 * tab's address travels in its fragment. own_block_page_address goes the other way and recognises
 * a tab that already shows the page.
 */
#include "detect/parking.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/process_cache.h"
#include "base/text.h"
#include "detect/applescript.h"
#include "detect/block_page.h"
#include "detect/block_page_server.h"
#include "detect/browser_link.h"
#include "detect/browser_tabs.h"
#include "detect/foreground.h"
#include "detect/runtime_dir.h"
#include "platform/window_closer.h"

namespace zuvra {

namespace {

bool is_marker(std::string_view piece) {
  // Without an "=" the find gives npos and the whole piece is the key, so "zuvra5" and "zuvra5=1"
  // both match while "zuvra55=1" does not.
  const std::string_view key = piece.substr(0, piece.find('='));
  return key == "zuvra_allow" || key == "zuvra_work" || key == "zuvra5";
}

bool is_http(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// Safari picks the work tab by its address, the other browsers by its index, found in a loop. The
// try block keeps a work tab that is no longer in the front window from failing the script after
// the distraction was parked.
std::string switch_back_block(std::string_view script_name, std::string_view escaped_work) {
  if (script_name == "Safari") {
    return fmt::format(
        "\ntry\n"
        "set current tab of front window to (first tab of front window whose URL is \"{}\")\n"
        "end try",
        escaped_work);
  }
  return fmt::format(
      "\ntry\n"
      "set _ts to tabs of front window\n"
      "repeat with _i from 1 to (count of _ts)\n"
      "if (URL of (item _i of _ts) as string) is \"{}\" then\n"
      "set active tab index of front window to _i\n"
      "exit repeat\n"
      "end if\n"
      "end repeat\n"
      "end try",
      escaped_work);
}

// Blocking on, with the escape buttons as they were, and the page written with this park's options.
void write_block_page(bool snooze, bool allow) {
  // The state is written as a whole, so the hide_escape of the last one is carried over; with no
  // earlier state the default of BlockState applies.
  const bool hide_escape = last_block_state().value_or(BlockState{}).hide_escape;
  write_block_state(true, hide_escape);
  const std::filesystem::path page = block_page_file();
  if (!page.empty()) write_file_atomic(page, block_page_html(snooze, allow));
}

// The extension navigates the tab to the block page as served on 127.0.0.1: extensions may not open local files.
ParkOutcome park_through_extension(std::string_view app, const std::optional<std::string>& stripped,
                                   const std::optional<std::string>& work_url, bool snooze, bool allow) {
  // Asked before anything is written: without a served page the extension has nowhere to send the
  // tab, and the block state must stay as it was.
  const std::optional<std::string> prefix = served_block_page_prefix();
  if (!prefix) return ParkOutcome::CannotPark;
  write_block_page(snooze, allow);
  std::optional<std::string> work;
  if (work_url && work_url->size() >= 4 && work_url->starts_with("http")) work = work_url;
  return extension_park(app, 0, block_page_address(stripped, *prefix), work) ? ParkOutcome::Parked
                                                                          : ParkOutcome::CannotPark;
}

}  // namespace

std::string strip_zuvra_markers(std::string_view url) {
  // The fragment is cut off first, so a "?" or "&" inside it is not taken for part of the query.
  const size_t hash = url.find('#');
  const std::string_view base = url.substr(0, hash);
  const size_t q = base.find('?');
  std::string out(base.substr(0, q));
  if (q != std::string_view::npos) {
    std::string kept;
    std::string_view query = base.substr(q + 1);
    while (true) {
      const size_t amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      if (!piece.empty() && !is_marker(piece)) kept.append(kept.empty() ? "" : "&").append(piece);
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
    if (!kept.empty()) out.append("?").append(kept);
  }
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

std::string placeholder_prefix() { return "file://" + valid_utf8(block_page_file().string()); }

std::optional<std::string> own_block_page_address(std::string_view url) {
  const size_t hash = url.find('#');
  const std::string_view page = url.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  // Asked of every tab in front: any other address leaves without building a string.
  if (page.starts_with("file://")) {
    const std::string file_page = placeholder_prefix();
    if (file_page.size() > 7 && page == file_page) return std::string(url);
    return std::nullopt;
  }
  if (!page.starts_with("http://127.0.0.1:")) return std::nullopt;
  for (const auto& served : {running_block_page_prefix(), earlier_block_page_prefix()}) {
    // The fragment still has its leading "#", so joining the two gives the complete file form.
    if (served && page == *served) return placeholder_prefix() + std::string(fragment);
  }
  return std::nullopt;
}

std::string block_page_address(const std::optional<std::string>& stripped_url, std::string prefix) {
  std::string address = prefix.empty() ? placeholder_prefix() : std::move(prefix);
  // An address with another scheme is left out, and the block page then opens without a fragment.
  if (stripped_url && is_http(*stripped_url)) address.append("#").append(*stripped_url);
  return address;
}

std::string park_script(std::string_view script_name, std::string_view escaped_address,
                        const std::optional<std::string>& escaped_work_url) {
  const bool safari = script_name == "Safari";
  return fmt::format("tell application \"{}\"\nset URL of {} tab of front window to \"{}\"{}\nend tell", script_name,
                     safari ? "current" : "active", escaped_address,
                     escaped_work_url ? switch_back_block(script_name, *escaped_work_url) : std::string());
}

std::string quit_script(std::string_view app) { return fmt::format("tell application \"{}\" to quit", as_escape(app)); }

ParkOutcome close_distraction(std::string_view app, const std::optional<std::string>& url,
                              const std::optional<std::string>& work_url, bool snooze, bool allow,
                              WindowCloser* closer) {
  std::optional<std::string> stripped;
  if (url) stripped = strip_zuvra_markers(*url);
  if (is_browser_app(app) && extension_connected(app)) return park_through_extension(app, stripped, work_url, snooze, allow);
  const std::optional<std::string> script_name = script_app_name(app);
  if (!script_name) {
    // This has to come before the quit request, or a browser that cannot be scripted would be
    // closed with all its tabs.
    if (is_browser_app(app)) return ParkOutcome::CannotPark;
    spawn_if_installed({"osascript", "-e", quit_script(app)});
    if (closer != nullptr) closer->close_app_windows(app);
    return ParkOutcome::AppQuit;
  }

  // Without a scripting host nothing can move the tab: report it rather than claim it was parked.
  if (!program_exists("osascript")) return ParkOutcome::CannotPark;

  // Written before the script is started, because the browser may load the file as soon as its tab
  // is redirected.
  write_block_page(snooze, allow);
  std::optional<std::string> escaped_work;
  if (work_url && work_url->size() >= 4 && work_url->starts_with("http")) escaped_work = as_escape(*work_url);
  const bool started =
      spawn_if_installed({"osascript", "-e", park_script(*script_name, as_escape(block_page_address(stripped)), escaped_work)});
  // Parked means that the script was started; its result is not awaited, so a browser that refuses
  // it goes unnoticed here.
  return started ? ParkOutcome::Parked : ParkOutcome::CannotPark;
}

}  // namespace zuvra
