// The pages' way to the back end inside the process (platform/page_channel.h) for the GTK shell's web views: the
// pages come from a scheme of our own ("zuvra://app/..."), commands travel as WebKit script messages with a reply,
// and events are pushed into the listening pages. Nothing runs while nothing happens: no socket, no timer.
//
// A message is taken only from a view of ours whose page is on our own origin and only with the token of that
// view's window; a page that navigates away (which the shell refuses anyway) hears nothing more.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/page_channel.h"

namespace zuvra::gtk {

inline constexpr char kPageScheme[] = "zuvra";
inline constexpr char kPageOrigin[] = "zuvra://app";

class WebChannel {
 public:
  // `channel` must outlive every view; `post` runs a task on the main thread later (from any thread).
  WebChannel(PageChannel& channel, std::function<void(std::function<void()>)> post);
  ~WebChannel();
  WebChannel(const WebChannel&) = delete;
  WebChannel& operator=(const WebChannel&) = delete;

  PageChannel& channel() { return channel_; }

  // Serves the pages from our scheme in a new web context (main thread).
  void serve(WebKitWebContext* context);
  // A new content manager for window `label`'s view, with our message handler (a new reference).
  WebKitUserContentManager* content_for(const std::string& label);
  // Follows the view made with that content manager: what it listens to, and where its page is (main thread).
  void watch(WebKitWebView* view, const std::string& label);

  struct State;

 private:
  PageChannel& channel_;
  std::shared_ptr<State> state_;
};

}  // namespace zuvra::gtk
