#!/usr/bin/env bash
# Local real mail servers for the demo and the benchmarks, from a private configuration in a
# folder of the caller's: aiosmtpd storing into alice's Maildir, and Dovecot serving it by POP3
# (user alice, password secret). Both listen on 127.0.0.1 only.
#
#   scripts/mail-servers.sh start DIR SMTP_PORT POP3_PORT   starts both, waits for their greeting
#   scripts/mail-servers.sh stop DIR                        stops what start started, by pid
#   scripts/mail-servers.sh free-port                       prints a loopback port nothing listens on
#   scripts/mail-servers.sh wait-port PORT                  waits until a server on PORT greets
set -euo pipefail

greets() {  # PORT: true once a server on 127.0.0.1:PORT has said its first line
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys
try:
    with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2) as s:
        s.settimeout(2)
        sys.exit(0 if s.recv(1) else 1)
except OSError:
    sys.exit(1)
PY
}

wait_for() {  # NAME PORT LOG
  for _ in $(seq 1 150); do
    greets "$2" && return 0
    sleep 0.1
  done
  echo "mail-servers: $1 did not start on 127.0.0.1:$2; its log:" >&2
  cat "$3" >&2 || true
  return 1
}

start() {
  local dir=$1 smtp_port=$2 pop3_port=$3
  for tool in /usr/sbin/dovecot /usr/bin/python3; do
    [ -x "$tool" ] || { echo "mail-servers: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
  done
  mkdir -p "$dir/run" "$dir/mail/alice/Maildir/"{cur,new,tmp}
  dir=$(cd "$dir" && pwd)
  chmod 755 "$dir"
  # Dovecot reads the mail as nobody (it refuses root); aiosmtpd writes it as the caller.
  chmod 777 "$dir/mail" "$dir/mail/alice" "$dir/mail/alice/Maildir" "$dir/mail/alice/Maildir/"{cur,new,tmp}
  echo 'alice:{PLAIN}secret::::::' > "$dir/users"
  chmod 644 "$dir/users"
  local ids="uid=65534 gid=65534" extra=""
  if [ "$(id -u)" -ne 0 ]; then
    ids="uid=$(id -u) gid=$(id -g)"
    extra="default_login_user = $(id -un)
default_internal_user = $(id -un)
service anvil {
  chroot =
}"
  fi
  cat > "$dir/dovecot.conf" <<CONF
base_dir = $dir/run
state_dir = $dir/run/state
instance_name = tessaline-$$-$pop3_port
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
log_path = $dir/dovecot.log
mail_location = maildir:~/Maildir
mail_fsync = never
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%n $dir/users
}
userdb {
  driver = static
  args = $ids home=$dir/mail/%n
}
service pop3-login {
  inet_listener pop3 {
    port = $pop3_port
  }
  inet_listener pop3s {
    port = 0
  }
$([ "$(id -u)" -ne 0 ] && echo "  chroot =")
}
$extra
CONF
  /usr/sbin/dovecot -F -c "$dir/dovecot.conf" </dev/null >"$dir/dovecot.out" 2>&1 &
  echo $! > "$dir/dovecot.pid"
  /usr/bin/python3 -m aiosmtpd -n -c aiosmtpd.handlers.Mailbox "$dir/mail/alice/Maildir" \
    -l "127.0.0.1:$smtp_port" </dev/null >"$dir/aiosmtpd.out" 2>&1 &
  echo $! > "$dir/aiosmtpd.pid"
  wait_for Dovecot "$pop3_port" "$dir/dovecot.out" && wait_for aiosmtpd "$smtp_port" "$dir/aiosmtpd.out" \
    || { stop "$dir"; exit 1; }
}

stop() {
  local dir=$1 pidfile pid
  for pidfile in "$dir/aiosmtpd.pid" "$dir/dovecot.pid"; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    # SIGKILL is safe for Dovecot's master: its children leave within milliseconds.
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$pidfile"
  done
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

case "${1:-}" in
  start) start "$2" "$3" "$4" ;;
  stop) stop "$2" ;;
  free-port) free_port ;;
  wait-port) wait_for "the server" "$2" /dev/null ;;
  *) echo "usage: $0 start DIR SMTP_PORT POP3_PORT | stop DIR | free-port | wait-port PORT" >&2; exit 2 ;;
esac
