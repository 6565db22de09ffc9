#include "detect/browser_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "detect/browser_names.h"
#include "detect/native_frames.h"

namespace zuvra {

namespace {

constexpr size_t kMaxLinks = 16;
constexpr size_t kMaxUrlBytes = 16 * 1024;
constexpr size_t kMaxTitleBytes = 2 * 1024;

struct Link {
  int fd = -1;
  uint32_t browser_pid = 0;
  std::string browser;  // the browser's name ("Chromium", "Firefox"...), or its program's file name
  // Under the registry's mutex:
  ExtensionView view;
  // The latest report says the browser's focus is on a window of this extension's profile, and when it came (the
  // registry's report count): of two profiles of one browser, it is the one whose window is in front.
  bool has_focus = false;
  uint64_t reported = 0;
  int64_t next_id = 1;
  std::map<int64_t, std::shared_ptr<std::promise<json>>> pending;
  // Held while a frame is written, and while the socket is shut down or closed: the number is never used after
  // the reader has closed it (by then it may name another file of the program).
  std::mutex write_mutex;
  bool closed = false;  // under write_mutex
};

// Shuts the link's socket down unless it is already closed.
void shut_down(Link& link) {
  std::lock_guard<std::mutex> lock(link.write_mutex);
  if (!link.closed) ::shutdown(link.fd, SHUT_RDWR);
}

// A leaf lock: nothing else is locked while it is held, and nothing waits for a browser under it.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<Link>> links;
  uint64_t reports = 0;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::atomic<size_t> g_messages{0};

// The browsers the extension serves (those that get a host manifest), by script name.
constexpr std::string_view kExtensionBrowsers[] = {"Chromium", "Google Chrome", "Brave Browser", "Microsoft Edge",
                                                   "Vivaldi", "Firefox"};

// A leaf lock, like the registry's, and never held with it.
struct Missing {
  std::mutex mutex;
  std::vector<std::string> noted;  // script names, once each in a run
  std::optional<std::string> script_name;  // of the browser shown
  std::optional<std::string> shown;        // its name as the user sees it
};

Missing& missing() {
  static Missing m;
  return m;
}

void extension_arrived(const std::string& browser) {
  Missing& m = missing();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (m.script_name == browser) {
    m.script_name.reset();
    m.shown.reset();
  }
}

std::optional<uint32_t> parent_of(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  unsigned ppid = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %u", &state, &ppid) != 2) return std::nullopt;
  return ppid;
}

std::string program_name(uint32_t pid) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : valid_utf8(exe.filename().string());
}

// The browser's name as find_browser knows it (by its program's file name), else the file name itself.
std::string browser_label(std::string_view program) {
  if (const auto b = browser_of_program(program)) return std::string(b->script_name);
  if (const auto b = find_browser(program)) return std::string(b->script_name);
  return std::string(program);
}

// The field's text, trimmed, cut to at most `limit` bytes on a character boundary; empty when it is not text.
std::string text_field(const json& j, const char* key, size_t limit) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  std::string text = valid_utf8(trim_unicode(it->get_ref<const std::string&>()));
  if (text.size() > limit) {
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

int64_t int_field(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
}

bool bool_field(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

ExtensionTab tab_from(const json& j) {
  return ExtensionTab{int_field(j, "id"),          int_field(j, "windowId"),
                      text_field(j, "url", kMaxUrlBytes), text_field(j, "title", kMaxTitleBytes),
                      bool_field(j, "incognito"),   bool_field(j, "active")};
}

void handle_message(Link& link, const json& message) {
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return;
  const std::string& kind = type->get_ref<const std::string&>();
  Registry& r = registry();
  if (kind == "tab") {
    ExtensionView view;
    const auto tab = message.find("tab");
    // Focus on a window the extension is not shown (a private one it may not enter) reads as private.
    view.private_window = message.contains("focused") && !bool_field(message, "focused");
    if (!view.private_window && tab != message.end() && tab->is_object()) {
      ExtensionTab t = tab_from(*tab);
      if (t.incognito) {
        view.private_window = true;
      } else {
        view.tab = std::move(t);
      }
    }
    const bool focused = !message.contains("focused") || bool_field(message, "focused");
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      link.view = std::move(view);
      link.has_focus = focused;
      link.reported = ++r.reports;
    }
    r.changed.notify_all();
  } else if (kind == "reply") {
    std::shared_ptr<std::promise<json>> waiting;
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      const auto it = link.pending.find(int_field(message, "id"));
      if (it == link.pending.end()) return;
      waiting = it->second;
      link.pending.erase(it);
    }
    waiting->set_value(message);
  } else if (kind == "error") {
    log_ts("Browser extension ({}) reports: {}", link.browser, text_field(message, "error", 200));
  }
  // "hello" and unknown kinds need nothing.
}

void end_link(const std::shared_ptr<Link>& link) {
  Registry& r = registry();
  std::map<int64_t, std::shared_ptr<std::promise<json>>> pending;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    std::erase(r.links, link);
    pending.swap(link->pending);
  }
  for (auto& [id, p] : pending) p->set_value(json());
  {
    std::lock_guard<std::mutex> lock(link->write_mutex);
    ::close(link->fd);
    link->closed = true;
  }
  r.changed.notify_all();
  log_ts("Browser extension disconnected ({})", link->browser);
}

void read_link(const std::shared_ptr<Link>& link) {
  std::string frame;
  while (true) {
    const FrameRead got = read_frame(link->fd, frame);
    if (got == FrameRead::Closed || got == FrameRead::Broken) break;
    if (got == FrameRead::TooBig) continue;  // the host never relays one; skipped
    ++g_messages;
    const auto message = parse_json(frame);
    if (message && message->is_object()) handle_message(*link, *message);
  }
  end_link(link);
}

// Writes a command without waiting; a link that cannot take it at once is ended (its stream may be cut inside a
// frame), and the extension's host connects again.
bool send(Link& link, const json& message) {
  std::lock_guard<std::mutex> lock(link.write_mutex);
  if (link.closed) return false;
  if (write_frame_now(link.fd, dump_json(message))) return true;
  ::shutdown(link.fd, SHUT_RDWR);
  return false;
}

// Of the links that pass `test`, the one whose profile has the browser's focus (the latest to say so), else the
// latest to connect. One browser runs a link for each of its profiles.
template <typename Test>
std::shared_ptr<Link> pick_link(const std::vector<std::shared_ptr<Link>>& links, Test test) {
  std::shared_ptr<Link> latest, focused;
  for (const auto& link : links) {
    if (!test(*link)) continue;
    latest = link;
    if (link->has_focus && (!focused || link->reported > focused->reported)) focused = link;
  }
  return focused ? focused : latest;
}

std::shared_ptr<Link> find_link(std::string_view app_name, uint32_t pid) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (pid != 0) {
    if (auto link = pick_link(r.links, [&](const Link& l) { return l.browser_pid == pid; })) return link;
  }
  const auto browser = find_browser(app_name);
  if (!browser) return nullptr;
  return pick_link(r.links, [&](const Link& l) { return l.browser == browser->script_name; });
}

std::vector<std::shared_ptr<Link>> all_links() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.links;
}

// Sends a request and waits for its reply, at most `patience`; a null json when none came.
json ask(const std::shared_ptr<Link>& link, json request, std::chrono::milliseconds patience) {
  auto answer = std::make_shared<std::promise<json>>();
  std::future<json> reply = answer->get_future();
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    id = link->next_id++;
    link->pending[id] = answer;
  }
  request["id"] = id;
  if (send(*link, request) && reply.wait_for(patience) == std::future_status::ready) return reply.get();
  std::lock_guard<std::mutex> lock(registry().mutex);
  link->pending.erase(id);
  return json();
}

}  // namespace

void accept_browser_link(int fd, int32_t peer_pid) {
  auto link = std::make_shared<Link>();
  link->fd = fd;
  const std::optional<uint32_t> parent = parent_of(peer_pid);
  link->browser_pid = parent.value_or(0);
  link->browser = browser_label(parent ? program_name(*parent) : std::string());
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.links.size() >= kMaxLinks) {
      ::close(fd);
      log_ts("Browser extension refused: {} links already", kMaxLinks);
      return;
    }
    r.links.push_back(link);
  }
  log_ts("Browser extension connected ({})", link->browser);
  extension_arrived(link->browser);
  try {
    std::thread([link] { read_link(link); }).detach();
  } catch (const std::system_error&) {
    end_link(link);
  }
}

std::optional<ExtensionView> extension_view(std::string_view app_name, uint32_t pid) {
  const std::shared_ptr<Link> link = find_link(app_name, pid);
  if (!link) return std::nullopt;
  std::lock_guard<std::mutex> lock(registry().mutex);
  return link->view;
}

bool extension_connected(std::string_view app_name, uint32_t pid) { return find_link(app_name, pid) != nullptr; }

bool extension_park(std::string_view app_name, uint32_t pid, const std::string& block_address,
                    const std::optional<std::string>& work_url) {
  const std::shared_ptr<Link> link = find_link(app_name, pid);
  if (!link) return false;
  json command{{"type", "park"}, {"url", block_address}, {"workUrl", work_url ? json(*work_url) : json()}};
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    command["tabId"] = link->view.tab ? json(link->view.tab->id) : json();
    command["id"] = link->next_id++;
  }
  return send(*link, command);
}

void extension_restore(const std::function<std::optional<std::string>(std::string_view url)>& parked,
                       std::chrono::milliseconds patience) {
  for (const auto& link : all_links()) {
    const json reply = ask(link, json{{"type", "list"}}, patience);
    const auto tabs = reply.is_object() ? reply.find("tabs") : reply.end();
    if (!reply.is_object() || tabs == reply.end() || !tabs->is_array()) continue;
    for (const json& t : *tabs) {
      if (!t.is_object()) continue;
      const ExtensionTab tab = tab_from(t);
      if (tab.id < 0) continue;
      if (const auto back = parked(tab.url)) {
        send(*link, json{{"type", "navigate"}, {"tabId", tab.id}, {"url", *back}, {"id", 0}});
      }
    }
  }
}

std::vector<std::string> extension_active_urls() {
  std::vector<std::string> urls;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& link : r.links) {
    if (link->view.tab && link->view.tab->url.starts_with("http")) urls.push_back(link->view.tab->url);
  }
  return urls;
}

bool wait_for_extension_report(const std::function<bool(const ExtensionView&)>& test,
                               std::chrono::milliseconds patience) {
  Registry& r = registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  return r.changed.wait_for(lock, patience, [&] {
    return std::any_of(r.links.begin(), r.links.end(), [&](const auto& l) { return test(l->view); });
  });
}

size_t extension_messages() { return g_messages.load(); }

size_t extension_links() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.links.size();
}

void note_browser_without_extension(std::string_view app_name) {
  const auto browser = find_browser(app_name);
  if (!browser || std::find(std::begin(kExtensionBrowsers), std::end(kExtensionBrowsers), browser->script_name) ==
                      std::end(kExtensionBrowsers)) {
    return;
  }
  const std::string script_name(browser->script_name);
  if (extension_connected(app_name)) return;
  Missing& m = missing();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (std::find(m.noted.begin(), m.noted.end(), script_name) != m.noted.end()) return;
  m.noted.push_back(script_name);
  m.script_name = script_name;
  m.shown = std::string(trim_unicode(app_name));
  log_ts("Browser extension not connected in {}: its tabs cannot be read", *m.shown);
}

std::optional<std::string> extension_missing() {
  Missing& m = missing();
  std::lock_guard<std::mutex> lock(m.mutex);
  return m.shown;
}

void close_extension_links() {
  for (const auto& link : all_links()) shut_down(*link);
  Registry& r = registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  r.changed.wait_for(lock, std::chrono::seconds(2), [&] { return r.links.empty(); });
}

}  // namespace zuvra
