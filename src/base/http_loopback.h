// The request path of plain http to this machine (the embedded backend's address): cpp-httplib's client over a
// socket of its own, so that such requests never load libcurl. It sends and answers as the libcurl path does (the
// same headers, no redirect followed, the body limit, the time limits, failures named by libcurl's codes), but
// never through a proxy: a connection to this machine goes straight to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"

namespace zuvra {

struct LoopbackAddress {
  std::string host;    // as written in the address ("127.0.0.1", "[::1]", "localhost")
  uint16_t port = 80;
  std::string target;  // the path and query sent, "/" at least; no fragment
};

// The address of a plain http URL to a loopback host (127.x.x.x, [::1], localhost); nullopt for anything else,
// and for a URL out of the ordinary (user info, bytes outside printable ASCII, a port not in 1-65535), which
// libcurl judges.
std::optional<LoopbackAddress> loopback_address(std::string_view url);

// Sends the request to that address, over `kept`'s open connection when it has one to the same address.
HttpResult loopback_request(const HttpRequest& request, const LoopbackAddress& to, HttpConnection* kept);

// Closes a kept client's connection and frees it (nullptr: nothing to do).
void close_loopback_client(LoopbackClient* client);

}  // namespace zuvra
