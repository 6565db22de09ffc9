/*
 * Starts child processes, feeds and collects their pipes, and reaps them. run_process and
 * spawn_detached share spawn, which fixes the child's three standard descriptors and signal state.
 * run_process then polls in one thread until both outputs close or the deadline passes, and only
 * afterwards waits for the exit status; spawn_detached leaves that wait to a thread of its own. Fd
 * closes descriptors on every return path, but the pipe ends handed to the child must also be
 * closed by hand right after the spawn.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/text.h"

extern char** environ;

namespace zuvra {

namespace {

// Owns one descriptor; -1 means none, so reset may run again without closing anything twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
  bool open() {
    int p[2];
    // Close-on-exec keeps these ends out of children started by other threads, which would
    // otherwise hold the pipe open.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    read.fd = p[0];
    write.fd = p[1];
    return true;
  }
};

// The pointers borrow from argv, which must outlive the result; exec needs the closing null.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Spawns with the given descriptors as the child's 0, 1 and 2; every other descriptor is closed in the child.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copy, so 0, 1 and 2 survive the exec while the originals go.
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask, whatever this process ignores.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  auto args = c_argv(argv);
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void fill_status(ProcessResult& r, int status) {
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

pid_t wait_retry(pid_t pid, int* status, int flags) {
  pid_t rc;
  do {
    rc = ::waitpid(pid, status, flags);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

bool program_exists(const std::string& name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // An empty PATH entry means the current directory: in "/bin::/usr/bin" the middle one is tried
    // as "./name".
    const std::string full = std::string(dir.empty() ? std::string_view(".") : dir).append("/").append(name);
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  ProcessResult r;
  Pipe out, err, in;
  if (!out.open() || !err.open()) return r;
  Fd devnull;
  int child_in;
  if (options.input) {
    if (!in.open()) return r;
    child_in = in.read.fd;
  } else {
    devnull.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    child_in = devnull.fd;
  }
  const pid_t pid = spawn(argv, child_in, out.write.fd, err.write.fd);
  // While the parent holds a write end, read never reports end of file and the loop below would
  // run to the deadline.
  out.write.reset();
  err.write.reset();
  in.read.reset();
  devnull.reset();
  if (pid < 0) return r;
  r.started = true;

  std::string input = options.input.value_or("");
  size_t input_pos = 0;
  if (options.input) {
    // A blocking write to a full pipe could stall both sides, with the child itself blocked on
    // output nobody reads.
    set_nonblock(in.write.fd);
    // Empty input, unlike absent input, gets a pipe that closes at once.
    if (input.empty()) in.write.reset();
  }
  set_nonblock(out.read.fd);
  set_nonblock(err.read.fd);

  std::string out_bytes, err_bytes;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buf[16384];
  while (out.read.fd >= 0 || err.read.fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.read.fd >= 0) idx_out = n, fds[n++] = {out.read.fd, POLLIN, 0};
    if (err.read.fd >= 0) idx_err = n, fds[n++] = {err.read.fd, POLLIN, 0};
    if (in.write.fd >= 0) idx_in = n, fds[n++] = {in.write.fd, POLLOUT, 0};
    // left is cut to whole milliseconds; the extra one stops poll from waking just short of the
    // deadline: 2.7 ms left waits 3.
    const int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()) + 1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      // Any event counts, not just POLLIN: a hang-up arrives as POLLHUP, and once the data is
      // drained read returns 0 and the end is closed.
      if (idx < 0 || fds[idx].revents == 0) return;
      const ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    };
    drain(idx_out, out.read, out_bytes);
    drain(idx_err, err.read, err_bytes);
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      const ssize_t put = ::write(in.write.fd, input.data() + input_pos, input.size() - input_pos);
      if (put > 0) input_pos += static_cast<size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || input_pos == input.size()) in.write.reset();
    }
  }
  // A child that closed its outputs may still be reading; it needs end of file to finish.
  in.write.reset();

  int status = 0;
  if (r.timed_out) {
    signal_process(pid, SIGKILL);
    // Reaps the killed child; its status is not recorded, so exit_code and signal stay unset.
    wait_retry(pid, &status, 0);
  } else {
    // Both pipes closed: the child has ended or closed its output; wait for it within what is left of the limit.
    while (true) {
      const pid_t w = wait_retry(pid, &status, WNOHANG);
      if (w == pid) {
        fill_status(r, status);
        break;
      }
      if (w < 0) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        r.timed_out = true;
        signal_process(pid, SIGKILL);
        wait_retry(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  r.out = valid_utf8(out_bytes);
  r.err = valid_utf8(err_bytes);
  return r;
}

bool signal_process(pid_t pid, int signo) {
  if (pid <= 0) return false;
  return ::kill(pid, signo) == 0;
}

bool spawn_detached(const std::vector<std::string>& argv) {
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.fd < 0) return false;
  const pid_t pid = spawn(argv, devnull.fd, devnull.fd, devnull.fd);
  if (pid < 0) return false;
  // Some thread must wait or the child stays a zombie; pid is captured by value since this call
  // may return first.
  std::thread([pid] {
    int status = 0;
    wait_retry(pid, &status, 0);
  }).detach();
  return true;
}

}  // namespace zuvra
