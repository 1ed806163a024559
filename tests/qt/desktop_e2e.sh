#!/usr/bin/env bash
# The desktop host end to end under Xvfb: started against aiosmtpd and Dovecot, its fields typed
# and its buttons pressed with xdotool, a message sent and fetched back, and a screenshot of the
# screen checked to show the fetched subject.
#
#   desktop_e2e.sh DESKTOP CHECKER SCREENSHOT.png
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
subject="Desktop round trip $$"
"$desktop" --address alice@example.test --to alice@example.test --timeout 10 \
  --route "mail.example.test:25=127.0.0.1:$smtp_port" --route "mail.example.test:110=127.0.0.1:$pop3_port" \
  >"$work/desktop.log" 2>&1 &
desktop_pid=$!
trap 'kill "$desktop_pid" 2>/dev/null || true' EXIT

window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Tessaline$' | head -n 1) \
  || { echo "desktop_e2e: the window did not appear" >&2; cat "$work/desktop.log" >&2; exit 1; }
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
[ -n "$(ls -A "$work/mail/alice/Maildir/new")" ] || { echo "desktop_e2e: nothing was delivered" >&2; exit 1; }
# The subject leaves the form, so that only the fetched mail can show it; the checker must not
# find it now.
xdotool key --clearmodifiers alt+u ctrl+a BackSpace
sleep 0.5
import -window "$window" "$screenshot"
if "$checker" "$screenshot" "$subject" >/dev/null 2>&1; then
  echo "desktop_e2e: the subject shows before anything was fetched" >&2
  exit 1
fi
xdotool key --clearmodifiers alt+g

found=1
for _ in $(seq 1 20); do
  sleep 0.5
  import -window "$window" "$screenshot"
  if "$checker" "$screenshot" "$subject"; then found=0; break; fi
done
if grep -q secret "$work/desktop.log"; then echo "desktop_e2e: the password reached the log" >&2; exit 1; fi
[ "$found" -eq 0 ] || { echo "desktop_e2e: the fetched subject is not on the screen" >&2; cat "$work/desktop.log" >&2; }
exit "$found"
