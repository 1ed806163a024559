#!/usr/bin/env bash
# A Secret Service of the tests' own: a private D-Bus session bus (no service files, so nothing
# but what this script starts answers on it) with GNOME Keyring on it, its "login" keyring made
# and unlocked with a throwaway password, its files under DIR/data.
#
#   keyring.sh start DIR    DIR/address then holds the bus address (DBUS_SESSION_BUS_ADDRESS)
#   keyring.sh lock DIR     locks the login keyring, as a screen lock does
#   keyring.sh unlock DIR   starts the keyring daemon anew with the password, as a new log-in
#                           does: unlocked again, with the items it held
#   keyring.sh stop DIR     stops the daemon and the bus by their pids
set -euo pipefail
password=tessaline-throwaway
collection=/org/freedesktop/secrets/collection/login

on_bus() {  # DIR COMMAND...: runs COMMAND against DIR's bus
  local dir=$1; shift
  DBUS_SESSION_BUS_ADDRESS=$(cat "$dir/address") "$@"
}

locked() {  # DIR: prints true or false, nothing while the keyring does not answer
  on_bus "$1" dbus-send --session --print-reply --dest=org.freedesktop.secrets "$collection" \
    org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null |
    sed -n 's/.*boolean //p'
}

wait_until_locked_is() {  # DIR true|false
  for _ in $(seq 1 100); do
    [ "$(locked "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  echo "keyring: the login keyring did not become locked=$2; the daemon's log:" >&2
  cat "$1/keyring.log" >&2 || true
  return 1
}

start_daemon() {  # DIR
  local dir=$1
  # --unlock reads the password from standard input and makes the login keyring where there is
  # none; in the foreground, so that its pid is the one kept.
  printf '%s' "$password" | env DBUS_SESSION_BUS_ADDRESS="$(cat "$dir/address")" XDG_DATA_HOME="$dir/data" \
    XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir" DISPLAY= \
    gnome-keyring-daemon --foreground --components=secrets --unlock >>"$dir/keyring.log" 2>&1 &
  echo $! >"$dir/keyring.pid"
  wait_until_locked_is "$dir" false
}

stop_daemon() {  # DIR
  local dir=$1 pid
  [ -f "$dir/keyring.pid" ] || return 0
  pid=$(cat "$dir/keyring.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$dir/keyring.pid"
}

start() {
  local dir=$1
  for tool in dbus-daemon dbus-send gnome-keyring-daemon secret-tool; do
    command -v "$tool" >/dev/null || { echo "keyring: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
  done
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  mkdir -p -m 700 "$dir/data" "$dir/runtime"
  cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  rm -f "$dir/address"
  dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 3>"$dir/address" </dev/null \
    >"$dir/bus.log" 2>&1 &
  echo $! >"$dir/bus.pid"
  for _ in $(seq 1 100); do
    [ -s "$dir/address" ] && break
    sleep 0.05
  done
  [ -s "$dir/address" ] || { echo "keyring: the bus did not start: $(cat "$dir/bus.log")" >&2; stop "$dir"; exit 1; }
  sed -i 's/\r\?$//;/^$/d' "$dir/address"
  start_daemon "$dir" || { stop "$dir"; exit 1; }
}

lock() {
  local dir=$1
  on_bus "$dir" dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.Lock "array:objpath:$collection" >/dev/null
  wait_until_locked_is "$dir" true
}

unlock() {
  stop_daemon "$1"
  start_daemon "$1"
}

stop() {
  local dir=$1
  stop_daemon "$dir"
  [ -f "$dir/bus.pid" ] || return 0
  kill "$(cat "$dir/bus.pid")" 2>/dev/null || true
  rm -f "$dir/bus.pid"
}

case "${1:-}" in
  start) start "$2" ;;
  lock) lock "$2" ;;
  unlock) unlock "$2" ;;
  stop) stop "$2" ;;
  *) echo "usage: $0 start DIR | lock DIR | unlock DIR | stop DIR" >&2; exit 2 ;;
esac
