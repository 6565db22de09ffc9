/*
 * Finds a directory private to this user and hands out the paths of the block page and its state
 * script inside it. Candidates are tried in a fixed order and each existing one is checked for
 * owner, type and permissions before use. The choice is kept in one mutex-guarded object shared by
 * all the functions that get or set it, so the data folder has to be set before the first
 * runtime_dir() call to have a say.
 */
#include "detect/runtime_dir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/log.h"

namespace zuvra {

namespace fs = std::filesystem;

namespace {

constexpr char kAppId[] = "app.zuvra.desktop";

constexpr char kDataSubdir[] = "runtime";

struct Chosen {
  std::mutex mutex;
  // Unset means not chosen yet. An empty path counts as a choice, so a failed search is not
  // repeated on every call.
  std::optional<fs::path> dir;
  fs::path data_dir;
};

Chosen& chosen() {
  static Chosen c;
  return c;
}

// A directory of ours that nobody else may write into.
bool owned_private_dir(const fs::path& dir, mode_t forbidden) {
  struct stat st {};
  // lstat reports a symbolic link as itself, so a link fails the directory test even when it
  // points to a directory of ours.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & forbidden) == 0;
}

// `name` inside `base`, made private, when base is ours and not writable by others.
std::optional<fs::path> private_dir_in(const fs::path& base, const char* name, mode_t base_forbidden) {
  if (!owned_private_dir(base, base_forbidden)) return std::nullopt;
  const fs::path dir = base / name;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return std::nullopt;  // never follow a link
  // Checked again after ensure_private_dir: a mode of 0750 leaves 050 under the mask 077 and is
  // refused.
  if (!ensure_private_dir(dir) || !owned_private_dir(dir, 077)) return std::nullopt;
  return dir;
}

std::optional<fs::path> under_xdg_runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg == nullptr || xdg[0] != '/') return std::nullopt;
  // Only write access by others rules this base out, so 0755 passes here, while the data folder
  // must give others no access at all.
  return private_dir_in(fs::path(xdg), kAppId, S_IWGRP | S_IWOTH);
}

std::optional<fs::path> made_temp_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // mkdtemp replaces the six X in place, so the string has to be writable and holds the real path
  // afterwards.
  std::string pattern = (tmp / "zuvra-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;  // made 0700
  return fs::path(pattern);
}

}  // namespace

fs::path choose_runtime_dir(const fs::path& data_dir) {
  if (auto dir = under_xdg_runtime_dir()) return *dir;
  // The same folder every run, so the pages of tabs parked by an earlier run are still there to restore.
  if (!data_dir.empty()) {
    if (auto dir = private_dir_in(data_dir, kDataSubdir, 077)) return *dir;
  }
  if (auto dir = made_temp_dir()) return *dir;
  log_ts("No private directory for the block page - parked tabs will show a missing page");
  return {};
}

fs::path runtime_dir() {
  Chosen& c = chosen();
  std::lock_guard<std::mutex> lock(c.mutex);
  // The lock is held while choosing, so two threads calling first cannot make two directories.
  if (!c.dir) c.dir = choose_runtime_dir(c.data_dir);
  return *c.dir;
}

void set_runtime_data_dir(fs::path data_dir) {
  Chosen& c = chosen();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.data_dir = std::move(data_dir);
}

void forget_runtime_dir() {
  Chosen& c = chosen();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.dir.reset();
}

void set_runtime_dir(fs::path dir) {
  Chosen& c = chosen();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.dir = std::move(dir);
}

fs::path block_page_file() {
  const fs::path dir = runtime_dir();
  // Joining a name to an empty path would give a relative file in the current directory, so
  // emptiness is passed on to the caller.
  return dir.empty() ? fs::path() : dir / "zuvra_parked.html";
}

fs::path state_script_file() {
  const fs::path dir = runtime_dir();
  return dir.empty() ? fs::path() : dir / "zuvra_state.js";
}

}  // namespace zuvra
