#include "platform/gtk/web_channel.h"

#include <libsoup/soup.h>

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace zuvra::gtk {

namespace {

constexpr char kHandler[] = "zuvra";
constexpr size_t kMaxMessage = 1 << 20;
// Every event reaches a listening page as a DOM event of this name, its message in `detail`.
constexpr char kPush[] = "window.dispatchEvent(new CustomEvent('zuvra-event', {detail: m}));";

bool own_page(WebKitWebView* view) {
  const gchar* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  return uri != nullptr && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/");
}

// Runs on the main thread: now when called there, else as soon as the loop gets to it.
void on_main_thread(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// A reply held until its answer comes: the page's promise takes the answer's JSON text.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  void answer(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

void answer_now(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& answer) {
  PendingReply(reply, jsc_value_get_context(message)).answer(answer);
}

// The refusals are fixed texts of ours: nothing in them needs escaping.
std::string refused(std::string_view why) { return "{\"ok\":false,\"error\":\"" + std::string(why) + "\"}"; }

// A string property of a message object, or nothing.
std::optional<std::string> text_of(JSCValue* message, const char* name) {
  if (!jsc_value_is_object(message)) return std::nullopt;
  JSCValue* value = jsc_value_object_get_property(message, name);
  std::optional<std::string> text;
  if (value != nullptr && jsc_value_is_string(value)) {
    gchar* s = jsc_value_to_string(value);
    if (s != nullptr) text = s;
    g_free(s);
  }
  if (value != nullptr) g_object_unref(value);
  return text;
}

bool has_property(JSCValue* message, const char* name) {
  return jsc_value_is_object(message) && jsc_value_object_has_property(message, name);
}

// A message's arguments as JSON text ("{}" when it has none); nothing when they are too large to take.
std::optional<std::string> args_of(JSCValue* message) {
  if (!has_property(message, "args")) return std::string("{}");
  JSCValue* args = jsc_value_object_get_property(message, "args");
  gchar* text = args != nullptr ? jsc_value_to_json(args, 0) : nullptr;
  std::optional<std::string> out;
  if (text != nullptr && std::strlen(text) <= kMaxMessage) out = text;
  g_free(text);
  if (args != nullptr) g_object_unref(args);
  return out;
}

}  // namespace

struct WebChannel::State {
  PageChannel& channel;
  std::function<void(std::function<void()>)> post;
  // Main thread only: every watched view, its window, and whether its page listens.
  struct View {
    std::string label;
    bool listening = false;
  };
  std::map<WebKitWebView*, View> views;
  std::atomic<int> listening{0};

  State(PageChannel& c, std::function<void(std::function<void()>)> p) : channel(c), post(std::move(p)) {}

  void stop_listening(WebKitWebView* view) {
    auto it = views.find(view);
    if (it == views.end() || !it->second.listening) return;
    it->second.listening = false;
    --listening;
    channel.unlisten(it->second.label);
  }

  void push(const std::string& message) {
    for (auto& [view, v] : views) {
      if (!v.listening || !own_page(view)) continue;
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&args, "{sv}", "m", g_variant_new_string(message.c_str()));
      webkit_web_view_call_async_javascript_function(view, kPush, -1, g_variant_builder_end(&args), nullptr, nullptr,
                                                     nullptr, nullptr, nullptr);
    }
  }
};

namespace {

// What a content manager's handler knows: its window, and its view once made.
struct Binding {
  std::shared_ptr<WebChannel::State> state;
  std::string label;
  WebKitWebView* view = nullptr;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  WebChannel::State& state = *b->state;
  // Only our own page in our own view speaks here.
  if (b->view == nullptr || state.views.count(b->view) == 0 || !own_page(b->view)) {
    answer_now(reply, message, refused("not a page of the program"));
    return TRUE;
  }
  // The token tells which window calls; it has to be the window the view belongs to.
  const auto token = text_of(message, "token");
  const auto label = token ? state.channel.caller(*token) : std::nullopt;
  if (!label || *label != b->label) {
    answer_now(reply, message, refused("missing or wrong token"));
    return TRUE;
  }
  if (has_property(message, "listen")) {
    auto& view = state.views[b->view];
    if (view.listening) {
      answer_now(reply, message, "{\"ok\":true,\"value\":[]}");
      return TRUE;
    }
    const auto heard = state.channel.listen(*label);
    if (!heard) {
      answer_now(reply, message, refused("events not allowed for this window"));
      return TRUE;
    }
    view.listening = true;
    ++state.listening;
    std::string list;
    for (const std::string& m : *heard) list += (list.empty() ? "" : ",") + m;
    answer_now(reply, message, "{\"ok\":true,\"value\":[" + list + "]}");
    return TRUE;
  }
  const auto cmd = text_of(message, "cmd");
  const auto args = args_of(message);
  if (!cmd || !args) {
    answer_now(reply, message, refused("expected {cmd, args}"));
    return TRUE;
  }
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  state.channel.call(*label, *cmd, *args, [pending](std::string answer) {
    on_main_thread([pending, answer = std::move(answer)] { pending->answer(answer); });
  });
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // A new document: what the one before listened to ends with it.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebChannel::State*>(data)->stop_listening(view);
}

void on_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<WebChannel::State*>(data)->stop_listening(view);
}

void on_view_gone(GtkWidget* widget, gpointer data) {
  auto* state = static_cast<WebChannel::State*>(data);
  WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  if (auto* binding = content != nullptr ? static_cast<Binding*>(g_object_get_data(G_OBJECT(content), "zuvra-binding"))
                                         : nullptr) {
    binding->view = nullptr;
  }
  state->stop_listening(view);
  state->views.erase(view);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<WebChannel::State*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  std::optional<PageFile> file;
  if (uri != nullptr && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/") && path != nullptr) {
    file = state->channel.file(path);
  }
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(file->body.data(), static_cast<gssize>(file->body.size()),
                                                             nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // The engine takes a bare media type here; the Content-Type header below says the rest.
  const std::string_view type = file->content_type.substr(0, file->content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : state->channel.file_headers()) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The headers replace what the response knew of its type (a style sheet without one does not apply).
  soup_message_headers_append(headers, "Content-Type", std::string(file->content_type).c_str());
  // The page asks for its script and style sheet in CORS mode ("crossorigin"): they are its own origin's.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

WebChannel::WebChannel(PageChannel& channel, std::function<void(std::function<void()>)> post)
    : channel_(channel), state_(std::make_shared<State>(channel, std::move(post))) {
  std::weak_ptr<State> weak = state_;
  channel_.set_event_sink([weak](const std::string& message) {
    auto state = weak.lock();
    // Nothing wakes the main thread while no page listens.
    if (!state || state->listening.load() == 0) return;
    state->post([weak, message] {
      if (auto s = weak.lock()) s->push(message);
    });
  });
}

WebChannel::~WebChannel() { channel_.set_event_sink(nullptr); }

void WebChannel::serve(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kPageScheme, &on_scheme_request, state_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

WebKitUserContentManager* WebChannel::content_for(const std::string& label) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* binding = new Binding{state_, label};
  g_object_set_data_full(G_OBJECT(content), "zuvra-binding", binding,
                         [](gpointer p) { delete static_cast<Binding*>(p); });
  g_signal_connect(content, "script-message-with-reply-received::zuvra", G_CALLBACK(&on_message), binding);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
  return content;
}

void WebChannel::watch(WebKitWebView* view, const std::string& label) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  if (auto* binding = static_cast<Binding*>(g_object_get_data(G_OBJECT(content), "zuvra-binding"))) {
    binding->view = view;
  }
  state_->views[view] = State::View{label};
  g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), state_.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&on_process_gone), state_.get());
  g_signal_connect(view, "destroy", G_CALLBACK(&on_view_gone), state_.get());
}

}  // namespace zuvra::gtk
