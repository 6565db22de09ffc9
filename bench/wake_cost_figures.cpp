// What a wake-up costs a process by the pages it has mapped: children that each sleep a second at a time, for ever,
// with nothing mapped beyond the program, with a file's pages mapped (and shared with another process, as a
// library's are), with private memory written. Their CPU time over
// one window, beside each other. On a machine whose hypervisor shadows page tables the mapped pages cost at every
// wake-up, used or not: the desktop shell's process, with GTK and the web engine mapped, paid several times the
// headless program's CPU for the detection loop's one pass a second: a cost of such machines, not of users'.
//
//   wake_cost_figures [--seconds N] [--mib N]
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>


namespace {

enum class Kind { Bare, FileMapped, Private };

const char* name_of(Kind k) {
  switch (k) {
    case Kind::Bare: return "nothing mapped";
    case Kind::FileMapped: return "a shared file's pages mapped";
    case Kind::Private: return "private pages written";
  }
  return "";
}

long touch(const char* at, size_t bytes) {
  long sum = 0;
  for (size_t i = 0; i < bytes; i += 4096) sum += static_cast<const volatile char*>(at)[i];
  return sum;
}

[[noreturn]] void child(Kind kind, int fd, size_t bytes) {
  if (kind == Kind::FileMapped) {
    void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) touch(static_cast<const char*>(p), bytes);
  } else if (kind == Kind::Private) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ::madvise(p, bytes, MADV_NOHUGEPAGE);
    if (p != MAP_FAILED) std::memset(p, 1, bytes);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

double cpu_ms(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  f >> ns;
  return ns / 1e6;
}

long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double load_average() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  long mib = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::atol(argv[i + 1]);
  }
  if (seconds <= 0) seconds = 30;
  if (mib <= 0) mib = 64;
  const size_t bytes = static_cast<size_t>(mib) << 20;

  char path[] = "/tmp/zuvra-wake-cost-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return 1;
  ::unlink(path);
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) return 1;
  const std::vector<char> block(1 << 20, 'x');
  for (long i = 0; i < mib; ++i) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
  }

  // The file's pages are also mapped here, so in every child they are shared with another process.
  void* here = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
  if (here == MAP_FAILED) return 1;
  touch(static_cast<const char*>(here), bytes);

  const Kind kinds[] = {Kind::Bare, Kind::FileMapped, Kind::Private};
  std::vector<pid_t> pids;
  for (Kind k : kinds) {
    const pid_t pid = ::fork();
    if (pid == 0) child(k, fd, bytes);
    if (pid < 0) return 1;
    pids.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<double> before;
  for (pid_t p : pids) before.push_back(cpu_ms(p));
  const double load0 = load_average();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::printf("%d s, %ld MiB, load average %.2f at the start, %.2f at the end\n", seconds, mib, load0,
              load_average());
  for (size_t i = 0; i < pids.size(); ++i) {
    std::printf("%-32s %7.1f ms CPU a minute, RSS %.1f MiB\n", name_of(kinds[i]),
                (cpu_ms(pids[i]) - before[i]) * 60.0 / seconds, rss_kb(pids[i]) / 1024.0);
  }
  for (pid_t p : pids) {
    if (p > 0) {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
  }
  return 0;
}
