/*
 * Starts a real process through a double fork, then watches and ends it by way of /proc. The
 * process is not our child, so waitpid cannot follow it; a pipe brings back its pid, which is kept
 * with its start time. Every later look at its state compares both, so a reused pid counts as
 * gone. A separate helper writes a shell script that stands in for pactl.
 */
#include "support/test_apps.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "platform/process_guard.h"
#include "support/temp_dir.h"

namespace zuvra::testing {

TestApp::TestApp(const std::filesystem::path& dir, const std::string& file_name) : exe_(dir / file_name) {
  std::error_code ec;
  if (!std::filesystem::exists(exe_)) std::filesystem::copy_file("/bin/sleep", exe_, ec);
  std::filesystem::permissions(exe_, std::filesystem::perms::owner_all, ec);
  const std::string path = exe_.string();
  char seconds[] = "300";
  char* argv[] = {const_cast<char*>(path.c_str()), seconds, nullptr};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t middle = ::fork();
  if (middle == 0) {
    // Only async-signal-safe calls from here on.
    const pid_t app = ::fork();
    if (app == 0) {
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    const int32_t id = app;
    (void)!::write(fds[1], &id, sizeof id);
    ::_exit(0);
  }
  ::close(fds[1]);
  int32_t id = -1;
  const bool got = ::read(fds[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id);
  ::close(fds[0]);
  if (middle > 0) ::waitpid(middle, nullptr, 0);
  // Covers both forks: if the first fails the pipe closes empty, and if the second fails the id
  // sent is -1.
  if (!got || id <= 1) throw std::runtime_error("test application not started");
  // Wait until it runs the copy (not the forked test any more).
  for (int i = 0; i < 500 && read_file("/proc/" + std::to_string(id) + "/comm").value_or("") != file_name.substr(0, 15) + "\n"; ++i) {
    // The kernel cuts comm to 15 characters, so "longer-name-than-this" is awaited as
    // "longer-name-tha". After about a second the wait is given up without an error.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ref_ = ProcessRef{id, process_start_time(id).value_or(0)};
}

TestApp::~TestApp() { end(); }

void TestApp::end() {
  if (ref_.pid > 1) signal_checked(ref_, SIGKILL);
  // A zombie counts as ended, because reaping it is up to its new parent.
  for (int i = 0; i < 500 && state() != 0 && state() != 'Z'; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

char TestApp::state() const {
  if (ref_.pid <= 1 || process_start_time(ref_.pid) != ref_.start_time) return 0;
  const auto text = read_file("/proc/" + std::to_string(ref_.pid) + "/stat");
  if (!text) return 0;
  // The name in parentheses may itself hold blanks or a ')', so the last one counts. In "4321 (my
  // app) S 1" it is at 12 and the letter at 14.
  const size_t close = text->rfind(')');
  return close != std::string::npos && close + 2 < text->size() ? (*text)[close + 2] : 0;
}

bool TestApp::stopped() const {
  const char s = state();
  return s == 'T' || s == 't';
}

// With `want` false a process that is gone also passes, as its state is 0. The state is looked at
// once even with no patience.
bool TestApp::becomes_stopped(bool want, std::chrono::milliseconds patience) const {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (stopped() != want) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::filesystem::path write_fake_pactl(const std::filesystem::path& dir, const std::vector<int32_t>& playing) {
  std::string inputs = "[";
  for (size_t i = 0; i < playing.size(); ++i) {
    if (i > 0) inputs += ",";
    // For the single pid 42 the list is
    // [{"index":0,"properties":{"application.process.id":"42"}}], with the pid as a JSON string.
    // The script prints it when its fourth argument is sink-inputs.
    inputs += R"({"index":)" + std::to_string(i) + R"(,"properties":{"application.process.id":")" +
              std::to_string(playing[i]) + R"("}})";
  }
  inputs += "]";
  const std::filesystem::path file = dir / "pactl";
  write_text(file,
             "#!/bin/sh\n"
             "case \"$4\" in\n"
             "  sink-inputs) echo '" + inputs + "' ;;\n"
             "  source-outputs) echo '[]' ;;\n"
             "  *) exit 1 ;;\n"
             "esac\n",
             0700);
  return file;
}

}  // namespace zuvra::testing
