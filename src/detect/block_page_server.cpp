/*
 * Serves the block page and its state script over loopback HTTP, under an address made of a port
 * and a secret. served_block_page_prefix starts the one process-wide server at first need: it
 * tries the port kept in the runtime folder again, and otherwise takes a new port and secret. The
 * address is written for the next run before the server starts. serve_file reads from disk on each
 * request, so a rewritten state script shows at the next poll. One mutex guards the server, its
 * prefix and the earlier address.
 */
#include "detect/block_page_server.h"

#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/log.h"
#include "detect/runtime_dir.h"

namespace zuvra {

namespace {

constexpr char kStateFile[] = "block_page_server.json";
constexpr char kPolicy[] =
    "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct Server {
  std::mutex mutex;
  std::unique_ptr<BoundedServer> http;
  std::string prefix;
  std::optional<std::string> earlier;
  bool earlier_read = false;

  ~Server() {
    if (http) http->stop();
  }
};

Server& server() {
  static Server s;
  return s;
}

std::string prefix_of(int port, const std::string& secret) {
  return "http://127.0.0.1:" + std::to_string(port) + "/" + secret + "/zuvra_parked.html";
}

struct Kept {
  int port = 0;
  std::string secret;
};

std::optional<Kept> read_kept(const std::filesystem::path& dir) {
  const auto text = read_file(dir / kStateFile);
  const auto j = text ? parse_json(*text) : std::nullopt;
  if (!j || !j->is_object()) return std::nullopt;
  const auto port = j->find("port");
  const auto secret = j->find("secret");
  if (port == j->end() || !port->is_number_integer() || secret == j->end() || !secret->is_string()) return std::nullopt;
  Kept k{port->get<int>(), secret->get<std::string>()};
  // 16 random bytes make 22 base64url characters without padding (128 bits at 6 a character), so
  // text of another length is not a secret made below.
  if (k.port <= 1024 || k.port > 65535 || k.secret.size() != 22) return std::nullopt;
  for (char c : k.secret) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return std::nullopt;
  }
  return k;
}

// Where the server is and the secret of its path, known once it is bound.
struct Site {
  int port = 0;
  std::string secret;
  std::filesystem::path dir;
};

void serve_file(const ServerRequest& req, ServerResponse& res, const Site& site) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");  // the secret never leaves in a Referer
  res.set_header("Content-Security-Policy", kPolicy);
  // Set first, so each early return below gives the same 404 and does not tell which check failed.
  res.status = 404;
  if (req.method != "GET" && req.method != "HEAD") return;
  if (req.header("Host") != "127.0.0.1:" + std::to_string(site.port)) return;
  // "/{secret}/{file}"
  const std::string_view path = req.path;
  // For "/abc/zuvra_state.js" the slash is at 4, the secret is "abc" and the name is all that
  // follows; a further slash stays in the name, which then matches neither file.
  const size_t slash = path.find('/', 1);
  if (!path.starts_with('/') || slash == std::string_view::npos) return;
  const std::string name(path.substr(slash + 1));
  if (name != "zuvra_parked.html" && name != "zuvra_state.js") return;
  if (!same_secret(std::string(path.substr(1, slash - 1)), site.secret)) return;
  const auto body = read_file(site.dir / name);
  if (!body) return;
  res.status = 200;
  res.set_content(*body, name.ends_with(".js") ? "text/javascript; charset=utf-8" : "text/html; charset=utf-8");
}

}  // namespace

std::optional<std::string> earlier_block_page_prefix() {
  Server& s = server();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.earlier_read) {
    s.earlier_read = true;
    const std::filesystem::path dir = runtime_dir();
    if (auto k = dir.empty() ? std::nullopt : read_kept(dir)) s.earlier = prefix_of(k->port, k->secret);
  }
  return s.earlier;
}

std::optional<std::string> running_block_page_prefix() {
  Server& s = server();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.http ? std::optional<std::string>(s.prefix) : std::nullopt;
}

std::optional<std::string> served_block_page_prefix() {
  (void)earlier_block_page_prefix();
  // The call above takes the same mutex, so it has to come before this lock; it also reads the
  // kept address before the state file can be overwritten below.
  Server& s = server();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.http) return s.prefix;
  const std::filesystem::path dir = runtime_dir();
  if (dir.empty()) return std::nullopt;
  std::optional<Kept> kept = read_kept(dir);
  // Only the user's own browser asks, a few small requests at a time; no connection is kept open between the
  // page's polls.
  ServerLimits limits;
  limits.workers = 4;
  limits.connections = 64;
  limits.requests_per_connection = 1;
  limits.body_bytes = 16 * 1024;
  auto site = std::make_shared<Site>();
  ServerHandlers handlers;
  handlers.handle = [site](const ServerRequest& req, ServerResponse& res) { serve_file(req, res, *site); };
  auto http = std::make_unique<BoundedServer>(limits, std::move(handlers));
  int port = kept ? http->bind_loopback(kept->port) : -1;
  std::string secret;
  if (port > 0) {
    secret = kept->secret;
  } else {
    // With port 0 the system picks a free one. A new port comes with a new secret; the kept secret
    // is used just with its own port.
    port = http->bind_loopback(0);
    secret = base64url_encode(random_bytes(16));
  }
  if (port <= 0) {
    log_ts("Block page server: cannot bind 127.0.0.1");
    return std::nullopt;
  }
  *site = Site{port, secret, dir};
  write_file_atomic(dir / kStateFile, dump_json(json{{"port", port}, {"secret", secret}}));
  s.http = std::move(http);
  s.http->start();
  s.prefix = prefix_of(port, secret);
  return s.prefix;
}

void stop_block_page_server() {
  Server& s = server();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.http) return;
  s.http->stop();
  s.http.reset();
  // Lets the next call read the state file again, so that the address of the server just stopped
  // can be found as the earlier one.
  s.earlier_read = false;
  s.earlier.reset();
}

}  // namespace zuvra
