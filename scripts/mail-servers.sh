#!/usr/bin/env bash
# Local real mail servers for the demo and the benchmarks, from a private configuration in a
# folder of the caller's: aiosmtpd storing into alice's Maildir, and Dovecot serving it by POP3
# (user alice, password secret). Both listen on 127.0.0.1 only.
#
#   scripts/mail-servers.sh start DIR SMTP_PORT POP3_PORT   starts both, waits for their greeting
#   scripts/mail-servers.sh start-tls DIR                   the same with TLS, on free ports (below)
#   scripts/mail-servers.sh stop DIR                        stops what start started, by pid
#   scripts/mail-servers.sh free-port                       prints a loopback port nothing listens on
#   scripts/mail-servers.sh wait-port PORT                  waits until a server on PORT greets
#
# start-tls makes a throwaway CA with openssl in DIR/pki (ca.pem; a second, unrelated rogue.pem; a
# certificate for mail.example.test, and one for it whose validity ended in 2020), starts Dovecot
# with STLS on its POP3 port and a pop3s listener, and scripts/tls-smtp-servers.py (aiosmtpd with
# STARTTLS + AUTH, with TLS from the first byte, with the expired certificate, and two servers
# that forge a reply after their go-ahead). DIR/ports then holds "name port" lines: pop3, pop3s,
# starttls, smtps, expired, inject, inject-pop.
#
#   scripts/mail-servers.sh start-oauth DIR [PROVIDER_DIR]  OAuth 2.0 log-ins, on free ports, no TLS
#
# start-oauth starts scripts/oauth-servers.py (a token introspection endpoint, and aiosmtpd taking
# AUTH XOAUTH2 and OAUTHBEARER) and Dovecot with "auth_mechanisms = plain login xoauth2
# oauthbearer", its oauth2 passdb asking that endpoint. DIR/ports then holds pop3, smtp and
# introspect lines. The tokens are listed in scripts/oauth-servers.py. With PROVIDER_DIR (a
# real authorization server that scripts/oauth-provider.sh started there), Dovecot and aiosmtpd
# ask that server's introspection endpoint instead, over HTTPS as its confidential client
# "mail-servers", and take its tokens for the account (sub) alice.
#
#   scripts/mail-servers.sh start-scram DIR                 Dovecot with SCRAM log-ins, no TLS
#
# start-scram starts Dovecot alone with "auth_mechanisms = plain scram-sha-1 scram-sha-256",
# alice's password kept as a SCRAM-SHA-256 hash (doveadm pw), so that only SCRAM-SHA-256 and
# PLAIN can log her in. DIR/ports then holds the pop3 line; DIR/dovecot.log names the mechanism
# of each log-in (method=...).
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

prepare() {  # DIR: the mail folders and the user file
  local dir=$1
  for tool in /usr/sbin/dovecot /usr/bin/python3; do
    [ -x "$tool" ] || { echo "mail-servers: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
  done
  mkdir -p "$dir/run" "$dir/mail/alice/Maildir/"{cur,new,tmp}
  chmod 755 "$dir"
  # Dovecot reads the mail as nobody (it refuses root); aiosmtpd writes it as the caller.
  chmod 777 "$dir/mail" "$dir/mail/alice" "$dir/mail/alice/Maildir" "$dir/mail/alice/Maildir/"{cur,new,tmp}
  echo 'alice:{PLAIN}secret::::::' > "$dir/users"
  chmod 644 "$dir/users"
}

start_dovecot() {  # DIR POP3_PORT POP3S_PORT SSL_SETTINGS [AUTH_MECHANISMS OAUTH2_PASSDB]
  local dir=$1 pop3_port=$2 pop3s_port=$3 ssl_settings=$4
  local mechanisms=${5:-plain login} oauth2_passdb=${6:-}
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
$ssl_settings
disable_plaintext_auth = no
auth_mechanisms = $mechanisms
log_path = $dir/dovecot.log
mail_location = maildir:~/Maildir
mail_fsync = never
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%n $dir/users
$([ -n "$oauth2_passdb" ] && echo "  mechanisms = plain login")
}
$oauth2_passdb
userdb {
  driver = static
  args = $ids home=$dir/mail/%n
}
service pop3-login {
  inet_listener pop3 {
    port = $pop3_port
  }
  inet_listener pop3s {
    port = $pop3s_port
    ssl = yes
  }
$([ "$(id -u)" -ne 0 ] && echo "  chroot =")
}
$extra
CONF
  /usr/sbin/dovecot -F -c "$dir/dovecot.conf" </dev/null >"$dir/dovecot.out" 2>&1 &
  echo $! > "$dir/dovecot.pid"
}

start() {
  local dir=$1 smtp_port=$2 pop3_port=$3
  prepare "$dir"
  dir=$(cd "$dir" && pwd)
  start_dovecot "$dir" "$pop3_port" 0 "ssl = no"
  /usr/bin/python3 -m aiosmtpd -n -c aiosmtpd.handlers.Mailbox "$dir/mail/alice/Maildir" \
    -l "127.0.0.1:$smtp_port" </dev/null >"$dir/aiosmtpd.out" 2>&1 &
  echo $! > "$dir/aiosmtpd.pid"
  wait_for Dovecot "$pop3_port" "$dir/dovecot.out" && wait_for aiosmtpd "$smtp_port" "$dir/aiosmtpd.out" \
    || { stop "$dir"; exit 1; }
}

make_pki() {  # DIR: the CA, a rogue CA, the certificate for mail.example.test and an expired one
  local pki=$1
  mkdir -p "$pki"
  local key="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
  for ca in ca rogue; do
    openssl req -x509 $key -keyout "$pki/$ca.key" -out "$pki/$ca.pem" -days 2 \
      -subj "/CN=Tessaline test $ca" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  done
  : > "$pki/index.txt"
  echo 1000 > "$pki/serial"
  cat > "$pki/ca.cnf" <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = $pki/index.txt
new_certs_dir = $pki
serial = $pki/serial
default_md = sha256
policy = any_name
unique_subject = no
[any_name]
commonName = supplied
[leaf]
subjectAltName = DNS:mail.example.test
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
CNF
  local name dates
  for name in mail expired; do
    openssl req -new $key -keyout "$pki/$name.key" -out "$pki/$name.csr" -subj "/CN=mail.example.test" 2>/dev/null
    if [ "$name" = mail ]; then dates="-days 2"; else dates="-startdate 20200101000000Z -enddate 20200102000000Z"; fi
    openssl ca -batch -notext -config "$pki/ca.cnf" -cert "$pki/ca.pem" -keyfile "$pki/ca.key" -extensions leaf \
      $dates -in "$pki/$name.csr" -out "$pki/$name.pem" 2>/dev/null
  done
  chmod 644 "$pki"/*.key
}

start_tls() {
  local dir=$1
  prepare "$dir"
  dir=$(cd "$dir" && pwd)
  make_pki "$dir/pki"
  local pop3_port pop3s_port
  pop3_port=$(free_port)
  pop3s_port=$(free_port)
  while [ "$pop3s_port" = "$pop3_port" ]; do pop3s_port=$(free_port); done
  start_dovecot "$dir" "$pop3_port" "$pop3s_port" "ssl = yes
ssl_cert = <$dir/pki/mail.pem
ssl_key = <$dir/pki/mail.key
ssl_min_protocol = TLSv1.2"
  /usr/bin/python3 "$(dirname "$0")/tls-smtp-servers.py" "$dir/pki" "$dir/mail/alice/Maildir" "$dir/smtp-ports" \
    </dev/null >"$dir/aiosmtpd.out" 2>&1 &
  echo $! > "$dir/aiosmtpd.pid"
  wait_for Dovecot "$pop3_port" "$dir/dovecot.out" || { stop "$dir"; exit 1; }
  for _ in $(seq 1 150); do
    [ -f "$dir/smtp-ports" ] && break
    sleep 0.1
  done
  [ -f "$dir/smtp-ports" ] || { echo "mail-servers: the TLS SMTP servers did not start; their log:" >&2;
                                cat "$dir/aiosmtpd.out" >&2; stop "$dir"; exit 1; }
  { echo "pop3 $pop3_port"; echo "pop3s $pop3s_port"; cat "$dir/smtp-ports"; } > "$dir/ports"
}

start_oauth() {
  local dir=$1 provider_dir=${2:-} provider=() introspection=""
  prepare "$dir"
  dir=$(cd "$dir" && pwd)
  if [ -n "$provider_dir" ]; then
    provider_dir=$(cd "$provider_dir" && pwd)
    introspection="https://127.0.0.1:$(cat "$provider_dir/provider-port")/token/introspection"
    provider=("$introspection" mail-servers mail-servers-secret "$provider_dir/pki/ca.pem")
  fi
  /usr/bin/python3 "$(dirname "$0")/oauth-servers.py" "$dir/mail/alice/Maildir" "$dir/oauth-ports" "${provider[@]}" \
    </dev/null >"$dir/aiosmtpd.out" 2>&1 &
  echo $! > "$dir/aiosmtpd.pid"
  for _ in $(seq 1 150); do
    [ -f "$dir/oauth-ports" ] && break
    sleep 0.1
  done
  [ -f "$dir/oauth-ports" ] || { echo "mail-servers: the OAuth servers did not start; their log:" >&2;
                                 cat "$dir/aiosmtpd.out" >&2; stop "$dir"; exit 1; }
  local introspect pop3_port
  introspect=$(awk '$1 == "introspect" { print $2 }' "$dir/oauth-ports")
  if [ -n "$provider_dir" ]; then
    # The real server names the account in "sub"; Dovecot sends the client's credentials from
    # the address by HTTP Basic.
    cat > "$dir/oauth2.conf" <<CONF
introspection_mode = post
introspection_url = https://mail-servers:mail-servers-secret@${introspection#https://}
tls_ca_cert_file = $provider_dir/pki/ca.pem
force_introspection = yes
username_attribute = sub
username_format = %Ln
active_attribute = active
active_value = true
scope = mail
CONF
  else
    cat > "$dir/oauth2.conf" <<CONF
introspection_mode = post
introspection_url = http://127.0.0.1:$introspect/introspect
force_introspection = yes
username_attribute = username
username_format = %Ln
active_attribute = active
active_value = true
scope = mail
CONF
  fi
  chmod 644 "$dir/oauth2.conf"
  pop3_port=$(free_port)
  start_dovecot "$dir" "$pop3_port" 0 "ssl = no" "plain login xoauth2 oauthbearer" "passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $dir/oauth2.conf
}"
  wait_for Dovecot "$pop3_port" "$dir/dovecot.out" || { stop "$dir"; exit 1; }
  { echo "pop3 $pop3_port"; cat "$dir/oauth-ports"; } > "$dir/ports"
}

start_scram() {
  local dir=$1 pop3_port hash
  prepare "$dir"
  dir=$(cd "$dir" && pwd)
  hash=$(/usr/bin/doveadm pw -s SCRAM-SHA-256 -p secret)
  echo "alice:$hash::::::" > "$dir/users"
  pop3_port=$(free_port)
  start_dovecot "$dir" "$pop3_port" 0 "ssl = no" "plain scram-sha-1 scram-sha-256"
  # The stored hash is of another scheme than the passdb's default.
  sed -i "s/args = scheme=PLAIN username_format/args = scheme=SCRAM-SHA-256 username_format/" "$dir/dovecot.conf"
  wait_for Dovecot "$pop3_port" "$dir/dovecot.out" || { stop "$dir"; exit 1; }
  echo "pop3 $pop3_port" > "$dir/ports"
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
  start-tls) start_tls "$2" ;;
  start-oauth) start_oauth "$2" "${3:-}" ;;
  start-scram) start_scram "$2" ;;
  stop) stop "$2" ;;
  free-port) free_port ;;
  wait-port) wait_for "the server" "$2" /dev/null ;;
  *) echo "usage: $0 start DIR SMTP_PORT POP3_PORT | start-tls DIR | start-oauth DIR [PROVIDER_DIR] | start-scram DIR | stop DIR | free-port | wait-port PORT" >&2; exit 2 ;;
esac
