// zuvra-backend: the backend service on its own. It serves the user who runs it, on 127.0.0.1.
//   zuvra-backend [--data DIR] [--port N]
// DIR defaults to the program's data directory; N to a free port. It prints the address and the public key to use
// as SUPABASE_URL and SUPABASE_ANON_KEY, and serves until it is interrupted or terminated.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backend/server.h"
#include "base/files.h"

namespace {

std::filesystem::path default_data_dir() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') return std::filesystem::path(data_home) / "app.zuvra.desktop";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return {};
  return std::filesystem::path(home) / ".local" / "share" / "app.zuvra.desktop";
}

int usage() {
  std::fprintf(stderr, "usage: zuvra-backend [--data DIR] [--port N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = default_data_dir();
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--data" || arg == "--port") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--data") {
        dir = value;
      } else {
        char* end = nullptr;
        port = std::strtol(value.c_str(), &end, 10);
        if (*end != '\0' || port < 0 || port > 65535) return usage();
      }
    } else {
      return usage();
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "zuvra-backend: no data directory (set HOME or use --data)\n");
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's threads start, so they inherit it
  try {
    zuvra::ensure_private_dir(dir);
    zuvra::backend::Server server(dir, {static_cast<uint16_t>(port)});
    std::printf("SUPABASE_URL=%s\nSUPABASE_ANON_KEY=%s\n", server.url().c_str(), server.anon_key().c_str());
    std::fflush(stdout);
    int signo = 0;
    sigwait(&stop, &signo);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zuvra-backend: %s\n", e.what());
    return 1;
  }
  return 0;
}
