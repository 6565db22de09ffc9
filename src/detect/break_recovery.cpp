/*
 * Turns the list of frozen processes into JSON on disk and, in recover_suspended_apps, reads it
 * back to resume them. Parsing is all or nothing: one bad entry refuses the whole text, and the
 * file is then moved aside and not acted on.
 */
#include "detect/break_recovery.h"

#include <limits>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "detect/suspendable.h"

namespace zuvra {

std::optional<std::filesystem::path> break_recovery_path(const App& app) {
  const std::filesystem::path dir = app.data_dir();
  if (dir.empty()) return std::nullopt;
  return dir / kBreakRecoveryFile;
}

std::string recovery_text(const std::vector<ProcessRef>& frozen) {
  json list = json::array();
  for (const ProcessRef& p : frozen) list.push_back(json{{"pid", p.pid}, {"start", p.start_time}});
  return list.dump();
}

std::optional<std::vector<ProcessRef>> parse_recovery_text(std::string_view text) {
  // Parsing with exceptions turned off gives a discarded value for bad text, which is not an array
  // and so ends at the next check.
  const json list = json::parse(text, nullptr, false);
  if (!list.is_array()) return std::nullopt;
  std::vector<ProcessRef> out;
  for (const json& entry : list) {
    if (!entry.is_object()) return std::nullopt;
    const auto pid = entry.find("pid");
    const auto start = entry.find("start");
    if (pid == entry.end() || start == entry.end() || !pid->is_number_integer() || !start->is_number_unsigned()) {
      return std::nullopt;
    }
    const auto id = pid->get<int64_t>();
    // Checked before the cast: 4294967298 would otherwise be cut down to 2 and name another
    // process.
    if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max()) return std::nullopt;
    out.push_back(ProcessRef{static_cast<int32_t>(id), start->get<uint64_t>()});
  }
  return out;
}

bool write_recovery_file(const std::filesystem::path& file, const std::vector<ProcessRef>& frozen) {
  return write_file_atomic(file, recovery_text(frozen));
}

void recover_suspended_apps(App& app) {
  const auto path = break_recovery_path(app);
  if (!path) return;
  const auto text = read_file(*path);
  if (!text) return;
  std::error_code ec;
  if (const auto frozen = parse_recovery_text(*text)) {
    for (const ProcessRef& p : *frozen) resume_pid(p);
    log_ts("Recovered suspended apps from a prior interrupted break");
    // Removed after the resumes, so a crash in between leaves the list for the next start.
    std::filesystem::remove(*path, ec);
    return;
  }
  // Not ours to read: keep it for a person to look at, out of the way of the next break.
  const std::filesystem::path aside = path->parent_path() / kBreakRecoveryAside;
  // The rename replaces a file kept aside earlier. If it fails, the file is deleted, so that the
  // next start does not meet it again.
  std::filesystem::rename(*path, aside, ec);
  if (ec) {
    std::filesystem::remove(*path, ec);
    log_ts("Break recovery file unreadable - nothing resumed, and it could not be kept aside");
  } else {
    log_ts("Break recovery file unreadable - nothing resumed, kept as {}", aside.string());
  }
}

}  // namespace zuvra
