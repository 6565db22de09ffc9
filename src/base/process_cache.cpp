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

}  // namespace

ProcessResult run_if_installed(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return {};
  auto& m = missing_programs();
  auto key = std::make_pair(argv[0], current_path());
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    auto it = m.missing.find(key);
    if (it != m.missing.end()) {
      const MonoTime now = clock().now_mono();
      if (now - it->second < kRecheckAfter) return {};
      if (!program_exists(argv[0])) {
        it->second = now;
        return {};
      }
      m.missing.erase(it);
    }
  }
  ProcessResult r = run_process(argv, options);
  // A start can also fail for want of descriptors or memory; only a program that is not there is remembered.
  if (!r.started && !program_exists(argv[0])) {
    std::lock_guard<std::mutex> lock(m.mutex);
    m.missing[std::move(key)] = clock().now_mono();
  }
  return r;
}

void forget_missing_programs() {
  auto& m = missing_programs();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.missing.clear();
}

}  // namespace zuvra
