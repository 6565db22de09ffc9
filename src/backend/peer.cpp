/*
 * Finds the user who owns the other end of a loopback TCP connection by looking up its pair of
 * ports in the kernel's socket tables. loopback_peer_uid reads the tcp and tcp6 tables and hands
 * the text of each to peer_uid_in_table, which splits it into rows and fields.
 */
#include "backend/peer.h"

#include <charconv>
#include <string>
#include <vector>

#include "base/files.h"

namespace zuvra::backend {

namespace {

// The whole text must be hexadecimal digits that fit 32 bits; an empty field or trailing
// characters give nothing.
std::optional<uint32_t> hex_field(std::string_view s) {
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The port follows the last colon, in hexadecimal: 0100007F:1F90 gives 8080.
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
    const std::string_view line = table.substr(start + 1, end - start - 1);
    // Moved on before the checks below, since each of their continues would otherwise read the
    // same line for ever.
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
    // The client's own socket has the client's port as local and the server's as remote; the
    // server's end of the connection has them the other way round and is passed over.
    if (port_of(fields[1]) != peer_port || port_of(fields[2]) != server_port) continue;
    uid_t uid = 0;
    const auto [p, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (ec != std::errc() || p != fields[7].data() + fields[7].size()) return std::nullopt;
    // Several matching rows are fine as long as they name one user.
    if (found && *found != uid) return std::nullopt;
    found = uid;
  }
  return found;
}

std::optional<uid_t> loopback_peer_uid(uint16_t peer_port, uint16_t server_port,
                                       const std::filesystem::path& proc_net) {
  std::optional<uid_t> found;
  // An IPv6 socket that talks to an IPv4 address is listed in tcp6, so both tables are read.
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

}  // namespace zuvra::backend
