// Test helpers: a private temp directory removed at the end of the test, and fixed local times.
#pragma once

#include <filesystem>
#include <string>

#include "base/clock.h"

namespace zuvra::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A local time from its calendar fields and UTC offset in minutes.
LocalTime local_time(int year, int month, int day, int hour, int minute, int second, int offset_minutes = 0);

// Writes a file, creating parent directories; sets the mode when given.
void write_text(const std::filesystem::path& file, const std::string& text, int mode = -1);

}  // namespace zuvra::testing
