// Starts the fake backend, prints its address ("http://127.0.0.1:{port}") on a line of its own and its public key
// on the next, and serves until standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "fake_backend.h"

int main() {
  zuvra::testing::FakeBackend backend;
  std::cout << backend.url() << '\n' << backend.key() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
