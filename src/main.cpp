#include <csignal>
#include <cstdio>

int main() {
  // A closed standard output must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("Zuvra %s\n", ZUVRA_VERSION);
  return 0;
}
