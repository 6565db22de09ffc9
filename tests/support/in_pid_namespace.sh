#!/bin/sh
# Runs a test program in a PID namespace of its own where the system allows it, so that no signal it (or the
# program it tests) sends can reach the machine's other processes; the namespace's first process is a shell that
# waits for the test, so the test's orphans are never its descendants. Elsewhere the test runs as it is.
if unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
  exec unshare --pid --fork --mount-proc --kill-child sh -c '"$@"; exit $?' sh "$@"
fi
exec "$@"
