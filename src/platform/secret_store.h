// The store of small secrets (the signed-in session): one text per (service, account) pair. On Linux the Secret
// Service through libsecret; where no secret service runs, a store that keeps them in memory for this run only.
// Never a plain-text file.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zuvra {

// A look-up: the stored text, nothing stored, or a store that did not answer (locked, or its service not up).
struct SecretLookup {
  std::optional<std::string> text;
  std::optional<std::string> failure;  // why the store did not answer; then `text` is empty
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored text, or nothing when there is none or it cannot be read.
  virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
  // The same, telling "nothing stored" from "no answer".
  virtual SecretLookup lookup(const std::string& service, const std::string& account) {
    return {read(service, account), std::nullopt};
  }
  // Creates the item or replaces its text. False when it could not be written.
  virtual bool write(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Deletes the item. False when it could not be deleted (a missing item is not an error).
  virtual bool remove(const std::string& service, const std::string& account) = 0;
};

// Keeps the secrets in this process's memory. Thread-safe.
class MemorySecretStore final : public SecretStore {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  bool write(const std::string& service, const std::string& account, const std::string& secret) override {
    std::lock_guard<std::mutex> l(mutex_);
    items_[{service, account}] = secret;
    return true;
  }
  bool remove(const std::string& service, const std::string& account) override {
    std::lock_guard<std::mutex> l(mutex_);
    items_.erase({service, account});
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// The user's Secret Service when one is running or can be started on the session bus; otherwise a memory store,
// after logging one line that says so.
std::shared_ptr<SecretStore> open_secret_store();

// The Secret Service alone (tests of it): nothing when no secret service is reachable.
std::shared_ptr<SecretStore> open_secret_service();

}  // namespace zuvra
