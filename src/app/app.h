// The application handle: the window shell, the registry of shared states (each a Guarded<T> with its lock's
// name) and of services (platform layers and other process-wide objects), both looked up by type.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "base/guarded.h"
#include "base/json.h"
#include "platform/shell.h"

namespace zuvra {

// Thrown when a state or service is looked up that was never registered: a programming error that stops the
// thread that finds it.
class NotRegistered : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class App {
 public:
  explicit App(Shell& shell) : shell_(&shell) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Shell& shell() const { return *shell_; }

  // Registers a shared state behind its own named lock. Registering the same type twice is a programming error.
  template <class T, class... Args>
  Guarded<T>& manage(std::string lock_name, Args&&... args) {
    auto g = std::make_shared<Guarded<T>>(std::move(lock_name), std::forward<Args>(args)...);
    Guarded<T>& ref = *g;
    put(states_, typeid(T), std::shared_ptr<void>(std::move(g)));
    return ref;
  }

  template <class T>
  Guarded<T>* try_state() const {
    return static_cast<Guarded<T>*>(get(states_, typeid(T)));
  }

  template <class T>
  Guarded<T>& state() const {
    if (auto* s = try_state<T>()) return *s;
    throw NotRegistered(std::string("state not registered: ") + typeid(T).name());
  }

  // Registers a service the App does not own (it must outlive the App), or one it owns.
  template <class T>
  void provide(T& service) {
    put(services_, typeid(T), std::shared_ptr<void>(&service, [](void*) {}));
  }
  template <class T>
  void provide(std::shared_ptr<T> service) {
    put(services_, typeid(T), std::static_pointer_cast<void>(std::move(service)));
  }

  template <class T>
  T* try_service() const {
    return static_cast<T*>(get(services_, typeid(T)));
  }

  template <class T>
  T& service() const {
    if (auto* s = try_service<T>()) return *s;
    throw NotRegistered(std::string("service not registered: ") + typeid(T).name());
  }

  void emit(std::string_view event, const ordered_json& payload = nullptr) const { shell_->emit(event, payload); }
  void post_to_main(std::function<void()> task) const { shell_->post_to_main(std::move(task)); }
  std::filesystem::path data_dir() const { return shell_->data_dir(); }

 private:
  using Table = std::map<std::type_index, std::shared_ptr<void>>;

  void put(Table& table, std::type_index type, std::shared_ptr<void> value) {
    std::unique_lock lock(mutex_);
    if (!table.emplace(type, std::move(value)).second) {
      throw std::logic_error(std::string("registered twice: ") + type.name());
    }
  }

  void* get(const Table& table, std::type_index type) const {
    std::shared_lock lock(mutex_);
    auto it = table.find(type);
    return it == table.end() ? nullptr : it->second.get();
  }

  Shell* shell_;
  mutable std::shared_mutex mutex_;
  Table states_;
  Table services_;
};

}  // namespace zuvra
