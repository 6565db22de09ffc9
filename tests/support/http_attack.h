// Attacks from another user of the machine on a server of the test's own process: the attacker program
// (http_attacker.cpp) runs as nobody through setpriv while the test keeps asking as its own user and watches its
// own memory.
#pragma once

#include <functional>
#include <string>

namespace zuvra::testing {

struct AttackSeen {
  bool ran = false;         // the attacker ran its whole attack as nobody
  int asked = 0;            // same-user requests made meanwhile
  int answered = 0;         // of them, answered as expected
  long rss_growth_kib = 0;  // the most this process's resident memory grew over its size before the attack
};

// Whether attacks as another user can be made here (root, with setpriv).
bool can_attack_as_nobody();

// Runs the attacker in `mode` ("headers", "slow", "chunked") against 127.0.0.1:port and `path` as nobody, and calls
// `ask` (true when a request of our own user was answered as expected, within its own generous time limit) again
// and again while the attack goes on: until the attacker has sent all it meant to and a few times more while it
// still holds its connections open. Then the attacker is told to end.
AttackSeen attack_as_nobody(const std::string& mode, int port, const std::string& path,
                            const std::function<bool()>& ask);

}  // namespace zuvra::testing
