#!/usr/bin/env bash
# The desktop program end to end under Xvfb: started against aiosmtpd and Dovecot for an address
# it keeps no account of, driven with xdotool: the password typed when it is asked for, a message
# written in the compose window and sent, fetched back into the three-pane window, then a
# retrieval with the servers gone. Screenshots are checked: the password shows as bullets, the
# compose window has its fields, the main window its folders and the fetched subject, and after
# the failed retrieval the status line carries the warning mark and the list says that it shows
# the mail kept until then.
#
#   desktop_e2e.sh DESKTOP CHECKER SCREENSHOT.png
#       the compose window goes to SCREENSHOT-compose.png, the failed state to SCREENSHOT-failed.png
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
compose_shot="${screenshot%.png}-compose.png"
prompt_shot="${screenshot%.png}-password.png"
subject="Desktop round trip $$"
# Settings, state and local mail of the run's own: nothing of the user's is read or written.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state"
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
shoot() { import -window "$1" "$2"; }          # WINDOW FILE
find_window() {                                # TITLE-PATTERN: the visible window of that title
  timeout 20 xdotool search --sync --onlyvisible --name "$1" | head -n 1
}

window=$(find_window ' - Tessaline$') || fail "the window did not appear"
# The first retrieval starts at once and asks for the password: nothing keeps one.
prompt=$(find_window '^Password$') || fail "the password was not asked for"
xdotool windowfocus --sync "$prompt"
sleep 0.3
xdotool type --delay 5 -- secret
sleep 0.3
shoot "$prompt" "$prompt_shot"
shows --password "$prompt_shot" 6 || fail "the password box does not show six bullets"
shows "$prompt_shot" secret && fail "the password shows as typed"
xdotool key --clearmodifiers Return
sleep 1

xdotool windowfocus --sync "$window"
xdotool key --clearmodifiers alt+w
compose=$(find_window '^New message$') || fail "the compose window did not open"
xdotool windowfocus --sync "$compose"
sleep 0.3
xdotool key --clearmodifiers alt+u
xdotool type --delay 5 -- "$subject"
xdotool key --clearmodifiers Tab
xdotool type --delay 5 -- "Typed into the desktop program"
sleep 0.3
shoot "$compose" "$compose_shot"
shows "$compose_shot" alice@example.test || fail "the compose window does not show the recipient"
shows "$compose_shot" "$subject" || fail "the compose window does not show the subject typed"
# From names the account; the other labels carry their shortcuts' underlines.
shows --label "$compose_shot" "From:" || fail "the compose window does not say who it is from"
xdotool key --clearmodifiers alt+s

for _ in $(seq 1 100); do
  [ -n "$(ls -A "$work/mail/alice/Maildir/new" 2>/dev/null)" ] && break
  sleep 0.1
done
[ -n "$(ls -A "$work/mail/alice/Maildir/new")" ] || fail "nothing was delivered"
sleep 0.5
xdotool windowfocus --sync "$window"
shoot "$window" "$screenshot"
shows "$screenshot" "$subject" && fail "the subject shows before anything was fetched"
shows --warning "$screenshot" && fail "the window shows the warning mark before anything failed"
xdotool key --clearmodifiers alt+g

found=1
for _ in $(seq 1 20); do
  sleep 0.5
  shoot "$window" "$screenshot"
  # The fetched message's row is the selected one.
  if shows --selected "$screenshot" "$subject"; then found=0; break; fi
done
[ "$found" -eq 0 ] || fail "the fetched subject is not on the screen"
for folder in Sent Outbox Trash; do
  shows "$screenshot" "$folder" || fail "the folder list does not show $folder"
done
shows --warning "$screenshot" && fail "the warning mark shows after a retrieval that worked"

# The servers gone: the status line carries the warning mark, the list says that it shows the
# mail kept until then, and its rows no longer look current (grey, not the selection's colours).
"$source_dir/scripts/mail-servers.sh" stop "$work"
xdotool key --clearmodifiers alt+g
marked=1
for _ in $(seq 1 20); do
  sleep 0.5
  shoot "$window" "$failed_shot"
  if shows --bottom 40 --warning "$failed_shot" && shows --label "$failed_shot" "Getting mail failed"; then
    marked=0
    break
  fi
done
[ "$marked" -eq 0 ] || fail "the failed retrieval is not marked in the status line and on the list"
shows --selected "$failed_shot" "$subject" && fail "the list from before the failure still looks current"
if grep -q -e secret "$work/desktop.log"; then fail "a password reached the log"; fi
exit 0
