#!/bin/sh
# Runs a command inside a private D-Bus session bus with a temporary HOME and XDG_RUNTIME_DIR (tests of the desktop
# shell: its tray icon lives on the session bus). Without dbus-run-session the command runs as it is, and tests
# that need the bus skip.
set -eu
if ! command -v dbus-run-session >/dev/null 2>&1; then
  exec "$@"
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 0700 "$tmp/home" "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/home/.local/share"
export XDG_CONFIG_HOME="$tmp/home/.config" XDG_CACHE_HOME="$tmp/home/.cache"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
dbus-run-session -- "$@"
