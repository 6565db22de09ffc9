/*
 * Turns SIGTERM, SIGINT and SIGHUP into ordinary calls of on_signal. The handler only writes the
 * signal's number to a pipe, as little else is allowed inside a signal handler; a detached thread
 * reads it and makes the call, where locks and allocation are allowed.
 */
#include "platform/exit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>
#include <utility>

namespace zuvra {

namespace {

int g_write_fd = -1;

extern "C" void note_signal(int signo) {
  // write() may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  (void)!::write(g_write_fd, &byte, 1);  // a full pipe already holds a pending exit
  errno = saved;
}

}  // namespace

bool on_exit_signals(std::function<void(int)> on_signal) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_write_fd = fds[1];
  try {
    std::thread([read_fd = fds[0], on_signal = std::move(on_signal)] {
      unsigned char byte = 0;
      while (true) {
        const ssize_t n = ::read(read_fd, &byte, 1);
        if (n == 1) {
          on_signal(byte);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          return;
        }
      }
    }).detach();
  } catch (const std::exception&) {
    ::close(fds[0]);
    ::close(fds[1]);
    g_write_fd = -1;
    return false;
  }
  // Installed last, so the pipe and its reader exist before the first signal can arrive.
  struct sigaction sa {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &sa, nullptr);
  return true;
}

}  // namespace zuvra
