// A window shell for tests: records every emitted event (and hands it to the back end's listeners), queues posted
// closures until run_posted(), and uses a data directory the test chooses. It has no windows, monitors or tray.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.h"

namespace zuvra::testing {

class RecordingShell : public Shell {
 public:
  explicit RecordingShell(std::filesystem::path data_dir = {}) : data_dir_(std::move(data_dir)) {}

  void emit(std::string_view event, const ordered_json& payload) override {
    {
      std::lock_guard<std::mutex> l(mutex_);
      events_.emplace_back(std::string(event), payload);
    }
    notify_listeners(event, payload);
  }
  void post_to_main(std::function<void()> task) override {
    std::lock_guard<std::mutex> l(mutex_);
    posted_.push_back(std::move(task));
  }
  std::filesystem::path data_dir() const override { return data_dir_; }

  // Runs the closures posted so far (and any they post), in order, on the calling thread.
  void run_posted() {
    while (true) {
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard<std::mutex> l(mutex_);
        batch.swap(posted_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t();
    }
  }

  std::vector<std::pair<std::string, ordered_json>> events() const {
    std::lock_guard<std::mutex> l(mutex_);
    return events_;
  }
  std::vector<ordered_json> payloads(const std::string& event) const {
    std::lock_guard<std::mutex> l(mutex_);
    std::vector<ordered_json> out;
    for (const auto& [name, payload] : events_) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }
  void clear_events() {
    std::lock_guard<std::mutex> l(mutex_);
    events_.clear();
  }

 private:
  std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, ordered_json>> events_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace zuvra::testing
