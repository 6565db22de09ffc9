// How a desktop shell's pages reach the back end inside the process, without a network: the program's side of the
// channel, as the shell sees it. The shell serves the pages from a scheme of its own, hands each page's messages to
// `call` once it has checked where they came from, and pushes the events it is given to the pages that listen.
//
// The rules are the web bridge's: each window's page address carries a random token of its own, every message
// carries it back, and the token tells which window calls (compared in constant time with every window's token);
// the shell's own commands ("shell:...") keep each window's permissions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvra {

// An embedded file of the pages: its bytes (which live as long as the program) and its content type.
struct PageFile {
  std::string_view body;
  std::string_view content_type;
};

class PageChannel {
 public:
  virtual ~PageChannel() = default;

  // The address a window opens: `page` ("index.html?mode=toast&msg=Hi") under `origin`, with a new token for the
  // window; an earlier token of the window stops working.
  virtual std::string page_address(std::string_view origin, const std::string& label, const std::string& page) = 0;
  // The window a page's token belongs to, or nothing.
  virtual std::optional<std::string> caller(std::string_view token) const = 0;
  // Runs a command of window `label`'s page with its arguments (a JSON object's text) later, never before this
  // returns, and hands its answer ({ok, value} or {ok: false, error}, as JSON text) to `done` exactly once, on the
  // main thread or on a thread of the channel's own.
  virtual void call(const std::string& label, const std::string& cmd, std::string_view args,
                    std::function<void(std::string answer)> done) = 0;
  // A page of window `label` starts hearing every event: the messages it hears first, or nothing when the window
  // may not listen. Every `listen` is ended by one `unlisten` when the page goes.
  virtual std::optional<std::vector<std::string>> listen(const std::string& label) = 0;
  virtual void unlisten(const std::string& label) = 0;
  // Where every event goes from now on, as the message a page hears ({"event": name, "payload": value} as JSON
  // text); called on any thread, never while the channel waits for a page.
  virtual void set_event_sink(std::function<void(const std::string& message)> sink) = 0;
  // An embedded file by the path a page asks for (the pages' path fallback applies), or nothing.
  virtual std::optional<PageFile> file(std::string_view path) const = 0;
  // The headers every file is served with (the Content-Security-Policy among them).
  virtual std::vector<std::pair<std::string, std::string>> file_headers() const = 0;
};

}  // namespace zuvra
