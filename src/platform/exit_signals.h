// The signals that ask a program to end (SIGTERM at shutdown, SIGHUP at logout, SIGINT from a terminal), turned
// into a normal exit: the handler only notes the signal; a thread of its own then calls back.
#pragma once

#include <functional>

namespace zuvra {

// Installs the handlers once; `on_signal` runs on a dedicated thread with the signal's number, once per signal
// received. Returns false when the handlers or the thread could not be set up (the signals then keep their
// default effect).
bool on_exit_signals(std::function<void(int signo)> on_signal);

}  // namespace zuvra
