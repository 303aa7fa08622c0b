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
# The keyring daemon forks away from the bus session and may outlive it: the processes given this
# run's HOME (the daemon, a bus) are ended and awaited before their folder goes.
helpers() {
  local e pid
  for e in /proc/[0-9]*/environ; do
    pid="${e#/proc/}"
    pid="${pid%/environ}"
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in gnome-keyring-d* | dbus-daemon) ;; *) continue ;; esac
    tr '\0' '\n' 2>/dev/null <"$e" | grep -qxF "HOME=$scratch/home" && echo "$pid"
  done
}
alive() { # pids -> those not yet ended (a zombie has ended)
  local p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] && [ "$(cut -d' ' -f3 "/proc/$p/stat" 2>/dev/null)" != Z ] && echo "$p"
  done
}
cleanup() {
  local pids i
  pids="$(helpers)"
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null
    for ((i = 0; i < 200; i++)); do
      # shellcheck disable=SC2086
      pids="$(alive $pids)"
      [ -z "$pids" ] && break
      sleep 0.1
    done
    if [ -n "$pids" ]; then
      # shellcheck disable=SC2086
      kill -KILL $pids 2>/dev/null
      # shellcheck disable=SC2086
      while [ -n "$(alive $pids)" ]; do sleep 0.1; done
    fi
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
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
