// A hostile client of a server on 127.0.0.1, run by the tests as another user of the machine:
//   zuvra_http_attacker headers PORT PATH   request heads of short header lines without end (16 MiB in all)
//   zuvra_http_attacker slow PORT PATH      64 connections that send their heads a byte at a time, slowly
//   zuvra_http_attacker chunked PORT PATH   chunked request bodies without end (256 MiB in all)
// It prints "done" once it has sent all it meant to (or the server stopped taking it), then holds on to its open
// connections (and keeps the slow ones trickling) until its standard input closes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stop{false};

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Sends all of `text` unless the server stops taking it for a while or closes; the bytes it took.
size_t send_all(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 5000) <= 0 || (p.revents & (POLLERR | POLLHUP))) break;
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

std::string head(const std::string& method, int port, const std::string& path) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

std::vector<int> kept;  // connections held open until the end

void header_flood(int port, const std::string& path) {
  std::string block;
  while (block.size() < 64 * 1024) block += "X:1\r\n";  // the shortest lines cost the most to keep
  size_t total = 0;
  for (int c = 0; c < 16 && total < (size_t{16} << 20) && !stop; ++c) {
    const int fd = connect_to(port);
    if (fd < 0) continue;
    kept.push_back(fd);
    if (send_all(fd, head("GET", port, path)) == 0) continue;
    while (total < (size_t{16} << 20) && !stop) {
      const size_t n = send_all(fd, block);
      total += n;
      if (n < block.size()) break;
    }
  }
}

void slow_heads(int port, const std::string& path, const std::atomic<bool>& until) {
  std::vector<int> fds(64, -1);
  const std::string start = head("GET", port, path);
  for (int round = 0; !until; ++round) {
    if (round == 20) std::printf("done\n"), std::fflush(stdout);
    for (int& fd : fds) {
      if (fd < 0) {
        fd = connect_to(port);
        if (fd >= 0) send_all(fd, start);
        continue;
      }
      if (::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
        ::close(fd);
        fd = -1;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

void chunked_bodies(int port, const std::string& path) {
  std::string chunk(64 * 1024, '{');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  chunk = size_line + chunk + "\r\n";
  std::vector<std::thread> senders;
  std::vector<std::vector<int>> fds(4);
  for (size_t c = 0; c < fds.size(); ++c) {
    senders.emplace_back([&, c] {
      size_t sent = 0;
      for (int attempt = 0; attempt < 16 && sent < (size_t{64} << 20) && !stop; ++attempt) {
        const int fd = connect_to(port);
        if (fd < 0) continue;
        fds[c].push_back(fd);
        if (send_all(fd, head("POST", port, path) +
                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n") == 0) {
          continue;
        }
        while (sent < (size_t{64} << 20) && !stop) {
          const size_t n = send_all(fd, chunk);
          sent += n;
          if (n < chunk.size()) break;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  for (auto& list : fds) kept.insert(kept.end(), list.begin(), list.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s headers|slow|chunked PORT PATH\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string path = argv[3];
  std::thread watch([] {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    stop = true;
  });
  if (mode == "headers") {
    header_flood(port, path);
  } else if (mode == "slow") {
    slow_heads(port, path, stop);
  } else if (mode == "chunked") {
    chunked_bodies(port, path);
  } else {
    return 2;
  }
  if (mode != "slow") std::printf("done\n"), std::fflush(stdout);
  watch.join();
  for (int fd : kept) ::close(fd);
  return 0;
}
