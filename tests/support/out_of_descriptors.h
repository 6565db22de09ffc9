// A connection made while the process has no descriptor left: a server's accept of it fails for want of one.
#pragma once

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace zuvra::testing {

// Connects `client` to 127.0.0.1:`port` with every descriptor under a limit lowered to those open taken up, holds
// that for `meanwhile` (the server's accept fails then), then frees them and puts the limit back. True when the
// connection was made and the limit is as it was.
inline bool connect_out_of_descriptors(int client, uint16_t port, std::chrono::milliseconds meanwhile) {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit was{};
  if (::getrlimit(RLIMIT_NOFILE, &was) != 0) return false;
  rlimit none = was;
  none.rlim_cur = static_cast<rlim_t>(highest) + 1;
  if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return false;
  std::vector<int> taken;
  for (int fd; (fd = ::dup(client)) >= 0;) taken.push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::this_thread::sleep_for(meanwhile);
  for (const int fd : taken) ::close(fd);
  return ::setrlimit(RLIMIT_NOFILE, &was) == 0 && connected;
}

}  // namespace zuvra::testing
