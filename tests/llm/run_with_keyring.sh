#!/bin/bash
# run_with_keyring.sh CMD...: runs CMD against a private, unlocked gnome-keyring on a private session
# bus, with a private HOME, so tests never touch the user's own keyring. When the keyring cannot be
# started CMD still runs, without TALVORA_TEST_PRIVATE_KEYRING, and its keyring cases skip.
set -uo pipefail

if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  echo "run_with_keyring: dbus-run-session or gnome-keyring-daemon missing; keyring cases will skip" >&2
  exec "$@"
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/home" "$scratch/runtime"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

dbus-run-session -- bash -c '
  if out="$(printf %s test-password | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"; then
    eval "$out"
    export GNOME_KEYRING_CONTROL TALVORA_TEST_PRIVATE_KEYRING=1
  else
    echo "run_with_keyring: gnome-keyring-daemon did not start; keyring cases will skip" >&2
  fi
  "$@"' bash "$@"
