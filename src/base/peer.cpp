/*
 * Finds the user id that owns the client end of a TCP connection. tcp_peer_uid reads both
 * addresses from the accepted socket and first puts one question to the kernel over netlink; only
 * if that gives no verdict does loopback_peer_uid read the proc tables, each searched by
 * peer_uid_in_table. Both routes look for the socket as its owner sees it, with the peer's port as
 * local and the server's as remote. An empty result means the owner is unknown, and no state is
 * kept between calls.
 */
#include "base/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"

namespace zuvra {

namespace {

std::optional<uint32_t> hex_field(std::string_view s) {
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // The whole field must be hex digits: "1F90" gives 8080, while "1F9x" or an empty field gives
  // nothing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> port_of(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return hex_field(address.substr(colon + 1));
}

}  // namespace

std::optional<uid_t> peer_uid_in_table(std::string_view table, uint16_t peer_port, uint16_t server_port) {
  std::optional<uid_t> found;
  size_t start = table.find('\n');  // the first line is the heading
  while (start != std::string_view::npos && start < table.size()) {
    size_t end = table.find('\n', start + 1);
    if (end == std::string_view::npos) end = table.size();
    // start sits on the line feed before the line, so the text begins one byte later.
    const std::string_view line = table.substr(start + 1, end - start - 1);
    start = end;
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      const size_t from = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > from) fields.push_back(line.substr(from, i - from));
    }
    if (fields.size() < 8) continue;
    // A loopback connection is listed once for each end; the order of the ports picks the
    // client's. An address without a readable port compares unequal and is skipped.
    if (port_of(fields[1]) != peer_port || port_of(fields[2]) != server_port) continue;
    uid_t uid = 0;
    const auto [p, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (ec != std::errc() || p != fields[7].data() + fields[7].size()) return std::nullopt;
    if (found && *found != uid) return std::nullopt;
    found = uid;
  }
  return found;
}

std::optional<uid_t> loopback_peer_uid(uint16_t peer_port, uint16_t server_port,
                                       const std::filesystem::path& proc_net) {
  std::optional<uid_t> found;
  for (const char* name : {"tcp", "tcp6"}) {
    const auto text = read_file(proc_net / name);
    if (!text) continue;
    const auto uid = peer_uid_in_table(*text, peer_port, server_port);
    if (!uid) continue;
    if (found && *found != *uid) return std::nullopt;
    found = uid;
  }
  return found;
}

namespace {

// nothing: netlink could not answer (not: the socket is unknown)
std::optional<std::optional<uid_t>> sock_diag_uid(const sockaddr_in& peer, const sockaddr_in& server) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Every bit set asks for the socket whatever its TCP state.
  message.request.idiag_states = ~0u;
  // Ports and addresses stay in network byte order, as sockaddr_in holds them and the request
  // expects.
  message.request.id.idiag_sport = peer.sin_port;
  message.request.id.idiag_dport = server.sin_port;
  message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = server.sin_addr.s_addr;
  // No cookie is known, so the kernel matches on addresses and ports alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::optional<uid_t>> result;
  // A missing answer costs at most a second; recv then fails and result stays empty.
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
      if (NLMSG_OK(h, static_cast<uint32_t>(n))) {
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
          result = std::optional<uid_t>(msg->idiag_uid);
        } else if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          // Inner optional empty, outer set: the kernel did answer, so tcp_peer_uid returns
          // nothing without reading the tables. Other errors leave the outer empty and lead to the
          // fallback.
          if (error->error == -ENOENT) result = std::optional<uid_t>();  // no such socket
        }
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

std::optional<uid_t> tcp_peer_uid(int sock) {
  sockaddr_in peer{}, server{};
  socklen_t peer_len = sizeof peer, server_len = sizeof server;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || peer.sin_family != AF_INET ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&server), &server_len) != 0 || server.sin_family != AF_INET) {
    return std::nullopt;
  }
  if (const auto asked = sock_diag_uid(peer, server)) return *asked;
  // The tables are compared as host-order numbers, hence ntohs.
  return loopback_peer_uid(ntohs(peer.sin_port), ntohs(server.sin_port));
}

}  // namespace zuvra
