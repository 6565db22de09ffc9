#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked GNOME Keyring (the Secret Service), with a
# temporary HOME and XDG_RUNTIME_DIR. Exits 77 (skipped) when the tools are not installed.
set -eu
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 0700 "$tmp/home" "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/home/.local/share"
export XDG_CONFIG_HOME="$tmp/home/.config" XDG_CACHE_HOME="$tmp/home/.cache"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# The keyring needs a non-empty password to create and unlock its login collection without a prompt.
dbus-run-session -- sh -c '
  eval "$(printf "test-password" | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  gnome-keyring-daemon --start --components=secrets >/dev/null
  exec "$@"
' sh "$@"
