/*
 * Collects the process ids of programs that play or record sound, by asking pactl for its sink
 * inputs and then its source outputs as JSON. Both passes share one set, so a process that does
 * both is listed once, where it first appeared. A pass that fails adds nothing and leaves the
 * other's ids in place.
 */
#include <set>

#include "base/json.h"
#include "base/process.h"
#include "platform/app_windows.h"

namespace zuvra {

namespace {

constexpr std::chrono::milliseconds kPactlTimeout{2'000};

void add_clients(const std::string& pactl, const char* what, std::vector<int32_t>& out, std::set<int32_t>& seen) {
  RunOptions options;
  options.timeout = kPactlTimeout;
  const ProcessResult r = run_process({pactl, "-f", "json", "list", what}, options);
  if (!r.success()) return;
  // With exceptions off, text that is not JSON gives a discarded value, which is no array.
  const json list = json::parse(r.out, nullptr, false);
  if (!list.is_array()) return;
  for (const json& client : list) {
    if (!client.is_object()) continue;
    const auto props = client.find("properties");
    if (props == client.end() || !props->is_object()) continue;
    const auto id = props->find("application.process.id");
    if (id == props->end()) continue;
    int64_t pid = 0;
    if (id->is_number_integer()) {
      pid = id->get<int64_t>();
    } else if (id->is_string()) {
      try {
        size_t used = 0;
        pid = std::stoll(id->get<std::string>(), &used);
        // stoll stops at the first non-digit: "12ab" gives 12 with used 2 of 4, so it is skipped.
        if (used != id->get_ref<const std::string&>().size()) continue;
      } catch (const std::exception&) {
        continue;
      }
    } else {
      continue;
    }
    if (pid > 1 && pid <= INT32_MAX && seen.insert(static_cast<int32_t>(pid)).second) {
      out.push_back(static_cast<int32_t>(pid));
    }
  }
}

}  // namespace

std::vector<int32_t> audio_client_pids(const std::string& pactl) {
  std::vector<int32_t> out;
  std::set<int32_t> seen;
  add_clients(pactl, "sink-inputs", out, seen);
  add_clients(pactl, "source-outputs", out, seen);
  return out;
}

}  // namespace zuvra
