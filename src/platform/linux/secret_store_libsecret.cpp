// The Secret Service (GNOME Keyring, KWallet...) through libsecret: one generic password per (service, account).
#include <libsecret/secret.h>

#include "base/log.h"
#include "platform/secret_store.h"

namespace zuvra {

namespace {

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

struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error != nullptr) g_error_free(error);
  }
};

bool name_listed(GDBusConnection* bus, const char* method) {
  ErrorSlot e;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e.error);
  if (reply == nullptr) return false;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  bool found = false;
  const gchar* name = nullptr;
  while (!found && g_variant_iter_next(names, "&s", &name)) found = g_strcmp0(name, kSecretsName) == 0;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

// Whether a secret service runs on the session bus or can be started by it.
bool secret_service_reachable() {
  ErrorSlot e;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e.error);
  if (bus == nullptr) return false;
  const bool found = name_listed(bus, "ListNames") || name_listed(bus, "ListActivatableNames");
  g_object_unref(bus);
  return found;
}

class LibsecretStore final : public SecretStore {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    ErrorSlot e;
    gchar* secret = secret_password_lookup_sync(&kSchema, nullptr, &e.error, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
    if (secret == nullptr) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);
    return out;
  }

  bool write(const std::string& service, const std::string& account, const std::string& secret) override {
    ErrorSlot e;
    const std::string label = "Zuvra (" + service + ")";
    return secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                      &e.error, "service", service.c_str(), "account", account.c_str(),
                                      nullptr) == TRUE;
  }

  bool remove(const std::string& service, const std::string& account) override {
    ErrorSlot e;
    secret_password_clear_sync(&kSchema, nullptr, &e.error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    return e.error == nullptr;
  }
};

}  // namespace

std::shared_ptr<SecretStore> open_secret_service() {
  if (!secret_service_reachable()) return nullptr;
  return std::make_shared<LibsecretStore>();
}

std::shared_ptr<SecretStore> open_secret_store() {
  if (auto store = open_secret_service()) return store;
  log_ts("No secret service found - the sign-in is kept in memory for this run only");
  return std::make_shared<MemorySecretStore>();
}

}  // namespace zuvra
