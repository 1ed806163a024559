#!/usr/bin/env bash
# The desktop host end to end under Xvfb: started against aiosmtpd and Dovecot, its fields typed
# and its buttons pressed with xdotool, a message sent and fetched back, then a retrieval with a
# wrong password. Screenshots of the window are checked: the password shows as bullets, the
# fetched subject appears, and after the failed retrieval the status line carries the warning
# mark and the list says that it is from the last retrieval that worked.
#
#   desktop_e2e.sh DESKTOP CHECKER SCREENSHOT.png     (the failed state goes to SCREENSHOT-failed.png)
set -euo pipefail
desktop=$1 checker=$2 screenshot=$3
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

unavailable() {  # no display server can be had here: CI fails, elsewhere the test is skipped
  if [ -n "${CI:-}" ]; then echo "desktop_e2e: $1" >&2; exit 1; fi
  echo "desktop_e2e: skipped: $1"
  exit 77
}

if [ "${1:-}" != "--inside" ]; then
  for tool in xvfb-run Xvfb xauth xdotool import; do
    command -v "$tool" >/dev/null || unavailable "$tool is missing (scripts/setup.sh installs it)"
  done
  work=$(mktemp -d /tmp/tessaline-desktop-e2e-XXXXXX)
  trap '"$source_dir/scripts/mail-servers.sh" stop "$work"; rm -rf "$work"' EXIT
  smtp_port=$("$source_dir/scripts/mail-servers.sh" free-port)
  pop3_port=$("$source_dir/scripts/mail-servers.sh" free-port)
  "$source_dir/scripts/mail-servers.sh" start "$work" "$smtp_port" "$pop3_port"
  mkdir -m 700 "$work/runtime"
  export XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb
  # xvfb-run starts Xvfb on a free display and stops it again when the inner run ends.
  status=0
  xvfb-run -a -e "$work/xvfb.log" -s "-screen 0 1024x768x24 -nolisten tcp" "$0" --inside "$desktop" "$checker" \
    "$screenshot" "$work" "$smtp_port" "$pop3_port" || status=$?
  # The inner run marks its start: without the mark, the display server never came up.
  [ "$status" -ne 0 ] && [ ! -e "$work/display-up" ] && unavailable "Xvfb did not start: $(cat "$work/xvfb.log" 2>/dev/null)"
  exit "$status"
fi

shift
desktop=$1 checker=$2 screenshot=$3 work=$4 smtp_port=$5 pop3_port=$6
touch "$work/display-up"
failed_shot="${screenshot%.png}-failed.png"
subject="Desktop round trip $$"
"$desktop" --address alice@example.test --to alice@example.test --timeout 10 \
  --route "mail.example.test:25=127.0.0.1:$smtp_port" --route "mail.example.test:110=127.0.0.1:$pop3_port" \
  >"$work/desktop.log" 2>&1 &
desktop_pid=$!
trap 'kill "$desktop_pid" 2>/dev/null || true' EXIT

fail() {
  echo "desktop_e2e: $1" >&2
  cat "$work/desktop.log" >&2
  exit 1
}
shows() { "$checker" "$@" >/dev/null 2>&1; }  # [MODE] SCREENSHOT [TEXT|COUNT]: it is on the screenshot
shoot() { import -window "$window" "$1"; }

window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Tessaline$' | head -n 1) \
  || fail "the window did not appear"
xdotool windowfocus --sync "$window"
sleep 0.5
# The fields by their labels' shortcuts; the buttons by theirs.
type_into() {  # SHORTCUT TEXT
  xdotool key --clearmodifiers "$1" ctrl+a
  xdotool type --delay 5 -- "$2"
}
type_into alt+y alice@example.test
type_into alt+p secret
type_into alt+r alice@example.test
type_into alt+u "$subject"
type_into alt+t "Typed into the desktop host"
xdotool key --clearmodifiers alt+s

for _ in $(seq 1 100); do
  [ -n "$(ls -A "$work/mail/alice/Maildir/new" 2>/dev/null)" ] && break
  sleep 0.1
done
[ -n "$(ls -A "$work/mail/alice/Maildir/new")" ] || fail "nothing was delivered"
# The subject leaves the form, so that only the fetched mail can show it; the checker must not
# find it now. The password field shows six bullets and never the password.
xdotool key --clearmodifiers alt+u ctrl+a BackSpace
sleep 0.5
shoot "$screenshot"
shows "$screenshot" "$subject" && fail "the subject shows before anything was fetched"
shows "$screenshot" secret && fail "the password shows as typed"
shows --password "$screenshot" 6 || fail "the password field does not show six bullets"
shows --warning "$screenshot" && fail "the window shows the warning mark before anything failed"
xdotool key --clearmodifiers alt+g

found=1
for _ in $(seq 1 20); do
  sleep 0.5
  shoot "$screenshot"
  # The fetched message's row is the selected one.
  if shows --selected "$screenshot" "$subject"; then found=0; break; fi
done
[ "$found" -eq 0 ] || fail "the fetched subject is not on the screen"
shows --warning "$screenshot" && fail "the warning mark shows after a retrieval that worked"

# A wrong password: the status line carries the warning mark, the list says that it is from the
# retrieval before, and its rows no longer look current (grey, not the selection's colours).
type_into alt+p wrong-password
xdotool key --clearmodifiers alt+g
marked=1
for _ in $(seq 1 20); do
  sleep 0.5
  shoot "$failed_shot"
  if shows --bottom 40 --warning "$failed_shot" && shows --label "$failed_shot" "List from the last successful retrieval"; then
    marked=0
    break
  fi
done
[ "$marked" -eq 0 ] || fail "the failed retrieval is not marked in the status line and on the list"
shows --selected "$failed_shot" "$subject" && fail "the list from before the failure still looks current"
if grep -q -e secret -e wrong-password "$work/desktop.log"; then fail "a password reached the log"; fi
exit 0
