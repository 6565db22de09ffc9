// What the pages' two ways to the back end share, whichever carries them (HTTP on 127.0.0.1 for a browser, the
// desktop shell's in-process channel for its web views): the windows' tokens, the commands run on the main thread
// one at a time in arrival order, the shell's own commands ("shell:...") within each window's permissions, the
// event log with the "expand" kept for a popup page that connects later, the hover watch told whether the popup's
// page listens, and the embedded files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/dispatcher.h"
#include "base/json.h"
#include "platform/page_channel.h"
#include "shell/web_assets.h"

namespace zuvra {

class PageCore : public PageChannel {
 public:
  // Every emitted event in order, as the text an event stream sends; each stream keeps its own place in it.
  struct EventLog {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> items;
    uint64_t first = 0;  // sequence number of items.front()
    bool stopping = false;
    size_t subscribers = 0;
    std::map<std::string, size_t> streams;  // window label -> its pages listening
    // The popup was asked to expand while no page of it listened (its web view is new, or was released while
    // hidden): the next popup page to listen hears it first. The message, or empty.
    std::string popup_expand;
    uint64_t end() const { return first + items.size(); }
  };

  // How many pages may listen at once (nothing: no bound).
  struct ListenLimits {
    size_t per_window = 0;
    size_t in_all = 0;
  };
  enum class Listen { Allowed, NotAllowed, TooMany };

  // `app` and `commands` must outlive the main loop: commands run there after a transport handed them over.
  PageCore(App& app, const Dispatcher& commands, std::span<const WebAsset> assets);
  ~PageCore() override;
  PageCore(const PageCore&) = delete;
  PageCore& operator=(const PageCore&) = delete;

  // Commands still waiting for the main thread are answered as failed, and the event streams end.
  void stop();

  // A page's command answered on the calling thread (which must not be the main thread): program commands wait
  // for the main thread, the shell's own run here.
  ordered_json answer(const std::string& label, const std::string& cmd, const json& args);

  // Sends an event to every listening page. Callable from any thread; never waits for a page.
  void broadcast(std::string_view event, const ordered_json& payload);

  // A page of window `label` starts listening, within `limits`; `first` gets the message it hears first (or
  // nothing) and `start` its place in the log. Every allowed one is ended by one `stop_listening`.
  Listen start_listening(const std::string& label, const ListenLimits& limits, std::string* first, uint64_t* start);
  void stop_listening(const std::string& label);
  // Pages listening now.
  size_t listeners() const;
  std::shared_ptr<EventLog> event_log() const { return events_; }

  static std::string_view content_security_policy();

  // The channel of a desktop shell.
  std::string page_address(std::string_view origin, const std::string& label, const std::string& page) override;
  std::optional<std::string> caller(std::string_view token) const override;
  void call(const std::string& label, const std::string& cmd, std::string_view args,
            std::function<void(std::string)> done) override;
  std::optional<std::vector<std::string>> listen(const std::string& label) override;
  void unlisten(const std::string& label) override;
  void set_event_sink(std::function<void(const std::string& message)> sink) override;
  std::optional<PageFile> file(std::string_view path) const override;
  std::vector<std::pair<std::string, std::string>> file_headers() const override;

 private:
  ordered_json run_on_main(const std::string& cmd, const json& args);
  ordered_json shell_command(const std::string& label, const std::string& cmd, const json& args);

  App& app_;
  const Dispatcher& commands_;
  std::span<const WebAsset> assets_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<EventLog> events_;

  mutable std::mutex tokens_mutex_;
  std::map<std::string, std::string> tokens_;  // label -> token

  std::mutex sink_mutex_;
  std::function<void(const std::string&)> sink_;

  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;  // the updater's work for the channel, off the main thread
};

}  // namespace zuvra
