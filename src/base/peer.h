// Who is at the other end of a loopback TCP connection: the owner of the peer's socket, found in the kernel's
// socket tables (/proc/net/tcp and tcp6).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zuvra {

// In one socket table's text: the owner of the socket whose local port is `peer_port` and whose remote port is
// `server_port` (the client's end of the connection). Nothing when no line matches or matching lines disagree.
std::optional<uid_t> peer_uid_in_table(std::string_view table, uint16_t peer_port, uint16_t server_port);

// The same over the machine's tables, tcp then tcp6, under `proc_net` (normally /proc/net).
std::optional<uid_t> loopback_peer_uid(uint16_t peer_port, uint16_t server_port,
                                       const std::filesystem::path& proc_net = "/proc/net");

// The owner of the client's end of an accepted IPv4 TCP connection `sock`, asked of the kernel for that one socket
// (sock_diag over netlink: the same table, without reading all of it, which takes milliseconds on a busy machine);
// falls back to reading the tables when netlink is unavailable. Nothing when it cannot be told.
std::optional<uid_t> tcp_peer_uid(int sock);

}  // namespace zuvra
