#include "base/threads.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace zuvra {

void spawn_thread(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Zuvra: a background thread stopped: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "Zuvra: a background thread stopped\n");
      }
    }).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

}  // namespace zuvra
