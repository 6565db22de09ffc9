// The web bridge: the one channel between the pages and the back end. An HTTP server on 127.0.0.1 (a free port)
// serves the embedded page, answers `POST /ipc/invoke` {cmd, args} with {ok, value} or {ok: false, error}, and
// streams every emitted event on `GET /ipc/events`.
//
// Every program command is posted to the main thread and run there, one at a time, in arrival order; the shell's
// own commands ("shell:...") are answered by the bridge within each window's permissions. What the bridge shares
// with the desktop shell's in-process channel (tokens, commands, events) is its core (shell/page_core.h).
//
// Security: each window's page address carries a random 128-bit token as its `token` query parameter; the page
// sends it back in the X-Zuvra-Token header on every /ipc request, and the token tells which window is calling.
// Host must be 127.0.0.1:port, a foreign Origin is refused, an /ipc request without a token is refused before its
// body is read, requests are JSON only, no CORS headers are ever sent, and every answer carries a strict
// Content-Security-Policy. The server is the bounded one (base/http_server.h): other users' connections are closed
// at accept, and heads and bodies are bounded in size and time.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "app/app.h"
#include "app/dispatcher.h"
#include "shell/page_core.h"
#include "shell/web_assets.h"

namespace zuvra {

class BoundedServer;
struct ServerRequest;
struct ServerResponse;
class HeadlessShell;

class Bridge {
 public:
  // `app` and `commands` must outlive the main loop: commands run there after the HTTP thread handed them over.
  Bridge(App& app, const Dispatcher& commands, std::span<const WebAsset> assets = web_assets());
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds 127.0.0.1 on a free port and serves on threads of its own. Throws std::runtime_error when it cannot.
  void start();
  // Ends the event streams and the server; requests still waiting for the main thread are answered as failed.
  void stop();

  int port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:{port}"

  // The address a window opens: the page ("index.html?mode=toast&msg=Hi") with the window's token. Issues a new
  // token for the label; an earlier token of the same label stops working.
  std::string page_url(const std::string& label, const std::string& page);

  // Sends an event to every connected page. Callable from any thread; never waits for a page.
  void broadcast(std::string_view event, const ordered_json& payload);

  // Pages listening to events now, on either way.
  size_t subscribers() const;

  // The core, for the desktop shell's channel.
  PageCore& core() { return core_; }

 private:
  std::optional<std::string> caller(const ServerRequest& req) const;
  void handle_invoke(const ServerRequest& req, ServerResponse& res);
  void handle_events(const ServerRequest& req, ServerResponse& res);
  void handle_asset(const ServerRequest& req, ServerResponse& res) const;

  std::span<const WebAsset> assets_;
  std::unique_ptr<BoundedServer> server_;
  int port_ = 0;
  PageCore core_;
};

// Connects a headless shell to the bridge: its windows open the bridge's page addresses and its events go to the
// bridge's event stream.
void connect_headless(HeadlessShell& shell, Bridge& bridge);

}  // namespace zuvra
