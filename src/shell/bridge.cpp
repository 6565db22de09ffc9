#include "shell/bridge.h"

#include <chrono>
#include <fmt/format.h>
#include <future>
#include <map>
#include <thread>
#include <utility>
#include <vector>
#include <stdexcept>

#include "app/events.h"
#include "base/crypto.h"
#include "base/http_server.h"
#include "base/log.h"
#include "platform/headless_shell.h"
#include "platform/updater.h"
#include "shell/app_config.h"
#include "shell/hover.h"
#include "shell/popup_place.h"

namespace zuvra {

namespace {

constexpr char kTokenHeader[] = "X-Zuvra-Token";

// The hover monitor reads the pointer only while the popup's page listens for what it tells.
void popup_page_listening(App& app, bool listening) {
  if (auto* watch = app.try_service<HoverWatch>()) watch->set_page_listening(listening);
}
constexpr size_t kMaxBody = 1 << 20;
constexpr size_t kEventsKept = 4096;  // a page further behind than this is cut off and reconnects
constexpr auto kPing = std::chrono::seconds(2);
constexpr size_t kWorkers = 32;
// Event streams hold a worker each for as long as they last: a few a window and a few in all, so the workers that
// invokes need are never taken by streams.
constexpr size_t kStreamsPerWindow = 4;
constexpr size_t kStreamsInAll = 16;
constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: https:; connect-src 'self'; "
    "font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string random_token() {
  std::string hex;
  for (unsigned char b : random_bytes(16)) hex += fmt::format("{:02x}", b);
  return hex;
}

void refuse(ServerResponse& res, int status, std::string_view why) {
  res.status = status;
  res.set_content(dump_json(ordered_json{{"ok", false}, {"error", std::string(why)}}), "application/json");
}

ordered_json resolved(ordered_json value) { return ordered_json{{"ok", true}, {"value", std::move(value)}}; }
ordered_json rejected(ordered_json error) { return ordered_json{{"ok", false}, {"error", std::move(error)}}; }

}  // namespace

// Every emitted event in order, as the text the stream sends; each stream keeps its own place in it.
struct Bridge::EventLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> items;
  uint64_t first = 0;  // sequence number of items.front()
  bool stopping = false;
  size_t subscribers = 0;
  std::map<std::string, size_t> streams;  // window label -> its open streams
  // The popup was asked to expand while no page of it listened (its web view is new, or was released while
  // hidden): the next popup page to connect hears it first.
  std::string popup_expand;
  uint64_t end() const { return first + items.size(); }
};

Bridge::Bridge(App& app, const Dispatcher& commands, std::span<const WebAsset> assets)
    : app_(app), commands_(commands), assets_(assets), events_(std::make_shared<EventLog>()) {}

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
    if (req.has_header("Origin") && req.header("Origin") != origin()) {
      refuse(res, 403, "foreign origin");
      return true;
    }
    // Before any of the body is read: a request without a page's token costs no more than its head.
    const bool with_body = req.method != "GET" && req.method != "HEAD";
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
    res.set_header("Content-Security-Policy", kContentSecurityPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cross-Origin-Resource-Policy", "same-origin");
    res.set_header("Cache-Control", "no-store");
  };
  server_ = std::make_unique<BoundedServer>(limits, std::move(handlers));
  BoundedServer& svr = *server_;

  port_ = svr.bind_loopback();
  if (port_ <= 0) throw std::runtime_error("web bridge: cannot bind 127.0.0.1");
  svr.start();
}

void Bridge::stop() {
  if (!server_) return;
  stopping_ = true;
  {
    std::lock_guard<std::mutex> l(events_->mutex);
    events_->stopping = true;
  }
  events_->cv.notify_all();
  server_->stop();
  server_.reset();
}

std::string Bridge::page_url(const std::string& label, const std::string& page) {
  std::string token = random_token();
  {
    std::lock_guard<std::mutex> l(tokens_mutex_);
    tokens_[label] = token;
  }
  std::string path = page;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return fmt::format("{}/{}{}token={}", origin(), path, path.find('?') == std::string::npos ? "?" : "&", token);
}

std::optional<std::string> Bridge::caller(const ServerRequest& req) const {
  if (!req.has_header(kTokenHeader)) return std::nullopt;
  const std::string given = req.header(kTokenHeader);
  std::optional<std::string> label;
  std::lock_guard<std::mutex> l(tokens_mutex_);
  for (const auto& [name, token] : tokens_) {
    if (same_secret(given, token)) label = name;  // no early exit: every token is compared
  }
  return label;
}

void Bridge::handle_invoke(const ServerRequest& req, ServerResponse& res) {
  const auto label = caller(req);
  if (!label) return refuse(res, 403, "missing or wrong token");
  if (!req.header("Content-Type").starts_with("application/json")) {
    return refuse(res, 415, "JSON only");
  }
  std::string why;
  const auto body = parse_json(req.body, &why);
  if (!body) return refuse(res, 400, why);
  if (!body->is_object() || !body->contains("cmd") || !(*body)["cmd"].is_string()) {
    return refuse(res, 400, "expected {cmd, args}");
  }
  const std::string cmd = (*body)["cmd"].get<std::string>();
  const json args = body->contains("args") ? (*body)["args"] : json::object();
  const ordered_json answer = cmd.starts_with("shell:") ? shell_command(*label, cmd, args) : run_on_main(cmd, args);
  res.set_content(dump_json(answer), "application/json");
}

ordered_json Bridge::run_on_main(const std::string& cmd, const json& args) {
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto answer = promise->get_future();
  App& app = app_;
  const Dispatcher& commands = commands_;
  // The task owns the promise alone: when the loop drops the task unrun, or it fails, the answer reads broken.
  app_.post_to_main([&app, &commands, promise = std::move(promise), cmd, args] {
    auto a = commands.dispatch(app, cmd, args);
    promise->set_value(a ? std::move(*a) : CommandAnswer{false, Dispatcher::not_found_text(cmd)});
  });
  while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (stopping_) return rejected("the program is closing");
  }
  try {
    CommandAnswer a = answer.get();
    return a.ok ? resolved(std::move(a.value)) : rejected(std::move(a.value));
  } catch (const std::future_error&) {
    return rejected("the program is closing");  // the main loop ended before the command ran
  }
}

ordered_json Bridge::shell_command(const std::string& label, const std::string& cmd, const json& args) {
  const std::string_view name = std::string_view(cmd).substr(6);
  auto need = [&](ShellPermission p) { return window_may(label, p); };
  const ordered_json not_allowed = rejected(fmt::format("{} not allowed for window {}", cmd, label));

  if (name == "app_version" || name == "app_name") {
    if (!need(ShellPermission::AppInfo)) return not_allowed;
    return resolved(std::string(name == "app_version" ? kAppVersion : kProductName));
  }
  if (name == "start_dragging") {
    if (!need(ShellPermission::StartDragging)) return not_allowed;
    app_.shell().start_dragging(label);
    return resolved(nullptr);
  }
  if (name == "close_window") {
    if (!need(ShellPermission::CloseWindow)) return not_allowed;
    app_.shell().close_window(label);
    return resolved(nullptr);
  }
  if (name == "exit") {
    if (!need(ShellPermission::ProcessExit)) return not_allowed;
    const int code = args.is_object() && args.contains("code") && args["code"].is_number_integer()
                         ? args["code"].get<int>()
                         : 0;
    app_.shell().request_exit(code);
    return resolved(nullptr);
  }
  if (name == "restart") {
    if (!need(ShellPermission::ProcessRestart)) return not_allowed;
    if (!app_.shell().request_restart()) return rejected("restart is not available here");
    return resolved(nullptr);
  }
  if (name == "updater_check" || name == "updater_install") {
    if (!need(ShellPermission::Updater)) return not_allowed;
    Updater* updater = app_.try_service<Updater>();
    try {
      if (name == "updater_check") {
        const auto update = updater ? updater->check() : std::nullopt;
        if (!update) return resolved(nullptr);
        return resolved(ordered_json{{"version", update->version}, {"notes", update->notes}});
      }
      if (!updater) return rejected("no update available");
      updater->download_and_install([this](const UpdateProgress& p) {
        static constexpr const char* kinds[] = {"Started", "Progress", "Finished"};
        ordered_json event{{"event", kinds[static_cast<int>(p.kind)]}};
        event["length"] = p.length ? ordered_json(*p.length) : ordered_json(nullptr);
        broadcast("updater-progress", event);
      });
      return resolved(nullptr);
    } catch (const std::exception& e) {
      return rejected(e.what());
    }
  }
  return rejected(fmt::format("command {} not found", cmd));
}

void Bridge::handle_events(const ServerRequest& req, ServerResponse& res) {
  const auto label = caller(req);
  if (!label) return refuse(res, 403, "missing or wrong token");
  if (!window_may(*label, ShellPermission::Events)) return refuse(res, 403, "events not allowed for this window");

  auto log = events_;
  uint64_t start = 0;
  std::string greeting = ": connected\n\n";
  {
    std::lock_guard<std::mutex> l(log->mutex);
    if (log->subscribers >= kStreamsInAll || log->streams[*label] >= kStreamsPerWindow) {
      res.close = true;  // the worker goes back at once
      return refuse(res, 429, "too many event streams");
    }
    start = log->end();  // what was emitted before the page connected is not kept for it
    if (*label == kPopupLabel) greeting += std::exchange(log->popup_expand, {});
    ++log->subscribers;
    ++log->streams[*label];
  }
  if (*label == kPopupLabel) popup_page_listening(app_, true);
  struct Cursor {
    uint64_t next;
    std::string greeting;
    bool greeted = false;
  };
  auto cursor = std::make_shared<Cursor>(Cursor{start, std::move(greeting)});
  res.set_header("X-Accel-Buffering", "no");
  res.set_header("Content-Type", "text/event-stream");
  res.stream = [log, cursor](std::string& out) {
    {
      std::unique_lock<std::mutex> l(log->mutex);
      if (cursor->greeted) {
        log->cv.wait_for(l, kPing, [&] { return log->stopping || cursor->next < log->end(); });
      }
      if (log->stopping) return false;
      if (cursor->next < log->first) return false;  // too far behind: the stream ends, the page reconnects
      for (; cursor->next < log->end(); ++cursor->next) out += log->items[cursor->next - log->first];
    }
    if (!cursor->greeted) {
      cursor->greeted = true;
      out.insert(0, cursor->greeting);
    }
    if (out.empty()) out = ": ping\n\n";
    return true;
  };
  res.ended = [log, label = *label, app = &app_] {
    bool popup_left = false;
    {
      std::lock_guard<std::mutex> l(log->mutex);
      --log->subscribers;
      if (--log->streams[label] == 0) {
        log->streams.erase(label);
        popup_left = label == kPopupLabel;
      }
    }
    if (popup_left) popup_page_listening(*app, false);
  };
}

void Bridge::broadcast(std::string_view event, const ordered_json& payload) {
  // One data line a event; the name travels inside the JSON, so no text of an event can break the stream.
  ordered_json message{{"event", std::string(event)}, {"payload", payload}};
  std::string text = "data: " + dump_json(message) + "\n\n";
  {
    std::lock_guard<std::mutex> l(events_->mutex);
    if (event == events::kExpand) {
      const auto popup = events_->streams.find(kPopupLabel);
      const bool heard = popup != events_->streams.end() && popup->second > 0;
      events_->popup_expand = heard ? std::string() : text;
    }
    events_->items.push_back(std::move(text));
    while (events_->items.size() > kEventsKept) {
      events_->items.pop_front();
      ++events_->first;
    }
  }
  events_->cv.notify_all();
}

size_t Bridge::subscribers() const {
  std::lock_guard<std::mutex> l(events_->mutex);
  return events_->subscribers;
}

void Bridge::handle_asset(const ServerRequest& req, ServerResponse& res) const {
  if (req.path.starts_with("/ipc/")) return refuse(res, 404, "not found");
  const WebAsset* asset = find_web_asset(assets_, req.path);
  if (asset == nullptr) return refuse(res, 404, "not found");
  res.set_content(std::string(asset->body), std::string(asset->content_type));
}

void connect_headless(HeadlessShell& shell, Bridge& bridge) {
  shell.set_page_address([&bridge](const std::string& label, const std::string& page) {
    return bridge.page_url(label, page);
  });
  shell.set_page_sink([&bridge](std::string_view event, const ordered_json& payload) {
    bridge.broadcast(event, payload);
  });
}

}  // namespace zuvra
