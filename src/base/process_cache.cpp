#include "base/process_cache.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "base/clock.h"

namespace zuvra {

namespace {

constexpr auto kRecheckAfter = std::chrono::seconds(60);

struct MissingPrograms {
  std::mutex mutex;
  // (program, PATH) -> when it was last found missing
  std::map<std::pair<std::string, std::string>, MonoTime> missing;
};

MissingPrograms& missing_programs() {
  static MissingPrograms m;
  return m;
}

std::string current_path() {
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "";
}


using Key = std::pair<std::string, std::string>;

// Whether the program may be started: false while it is remembered as missing.
bool may_start(const Key& key) {
  auto& m = missing_programs();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto it = m.missing.find(key);
  if (it == m.missing.end()) return true;
  const MonoTime now = clock().now_mono();
  if (now - it->second < kRecheckAfter) return false;
  if (!program_exists(key.first)) {
    it->second = now;
    return false;
  }
  m.missing.erase(it);
  return true;
}

// A start can also fail for want of descriptors or memory; only a program that is not there is remembered.
void note_failed_start(Key key) {
  if (program_exists(key.first)) return;
  auto& m = missing_programs();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.missing[std::move(key)] = clock().now_mono();
}

}  // namespace

ProcessResult run_if_installed(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return {};
  Key key(argv[0], current_path());
  if (!may_start(key)) return {};
  ProcessResult r = run_process(argv, options);
  if (!r.started) note_failed_start(std::move(key));
  return r;
}

bool spawn_if_installed(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  Key key(argv[0], current_path());
  if (!may_start(key)) return false;
  const bool started = spawn_detached(argv);
  if (!started) note_failed_start(std::move(key));
  return started;
}

void forget_missing_programs() {
  auto& m = missing_programs();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.missing.clear();
}

}  // namespace zuvra
