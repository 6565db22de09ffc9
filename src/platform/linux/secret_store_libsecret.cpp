// The Secret Service (GNOME Keyring, KWallet...) through libsecret: one generic password per (service, account).
// libsecret, and GLib and GIO with it, is loaded on first need, so a program with no session bus never maps them.
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/library.h"
#include "base/log.h"
#include "platform/secret_store.h"

namespace zuvra {

namespace {

// SECRET_SCHEMA_NONE makes the schema's name part of each match, so items stored under another
// schema with the same service and account are not found. Changing the name or the attributes
// would leave passwords already stored out of reach. The entry with a null name ends the attribute
// list.
const SecretSchema kSchema = {
    "app.zuvra.desktop.Secret",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

constexpr const char* kSecretsName = "org.freedesktop.secrets";

// The few functions of libsecret, GIO and GLib used here.
struct Secret {
  void (*error_free)(GError* error) = nullptr;
  GDBusConnection* (*bus_get_sync)(GBusType type, GCancellable* cancellable, GError** error) = nullptr;
  GVariant* (*connection_call_sync)(GDBusConnection* connection, const gchar* bus_name, const gchar* object_path,
                                    const gchar* interface_name, const gchar* method_name, GVariant* parameters,
                                    const GVariantType* reply_type, GDBusCallFlags flags, gint timeout_msec,
                                    GCancellable* cancellable, GError** error) = nullptr;
  void (*variant_get)(GVariant* value, const gchar* format, ...) = nullptr;
  gboolean (*variant_iter_next)(GVariantIter* iter, const gchar* format, ...) = nullptr;
  void (*variant_iter_free)(GVariantIter* iter) = nullptr;
  void (*variant_unref)(GVariant* value) = nullptr;
  void (*object_unref)(gpointer object) = nullptr;
  // After the error slot come attribute names and values in pairs, ended by a null pointer; the
  // compiler does not check them.
  gchar* (*lookup_sync)(const SecretSchema* schema, GCancellable* cancellable, GError** error, ...) = nullptr;
  void (*password_free)(gchar* password) = nullptr;
  gboolean (*store_sync)(const SecretSchema* schema, const gchar* collection, const gchar* label,
                         const gchar* password, GCancellable* cancellable, GError** error, ...) = nullptr;
  gboolean (*clear_sync)(const SecretSchema* schema, GCancellable* cancellable, GError** error, ...) = nullptr;
  GList* (*search_sync)(const SecretSchema* schema, SecretSearchFlags flags, GCancellable* cancellable,
                        GError** error, ...) = nullptr;
  void (*list_free_full)(GList* list, GDestroyNotify free_func) = nullptr;
};

// Loaded once; nullptr when libsecret cannot be loaded.
const Secret* secret() {
  // A function-local static is initialised once even when threads race here. A failed load is
  // remembered too: later calls return nullptr without another try.
  static const Secret* loaded = []() -> const Secret* {
    static Secret l;
    void* lib = load_library("libsecret-1.so.0");
    // The first binding that fails makes the whole result nullptr, so callers use the table
    // without checking single pointers.
    const bool bound = bind_symbol(lib, "g_error_free", l.error_free) &&
                       bind_symbol(lib, "g_bus_get_sync", l.bus_get_sync) &&
                       bind_symbol(lib, "g_dbus_connection_call_sync", l.connection_call_sync) &&
                       bind_symbol(lib, "g_variant_get", l.variant_get) &&
                       bind_symbol(lib, "g_variant_iter_next", l.variant_iter_next) &&
                       bind_symbol(lib, "g_variant_iter_free", l.variant_iter_free) &&
                       bind_symbol(lib, "g_variant_unref", l.variant_unref) &&
                       bind_symbol(lib, "g_object_unref", l.object_unref) &&
                       bind_symbol(lib, "secret_password_lookup_sync", l.lookup_sync) &&
                       bind_symbol(lib, "secret_password_free", l.password_free) &&
                       bind_symbol(lib, "secret_password_store_sync", l.store_sync) &&
                       bind_symbol(lib, "secret_password_clear_sync", l.clear_sync) &&
                       bind_symbol(lib, "secret_password_search_sync", l.search_sync) &&
                       bind_symbol(lib, "g_list_free_full", l.list_free_full);
    return bound ? &l : nullptr;
  }();
  return loaded;
}

// Owns the GError that a call may leave in error and frees it at the end of the scope, on early
// returns too. GLib wants the slot null before a call, so each call gets its own.
struct ErrorSlot {
  const Secret& api;
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error != nullptr) api.error_free(error);
  }
};

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// False only when there surely is no session bus: its address names a socket file that is not there, or there is
// no address, no bus in the runtime folder and no display to start one for. Then nothing is loaded to find out.
bool session_bus_may_exist() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* display = std::getenv("DISPLAY");
    return (runtime != nullptr && *runtime != '\0' && exists(std::string(runtime) + "/bus")) ||
           (display != nullptr && *display != '\0');
  }
  constexpr std::string_view kPath = "unix:path=";
  const std::string_view a(address);
  // Only a single plain socket path can be ruled out: "unix:path=/run/user/1000/bus" is tested as
  // "/run/user/1000/bus". A list of addresses (";"), further keys (",") or another transport gives
  // true, which leaves the answer to the real connection.
  if (a.substr(0, kPath.size()) != kPath || a.find_first_of(",;") != std::string_view::npos) return true;
  return exists(std::string(a.substr(kPath.size())));
}

// Calls a bus method that takes nothing and returns an array of names, and looks for kSecretsName
// in it. A failed call, or no answer within 5000 ms, counts as not listed.
bool name_listed(const Secret& api, GDBusConnection* bus, const char* method) {
  ErrorSlot e{api};
  GVariant* reply = api.connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", method, nullptr, nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e.error);
  if (reply == nullptr) return false;
  GVariantIter* names = nullptr;
  // "(as)" allocates an iterator, which has to be freed apart from the reply.
  api.variant_get(reply, "(as)", &names);
  bool found = false;
  // "&s" lends a pointer into the message data instead of a copy, so name is not freed and must
  // not be used once the reply is released.
  const gchar* name = nullptr;
  while (!found && api.variant_iter_next(names, "&s", &name)) found = name != nullptr && std::strcmp(name, kSecretsName) == 0;
  api.variant_iter_free(names);
  api.variant_unref(reply);
  return found;
}

// Whether a secret service runs on the session bus or can be started by it.
bool secret_service_reachable(const Secret& api) {
  ErrorSlot e{api};
  GDBusConnection* bus = api.bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e.error);
  if (bus == nullptr) return false;
  // ListNames gives the names now in use; the second call, made only when the first finds nothing,
  // gives those the bus can start on demand.
  const bool found = name_listed(api, bus, "ListNames") || name_listed(api, bus, "ListActivatableNames");
  // g_bus_get_sync hands out a reference to a shared connection; this gives back ours and does not
  // close it for other users.
  api.object_unref(bus);
  return found;
}

// Holds nothing but the function table, which has static storage and so outlives each store. An
// item is addressed by its service and account together. The calls block, and may wait on an
// unlock prompt.
class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(const Secret& api) : api_(api) {}

  // Drops the error: nullopt here covers both nothing stored and a failed lookup, which lookup()
  // tells apart.
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    return lookup(service, account).text;
  }

  SecretLookup lookup(const std::string& service, const std::string& account) override {
    ErrorSlot e{api_};
    gchar* found = api_.lookup_sync(&kSchema, nullptr, &e.error, "service", service.c_str(), "account",
                                    account.c_str(), nullptr);
    if (found != nullptr) {
      std::string out(found);
      api_.password_free(found);
      return {std::move(out), std::nullopt};
    }
    if (e.error != nullptr) return {std::nullopt, std::string(e.error->message ? e.error->message : "unknown error")};
    // No text and no error: nothing stored, or an item in a keyring that stayed locked (its unlock prompt was
    // dismissed or could not be shown). A search that unlocks nothing tells them apart.
    ErrorSlot searched{api_};
    GList* items = api_.search_sync(&kSchema, SECRET_SEARCH_ALL, nullptr, &searched.error, "service", service.c_str(),
                                    "account", account.c_str(), nullptr);
    if (searched.error != nullptr) {
      return {std::nullopt, std::string(searched.error->message ? searched.error->message : "unknown error")};
    }
    if (items == nullptr) return {};
    // Only the presence of items matters; this releases the list and the reference it holds on
    // each.
    api_.list_free_full(items, api_.object_unref);
    return {std::nullopt, "the keyring is locked"};
  }

  bool write(const std::string& service, const std::string& account, const std::string& secret) override {
    ErrorSlot e{api_};
    const std::string label = "Zuvra (" + service + ")";
    // Storing again under the same service and account replaces the item. The label is what
    // keyring programs show and plays no part in lookups.
    return api_.store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &e.error,
                           "service", service.c_str(), "account", account.c_str(), nullptr) == TRUE;
  }

  bool remove(const std::string& service, const std::string& account) override {
    ErrorSlot e{api_};
    api_.clear_sync(&kSchema, nullptr, &e.error, "service", service.c_str(), "account", account.c_str(), nullptr);
    // clear_sync returns FALSE also when nothing matched, so the error decides: removing an absent
    // item succeeds.
    return e.error == nullptr;
  }

 private:
  const Secret& api_;
};

}  // namespace

std::shared_ptr<SecretStore> open_secret_service() {
  // Cheapest test first: the environment and a stat, then loading the library, then asking the
  // bus, which needs the loaded functions.
  if (!session_bus_may_exist()) return nullptr;
  const Secret* api = secret();
  if (api == nullptr || !secret_service_reachable(*api)) return nullptr;
  return std::make_shared<LibsecretStore>(*api);
}

// Falls back to memory, so unlike open_secret_service() it does not return nullptr.
std::shared_ptr<SecretStore> open_secret_store() {
  if (auto store = open_secret_service()) return store;
  log_ts("No secret service found - the sign-in is kept in memory for this run only");
  return std::make_shared<MemorySecretStore>();
}

}  // namespace zuvra
