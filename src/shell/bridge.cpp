/*
 * Puts the page core behind a loopback HTTP server. A request passes the gate, which checks Host,
 * Origin and token, then goes to the invoke, event or asset handler; finish adds the common
 * headers. The core decides whose token it is, answers commands and keeps the event log, while the
 * code here turns its results into HTTP answers. start() must come before page addresses are
 * handed out, since they contain the port it binds.
 */
#include "shell/bridge.h"

#include <chrono>
#include <fmt/format.h>
#include <utility>
#include <stdexcept>

#include "base/http_server.h"
#include "base/log.h"
#include "platform/headless_shell.h"

namespace zuvra {

namespace {

constexpr char kTokenHeader[] = "X-Zuvra-Token";
constexpr size_t kMaxBody = 1 << 20;
constexpr auto kPing = std::chrono::seconds(2);
constexpr size_t kWorkers = 32;
// Event streams hold a worker each for as long as they last: a few a window and a few in all, so the workers that
// invokes need are never taken by streams.
constexpr size_t kStreamsPerWindow = 4;
// Of the 32 workers, 16 are thus left for other requests even when all streams are taken.
constexpr size_t kStreamsInAll = 16;
// The body has the shape of a failed command's answer, so a page can read both the same way.
void refuse(ServerResponse& res, int status, std::string_view why) {
  res.status = status;
  res.set_content(dump_json(ordered_json{{"ok", false}, {"error", std::string(why)}}), "application/json");
}

}  // namespace

Bridge::Bridge(App& app, const Dispatcher& commands, std::span<const WebAsset> assets)
    : assets_(assets), core_(app, commands, assets) {}

// Members are destroyed in reverse order, core_ before server_, so the server must be stopped here
// while the core its handlers use still exists.
Bridge::~Bridge() { stop(); }

std::string Bridge::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

void Bridge::start() {
  ServerLimits limits;
  limits.workers = kWorkers;
  limits.body_bytes = kMaxBody;
  // An idle connection holds a thread too, and delays the stop: let it go soon (pages just connect again).
  limits.keep_alive = std::chrono::seconds(1);
  ServerHandlers handlers;
  handlers.gate = [this](const ServerRequest& req, ServerResponse& res) {
    // A request that names two hosts or two origins is judged by neither.
    if (req.header_count("Host") > 1 || req.header_count("Origin") > 1) {
      refuse(res, 400, "repeated Host or Origin header");
      return true;
    }
    // Only our own address: a page of another site that resolved its name to 127.0.0.1 sends its own Host.
    if (req.header("Host") != fmt::format("127.0.0.1:{}", port_)) {
      refuse(res, 421, "wrong host");
      return true;
    }
    // A missing Origin passes, because browsers send none when a window simply opens its page.
    if (req.has_header("Origin") && req.header("Origin") != origin()) {
      refuse(res, 403, "foreign origin");
      return true;
    }
    // Before any of the body is read: a request without a page's token costs no more than its head.
    const bool with_body = req.method != "GET" && req.method != "HEAD";
    // Assets are served without a token: the browser's own requests for a page, its scripts and
    // its styles cannot carry the custom header.
    if ((with_body || req.path == "/ipc/events") && !caller(req)) {
      refuse(res, 403, "missing or wrong token");
      return true;
    }
    return false;
  };
  handlers.handle = [this](const ServerRequest& req, ServerResponse& res) {
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (req.method == "POST" && req.path == "/ipc/invoke") return handle_invoke(req, res);
    if (get && req.path == "/ipc/events") return handle_events(req, res);
    if (get) return handle_asset(req, res);
    refuse(res, 404, "not found");
  };
  handlers.finish = [](ServerResponse& res) {
    res.set_header("Content-Security-Policy", std::string(PageCore::content_security_policy()));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cross-Origin-Resource-Policy", "same-origin");
    res.set_header("Cache-Control", "no-store");
  };
  server_ = std::make_unique<BoundedServer>(limits, std::move(handlers));
  BoundedServer& svr = *server_;

  // port_ is set before the server starts serving, because the gate compares each request's Host
  // with it.
  port_ = svr.bind_loopback();
  if (port_ <= 0) throw std::runtime_error("web bridge: cannot bind 127.0.0.1");
  svr.start();
}

// The core stops first, so handlers waiting on it can return instead of holding up the server's
// stop. A second call, as from the destructor after an explicit stop, finds no server but still
// reaches core_.stop(), which must bear repetition.
void Bridge::stop() {
  core_.stop();
  if (!server_) return;
  server_->stop();
  server_.reset();
}

std::string Bridge::page_url(const std::string& label, const std::string& page) {
  return core_.page_address(origin(), label, page);
}

std::optional<std::string> Bridge::caller(const ServerRequest& req) const {
  if (!req.has_header(kTokenHeader)) return std::nullopt;
  return core_.caller(req.header(kTokenHeader));
}

void Bridge::handle_invoke(const ServerRequest& req, ServerResponse& res) {
  // The gate only established that the token was valid. The label is needed here, and page_url()
  // may have replaced the token since.
  const auto label = caller(req);
  if (!label) return refuse(res, 403, "missing or wrong token");
  // A prefix test, so "application/json; charset=utf-8" is accepted too. A plain HTML form cannot
  // send this type.
  if (!req.header("Content-Type").starts_with("application/json")) {
    return refuse(res, 415, "JSON only");
  }
  std::string why;
  const auto body = parse_json(req.body, &why);
  if (!body) return refuse(res, 400, why);
  // The order matters: indexing a const JSON object with a key it lacks is undefined, so
  // `contains` is asked first.
  if (!body->is_object() || !body->contains("cmd") || !(*body)["cmd"].is_string()) {
    return refuse(res, 400, "expected {cmd, args}");
  }
  const std::string cmd = (*body)["cmd"].get<std::string>();
  const json args = body->contains("args") ? (*body)["args"] : json::object();
  // The HTTP status is not changed by the command's outcome; the page must look at `ok` in the
  // body.
  const ordered_json answer = core_.answer(*label, cmd, args);
  res.set_content(dump_json(answer), "application/json");
}

void Bridge::handle_events(const ServerRequest& req, ServerResponse& res) {
  const auto label = caller(req);
  if (!label) return refuse(res, 403, "missing or wrong token");
  auto log = core_.event_log();
  uint64_t start = 0;
  std::string kept;
  // Once Allowed, the stream counts against both limits until stop_listening() is called for it,
  // which `res.ended` does below.
  switch (core_.start_listening(*label, {kStreamsPerWindow, kStreamsInAll}, &kept, &start)) {
    case PageCore::Listen::NotAllowed:
      return refuse(res, 403, "events not allowed for this window");
    case PageCore::Listen::TooMany:
      res.close = true;  // the worker goes back at once
      return refuse(res, 429, "too many event streams");
    case PageCore::Listen::Allowed:
      break;
  }
  // In an event stream a line starting with a colon is a comment that pages ignore, and a blank
  // line ends a message.
  std::string greeting = ": connected\n\n";
  if (!kept.empty()) greeting += "data: " + kept + "\n\n";
  struct Cursor {
    uint64_t next;
    std::string greeting;
    bool greeted = false;
  };
  // Shared, so that copies of the stream callback advance one and the same position.
  auto cursor = std::make_shared<Cursor>(Cursor{start, std::move(greeting)});
  res.set_header("X-Accel-Buffering", "no");
  res.set_header("Content-Type", "text/event-stream");
  // Each call fills one chunk, and returning false ends the stream. The first call does not wait,
  // so the greeting leaves at once; later ones sleep until there is an event, a stop or two
  // seconds have passed.
  res.stream = [log, cursor](std::string& out) {
    {
      std::unique_lock<std::mutex> l(log->mutex);
      if (cursor->greeted) {
        log->cv.wait_for(l, kPing, [&] { return log->stopping || cursor->next < log->end(); });
      }
      if (log->stopping) return false;
      if (cursor->next < log->first) return false;  // too far behind: the stream ends, the page reconnects
      // Events are numbered through, and `first` is the number of the oldest one still held: with
      // first at 100, event 103 is items[3]. The check above keeps the subtraction from wrapping.
      for (; cursor->next < log->end(); ++cursor->next) out += log->items[cursor->next - log->first];
    }
    if (!cursor->greeted) {
      cursor->greeted = true;
      out.insert(0, cursor->greeting);
    }
    // Something is written even when nothing happened, since a connection the page has closed
    // shows itself only on use.
    if (out.empty()) out = ": ping\n\n";
    return true;
  };
  // Runs after this function has returned, hence the copied label and the pointer to the core
  // instead of references to locals.
  res.ended = [core = &core_, label = *label] { core->stop_listening(label); };
}

void Bridge::broadcast(std::string_view event, const ordered_json& payload) { core_.broadcast(event, payload); }

size_t Bridge::subscribers() const { return core_.listeners(); }

void Bridge::handle_asset(const ServerRequest& req, ServerResponse& res) const {
  // Keeps /ipc/ paths out of the asset lookup; a GET of /ipc/invoke ends here.
  if (req.path.starts_with("/ipc/")) return refuse(res, 404, "not found");
  const WebAsset* asset = find_web_asset(assets_, req.path);
  if (asset == nullptr) return refuse(res, 404, "not found");
  res.set_content(std::string(asset->body), std::string(asset->content_type));
}

// Both callbacks hold the bridge by reference, so it must outlive the shell's use of them.
void connect_headless(HeadlessShell& shell, Bridge& bridge) {
  shell.set_page_address([&bridge](const std::string& label, const std::string& page) {
    return bridge.page_url(label, page);
  });
  shell.set_page_sink([&bridge](std::string_view event, const ordered_json& payload) {
    bridge.broadcast(event, payload);
  });
}

}  // namespace zuvra
