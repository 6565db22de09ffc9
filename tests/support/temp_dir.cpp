/*
 * Gives a test a uniquely named folder that lives as long as its object, plus helpers that build a
 * time by parsing formatted RFC 3339 text and write files.
 */
#include "support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "base/time_text.h"

namespace zuvra::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zuvra-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the string then holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only directories made by a test must not stop the clean-up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    // Done before the iterator steps into the folder, which it could not list otherwise.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

LocalTime local_time(int year, int month, int day, int hour, int minute, int second, int offset_minutes) {
  // The sign is written apart from the size, since -30 / 60 is 0 and would lose it. An offset of
  // -90 becomes "-01:30".
  const int a = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", year, month, day, hour, minute, second,
           offset_minutes < 0 ? '-' : '+', a / 60, a % 60);
  auto t = parse_rfc3339(text);
  if (!t) throw std::runtime_error(std::string("bad test time ") + text);
  return *t;
}

void write_text(const std::filesystem::path& file, const std::string& text, int mode) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  // The stream is closed by now, so even a read-only mode comes after the text is written. Unlike
  // a mode given at creation, chmod ignores the umask.
  if (mode >= 0) ::chmod(file.c_str(), static_cast<mode_t>(mode));
}

}  // namespace zuvra::testing
