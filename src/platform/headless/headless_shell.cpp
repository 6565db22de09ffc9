/*
 * Keeps a whole desktop in memory: windows and tray icons are map entries, and a queue of closures
 * stands in for the platform's event loop. Two locks divide the state: `mutex_` guards windows,
 * trays and callbacks, and `queue_mutex_` guards the queue and the exit flags. Callers on
 * different threads change records under `mutex_`, while moved-window handlers and tray clicks are
 * posted to the queue, which `run` or `run_pending` drains on its own thread. The page sink and
 * the desktop observer are instead called directly on the thread that caused the event, after the
 * lock is released. Where both locks are needed, `mutex_` is taken first.
 */
#include "platform/headless_shell.h"

#include <utility>

#include "platform/screen_math.h"

namespace zuvra {

HeadlessShell::HeadlessShell(HeadlessOptions options) : options_(std::move(options)) {}

void HeadlessShell::emit(std::string_view event, const ordered_json& payload) {
  std::function<void(std::string_view, const ordered_json&)> sink;
  {
    // The sink is copied under the lock and called after it, so it may call back into the shell
    // without blocking on `mutex_`, and replacing it meanwhile does not destroy the one being run.
    std::lock_guard<std::mutex> l(mutex_);
    sink = page_sink_;
  }
  if (sink) sink(event, payload);
  notify_listeners(event, payload);
}

void HeadlessShell::post_to_main(std::function<void()> task) {
  std::unique_lock<std::mutex> l(queue_mutex_);
  if (finished_) {
    l.unlock();
    return;  // the loop has ended: the task is dropped (and with it whatever it owns)
  }
  queue_.push_back(std::move(task));
  queue_cv_.notify_one();
}

void HeadlessShell::request_exit(int code) {
  std::lock_guard<std::mutex> l(queue_mutex_);
  // The first request wins: after `request_exit(3)`, a later `request_exit(0)` changes nothing and
  // `run` returns 3.
  if (exit_requested_) return;
  exit_requested_ = true;
  exit_code_ = code;
  queue_cv_.notify_one();
}

bool HeadlessShell::request_restart() {
  {
    // This lock has to end before `request_exit`, which takes the same non-recursive mutex. If an
    // exit was already requested, the restart flag stays as it was.
    std::lock_guard<std::mutex> l(queue_mutex_);
    if (exit_requested_) return true;
    restart_requested_ = true;
  }
  request_exit(0);
  return true;
}

bool HeadlessShell::restart_requested() const {
  std::lock_guard<std::mutex> l(queue_mutex_);
  return restart_requested_;
}

void HeadlessShell::set_activation_policy(ActivationPolicy policy) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    policy_ = policy;
  }
  DesktopChange change;
  change.kind = DesktopChange::Kind::Policy;
  change.policy = policy;
  tell(change);
}

std::optional<ActivationPolicy> HeadlessShell::activation_policy() const {
  std::lock_guard<std::mutex> l(mutex_);
  return policy_;
}

// Takes the oldest task out under the lock and leaves running it to the caller, so a task can post
// others. With `wait`, an exit request beats queued tasks and false means the loop must end.
// Without it the exit flag is ignored and false just means the queue is empty, so `run_pending`
// still drains after an exit request.
bool HeadlessShell::pop_task(std::function<void()>& task, bool wait) {
  std::unique_lock<std::mutex> l(queue_mutex_);
  if (wait) queue_cv_.wait(l, [&] { return exit_requested_ || !queue_.empty(); });
  if (exit_requested_ && wait) return false;
  if (queue_.empty()) return false;
  task = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

int HeadlessShell::run(const RunHooks& hooks) {
  auto finish = [&] {
    std::deque<std::function<void()>> dropped;
    {
      // Setting `finished_` and emptying the queue under one lock leaves no gap: a concurrent post
      // lands either in `dropped` or in the refusal in `post_to_main`.
      std::lock_guard<std::mutex> l(queue_mutex_);
      finished_ = true;
      dropped.swap(queue_);
    }
    // `dropped` goes out of scope here, outside the lock: owners of pending answers see them broken.
  };
  try {
    for (const WindowOptions& w : hooks.windows) create_window(w);
    if (hooks.setup) hooks.setup();
    if (hooks.on_event) hooks.on_event(RunEvent::Ready);
    std::function<void()> task;
    while (pop_task(task, true)) {
      task();
      // Releases what the task captured before the next wait. Otherwise it would live until the
      // next `pop_task` overwrote it, and its destructors would then run under `queue_mutex_`,
      // where one that posts a task would deadlock.
      task = nullptr;
    }
    if (hooks.on_event) hooks.on_event(RunEvent::ExitRequested);
    // The queue closes between the two events: a task posted from the ExitRequested hook is still
    // queued but then dropped unrun, and one posted from the Exit hook is refused.
    finish();
    if (hooks.on_event) hooks.on_event(RunEvent::Exit);
  } catch (...) {
    // A throwing hook or task closes the queue too, so later posts are not piled up for a loop
    // that is gone.
    finish();
    throw;
  }
  std::lock_guard<std::mutex> l(queue_mutex_);
  return exit_code_;
}

void HeadlessShell::run_pending() {
  std::function<void()> task;
  while (pop_task(task, false)) {
    task();
    task = nullptr;
  }
}

void HeadlessShell::set_page_address(std::function<std::string(const std::string&, const std::string&)> resolve) {
  std::lock_guard<std::mutex> l(mutex_);
  page_address_ = std::move(resolve);
}

void HeadlessShell::set_page_sink(std::function<void(std::string_view, const ordered_json&)> sink) {
  std::lock_guard<std::mutex> l(mutex_);
  page_sink_ = std::move(sink);
}

void HeadlessShell::on_desktop_change(std::function<void(const DesktopChange&)> observer) {
  std::lock_guard<std::mutex> l(mutex_);
  desktop_observer_ = std::move(observer);
}

// Takes `mutex_` itself, so callers must have let go of it first. The observer runs on a copy,
// outside the lock, and may query the shell.
void HeadlessShell::tell(const DesktopChange& change) const {
  std::function<void(const DesktopChange&)> observer;
  {
    std::lock_guard<std::mutex> l(mutex_);
    observer = desktop_observer_;
  }
  if (observer) observer(change);
}

std::optional<Monitor> HeadlessShell::primary_monitor() const {
  if (options_.monitors.empty()) return std::nullopt;
  return options_.monitors.front();
}

std::optional<Monitor> HeadlessShell::monitor_at(double x, double y) const {
  // The point is in logical points: each monitor is measured in its own scale.
  for (const Monitor& m : options_.monitors) {
    const double s = m.scale > 0 ? m.scale : 1.0;
    // The left and top edges belong to the monitor, the right and bottom ones do not. For a
    // 1920-pixel-wide monitor at x 0 and scale 2, logical x 959.5 becomes 1919 and is inside,
    // while 960 becomes 1920 and is outside. If several monitors match, the first listed is
    // returned.
    if (x * s >= m.position.x && x * s < double(m.position.x) + m.size.width && y * s >= m.position.y &&
        y * s < double(m.position.y) + m.size.height) {
      return m;
    }
  }
  return std::nullopt;
}

// A window belongs to the monitor holding its centre: at x 1800 and 400 wide, the centre is 2000,
// past a 1920-wide monitor at x 0. A centre on no monitor falls back to the primary one, so the
// result is empty only when no monitors are configured. It reads just `options_`, which is not
// changed after construction, and takes no lock, so it can be called with `mutex_` held.
std::optional<Monitor> HeadlessShell::monitor_of(const VirtualWindow& w) const {
  const int64_t cx = int64_t{w.position.x} + w.size.width / 2;
  const int64_t cy = int64_t{w.position.y} + w.size.height / 2;
  for (const Monitor& m : options_.monitors) {
    if (contains(m, cx, cy)) return m;
  }
  return primary_monitor();
}

double HeadlessShell::scale_of(const VirtualWindow& w) const {
  const auto m = monitor_of(w);
  return m && m->scale > 0 ? m->scale : 1.0;
}

bool HeadlessShell::create_window(const WindowOptions& options) {
  std::unique_lock<std::mutex> l(mutex_);
  if (windows_.count(options.label) != 0) return false;
  VirtualWindow w;
  w.options = options;
  // The resolver runs with `mutex_` held, so it must not call shell methods that take that lock.
  w.url = page_address_ ? page_address_(options.label, options.page) : options.page;
  const auto primary = primary_monitor();
  const InitialFrame frame = initial_frame(options, primary);
  w.position = frame.position;
  w.size = frame.size;
  w.visible = options.visible;
  w.focused = options.visible && options.focused;
  // Built before the move below, which empties `w` and its url.
  DesktopChange change{DesktopChange::Kind::Opened, options.label, w.url};
  windows_.emplace(options.label, std::move(w));
  // `tell` locks `mutex_` again, hence the explicit unlock. Observers hear Opened before Shown,
  // and a window created hidden gives only Opened.
  l.unlock();
  tell(change);
  if (options.visible) tell({DesktopChange::Kind::Shown, options.label});
  return true;
}

// Runs `f` on the record with `mutex_` held, so `f` may only touch the record and must not call
// locking methods. Callers that report a change note it in a local and call `tell` afterwards. An
// unknown label returns false without running `f`.
bool HeadlessShell::with_window(std::string_view label, const std::function<void(VirtualWindow&)>& f) {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  f(it->second);
  return true;
}

bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard<std::mutex> l(mutex_);
  return windows_.find(label) != windows_.end();
}

bool HeadlessShell::show_window(std::string_view label) {
  bool changed = false;
  const bool found = with_window(label, [&](VirtualWindow& w) {
    changed = !w.visible;
    w.visible = true;
  });
  if (changed) tell({DesktopChange::Kind::Shown, std::string(label)});
  return found;
}

bool HeadlessShell::hide_window(std::string_view label) {
  bool changed = false;
  const bool found = with_window(label, [&](VirtualWindow& w) {
    changed = w.visible;
    w.visible = false;
    w.focused = false;
  });
  if (changed) tell({DesktopChange::Kind::Hidden, std::string(label)});
  return found;
}

bool HeadlessShell::close_window(std::string_view label) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    windows_.erase(it);
  }
  tell({DesktopChange::Kind::Closed, std::string(label)});
  return true;
}

bool HeadlessShell::focus_window(std::string_view label) {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  // Clearing every window first leaves exactly one focused.
  for (auto& [_, w] : windows_) w.focused = false;
  it->second.focused = true;
  return true;
}

// The caller holds `mutex_`. The handler is posted rather than called, so it runs later without
// that lock and may move windows itself. Each task carries its own copy of the handler and
// position, so two quick moves give two calls, each with its own position.
void HeadlessShell::place(Windows::iterator it, PhysicalPoint position) {
  if (it->second.position == position) return;
  it->second.position = position;
  auto h = moved_handlers_.find(it->first);
  if (h == moved_handlers_.end()) return;
  post_to_main([handler = h->second, position] { handler(position); });
}

bool HeadlessShell::center_window(std::string_view label) {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  // Centres on the monitor the window is on now, not necessarily the primary. With no monitors it
  // returns false and the window stays put.
  const auto m = monitor_of(it->second);
  if (!m) return false;
  place(it, centred_on(*m, it->second.size));
  return true;
}

bool HeadlessShell::move_window(std::string_view label, PhysicalPoint position) {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  place(it, position);
  return true;
}

bool HeadlessShell::resize_window(std::string_view label, PhysicalSize size) {
  return with_window(label, [&](VirtualWindow& w) { w.size = size; });
}

bool HeadlessShell::set_window_frame(std::string_view label, PhysicalPoint position, PhysicalSize size) {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  // Size and position change under one lock, so no reader sees one without the other. The size is
  // stored even when the position is unchanged, in which case no moved handler is queued.
  it->second.size = size;
  place(it, position);
  return true;
}

bool HeadlessShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return with_window(label, [&](VirtualWindow& w) { w.ignore_cursor_events = ignore; });
}

bool HeadlessShell::set_window_focusable(std::string_view label, bool focusable) {
  return with_window(label, [&](VirtualWindow& w) {
    w.options.focusable = focusable;
    // Losing focusability also drops the focus; making the window focusable again does not bring
    // it back.
    if (!focusable) w.focused = false;
  });
}

// Returns the setting from before the call, so a caller can restore it, or nothing for an unknown
// label.
std::optional<bool> HeadlessShell::set_always_on_top(std::string_view label, bool on_top) {
  std::optional<bool> before;
  with_window(label, [&](VirtualWindow& w) {
    before = w.options.always_on_top;
    w.options.always_on_top = on_top;
  });
  return before;
}

bool HeadlessShell::set_window_look(std::string_view label, const WindowLook& look) {
  return with_window(label, [&](VirtualWindow& w) { w.look = look; });
}

std::optional<bool> HeadlessShell::window_visible(std::string_view label) const {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.visible;
}

std::optional<double> HeadlessShell::window_scale(std::string_view label) const {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return scale_of(it->second);
}

std::optional<PhysicalPoint> HeadlessShell::window_position(std::string_view label) const {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.position;
}

std::optional<PhysicalSize> HeadlessShell::window_size(std::string_view label) const {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.size;
}

void HeadlessShell::on_window_moved(std::string_view label, std::function<void(PhysicalPoint)> handler) {
  std::lock_guard<std::mutex> l(mutex_);
  // The label need not name an open window. Handlers are kept apart from the window records, so
  // one can be set before the window is created and outlives its closing. A second registration
  // replaces the first.
  moved_handlers_[std::string(label)] = std::move(handler);
}

std::optional<VirtualWindow> HeadlessShell::window(std::string_view label) const {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard<std::mutex> l(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}

bool HeadlessShell::create_tray(TrayOptions options) {
  std::lock_guard<std::mutex> l(mutex_);
  if (trays_.count(options.id) != 0) return false;
  Tray t;
  t.state.image = std::move(options.image);
  t.state.template_image = options.template_image;
  t.on_click = std::move(options.on_click);
  // The icon sits in the primary monitor's top bar, 80 pixels left of its right edge.
  if (const auto m = primary_monitor()) {
    // On a 1920-wide monitor at x 0 the icon spans 1829 to 1851, so it is its centre, 1840, that
    // lies 80 pixels from the right edge. Without a monitor the rectangle keeps its default.
    t.state.rect = {double(m->position.x) + m->size.width - 91, double(m->position.y), 22, 24};
  }
  trays_.emplace(std::move(options.id), std::move(t));
  return true;
}

bool HeadlessShell::with_tray(std::string_view id, const std::function<void(Tray&)>& f) {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return false;
  f(it->second);
  return true;
}

bool HeadlessShell::has_tray(std::string_view id) const {
  std::lock_guard<std::mutex> l(mutex_);
  return trays_.find(id) != trays_.end();
}

bool HeadlessShell::set_tray_image(std::string_view id, const TrayImage& image) {
  return with_tray(id, [&](Tray& t) { t.state.image = image; });
}

bool HeadlessShell::set_tray_template(std::string_view id, bool template_image) {
  return with_tray(id, [&](Tray& t) { t.state.template_image = template_image; });
}

bool HeadlessShell::set_tray_tooltip(std::string_view id, std::optional<std::string> tooltip) {
  return with_tray(id, [&](Tray& t) { t.state.tooltip = std::move(tooltip); });
}

std::optional<TrayRect> HeadlessShell::tray_rect(std::string_view id) const {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second.state.rect;
}

std::optional<TrayState> HeadlessShell::tray(std::string_view id) const {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second.state;
}

void HeadlessShell::click_tray(std::string_view id, const TrayClick& click) {
  std::function<void(const TrayClick&)> handler;
  // Only the copy is made under the lock. An unknown id leaves `handler` empty and the click is
  // ignored.
  with_tray(id, [&](Tray& t) { handler = t.on_click; });
  if (handler) post_to_main([handler, click] { handler(click); });
}

}  // namespace zuvra
