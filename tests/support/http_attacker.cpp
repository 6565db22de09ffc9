// A hostile client of a server on 127.0.0.1, run by the tests as another user of the machine:
//   zuvra_http_attacker headers PORT PATH   request heads with endless header lines (16 MiB a connection)
//   zuvra_http_attacker slow PORT PATH      64 connections that send their heads a byte at a time, slowly
//   zuvra_http_attacker chunked PORT PATH   chunked request bodies without end (64 MiB a connection)
// It ends by itself after a bounded amount of work and prints the bytes the server took.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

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

size_t header_flood(int port, const std::string& path) {
  size_t total = 0;
  const std::string line = "X-Fill: " + std::string(100, 'a') + "\r\n";
  std::string block;
  while (block.size() < 64 * 1024) block += line;
  for (int c = 0; c < 2; ++c) {
    const int fd = connect_to(port);
    if (fd < 0) continue;
    total += send_all(fd, head("GET", port, path));
    for (size_t sent = 0; sent < (size_t{16} << 20);) {
      const size_t n = send_all(fd, block);
      total += n;
      sent += n;
      if (n < block.size()) break;
    }
    ::close(fd);
  }
  return total;
}

size_t slow_heads(int port, const std::string& path) {
  std::vector<int> fds(64, -1);
  size_t total = 0;
  const std::string start = head("GET", port, path);
  for (int round = 0; round < 40; ++round) {
    for (int& fd : fds) {
      if (fd < 0) {
        fd = connect_to(port);
        if (fd >= 0 && send_all(fd, start) == start.size()) total += start.size();
        continue;
      }
      if (::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
        ++total;
      } else {
        ::close(fd);
        fd = -1;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return total;
}

size_t chunked_bodies(int port, const std::string& path) {
  std::string chunk(64 * 1024, '{');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  chunk = size_line + chunk + "\r\n";
  std::vector<std::thread> senders;
  std::vector<size_t> taken(4, 0);
  for (size_t c = 0; c < taken.size(); ++c) {
    senders.emplace_back([&, c] {
      const int fd = connect_to(port);
      if (fd < 0) return;
      taken[c] += send_all(fd, head("POST", port, path) +
                                   "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (size_t sent = 0; sent < (size_t{64} << 20);) {
        const size_t n = send_all(fd, chunk);
        taken[c] += n;
        sent += n;
        if (n < chunk.size()) break;
      }
      ::close(fd);
    });
  }
  size_t total = 0;
  for (size_t c = 0; c < senders.size(); ++c) {
    senders[c].join();
    total += taken[c];
  }
  return total;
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
  size_t taken = 0;
  if (mode == "headers") {
    taken = header_flood(port, path);
  } else if (mode == "slow") {
    taken = slow_heads(port, path);
  } else if (mode == "chunked") {
    taken = chunked_bodies(port, path);
  } else {
    return 2;
  }
  std::printf("%zu\n", taken);
  return 0;
}
