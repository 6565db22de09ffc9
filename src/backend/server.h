// The service on HTTP: a server on the loopback interface that answers only this machine's user (the owner of
// the connecting socket must be the user the server runs as: checked as the connection is accepted), with a 1 MB
// limit on request bodies however they are framed, bounded request heads, and JSON error answers for every failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backend/service.h"
#include "base/http.h"

namespace zuvra {
class BoundedServer;
}

namespace zuvra::backend {

inline constexpr size_t kMaxBodyBytes = 1024 * 1024;

struct ServerOptions {
  uint16_t port = 0;        // 0: a free port
  bool check_peer = true;   // refuse connections from sockets of other users
};

class Server {
 public:
  // Opens the service's files in the directory, binds 127.0.0.1 and starts serving on a thread of its own.
  // Throws std::runtime_error when the port cannot be bound or the files cannot be opened.
  Server(const std::filesystem::path& data_dir, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string url() const;  // "http://127.0.0.1:{port}"
  uint16_t port() const { return port_; }
  const std::string& anon_key() const { return service_.anon_key(); }
  Service& service() { return service_; }
  // A request from this process to url() and its target ("/path?query"), answered on the calling thread as the
  // socket would answer it (the same body limit and error answers), waiting for the database no later than the
  // deadline: none (std::nullopt) when it passed first, with nothing written; see serve_in_process.
  std::optional<HttpResult> answer(const HttpRequest& request, std::string_view target, InProcessDeadline deadline);

 private:
  Service service_;
  std::unique_ptr<BoundedServer> http_;
  uint16_t port_ = 0;
};

}  // namespace zuvra::backend
