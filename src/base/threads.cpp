#include "base/threads.h"

#include <pthread.h>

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

void name_this_thread(const char* name) {
  char shortened[16] = {};
  for (size_t i = 0; i < sizeof(shortened) - 1 && name[i] != '\0'; ++i) shortened[i] = name[i];
  (void)pthread_setname_np(pthread_self(), shortened);
}

}  // namespace zuvra
