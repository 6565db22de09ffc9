/*
 * Carries out the pages' commands, passes events to them and looks up the embedded files,
 * whichever transport calls in. A token issued by page_address is turned back into a window label
 * by caller, and that label decides what shell_command and start_listening permit. Program
 * commands run on the main thread, while updater commands arriving through call get a worker
 * thread. broadcast appends each event to a bounded log, then hands the same message to the sink.
 * The event log, tokens, sink and workers each have their own mutex.
 */
#include "shell/page_core.h"

#include <chrono>
#include <fmt/format.h>
#include <future>
#include <stdexcept>

#include "app/events.h"
#include "base/crypto.h"
#include "engine/status_watch.h"
#include "platform/updater.h"
#include "shell/app_config.h"
#include "shell/hover.h"
#include "shell/popup_place.h"

namespace zuvra {

namespace {

constexpr size_t kEventsKept = 4096;  // a stream further behind than this is cut off and reconnects
// Whatever has no directive of its own falls back to default-src 'none', so a page that needs a
// new kind of source needs it named here. base-uri, form-action and frame-ancestors have no such
// fallback and are therefore spelled out.
constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: https:; connect-src 'self'; "
    "font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// 16 random bytes become 32 hex digits, which can stand in a query string without escaping.
std::string random_token() {
  std::string hex;
  for (unsigned char b : random_bytes(16)) hex += fmt::format("{:02x}", b);
  return hex;
}

ordered_json resolved(ordered_json value) { return ordered_json{{"ok", true}, {"value", std::move(value)}}; }
ordered_json rejected(ordered_json error) { return ordered_json{{"ok", false}, {"error", std::move(error)}}; }

// The hover monitor reads the pointer, and the status watch reads the status, only while the popup's page listens
// for what they tell.
void popup_page_listening(App& app, bool listening) {
  if (auto* watch = app.try_service<HoverWatch>()) watch->set_page_listening(listening);
  if (auto* watch = app.try_service<StatusWatch>()) watch->set_popup_listening(listening);
}

// Hands an answer over exactly once: a task dropped unrun (the main loop ended) answers that the program closes.
class Reply {
 public:
  explicit Reply(std::function<void(ordered_json)> done) : done_(std::move(done)) {}
  ~Reply() {
    if (done_) done_(rejected("the program is closing"));
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // done_ is emptied before the call, so the destructor finds nothing left to answer. Call it once
  // at most: a second call would invoke an empty std::function, which throws.
  void operator()(ordered_json answer) { std::exchange(done_, nullptr)(std::move(answer)); }

 private:
  std::function<void(ordered_json)> done_;
};

}  // namespace

PageCore::PageCore(App& app, const Dispatcher& commands, std::span<const WebAsset> assets)
    : app_(app), commands_(commands), assets_(assets), events_(std::make_shared<EventLog>()) {}

PageCore::~PageCore() {
  stop();
  std::vector<std::thread> workers;
  {
    // The workers use this object, so they must end before its members go. They are swapped out
    // first so that the lock is not held during a join that can last as long as an update.
    std::lock_guard<std::mutex> l(workers_mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void PageCore::stop() {
  stopping_ = true;
  {
    // Set under the log's mutex, so a stream that has just checked the flag and is about to wait
    // on cv cannot miss the notification.
    std::lock_guard<std::mutex> l(events_->mutex);
    events_->stopping = true;
  }
  events_->cv.notify_all();
}

std::string_view PageCore::content_security_policy() { return kContentSecurityPolicy; }

std::string PageCore::page_address(std::string_view origin, const std::string& label, const std::string& page) {
  std::string token = random_token();
  {
    std::lock_guard<std::mutex> l(tokens_mutex_);
    // A window has one token at a time: a new address for the same label makes the previous page's
    // token unknown to caller().
    tokens_[label] = token;
  }
  std::string path = page;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  // "index.html" gets "?token=...", while "index.html?mode=menubar-highlight" already has a query
  // and gets "&token=...".
  return fmt::format("{}/{}{}token={}", origin, path, path.find('?') == std::string::npos ? "?" : "&", token);
}

std::optional<std::string> PageCore::caller(std::string_view given) const {
  std::optional<std::string> label;
  std::lock_guard<std::mutex> l(tokens_mutex_);
  for (const auto& [name, token] : tokens_) {
    if (same_secret(std::string(given), token)) label = name;  // no early exit: every token is compared
  }
  return label;
}

ordered_json PageCore::answer(const std::string& label, const std::string& cmd, const json& args) {
  return cmd.starts_with("shell:") ? shell_command(label, cmd, args) : run_on_main(cmd, args);
}

void PageCore::call(const std::string& label, const std::string& cmd, std::string_view args_text,
                    std::function<void(std::string)> done) {
  // Shared because a Reply cannot be copied while the lambdas carrying it can. When the last
  // holder goes without having answered, the destructor answers.
  auto reply = std::make_shared<Reply>([done = std::move(done)](ordered_json answer) { done(dump_json(answer)); });
  if (stopping_) return (*reply)(rejected("the program is closing"));
  std::string why;
  const auto parsed = parse_json(args_text, &why);
  if (!parsed) return (*reply)(rejected(why));
  const json args = *parsed;
  if (cmd.starts_with("shell:updater_")) {
    // The updater reads the network: never on the main thread.
    std::lock_guard<std::mutex> l(workers_mutex_);
    // The finished thread stays in workers_ until the destructor joins it; destroying a thread
    // that is still joinable would end the program.
    workers_.emplace_back([this, reply, label, cmd, args] { (*reply)(shell_command(label, cmd, args)); });
    return;
  }
  if (cmd.starts_with("shell:")) {
    app_.post_to_main([this, reply, label, cmd, args] { (*reply)(shell_command(label, cmd, args)); });
    return;
  }
  // The task takes the app and the dispatcher rather than `this`, so it does not need the PageCore
  // to be alive when it runs.
  App& app = app_;
  const Dispatcher& commands = commands_;
  app_.post_to_main([&app, &commands, reply, cmd, args] {
    auto a = commands.dispatch(app, cmd, args);
    if (!a) return (*reply)(rejected(Dispatcher::not_found_text(cmd)));
    (*reply)(a->ok ? resolved(std::move(a->value)) : rejected(std::move(a->value)));
  });
}

ordered_json PageCore::run_on_main(const std::string& cmd, const json& args) {
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto answer = promise->get_future();
  App& app = app_;
  const Dispatcher& commands = commands_;
  // The task owns the promise alone: when the loop drops the task unrun, or it fails, the answer reads broken.
  app_.post_to_main([&app, &commands, promise = std::move(promise), cmd, args] {
    auto a = commands.dispatch(app, cmd, args);
    promise->set_value(a ? std::move(*a) : CommandAnswer{false, Dispatcher::not_found_text(cmd)});
  });
  // stop() does not signal this future, so the flag is looked at every 100 ms. A command given up
  // here may still run later, its result unread. On the main thread this wait would block the very
  // loop that has to run the task.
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

ordered_json PageCore::shell_command(const std::string& label, const std::string& cmd, const json& args) {
  // Both callers have checked for the six characters of "shell:", so "shell:exit" leaves "exit".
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
    // A missing or non-integer code exits with 0 rather than being refused.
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
        // Without an updater service a check answers null, the same as no update; an install is
        // rejected instead.
        const auto update = updater ? updater->check() : std::nullopt;
        if (!update) return resolved(nullptr);
        return resolved(ordered_json{{"version", update->version}, {"notes", update->notes}});
      }
      if (!updater) return rejected("no update available");
      updater->download_and_install([this](const UpdateProgress& p) {
        // Indexed by p.kind, so the names must stay in the order of that enum's values.
        static constexpr const char* kinds[] = {"Started", "Progress", "Finished"};
        ordered_json event{{"event", kinds[static_cast<int>(p.kind)]}};
        event["length"] = p.length ? ordered_json(*p.length) : ordered_json(nullptr);
        broadcast("updater-progress", event);
      });
      return resolved(nullptr);
    } catch (const std::exception& e) {
      // On a worker thread an exception that got out of here would end the program, so it becomes
      // a rejection.
      return rejected(e.what());
    }
  }
  return rejected(fmt::format("command {} not found", cmd));
}

PageCore::Listen PageCore::start_listening(const std::string& label, const ListenLimits& limits, std::string* first,
                                           uint64_t* start) {
  if (!window_may(label, ShellPermission::Events)) return Listen::NotAllowed;
  {
    std::lock_guard<std::mutex> l(events_->mutex);
    // Tested under the same lock as the counting below, so two pages cannot both take the last
    // place. With per_window 2, a window's third page is turned away.
    if ((limits.in_all != 0 && events_->subscribers >= limits.in_all) ||
        (limits.per_window != 0 && events_->streams[label] >= limits.per_window)) {
      return Listen::TooMany;
    }
    // With `first` at 10 and 5 items kept, this is 15, the number the next event will get.
    if (start != nullptr) *start = events_->end();  // what was emitted before the page listened is not kept for it
    // Taken out under the lock that broadcast holds while it looks for a popup listener, so an
    // "expand" is either kept for this page or logged after its start. The exchange lets one page
    // alone hear it.
    std::string kept = label == kPopupLabel ? std::exchange(events_->popup_expand, {}) : std::string();
    if (first != nullptr) *first = std::move(kept);
    ++events_->subscribers;
    ++events_->streams[label];
  }
  // Called after the log's mutex is released, so the watches are not woken while it is held.
  if (label == kPopupLabel) popup_page_listening(app_, true);
  return Listen::Allowed;
}

void PageCore::stop_listening(const std::string& label) {
  bool popup_left = false;
  {
    std::lock_guard<std::mutex> l(events_->mutex);
    --events_->subscribers;
    // The count returns to the one start_listening raised. With two popup pages, the first to
    // leave takes it from 2 to 1 and the watches go on; the second turns them off.
    if (--events_->streams[label] == 0) {
      events_->streams.erase(label);
      popup_left = label == kPopupLabel;
    }
  }
  if (popup_left) popup_page_listening(app_, false);
}

size_t PageCore::listeners() const {
  std::lock_guard<std::mutex> l(events_->mutex);
  return events_->subscribers;
}

std::optional<std::vector<std::string>> PageCore::listen(const std::string& label) {
  std::string first;
  // No limits and no place in the log: a page on this channel gets its later events through the
  // sink.
  if (start_listening(label, ListenLimits{}, &first, nullptr) != Listen::Allowed) return std::nullopt;
  std::vector<std::string> heard;
  if (!first.empty()) heard.push_back(std::move(first));
  return heard;
}

void PageCore::unlisten(const std::string& label) { stop_listening(label); }

void PageCore::set_event_sink(std::function<void(const std::string& message)> sink) {
  std::lock_guard<std::mutex> l(sink_mutex_);
  sink_ = std::move(sink);
}

void PageCore::broadcast(std::string_view event, const ordered_json& payload) {
  // The name travels inside the JSON, so no text of an event can break a stream.
  const std::string message = dump_json(ordered_json{{"event", std::string(event)}, {"payload", payload}});
  {
    std::lock_guard<std::mutex> l(events_->mutex);
    if (event == events::kExpand) {
      const auto popup = events_->streams.find(kPopupLabel);
      const bool heard = popup != events_->streams.end() && popup->second > 0;
      // A newer unheard "expand" replaces the kept one, and one that a popup page hears clears it,
      // so no stale request is left for later.
      events_->popup_expand = heard ? std::string() : message;
    }
    events_->items.push_back("data: " + message + "\n\n");
    // `first` moves on with each dropped item, so sequence numbers stay fixed. After 4097 events
    // the log holds numbers 1 to 4096, and a stream still at 0 can tell that it fell behind.
    while (events_->items.size() > kEventsKept) {
      events_->items.pop_front();
      ++events_->first;
    }
  }
  events_->cv.notify_all();
  std::function<void(const std::string&)> sink;
  {
    // The sink is copied and called without the lock, so a slow one does not hold up
    // set_event_sink. A sink just replaced may therefore still get one more message.
    std::lock_guard<std::mutex> l(sink_mutex_);
    sink = sink_;
  }
  if (sink) sink(message);
}

std::optional<PageFile> PageCore::file(std::string_view path) const {
  const WebAsset* asset = find_web_asset(assets_, path);
  if (asset == nullptr) return std::nullopt;
  return PageFile{asset->body, asset->content_type};
}

std::vector<std::pair<std::string, std::string>> PageCore::file_headers() const {
  // nosniff holds the browser to the asset's stated content type. no-referrer keeps the page's
  // address, which carries its token, out of the requests for the https images the policy allows.
  return {{"Content-Security-Policy", kContentSecurityPolicy},
          {"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"},
          {"Cache-Control", "no-store"}};
}

}  // namespace zuvra
