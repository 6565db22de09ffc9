/*
 * Shows a tray icon as a StatusNotifierItem on the session bus, with a GtkStatusIcon in its place
 * when there is no bus or watcher or when registration fails. A new image, template flag or theme
 * goes through refresh(), which works out the shown image, publishes it in Readable, signals the
 * host and updates the fallback. Property reads are answered on the bus's thread from Readable,
 * under its lock; the rest of State has no lock and belongs to the main thread. Clicks from both
 * kinds of icon meet in click().
 */
#include "platform/gtk/tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuvra::gtk {

namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

// The item has no menu (no Menu property): a host that knows the right button sends it as ContextMenu.
constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The theme's foreground colour of ordinary window content, as 8-bit RGB.
std::array<uint8_t, 3> theme_foreground() {
  // No widget is needed: a path of a window with the class "background" lets the theme's rules for
  // such a window give the colour. Position -1 means the path's last element.
  GtkWidgetPath* path = gtk_widget_path_new();
  gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
  gtk_widget_path_iter_add_class(path, -1, "background");
  GtkStyleContext* context = gtk_style_context_new();
  gtk_style_context_set_path(context, path);
  gtk_style_context_set_screen(context, gdk_screen_get_default());
  GdkRGBA c{1, 1, 1, 1};
  gtk_style_context_get_color(context, GTK_STATE_FLAG_NORMAL, &c);
  g_object_unref(context);
  gtk_widget_path_unref(path);
  const auto byte = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return {byte(c.red), byte(c.green), byte(c.blue)};
}

// A template image as a panel shows it: the shapes in the theme's foreground colour, over a thin outline of the
// opposite lightness, so that they read on a panel of either lightness whatever the theme says (a panel may be dark
// by its own setting under a light theme, and its background cannot be asked).
TrayImage template_look(const TrayImage& drawn, const std::array<uint8_t, 3>& fg) {
  TrayImage shown = drawn;
  const size_t w = drawn.width, h = drawn.height;
  // An empty image or a buffer shorter than four bytes a pixel comes back as it was, since the
  // loops below index by width and height.
  if (w == 0 || h == 0 || drawn.rgba.size() < w * h * 4) return shown;
  // Luma in whole numbers: the weights add up to 1000, hence 128 * 1000. White gives 255000 and
  // counts as light, so its outline is black; (46, 52, 54) gives 50434 and gets a white one.
  const bool light = 299 * fg[0] + 587 * fg[1] + 114 * fg[2] > 128 * 1000;
  const double outline = light ? 0.0 : 255.0;
  constexpr double kOutlineAlpha = 0.85;
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      // The outline: the shapes grown by a pixel.
      uint8_t around = 0;
      // Finds the largest alpha in the 3x3 block, cut off at the image's edges; y - 1 on an
      // unsigned 0 would wrap. It reads drawn, because shown is already partly overwritten.
      for (size_t ny = y > 0 ? y - 1 : 0; ny <= std::min(h - 1, y + 1); ++ny) {
        for (size_t nx = x > 0 ? x - 1 : 0; nx <= std::min(w - 1, x + 1); ++nx) {
          around = std::max(around, drawn.rgba[(ny * w + nx) * 4 + 3]);
        }
      }
      const double a = drawn.rgba[(y * w + x) * 4 + 3] / 255.0;
      // The shape lies over its outline, which gets only the coverage the shape leaves free.
      // Beside a solid pixel, a clear one has a = 0 and o = 0.85, so it becomes pure outline with
      // alpha 217; a solid pixel has o = 0 and stays the foreground at 255.
      const double o = around / 255.0 * kOutlineAlpha * (1.0 - a);
      const double out = a + o;
      uint8_t* p = &shown.rgba[(y * w + x) * 4];
      for (int c = 0; c < 3; ++c) {
        // The colours are not premultiplied, so the mix is divided by the total coverage: alpha
        // 128 next to a solid pixel, white over black, gives 138 with alpha 236. With no coverage
        // the division is left out.
        p[c] = out > 0 ? static_cast<uint8_t>(std::lround((fg[c] * a + outline * o) / out)) : fg[c];
      }
      p[3] = static_cast<uint8_t>(std::lround(std::clamp(out, 0.0, 1.0) * 255));
    }
  }
  return shown;
}


// What the item's properties read, shared with the bus's own thread. A panel reads them all after every NewIcon:
// answered there, a change of the icon costs the main thread no wake-up and the bus thread no hand-over to it and
// back. The main thread replaces the values; readers take them under the lock.
struct Readable {
  std::mutex mutex;
  // Set in DesktopTray's constructor before the filter is installed, and not changed after that.
  std::string id;
  GVariant* pixmaps = nullptr;  // a(iiay), owned
  GVariant* tooltip = nullptr;  // (sa(iiay)ss), owned

  Readable() = default;
  Readable(const Readable&) = delete;
  Readable& operator=(const Readable&) = delete;
  ~Readable() {
    if (pixmaps != nullptr) g_variant_unref(pixmaps);
    if (tooltip != nullptr) g_variant_unref(tooltip);
  }

  // Takes the new value (a floating or owned reference).
  void replace(GVariant* Readable::*which, GVariant* value) {
    // A value fresh from g_variant_new is floating; sinking makes that reference this field's own,
    // to be dropped by the next replace() or the destructor.
    g_variant_ref_sink(value);
    GVariant* old = nullptr;
    {
      std::lock_guard<std::mutex> l(mutex);
      old = std::exchange(this->*which, value);
    }
    // Dropped outside the lock, which the bus's thread may be waiting for. A reader that took the
    // old value holds its own reference to it.
    if (old != nullptr) g_variant_unref(old);
  }

  // A new reference to the named property's value, or nullptr for a name the item does not have.
  GVariant* property(std::string_view p) {
    // Every value leaves with a full reference, so callers release constants and stored values in
    // the same way. The constants need no lock.
    if (p == "Category") return g_variant_ref_sink(g_variant_new_string("ApplicationStatus"));
    if (p == "Title") return g_variant_ref_sink(g_variant_new_string("Zuvra"));
    if (p == "Status") return g_variant_ref_sink(g_variant_new_string("Active"));
    if (p == "WindowId") return g_variant_ref_sink(g_variant_new_int32(0));
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName") {
      return g_variant_ref_sink(g_variant_new_string(""));
    }
    if (p == "ItemIsMenu") return g_variant_ref_sink(g_variant_new_boolean(FALSE));
    std::lock_guard<std::mutex> l(mutex);
    if (p == "Id") return g_variant_ref_sink(g_variant_new_string(id.c_str()));
    // The reference is taken under the lock: between reading the pointer and g_variant_ref,
    // replace() could otherwise free the value.
    if (p == "IconPixmap" && pixmaps != nullptr) return g_variant_ref(pixmaps);
    if (p == "ToolTip" && tooltip != nullptr) return g_variant_ref(tooltip);
    return nullptr;
  }
};

// The names GetAll answers with. A new property has to be added here, in kIntrospection and in
// Readable::property(); one for which property() gives nullptr is left out of the answer.
constexpr std::array<const char*, 11> kProperties = {"Category",   "Id",         "Title",           "Status",
                                                     "WindowId",   "IconName",   "IconPixmap",      "OverlayIconName",
                                                     "AttentionIconName", "ToolTip", "ItemIsMenu"};

// Runs on the bus's thread for every message: reads of the item's properties are answered there and go no
// further; everything else passes on to the registered object as usual.
GDBusMessage* answer_property_reads(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                    gpointer data) {
  // The connection is the process's shared one, so the filter also sees other objects' traffic and
  // outgoing messages. Returning the message passes it on unchanged.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_path(message), kItemPath) != 0 ||
      g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.DBus.Properties") != 0) {
    return message;
  }
  Readable& readable = **static_cast<std::shared_ptr<Readable>*>(data);
  const char* member = g_dbus_message_get_member(message);
  GVariant* body = g_dbus_message_get_body(message);
  GVariant* answer = nullptr;
  // The type is checked first because g_variant_get needs a body that fits its format. With & the
  // strings are borrowed from the body and are valid only while the message is.
  if (g_strcmp0(member, "GetAll") == 0 && body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
    const char* interface = nullptr;
    g_variant_get(body, "(&s)", &interface);
    if (g_strcmp0(interface, kItemInterface) != 0) return message;
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
    for (const char* name : kProperties) {
      if (GVariant* value = readable.property(name)) {
        g_variant_builder_add(&all, "{sv}", name, value);
        g_variant_unref(value);
      }
    }
    answer = g_variant_new("(a{sv})", &all);
  } else if (g_strcmp0(member, "Get") == 0 && body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
    const char* interface = nullptr;
    const char* name = nullptr;
    g_variant_get(body, "(&s&s)", &interface, &name);
    if (g_strcmp0(interface, kItemInterface) != 0) return message;
    GVariant* value = readable.property(name);
    if (value == nullptr) return message;  // the registered object answers the error
    answer = g_variant_new("(v)", value);
    g_variant_unref(value);
  }
  if (answer == nullptr) return message;
  // The reply is tied to the call by its serial. Returning nullptr stops the message here, and the
  // filter then has to release it itself; if it were passed on, the registered object would answer
  // a second time.
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  g_dbus_message_set_body(reply, answer);
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_object_unref(message);
  return nullptr;
}

void forget_readable(gpointer data) { delete static_cast<std::shared_ptr<Readable>*>(data); }

}  // namespace

struct DesktopTray::State {
  std::function<void(const TrayClick&)> on_click;
  std::function<Modifiers()> modifiers;
  int scale = 1;
  TrayImage drawn;  // as given
  bool template_image = false;
  TrayImage image;  // as shown: a template in the theme's foreground colour, outlined
  GtkSettings* settings = nullptr;
  std::vector<gulong> theme_signals;
  std::optional<std::string> tooltip;

  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::shared_ptr<Readable> readable = std::make_shared<Readable>();
  // Each id is 0 until its step in the constructor succeeds, and the destructor undoes only those
  // that are not 0. object_id also tells signal() whether there is an item to speak for.
  guint filter_id = 0;
  guint object_id = 0;
  guint name_id = 0;
  guint watch_id = 0;
  std::string bus_name;
  bool registered = false;
  GCancellable* cancellable = nullptr;

  GtkStatusIcon* fallback = nullptr;

  void click(double x, double y, MouseButton button, std::optional<Modifiers> held = std::nullopt) {
    TrayClick c;
    c.x = x;
    c.y = y;
    c.button = button;
    c.released = true;
    // The fallback's event carries the modifiers held at the click; a D-Bus call here carries
    // none, so they are asked for at this moment, or left unset when there is no callback.
    c.modifiers = held ? *held : (modifiers ? modifiers() : Modifiers{});
    if (on_click) on_click(c);
  }

  GVariant* pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (image.width > 0 && image.rgba.size() >= size_t{image.width} * image.height * 4) {
      // ARGB32 in network byte order.
      std::vector<uint8_t> argb(size_t{image.width} * image.height * 4);
      // RGBA (10, 20, 30, 255) becomes the bytes 255, 10, 20, 30. Writing bytes rather than 32-bit
      // words gives the network order on a machine of either endianness.
      for (size_t i = 0; i < argb.size(); i += 4) {
        argb[i] = image.rgba[i + 3];
        argb[i + 1] = image.rgba[i];
        argb[i + 2] = image.rgba[i + 1];
        argb[i + 3] = image.rgba[i + 2];
      }
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(image.width), static_cast<gint32>(image.height),
                            bytes);
    }
    return g_variant_builder_end(&list);
  }

  GVariant* tooltip_variant() const {
    GVariantBuilder icons;
    g_variant_builder_init(&icons, G_VARIANT_TYPE("a(iiay)"));
    // The text goes into the third field, the title; the icon name, the icons and the body text
    // stay empty.
    return g_variant_new("(sa(iiay)ss)", "", &icons, tooltip ? tooltip->c_str() : "", "");
  }

  // Works out the shown image again; tells the host when it changed.
  void refresh() {
    TrayImage shown = template_image ? template_look(drawn, theme_foreground()) : drawn;
    // Keeps a theme signal from troubling the host when nothing looks different, as for an image
    // that is not a template.
    if (shown == image) return;
    image = std::move(shown);
    // Published before the signal, because the host may read IconPixmap again as soon as it hears
    // NewIcon.
    readable->replace(&Readable::pixmaps, pixmaps());
    signal("NewIcon");
    update_fallback();
  }

  static void on_theme_changed(GObject*, GParamSpec*, gpointer data) { static_cast<State*>(data)->refresh(); }

  void signal(const char* name) {
    if (bus == nullptr || object_id == 0) return;
    g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemInterface, name, nullptr, nullptr);
  }

  void show_fallback(bool show) {
    if (show && fallback == nullptr) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      fallback = gtk_status_icon_new();
      gtk_status_icon_set_title(fallback, "Zuvra");
      G_GNUC_END_IGNORE_DEPRECATIONS
      g_signal_connect(fallback, "button-release-event", G_CALLBACK(&State::on_fallback_release), this);
      // update_fallback() does nothing while there is no icon, so the new one has to catch up with
      // the image and tooltip here.
      update_fallback();
    }
    if (fallback != nullptr) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_status_icon_set_visible(fallback, show);
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
  }

  void update_fallback() {
    if (fallback == nullptr) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (image.width > 0 && image.rgba.size() >= size_t{image.width} * image.height * 4) {
      // g_bytes_new copies the pixels and the pixbuf holds on to that copy, so image may change
      // afterwards. The row stride is width * 4, as the rows have no padding.
      GBytes* bytes = g_bytes_new(image.rgba.data(), size_t{image.width} * image.height * 4);
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                    static_cast<int>(image.height), static_cast<int>(image.width) * 4);
      g_bytes_unref(bytes);
      gtk_status_icon_set_from_pixbuf(fallback, pixbuf);
      g_object_unref(pixbuf);
    }
    gtk_status_icon_set_tooltip_text(fallback, tooltip ? tooltip->c_str() : nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  static gboolean on_fallback_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<State*>(data);
    const MouseButton button =
        event->button == 3 ? MouseButton::Right : event->button == 2 ? MouseButton::Middle : MouseButton::Left;
    Modifiers held;
    held.alt = (event->state & GDK_MOD1_MASK) != 0;
    held.control = (event->state & GDK_CONTROL_MASK) != 0;
    held.shift = (event->state & GDK_SHIFT_MASK) != 0;
    held.super = (event->state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0;
    // The event is in logical pixels: (960, 10) at scale 2 is reported as (1920, 20).
    self->click(event->x_root * self->scale, event->y_root * self->scale, button, held);
    return TRUE;
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    const bool activate = std::strcmp(method, "Activate") == 0;
    const bool secondary = std::strcmp(method, "SecondaryActivate") == 0;
    const bool context = std::strcmp(method, "ContextMenu") == 0;
    // Answer first: the click may open a window, and the panel should not wait for it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Scroll is answered too but makes no click. The host's coordinates are passed on without
    // scaling, unlike the fallback's.
    if (activate || secondary || context) {
      gint32 x = 0, y = 0;
      g_variant_get(params, "(ii)", &x, &y);
      // A host reports a middle click as the secondary activation and a right click as the context menu.
      self->click(x, y, context ? MouseButton::Right : secondary ? MouseButton::Middle : MouseButton::Left);
    }
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer data) {
    if (GVariant* value = static_cast<State*>(data)->readable->property(name)) return value;
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (error != nullptr) {
      // A cancelled call still reports back through the main loop, and by then the destructor may
      // have freed State. So data must not be touched until this test has passed.
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_error_free(error);
      if (cancelled) return;  // the tray is gone
      static_cast<State*>(data)->show_fallback(true);
      return;
    }
    g_variant_unref(reply);
    auto* self = static_cast<State*>(data);
    self->registered = true;
    self->show_fallback(false);
  }

  // Runs at the start when a watcher is already there and again whenever one comes back, as a new
  // watcher has to be told of the item afresh.
  static void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<State*>(data);
    g_dbus_connection_call(connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           self->cancellable, &State::on_registered, self);
  }

  // GDBus also calls this at the start when nobody owns the name, which is how the fallback
  // appears on a desktop without a watcher.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<State*>(data);
    self->registered = false;
    self->show_fallback(true);
  }
};

DesktopTray::DesktopTray(std::string id, std::function<void(const TrayClick&)> on_click,
                         std::function<Modifiers()> modifiers, int scale)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.readable->id = std::move(id);
  // Filled in before the filter is installed, so that the first read finds valid, if empty,
  // values.
  s.readable->replace(&Readable::pixmaps, s.pixmaps());
  s.readable->replace(&Readable::tooltip, s.tooltip_variant());
  s.on_click = std::move(on_click);
  s.modifiers = std::move(modifiers);
  s.scale = scale > 0 ? scale : 1;
  s.cancellable = g_cancellable_new();
  // A change of theme (or of its dark variant) recolours the template images.
  s.settings = gtk_settings_get_default();
  if (s.settings != nullptr) {
    for (const char* property : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"}) {
      s.theme_signals.push_back(g_signal_connect(s.settings, property, G_CALLBACK(&State::on_theme_changed), &s));
    }
  }
  s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (s.bus != nullptr) {
    s.node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&State::on_method, &State::on_get_property, nullptr, {}};
    s.object_id = g_dbus_connection_register_object(s.bus, kItemPath, s.node->interfaces[0], &vtable, &s, nullptr,
                                                    nullptr);
    if (s.object_id != 0) {
      // The filter gets its own shared_ptr, freed by forget_readable: a call may still be running
      // on the bus's thread after the destructor has removed the filter.
      s.filter_id = g_dbus_connection_add_filter(s.bus, &answer_property_reads,
                                                 new std::shared_ptr<Readable>(s.readable), &forget_readable);
    }
  }
  if (s.object_id == 0) {
    s.show_fallback(true);  // no session bus: the XEmbed icon alone
    return;
  }
  // The object is in place before the name is asked for, and the name before the watch starts, so
  // that a host told of the item can reach it. Process 4242 asks for
  // org.kde.StatusNotifierItem-4242-1.
  s.bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  s.name_id = g_bus_own_name_on_connection(s.bus, s.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                           nullptr, nullptr);
  s.watch_id = g_bus_watch_name_on_connection(s.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              &State::on_watcher_appeared, &State::on_watcher_vanished, &s, nullptr);
}

DesktopTray::~DesktopTray() {
  State& s = *state_;
  // Comes first, so that a registration still under way ends in the cancelled branch of
  // on_registered(). The bus is unreferenced only after the watch, name, filter and object that
  // depend on it.
  g_cancellable_cancel(s.cancellable);
  for (gulong id : s.theme_signals) g_signal_handler_disconnect(s.settings, id);
  if (s.watch_id != 0) g_bus_unwatch_name(s.watch_id);
  if (s.name_id != 0) g_bus_unown_name(s.name_id);
  if (s.filter_id != 0) g_dbus_connection_remove_filter(s.bus, s.filter_id);
  if (s.object_id != 0) g_dbus_connection_unregister_object(s.bus, s.object_id);
  if (s.node != nullptr) g_dbus_node_info_unref(s.node);
  if (s.bus != nullptr) g_object_unref(s.bus);
  if (s.fallback != nullptr) g_object_unref(s.fallback);
  g_object_unref(s.cancellable);
}

void DesktopTray::set_image(const TrayImage& image) {
  if (state_->drawn == image) return;
  state_->drawn = image;
  state_->refresh();
}

void DesktopTray::set_template(bool template_image) {
  if (state_->template_image == template_image) return;
  state_->template_image = template_image;
  state_->refresh();
}

void DesktopTray::set_tooltip(const std::optional<std::string>& tooltip) {
  if (state_->tooltip == tooltip) return;
  state_->tooltip = tooltip;
  // Same order as in refresh(): the value first, then the signal. The shown image does not depend
  // on the tooltip, so refresh() itself is not needed.
  state_->readable->replace(&Readable::tooltip, state_->tooltip_variant());
  state_->signal("NewToolTip");
  state_->update_fallback();
}

std::optional<TrayRect> DesktopTray::rect() const {
  // Only an icon embedded in a tray has a place; a StatusNotifierItem host tells where it was clicked, not where
  // the icon is.
  if (state_->fallback == nullptr) return std::nullopt;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GdkRectangle area{};
  // A hidden or not yet embedded icon has no place; an area one pixel wide or high, or at a
  // negative position, is not taken for one either.
  const bool placed = gtk_status_icon_get_visible(state_->fallback) && gtk_status_icon_is_embedded(state_->fallback) &&
                      gtk_status_icon_get_geometry(state_->fallback, nullptr, &area, nullptr) && area.width > 1 &&
                      area.height > 1 && area.x >= 0 && area.y >= 0;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!placed) return std::nullopt;
  const double s = state_->scale;
  return TrayRect{area.x * s, area.y * s, area.width * s, area.height * s};
}

}  // namespace zuvra::gtk
