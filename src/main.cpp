#include <csignal>

#include "shell/run.h"

int main(int argc, char** argv) {
  // A closed standard output must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  return zuvra::run(argc, argv);
}
