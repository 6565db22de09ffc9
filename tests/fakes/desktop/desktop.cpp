/*
 * Runs programs on a given X display, plays the tray watcher on the session bus, and reads windows
 * and pixels over a separate xcb connection. The watcher has a GLib main loop on its own thread:
 * bus callbacks there update atomics and a mutex-guarded item list, which the test thread polls
 * through eventually. The calls that query or click an item use the bus connection that start
 * opens, so start comes first. Pixels grabbed from the screen can be saved as a PNG assembled here
 * chunk by chunk.
 */
#include "fakes/desktop/desktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace zuvra::testing {

namespace {

// Builds the child's environment as a copy, so the test process keeps its own DISPLAY.
std::vector<std::string> environment_with_display(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The comparison covers the 8 characters from the start of the entry, so WAYLAND_DISPLAY=...
    // is kept and only DISPLAY itself is dropped. Adding the new value afterwards leaves exactly
    // one.
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  }
  env.push_back("DISPLAY=" + display);
  return env;
}

// Starts a program found through PATH with its output discarded, and returns its pid or -1. argv
// needs at least the program name, since args[0] is what gets looked up.
pid_t spawn(const std::vector<std::string>& argv, const std::string& display) {
  std::vector<std::string> env = environment_with_display(display);
  // These arrays hold pointers into the strings of env and a, so both vectors must stay alive and
  // unchanged until the spawn call returns. Each array ends with a null pointer, as exec expects.
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = argv;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp reports failure by its return value and may leave pid unspecified, hence the
  // reset to -1.
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace

// A failed spawn does not throw; it shows as started() being false, and the destructor then has
// nothing to do.
DisplayChild::DisplayChild(const std::vector<std::string>& argv, const std::string& display)
    : pid_(spawn(argv, display)) {}

// Asks the child to end, then polls so that it is reaped and leaves no zombie. After wait() the
// pid is -1 and this returns at once, which keeps the signal from hitting a process that has since
// been given the same pid.
DisplayChild::~DisplayChild() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Some desktop programs quit their main loop from inside the signal handler, which can deadlock on a lock the
  // interrupted code holds (xfce4-panel does): one that has not ended in a while is killed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // With WNOHANG the result is 0 only while the child still runs; its pid (reaped) or -1 (error)
  // ends the loop.
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    // SIGKILL cannot be caught or ignored, so the wait after it may block without a time limit.
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Blocks with no time limit. A child ended by a signal gives -1, as does one that never started or
// was already waited for.
int DisplayChild::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // The child is reaped, so its pid is forgotten before the destructor could signal it.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program that could not be started gives false without waiting.
bool run_on_display(const std::vector<std::string>& argv, const std::string& display) {
  DisplayChild child(argv, display);
  return child.started() && child.wait() == 0;
}

// Walks PATH entry by entry, with a plain default when it is unset. Empty entries are skipped:
// "/usr/bin::/bin" checks two folders.
bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // start may equal the size, after a trailing colon or for an empty PATH; substr then gives an
  // empty entry and the loop ends.
  while (start <= p.size()) {
    const size_t end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

namespace {

// One panel along the top: a separator that takes the free room, the tray, and a clock where asked (at the right
// end, else the tray is there). @DARK@, @SIZE@ and @CLOCK@ stand for what the options say.
constexpr char kPanelConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="@DARK@"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="@SIZE@"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>@CLOCK@
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray"/>
    <property name="plugin-3" type="string" value="clock"/>
  </property>
</channel>
)";

// Fills each mark of the template once. With a height of 30, @SIZE@ becomes 30; without a clock,
// @CLOCK@ becomes nothing and plugin 3 stays defined but is not placed in the panel.
std::string panel_config(const PanelOptions& options) {
  std::string config = kPanelConfig;
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"@DARK@", options.dark ? "true" : "false"},
        {"@SIZE@", std::to_string(kPanelHeight)},
        {"@CLOCK@", options.clock ? "\n        <value type=\"int\" value=\"3\"/>" : ""}}) {
    // Each mark must be present in the template: if find fails, replace throws out_of_range.
    config.replace(config.find(mark), mark.size(), value);
  }
  return config;
}

}  // namespace

// The order matters: the layout is written first, then a running settings daemon is brought in
// line, and only then is the panel started, so that it starts with the chosen options.
std::unique_ptr<DisplayChild> start_xfce_panel(const std::string& display, const PanelOptions& options) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An empty variable counts as unset, since the path would otherwise be relative to the current
  // folder.
  if (config == nullptr || *config == '\0') return nullptr;
  const auto dir = std::filesystem::path(config) / "xfce4" / "xfconf" / "xfce-perchannel-xml";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream(dir / "xfce4-panel.xml") << panel_config(options);
  // The settings daemon reads the file once, when a first panel on this session bus asks for it, and keeps what it
  // read: a later panel takes what may differ from the daemon.
  if (on_session_bus("org.xfce.Xfconf")) {
    // The -n flag creates a property the daemon does not have yet. The list ends in -p so that the
    // property path inserted next becomes its value.
    const std::vector<std::string> query = {"xfconf-query", "-c", "xfce4-panel", "-n", "-p"};
    std::vector<std::string> dark = query, plugins = query;
    dark.insert(dark.end(), {"/panels/dark-mode", "-t", "bool", "-s", options.dark ? "true" : "false"});
    // The -a flag makes the value an array, and each -t and -s pair adds one element: 1 is the
    // separator, 2 the tray and 3, added below, the clock.
    plugins.insert(plugins.end(), {"/panels/panel-1/plugin-ids", "-a", "-t", "int", "-s", "1", "-t", "int", "-s", "2"});
    if (options.clock) plugins.insert(plugins.end(), {"-t", "int", "-s", "3"});
    if (!run_on_display(dark, display) || !run_on_display(plugins, display)) return nullptr;
  }
  std::vector<std::string> argv = {"xfce4-panel"};
  // Going through env sets the theme for the panel alone. env replaces itself with the panel, so
  // the pid held by the returned object is still the panel's.
  if (!options.theme.empty()) argv.insert(argv.begin(), {"env", "GTK_THEME=" + options.theme});
  return std::make_unique<DisplayChild>(argv, display);
}

// Asks the bus itself with NameHasOwner, which does not start a service that is absent. No bus, an
// error or a reply later than 5 seconds all give false.
bool on_session_bus(const std::string& name) {
  // Checked first because GLib may find or launch a session bus in other ways when the variable is
  // missing.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // The "b" format writes a gboolean, which is as wide as an int, so a C++ bool must not be passed
  // here.
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned != FALSE;
}

// The check runs before the clock is read, so it is tried at least once even with no patience, and
// again after the last sleep. The call can therefore outlast patience by one sleep and the time of
// a check.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (true) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// --- the watcher ------------------------------------------------------------------------------------------------

namespace {

// GDBus checks incoming calls against this description before on_method sees them, so the single
// string argument can be unpacked without a type test. Its only interface is the one start
// registers as interfaces[0].
constexpr char kWatcherXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

}  // namespace

// What the test thread and the loop thread share. The callbacks get a pointer to it and run on the
// loop thread; items is read and written under mutex, while name_state and the owner's counters
// are atomic.
struct FakeWatcher::State {
  FakeWatcher* owner = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint name_id = 0;
  guint signal_id = 0;
  std::atomic<int> name_state{0};  // 0 waiting, 1 had, -1 lost
  std::mutex mutex;
  std::vector<std::string> items;

  // Handles both registration methods: an item is recorded, a host is acknowledged and otherwise
  // ignored.
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // Some items register with an object path instead of a bus name, and then the caller's own
      // bus name is used. "/org/example/item" sent by ":1.42" is stored as ":1.42", while
      // "org.example.Item" is stored as it is.
      std::string name = service != nullptr && service[0] != '/' ? service : sender;
      {
        std::lock_guard<std::mutex> l(self->mutex);
        self->items.push_back(name);
      }
      // Counted after the name is in the list, so a test that sees the count rise can already find
      // the item.
      ++self->owner->registrations_;
    }
    // Both methods return nothing, but the caller still waits for a reply, so an empty one is
    // sent.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Claims that a host is registered, because an item may stay hidden or fall back to another kind
  // of icon without one. The last branch serves the remaining property, the item list, built under
  // the lock.
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard<std::mutex> l(self->mutex);
    for (const auto& i : self->items) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
  }

  // Counts the signal from any sender, since the subscription in start names neither a sender nor
  // an object path.
  static void on_new_icon(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          gpointer data) {
    ++static_cast<State*>(data)->owner->new_icons_;
  }
};

// The watcher cannot be copied or moved, so this back pointer stays valid for the life of the
// state.
FakeWatcher::FakeWatcher() : state_(std::make_unique<State>()) { state_->owner = this; }

// The name is given up first, because stop needs the loop still running to do it. The loop thread
// is then ended and joined before the bus objects are released, so no callback can run on state
// being torn down. The context goes last, as the loop and connection use it.
FakeWatcher::~FakeWatcher() {
  stop();
  State& s = *state_;
  if (s.loop != nullptr) {
    g_main_loop_quit(s.loop);
    if (s.thread.joinable()) s.thread.join();
    g_main_loop_unref(s.loop);
  }
  if (s.signal_id != 0) g_dbus_connection_signal_unsubscribe(s.bus, s.signal_id);
  if (s.object_id != 0) g_dbus_connection_unregister_object(s.bus, s.object_id);
  if (s.node != nullptr) g_dbus_node_info_unref(s.node);
  if (s.bus != nullptr) g_object_unref(s.bus);
  if (s.context != nullptr) g_main_context_unref(s.context);
}

// The first successful call opens the connection and starts the loop thread; a later one, after
// stop, reuses both and only claims the name again. This lets a test play a panel that quits and
// comes back.
bool FakeWatcher::start() {
  State& s = *state_;
  if (s.bus == nullptr) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) return false;
    s.context = g_main_context_new();
    // GDBus delivers method calls and signals to the context that was the thread default at
    // registration. Pushing this one first sends the callbacks to the loop thread instead of the
    // test's default context.
    g_main_context_push_thread_default(s.context);
    // A private connection, not the process-wide one from g_bus_get_sync, so the watcher has its
    // own unique name even when the program under test runs in the same process.
    s.bus = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (s.bus != nullptr) {
      s.node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      // There is no setter, since the interface declares its properties read-only.
      static const GDBusInterfaceVTable vtable = {&State::on_method, &State::on_property, nullptr, {}};
      s.object_id = g_dbus_connection_register_object(s.bus, "/StatusNotifierWatcher", s.node->interfaces[0],
                                                      &vtable, &s, nullptr, nullptr);
      s.signal_id = g_dbus_connection_signal_subscribe(s.bus, nullptr, "org.kde.StatusNotifierItem", "NewIcon",
                                                       nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       &State::on_new_icon, &s, nullptr);
    }
    g_main_context_pop_thread_default(s.context);
    if (s.bus == nullptr) return false;
    s.loop = g_main_loop_new(s.context, FALSE);
    // The context is made the default of the loop thread too, so that the name request run there
    // gets its callbacks there.
    s.thread = std::thread([&s] {
      g_main_context_push_thread_default(s.context);
      g_main_loop_run(s.loop);
      g_main_context_pop_thread_default(s.context);
    });
  }
  // Reset before the request, or the result of an earlier start would end the wait below at once.
  s.name_state = 0;
  // Runs once on the loop thread, where name_id is also cleared by stop. The request returns
  // immediately, and one of the two callbacks later reports the outcome in name_state.
  auto own = [](gpointer data) -> gboolean {
    auto* st = static_cast<State*>(data);
    st->name_id = g_bus_own_name_on_connection(
        st->bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer d) { static_cast<State*>(d)->name_state = 1; },
        [](GDBusConnection*, const gchar*, gpointer d) { static_cast<State*>(d)->name_state = -1; }, st, nullptr);
    return G_SOURCE_REMOVE;
  };
  g_main_context_invoke(s.context, own, &s);
  // The wait ends on either outcome, so the second test separates a name that was had from one
  // that was refused. A name already owned by another program is not taken over and gives false.
  return eventually([&] { return s.name_state != 0; }, std::chrono::seconds(5)) && s.name_state == 1;
}

// Releases the name on the loop thread, where it was requested, and keeps the connection for a
// later start. Without an earlier start there is no context and nothing to do.
void FakeWatcher::stop() {
  State& s = *state_;
  if (s.context == nullptr) return;
  std::atomic<bool> done{false};
  struct Job {
    State* s;
    std::atomic<bool>* done;
  } job{&s, &done};
  g_main_context_invoke(
      s.context,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        if (j->s->name_id != 0) g_bus_unown_name(j->s->name_id);
        j->s->name_id = 0;
        *j->done = true;
        return G_SOURCE_REMOVE;
      },
      &job);
  eventually([&] { return done.load(); }, std::chrono::seconds(5));
  // Forgotten so that wait_item after a restart sees new registrations only. The counters are not
  // reset: registrations() goes on from its earlier value.
  std::lock_guard<std::mutex> l(s.mutex);
  s.items.clear();
}

// Returns the newest entry but leaves it in the list, so a second call gives the same item at once
// and does not wait for another. To await a further registration, watch registrations().
std::optional<std::string> FakeWatcher::wait_item(std::chrono::milliseconds patience) {
  std::optional<std::string> out;
  eventually(
      [&] {
        std::lock_guard<std::mutex> l(state_->mutex);
        if (!state_->items.empty()) out = state_->items.back();
        return out.has_value();
      },
      patience);
  return out;
}

// Reads the property from the item over the bus, waiting up to 5 seconds. A failed call and an
// empty list of pixmaps both give nullopt.
std::optional<FakeWatcher::Pixmap> FakeWatcher::icon(const std::string& item) {
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  std::optional<Pixmap> out;
  GVariantIter* iter = nullptr;
  // The property is an array of width, height and bytes. Asking for another type than the boxed
  // value holds is an error in GLib, so the item must follow the StatusNotifierItem layout.
  g_variant_get(boxed, "a(iiay)", &iter);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  // Taken once, for the first size only. g_variant_iter_loop frees the previous value on its next
  // turn; as there is none, bytes is released by hand below.
  if (g_variant_iter_loop(iter, "(ii@ay)", &w, &h, &bytes)) {
    gsize n = 0;
    const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    // data points into the variant's memory, so the bytes are copied before it is released.
    out = Pixmap{w, h, std::vector<uint8_t>(data, data + n)};
    g_variant_unref(bytes);
  }
  g_variant_iter_free(iter);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return out;
}

// Returns the title only; the icon name, pixmaps and longer text of the tooltip are unpacked
// because the format must cover the whole structure. A failed call gives nullopt, an empty title
// an empty string.
std::optional<std::string> FakeWatcher::tooltip(const std::string& item) {
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  const gchar *icon = nullptr, *title = nullptr, *text = nullptr;
  GVariantIter* pixmaps = nullptr;
  g_variant_get(boxed, "(&sa(iiay)&s&s)", &icon, &pixmaps, &title, &text);
  // The strings taken with "&s" belong to boxed, so the copy is made before boxed is released.
  std::string out = title != nullptr ? title : "";
  g_variant_iter_free(pixmaps);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return out;
}

// Uses GetAll, so the names come from one reply. The loop runs to its end, where
// g_variant_iter_loop has released each value itself.
std::optional<std::vector<std::string>> FakeWatcher::property_names(const std::string& item) {
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  std::vector<std::string> names;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a{sv})", &iter);
  const gchar* name = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_loop(iter, "{&sv}", &name, &value)) names.emplace_back(name);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return names;
}

// Sends two integers, the form shared by Activate, SecondaryActivate and ContextMenu. True means
// the item replied, not that anything became visible; an error or 5 seconds of silence gives
// false.
bool FakeWatcher::call(const std::string& item, const std::string& method, int x, int y) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(state_->bus, item.c_str(), "/StatusNotifierItem",
                                                "org.kde.StatusNotifierItem", method.c_str(),
                                                g_variant_new("(ii)", x, y), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// --- windows ----------------------------------------------------------------------------------------------------

WindowInspector::WindowInspector(const std::string& display) {
  // xcb reports a failed connection as an error state on the returned object, which still has to
  // be disconnected. c_ then stays null and ok() is false.
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (c == nullptr || xcb_connection_has_error(c)) {
    if (c != nullptr) xcb_disconnect(c);
    return;
  }
  c_ = c;
  // The root of the first screen, which is also the one whose size screen() uses.
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
}

WindowInspector::~WindowInspector() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

// The 0 means the atom is created if the server does not know it, so XCB_NONE signals a failed
// request. Each call is a round trip, and xcb replies are freed with free throughout.
xcb_atom_t WindowInspector::atom(const std::string& name) {
  auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.c_str()),
                                  nullptr);
  if (r == nullptr) return XCB_NONE;
  const xcb_atom_t a = r->atom;
  std::free(r);
  return a;
}

std::string WindowInspector::atom_name(xcb_atom_t a) {
  auto* r = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr);
  if (r == nullptr) return {};
  // The name in the reply has no terminating null, so its length is passed.
  std::string out(xcb_get_atom_name_name(r), static_cast<size_t>(xcb_get_atom_name_name_length(r)));
  std::free(r);
  return out;
}

// Walks down from w, through window manager frames, until it meets a window that carries the pid.
// That window is taken as the client and its children are not searched, so inner windows of a
// toolkit are not listed separately.
void WindowInspector::collect(xcb_window_t w, pid_t pid, std::vector<Info>& out) {
  auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
  if (tree == nullptr) return;
  const xcb_window_t* kids = xcb_query_tree_children(tree);
  const int n = xcb_query_tree_children_length(tree);
  const xcb_atom_t pid_atom = atom("_NET_WM_PID");
  for (int i = 0; i < n; ++i) {
    const xcb_window_t k = kids[i];
    auto* p = xcb_get_property_reply(c_, xcb_get_property(c_, 0, k, pid_atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    // A window without the property gives a length of 0, so the length is tested before the value
    // is read.
    const bool ours = p != nullptr && xcb_get_property_value_length(p) == 4 &&
                      *static_cast<uint32_t*>(xcb_get_property_value(p)) == static_cast<uint32_t>(pid);
    std::free(p);
    if (!ours) {
      collect(k, pid, out);
      continue;
    }
    auto* attr = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, k), nullptr);
    const bool viewable = attr != nullptr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attr);
    // Viewable means that the window and all its ancestors are mapped, so a minimized or withdrawn
    // window is left out.
    if (!viewable) continue;
    Info info;
    info.id = k;
    info.viewable = true;
    if (auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, k), nullptr)) {
      info.width = g->width;
      info.height = g->height;
      std::free(g);
    }
    // Geometry gives a position relative to the parent, often a frame, so the window's origin is
    // translated to the root. A window at 4,24 in a borderless frame at 100,50 is reported at
    // 104,74.
    if (auto* t = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, k, root_, 0, 0), nullptr)) {
      info.x = t->dst_x;
      info.y = t->dst_y;
      std::free(t);
    }
    // The 256 counts 32-bit units, so up to 1024 bytes of the title are read.
    auto* name = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, k, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 256), nullptr);
    if (name != nullptr) {
      info.title.assign(static_cast<const char*>(xcb_get_property_value(name)),
                        static_cast<size_t>(xcb_get_property_value_length(name)));
      std::free(name);
    }
    // Both properties are lists of atoms, read alike into their own list, up to 64 each. The reply
    // length is in bytes and an atom takes 4, so 12 bytes are 3 names.
    for (auto [prop, list] : {std::pair{"_NET_WM_STATE", &info.states}, std::pair{"_NET_WM_WINDOW_TYPE", &info.types}}) {
      auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, k, atom(prop), XCB_ATOM_ATOM, 0, 64), nullptr);
      if (r == nullptr) continue;
      const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
      const int count = xcb_get_property_value_length(r) / 4;
      for (int j = 0; j < count; ++j) list->push_back(atom_name(atoms[j]));
      std::free(r);
    }
    out.push_back(std::move(info));
  }
  std::free(tree);
}

std::vector<WindowInspector::Info> WindowInspector::windows_of(pid_t pid) {
  std::vector<Info> out;
  if (c_ != nullptr) collect(root_, pid, out);
  return out;
}

// Counting stops at 64, enough to tell a drawn window from a blank one, so the result lies between
// 0 and 64.
size_t WindowInspector::colours(xcb_window_t w) {
  auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
  if (g == nullptr) return 0;
  const uint16_t width = g->width, height = g->height;
  std::free(g);
  // The server refuses an image of a window that is not viewable or lies partly off the screen,
  // and the result is then 0.
  auto* img = xcb_get_image_reply(
      c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, width, height, ~0u), nullptr);
  if (img == nullptr) return 0;
  const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(img));
  const int n = xcb_get_image_data_length(img) / 4;
  std::set<uint32_t> seen;
  // The top byte is padding or alpha and is masked off, so 0xff102030 and 0x00102030 count as one
  // colour.
  for (int i = 0; i < n && seen.size() < 64; ++i) seen.insert(data[i] & 0xffffff);
  std::free(img);
  return seen.size();
}

xcb_window_t WindowInspector::active_window() {
  if (c_ == nullptr) return XCB_NONE;
  auto* r = xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr);
  xcb_window_t out = XCB_NONE;
  // The length test covers an unset property, whose reply has no value to read.
  if (r != nullptr && xcb_get_property_value_length(r) == 4) out = *static_cast<xcb_window_t*>(xcb_get_property_value(r));
  std::free(r);
  return out;
}

std::vector<uint32_t> WindowInspector::root_cardinals(const std::string& property) {
  return cardinals(root_, property);
}

// Accepts any property type and reads at most 256 values; a longer list is cut there.
std::vector<uint32_t> WindowInspector::cardinals(xcb_window_t w, const std::string& property) {
  std::vector<uint32_t> out;
  if (c_ == nullptr) return out;
  auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                                   nullptr);
  // An unset property has format 0 and ends here too, as do lists of 8-bit or 16-bit values, which
  // would be misread as words.
  if (r != nullptr && r->format != 32) {
    std::free(r);
    return out;
  }
  if (r != nullptr) {
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
    out.assign(v, v + xcb_get_property_value_length(r) / 4);
  }
  std::free(r);
  return out;
}

// Clips the rectangle first, because the server rejects an image request that reaches beyond the
// root window. With x = -10 and width = 50 the result starts at 0 and is 40 wide; a rectangle
// wholly outside gives empty pixels.
WindowInspector::Pixels WindowInspector::screen(int x, int y, int width, int height) {
  Pixels p;
  if (c_ == nullptr) return p;
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  const int x0 = std::max(0, x), y0 = std::max(0, y);
  const int x1 = std::min<int>(s->width_in_pixels, x + width), y1 = std::min<int>(s->height_in_pixels, y + height);
  if (x1 <= x0 || y1 <= y0) return p;
  auto* img = xcb_get_image_reply(
      c_,
      xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(x0), static_cast<int16_t>(y0),
                    static_cast<uint16_t>(x1 - x0), static_cast<uint16_t>(y1 - y0), ~0u),
      nullptr);
  if (img == nullptr) return p;
  const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(img));
  const size_t n = static_cast<size_t>(xcb_get_image_data_length(img)) / 4;
  // The clipped origin is returned along with the size, so a caller can map an index back to
  // screen coordinates.
  p = Pixels{x0, y0, x1 - x0, y1 - y0, {}};
  p.rgb.reserve(n);
  for (size_t i = 0; i < n; ++i) p.rgb.push_back(data[i] & 0xffffff);
  std::free(img);
  return p;
}

bool WindowInspector::selection_owned(const std::string& name) {
  if (c_ == nullptr) return false;
  auto* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atom(name)), nullptr);
  const bool owned = r != nullptr && r->owner != XCB_NONE;
  std::free(r);
  return owned;
}

// Gives 0 when the window cannot be read; free accepts the null reply.
int WindowInspector::depth(xcb_window_t w) {
  auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
  const int d = g != nullptr ? g->depth : 0;
  std::free(g);
  return d;
}

// Unlike screen(), this does not clip: a rectangle reaching off the screen is refused by the
// server and gives an empty picture.
WindowInspector::Picture WindowInspector::grab(int x, int y, int width, int height) {
  Picture picture;
  auto* img = xcb_get_image_reply(c_,
                                  xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(x),
                                                static_cast<int16_t>(y), static_cast<uint16_t>(width),
                                                static_cast<uint16_t>(height), ~0u),
                                  nullptr);
  if (img == nullptr) return picture;
  const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(img));
  if (xcb_get_image_data_length(img) >= width * height * 4) {  // 24-bit depth: one 32-bit word a pixel, 0xRRGGBB
    picture.width = width;
    picture.height = height;
    picture.rgb.reserve(static_cast<size_t>(width) * height * 3);
    for (int i = 0; i < width * height; ++i) {
      // Split into red, green and blue bytes: 0x336699 becomes 0x33, 0x66, 0x99. The cast drops
      // the higher bits.
      picture.rgb.push_back(static_cast<uint8_t>(data[i] >> 16));
      picture.rgb.push_back(static_cast<uint8_t>(data[i] >> 8));
      picture.rgb.push_back(static_cast<uint8_t>(data[i]));
    }
  }
  std::free(img);
  return picture;
}

namespace {

// PNG stores numbers with the highest byte first, whatever the machine's order: 640 is written as
// 00 00 02 80.
void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The length counts the body alone, while the checksum covers the four type letters and the body.
// IEND therefore has length 0 but still a checksum.
void put_chunk(std::string& out, const char* type, const std::string& body) {
  put_be32(out, static_cast<uint32_t>(body.size()));
  const std::string typed = std::string(type, 4) + body;
  out += typed;
  put_be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
}

}  // namespace

// Needs picture.rgb to hold width * height * 3 bytes, as grab() fills it. An empty picture is
// refused before a file is created.
bool write_png(const std::string& path, const WindowInspector::Picture& picture) {
  if (picture.width <= 0 || picture.height <= 0) return false;
  std::string raw;  // each row: filter type 0, then its pixels
  for (int y = 0; y < picture.height; ++y) {
    // The filter byte makes a row 1 + 3 * width bytes long, so a 100 by 50 picture gives 50 * 301
    // = 15050 bytes before compression.
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(&picture.rgb[static_cast<size_t>(y) * picture.width * 3]),
               static_cast<size_t>(picture.width) * 3);
  }
  // compressBound gives the worst case, so the buffer is large enough. compress2 then sets
  // packed_size to the bytes used, and the string is cut to that.
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                raw.size(), 6) != Z_OK) {
    return false;
  }
  packed.resize(packed_size);
  std::string header;
  put_be32(header, static_cast<uint32_t>(picture.width));
  put_be32(header, static_cast<uint32_t>(picture.height));
  // The length is given because the string holds null bytes and would otherwise end at the first.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  std::ofstream file(path, std::ios::binary);
  file.write(png.data(), static_cast<std::streamsize>(png.size()));
  // The stream turns false when the file could not be opened or the write failed.
  return static_cast<bool>(file);
}

}  // namespace zuvra::testing
