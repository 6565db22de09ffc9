// The break recovery file: the processes an enforced break froze, kept on disk while the break runs, so that a
// crash cannot leave them frozen: the next start (or the close-out at exit, or the watchdog) continues them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process_ref.h"
#include "app/app.h"

namespace zuvra {

inline constexpr char kBreakRecoveryFile[] = "break_suspended.json";
// Where an unreadable recovery file is kept for a person to look at.
inline constexpr char kBreakRecoveryAside[] = "break_suspended.json.unreadable";

// The recovery file in the application data directory; nothing when the shell cannot name that directory. The
// one place its path is made.
std::optional<std::filesystem::path> break_recovery_path(const App& app);

// The file's text: a compact JSON array with each process's id and start time ([{"pid":4242,"start":98765}]).
std::string recovery_text(const std::vector<ProcessRef>& frozen);
// The processes the text lists; nothing when it is not such an array.
std::optional<std::vector<ProcessRef>> parse_recovery_text(std::string_view text);

// Writes the file atomically (temp file, fsync, rename); false when it could not be written.
bool write_recovery_file(const std::filesystem::path& file, const std::vector<ProcessRef>& frozen);

// Continues the processes the recovery file lists and deletes it. A file that cannot be parsed continues nothing,
// is kept aside under kBreakRecoveryAside and logged. No file: nothing happens.
void recover_suspended_apps(App& app);

}  // namespace zuvra
