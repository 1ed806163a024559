#!/usr/bin/env bash
# Server discovery against a private network namespace: dnsmasq answers for the domains *.test
# (service records and host names), and HTTPS servers with certificates from a throwaway
# authority serve autoconfig files. Each case runs `tessaline discover` and checks what it chose
# and what it refused. Given the integration test binary as well, its DiscoveryInControl cases run
# there too: the control's own discovery against a POP3 and an SMTP server with TLS
# (mail_probe_server.py); given the desktop's account set-up test as well, its look-up case runs
# there too (with DISCOVERY_DESKTOP_ONLY set, that case alone). Needs root; exits 77 (skipped) where namespaces are not permitted or
# dnsmasq is missing.
set -euo pipefail
cli=$1
tests=${2:-}
desktop=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ] || ! unshare --net --mount true 2>/dev/null; then
  echo "skipped: a private network namespace needs root and unshare --net --mount"
  exit 77
fi
dnsmasq=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)
if [ ! -x "$dnsmasq" ]; then
  echo "skipped: dnsmasq is not installed (scripts/setup.sh installs it)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# --- the throwaway authority and the servers' certificates ---
openssl_quiet() { openssl "$@" >/dev/null 2>&1; }
openssl_quiet req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Discovery Test CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem"
good_names="autoconfig.srv.test autoconfig.auto.test wellknown.test autoconfig.mixed.test autoconfig.redirect.test"
good_names+=" autoconfig.big.test autoconfig.junk.test autoconfig.user.test autoconfig.plainconf.test"
san=$(printf 'DNS:%s,' $good_names); san=${san%,}
openssl_quiet req -newkey rsa:2048 -nodes -subj "/CN=autoconfig.auto.test" \
  -keyout "$work/good.key" -out "$work/good.csr"
printf 'subjectAltName=%s\n' "$san" > "$work/good.ext"
openssl_quiet x509 -req -in "$work/good.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/good.ext" -out "$work/good.pem"
# The mail servers' certificate: every name they are dialled by, but pop.wrongcert.test.
mail_names="pop.ctl.test smtp.ctl.test pop.user.test smtp.user.test explicit.ctl.test"
mail_san=$(printf 'DNS:%s,' $mail_names); mail_san=${mail_san%,}
openssl_quiet req -newkey rsa:2048 -nodes -subj "/CN=pop.ctl.test" -keyout "$work/mail.key" -out "$work/mail.csr"
printf 'subjectAltName=%s\n' "$mail_san" > "$work/mail.ext"
openssl_quiet x509 -req -in "$work/mail.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/mail.ext" -out "$work/mail.pem"
# The forger's own hosts outside the domains it answers for, with a certificate as valid as any:
# only the domain check stands between it and the password.
openssl_quiet req -newkey rsa:2048 -nodes -subj "/CN=pop.evil.net" -keyout "$work/evil.key" -out "$work/evil.csr"
printf 'subjectAltName=DNS:pop.evil.net,DNS:smtp.evil.net\n' > "$work/evil.ext"
openssl_quiet x509 -req -in "$work/evil.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/evil.ext" -out "$work/evil.pem"
# Signed by nobody the client trusts, though it names the host.
openssl_quiet req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=autoconfig.selfsigned.test" \
  -addext "subjectAltName=DNS:autoconfig.selfsigned.test" -keyout "$work/self.key" -out "$work/self.pem"

# --- the autoconfig files, by host name ---
config() {  # config FILE SMTPHOST SMTPPORT SMTPSOCKET POP3HOST POP3PORT POP3SOCKET
  mkdir -p "$(dirname "$1")"
  cat > "$1" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<clientConfig version="1.1">
  <emailProvider id="provider">
    <incomingServer type="imap"><hostname>imap.wrong.test</hostname><port>993</port><socketType>SSL</socketType></incomingServer>
    <incomingServer type="pop3"><hostname>plainpop.wrong.test</hostname><port>110</port><socketType>plain</socketType></incomingServer>
    <incomingServer type="pop3"><hostname>$5</hostname><port>$6</port><socketType>$7</socketType><username>%EMAILLOCALPART%</username></incomingServer>
    <outgoingServer type="smtp"><hostname>$2</hostname><port>$3</port><socketType>$4</socketType><username>%EMAILADDRESS%</username></outgoingServer>
  </emailProvider>
</clientConfig>
EOF
}
web=$work/web
path=mail/config-v1.1.xml
config "$web/autoconfig.srv.test/$path" smtp.wrong.test 465 SSL pop.wrong.test 995 SSL
config "$web/autoconfig.auto.test/$path" smtp.auto.test 465 SSL pop.%EMAILDOMAIN% 995 SSL
config "$web/wellknown.test/.well-known/autoconfig/$path" smtp.wellknown.test 587 STARTTLS pop.wellknown.test 110 STARTTLS
config "$web/autoconfig.mixed.test/$path" smtp.wrong.test 465 SSL pop.mixed.test 995 SSL
config "$web/autoconfig.plain.test/$path" smtp.plain.test 465 SSL pop.plain.test 995 SSL
config "$web/autoconfig.selfsigned.test/$path" smtp.selfsigned.test 465 SSL pop.selfsigned.test 995 SSL
config "$web/autoconfig.wrongname.test/$path" smtp.wrongname.test 465 SSL pop.wrongname.test 995 SSL
# A provider that wants the whole address as the user name, for POP3 as for SMTP.
mkdir -p "$web/autoconfig.user.test/mail"
cat > "$web/autoconfig.user.test/$path" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<clientConfig version="1.1">
  <emailProvider id="user">
    <incomingServer type="pop3"><hostname>pop.user.test</hostname><port>995</port><socketType>SSL</socketType><username>%EMAILADDRESS%</username></incomingServer>
    <outgoingServer type="smtp"><hostname>smtp.user.test</hostname><port>465</port><socketType>SSL</socketType><username>%EMAILADDRESS%</username></outgoingServer>
  </emailProvider>
</clientConfig>
EOF
# A provider whose file names plain servers only.
mkdir -p "$web/autoconfig.plainconf.test/mail"
cat > "$web/autoconfig.plainconf.test/$path" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<clientConfig version="1.1">
  <emailProvider id="plainconf">
    <incomingServer type="pop3"><hostname>pop.plainconf.test</hostname><port>110</port><socketType>plain</socketType></incomingServer>
    <outgoingServer type="smtp"><hostname>smtp.plainconf.test</hostname><port>25</port><socketType>plain</socketType></outgoingServer>
  </emailProvider>
</clientConfig>
EOF
mkdir -p "$web/autoconfig.redirect.test/mail"
echo "http://autoconfig.plain.test/$path" > "$web/autoconfig.redirect.test/$path.redirect"
mkdir -p "$web/autoconfig.big.test/mail"
{ head -c 300000 /dev/zero | tr '\0' ' '; cat "$web/autoconfig.auto.test/$path"; } > "$web/autoconfig.big.test/$path"
mkdir -p "$web/autoconfig.junk.test/mail"
echo "<clientConfig><emailProvider><incomingServer type=" > "$web/autoconfig.junk.test/$path"

# --- the name server: 127.0.0.1 holds the good certificate, .2 the self-signed one, .3 plain HTTP ---
cat > "$work/dnsmasq.conf" <<EOF
listen-address=127.0.0.1
bind-interfaces
port=53
no-resolv
no-hosts
no-poll
local=/test/
host-record=autoconfig.srv.test,127.0.0.1
host-record=autoconfig.auto.test,127.0.0.1
host-record=wellknown.test,127.0.0.1
host-record=autoconfig.mixed.test,127.0.0.1
host-record=autoconfig.redirect.test,127.0.0.1
host-record=autoconfig.big.test,127.0.0.1
host-record=autoconfig.junk.test,127.0.0.1
host-record=autoconfig.wrongname.test,127.0.0.1
host-record=autoconfig.selfsigned.test,127.0.0.2
host-record=autoconfig.plain.test,127.0.0.3
host-record=pops.srv.test,127.0.0.1
srv-host=_submissions._tcp.srv.test,smtps.srv.test,465,10,0
srv-host=_submissions._tcp.srv.test,backup.srv.test,465,20,0
srv-host=_submission._tcp.srv.test,sub.srv.test,587,0,0
srv-host=_pop3s._tcp.srv.test,pops.srv.test,995,0,0
srv-host=_pop3._tcp.srv.test,pop.srv.test,110,0,0
srv-host=_submissions._tcp.mixed.test
srv-host=_submission._tcp.mixed.test,sub.mixed.test,587,0,0
host-record=autoconfig.user.test,127.0.0.1
host-record=pop.ctl.test,127.0.0.4
host-record=smtp.ctl.test,127.0.0.4
host-record=pop.user.test,127.0.0.4
host-record=smtp.user.test,127.0.0.4
host-record=explicit.ctl.test,127.0.0.4
host-record=pop.wrongcert.test,127.0.0.4
srv-host=_pop3s._tcp.ctl.test,pop.ctl.test,995,0,0
srv-host=_submissions._tcp.ctl.test,smtp.ctl.test,465,0,0
srv-host=_pop3s._tcp.wrongcert.test,pop.wrongcert.test,995,0,0
# forged.test: answers as a forger would make them, pointing outside the domain (127.0.0.5
# holds the forger's servers); mixedforeign.test: a forged first record and a true second one;
# fallback.test and plainconf.test: plain servers at 127.0.0.6.
local=/evil.net/
host-record=pop.evil.net,127.0.0.5
host-record=smtp.evil.net,127.0.0.5
srv-host=_pop3s._tcp.forged.test,pop.evil.net,995,0,0
srv-host=_submissions._tcp.forged.test,smtp.evil.net,465,0,0
srv-host=_pop3s._tcp.mixedforeign.test,pop.evil.net,995,0,0
srv-host=_pop3._tcp.mixedforeign.test,pop.mixedforeign.test,110,0,0
host-record=mail.fallback.test,127.0.0.6
host-record=autoconfig.plainconf.test,127.0.0.1
host-record=pop.plainconf.test,127.0.0.6
host-record=smtp.plainconf.test,127.0.0.6
# slow.test goes to a name server that never answers.
server=/slow.test/127.0.0.9
EOF
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "$work/resolv.conf"
printf '127.0.0.1 localhost\n::1 localhost\n' > "$work/hosts"
chmod 644 "$work"/*.conf "$work/hosts" "$work"/*.pem

unshare --net --mount bash -s -- "$work" "$cli" "$dnsmasq" "$here/autoconfig_server.py" "$here/mail_probe_server.py" "$tests" \
  "$desktop" "${DISCOVERY_DESKTOP_ONLY:-}" <<'INSIDE'
set -euo pipefail
work=$1 cli=$2 dnsmasq=$3 server=$4 probe=$5 tests=$6 desktop=$7 desktop_only=$8
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
pids=()
stop() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap stop EXIT
ip link set lo up
mount --bind "$work/resolv.conf" /etc/resolv.conf
mount --bind "$work/hosts" /etc/hosts

"$dnsmasq" --keep-in-foreground --conf-file="$work/dnsmasq.conf" --pid-file="$work/dnsmasq.pid" --user=root 2>"$work/dnsmasq.log" &
pids+=($!)
python3 "$server" --bind 127.0.0.1 --port 443 --root "$work/web" --cert "$work/good.pem" --key "$work/good.key" 2>"$work/https.log" &
pids+=($!)
python3 "$server" --bind 127.0.0.2 --port 443 --root "$work/web" --cert "$work/self.pem" --key "$work/self.key" 2>"$work/self.log" &
pids+=($!)
python3 "$server" --bind 127.0.0.3 --port 80 --root "$work/web" 2>"$work/plain.log" &
pids+=($!)
python3 "$probe" --bind 127.0.0.4 --pop3s 995 --smtps 465 --cert "$work/mail.pem" --key "$work/mail.key" \
  --log "$work/mail.log" 2>"$work/probe.log" &
pids+=($!)
python3 "$probe" --bind 127.0.0.5 --pop3s 995 --smtps 465 --cert "$work/evil.pem" --key "$work/evil.key" \
  --log "$work/evil.log" 2>"$work/evil-probe.log" &
pids+=($!)
python3 "$probe" --bind 127.0.0.6 --pop3 110 --smtp 25 --log "$work/plain-mail.log" 2>"$work/plain-probe.log" &
pids+=($!)
# Takes questions and never answers them.
python3 -c 'import socket, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.9", 53)); time.sleep(3600)' &
pids+=($!)
# Each server listens within five seconds, or the test fails.
for endpoint in 127.0.0.1/53 127.0.0.1/443 127.0.0.2/443 127.0.0.3/80 127.0.0.4/995 127.0.0.4/465 127.0.0.5/995 \
  127.0.0.5/465 127.0.0.6/110 127.0.0.6/25; do
  for _ in $(seq 50); do
    if (exec 3<>"/dev/tcp/$endpoint") 2>/dev/null; then continue 2; fi
    sleep 0.1
  done
  echo "FAIL: nothing listens on $endpoint"; cat "$work"/*.log; exit 1
done

failures=0
output=""

if [ -n "$desktop" ]; then
  echo "case: the desktop's account set-up looks the servers up and checks them"
  TESSALINE_DISCOVERY_CA="$work/ca.pem" TESSALINE_DISCOVERY_MAIL_LOG="$work/mail.log" timeout 120 "$desktop" \
    discoveryByDnsAndAutoconfig foundServersPassTheCheck \
    || { echo "FAIL: the desktop's look-up case"; failures=$((failures + 1)); }
  if [ -n "$desktop_only" ]; then
    if [ "$failures" -ne 0 ]; then exit 1; fi
    echo "the desktop's look-up case passed"
    exit 0
  fi
fi
discover() {  # discover ADDRESS [options]: its output in $output
  output=$(timeout 30 "$cli" discover "$@" --timeout 8 2>&1) || { echo "FAIL: discover $* exited $?"; echo "$output"; failures=$((failures + 1)); }
  if [ -n "${DISCOVERY_TEST_VERBOSE:-}" ]; then echo "$ tessaline discover $*"; echo "$output"; fi
}
expect() {  # expect TEXT: the last output has a line containing TEXT
  if ! grep -qF -- "$1" <<<"$output"; then
    echo "FAIL: no line with \"$1\" in:"; echo "$output"; failures=$((failures + 1))
  fi
}
refute() {
  if grep -qF -- "$1" <<<"$output"; then
    echo "FAIL: a line with \"$1\" in:"; echo "$output"; failures=$((failures + 1))
  fi
}
ca=(--cafile "$work/ca.pem")

echo "case: service records win over the autoconfig file, implicit TLS first, best priority"
discover jo@srv.test "${ca[@]}"
expect "smtp: smtps.srv.test:465 implicit TLS, from SRV _submissions._tcp.srv.test"
expect "pop3: pops.srv.test:995 implicit TLS, from SRV _pop3s._tcp.srv.test"
refute "autoconfig.srv.test"

echo "case: a target \".\" is no service; each protocol found on its own"
discover jo@mixed.test "${ca[@]}"
expect "SRV _submissions._tcp.mixed.test: not offered"
expect "smtp: sub.mixed.test:587 STARTTLS, from SRV _submission._tcp.mixed.test"
expect "pop3: pop.mixed.test:995 implicit TLS, from autoconfig https://autoconfig.mixed.test/mail/config-v1.1.xml"
expect "smtp: already found by SRV"

echo "case: no service records: the autoconfig file, placeholders filled"
discover jo@auto.test "${ca[@]}"
expect "smtp: smtp.auto.test:465 implicit TLS, from autoconfig https://autoconfig.auto.test/mail/config-v1.1.xml"
expect "pop3: pop.auto.test:995 implicit TLS, from autoconfig"
expect "user name: jo@auto.test"
expect "user name: jo"

echo "case: the well-known place on the domain itself"
discover jo@wellknown.test "${ca[@]}"
expect "https://autoconfig.wellknown.test/mail/config-v1.1.xml: "
expect "smtp: smtp.wellknown.test:587 STARTTLS, from autoconfig https://wellknown.test/.well-known/autoconfig/mail/config-v1.1.xml"
expect "pop3: pop.wellknown.test:110 STARTTLS"

echo "case: neither: mail. plus the domain"
discover jo@none.test "${ca[@]}"
expect "smtp: mail.none.test:25 none, from default"
expect "pop3: mail.none.test:110 none, from default"
expect "SRV _pop3._tcp.none.test: no such name"

echo "case: refused autoconfig files fall through to the default"
for domain in plain redirect selfsigned wrongname big junk; do
  discover "jo@$domain.test" "${ca[@]}"
  expect "smtp: mail.$domain.test:25 none, from default"
  expect "pop3: mail.$domain.test:110 none, from default"
  refute "from autoconfig"
done
discover jo@plain.test "${ca[@]}"
refute "http://"
discover jo@redirect.test "${ca[@]}"
expect "https://autoconfig.redirect.test/mail/config-v1.1.xml: Protocol \"http\" not supported"
grep -q "autoconfig.plain.test" "$work/plain.log" && { echo "FAIL: the plain-HTTP server was asked"; failures=$((failures + 1)); }
discover jo@selfsigned.test "${ca[@]}"
expect "certificate"
discover jo@wrongname.test "${ca[@]}"
expect "subject name"
discover jo@big.test "${ca[@]}"
expect "larger than 262144 bytes"
discover jo@junk.test "${ca[@]}"
expect "refused: not well-formed XML"

echo "case: without the authority the file's server is not trusted"
discover jo@auto.test
expect "smtp: mail.auto.test:25 none, from default"

echo "case: get --discover dials the discovered server, with its TLS"
output=$(TESSALINE_PASSWORD=x timeout 30 "$cli" get --discover --address jo@srv.test --timeout 3 "${ca[@]}" 2>&1) || true
expect "discovered pop3 pops.srv.test:995 implicit TLS"
expect "pops.srv.test:995"

echo "case: get --discover logs in with the user name the autoconfig file names"
output=$(TESSALINE_PASSWORD=x timeout 30 "$cli" get --discover --address cli@user.test --timeout 8 "${ca[@]}" 2>&1) || true
if ! grep -qF "sni=pop.user.test POP3 USER cli@user.test" "$work/mail.log"; then
  echo "FAIL: get --discover did not log in as cli@user.test:"; echo "$output"; cat "$work/mail.log"; failures=$((failures + 1))
fi

echo "case: an explicit server is not replaced"
output=$(TESSALINE_PASSWORD=x timeout 30 "$cli" get --discover --address jo@srv.test --pop3-server 127.0.0.1:1 --timeout 3 2>&1) || true
expect "--pop3-server given"
refute "pops.srv.test"

# What the forger's and the plain servers were sent, and by whom ("USER jo" and the like).
received() {  # received LOG TEXT: the log holds a line with TEXT
  grep -qF -- "$2" "$1" 2>/dev/null
}
run_cli() {  # run_cli WORDS...: its output in $output, its exit status in $status
  status=0
  output=$(TESSALINE_PASSWORD=forged-secret timeout 30 "$cli" "$@" --timeout 8 2>&1) || status=$?
}
shown() {  # shown LOG: the lines a server got, the secrets in them masked
  sed -E 's/(PASS|AUTH [A-Z0-9-]+) .*/\1 ****/' "$1"
}
expect_status() {
  if [ "$status" -ne "$1" ]; then echo "FAIL: exit status $status, not $1:"; echo "$output"; failures=$((failures + 1)); fi
}

echo "case: a service record that points outside the domain is shown with its caution"
discover jo@forged.test "${ca[@]}"
expect "pop3: pop.evil.net:995 implicit TLS, from SRV _pop3s._tcp.forged.test"
expect "SRV _pop3s._tcp.forged.test: found pop.evil.net:995 (implicit TLS), outside forged.test: not used with a password or token unless confirmed"
expect "caution: pop.evil.net, which the service record _pop3s._tcp.forged.test names, lies outside forged.test"
expect "send and get --discover use it with a password only after --trust-server pop.evil.net"
discover jo@forged.test "${ca[@]}" --trust-server pop.evil.net
expect "outside forged.test, confirmed"
refute "caution: pop.evil.net"
expect "caution: smtp.evil.net"

echo "case: a forged first record yields to a true one of the domain"
discover jo@mixedforeign.test "${ca[@]}"
expect "pop3: pop.mixedforeign.test:110 STARTTLS, from SRV _pop3._tcp.mixedforeign.test"
expect "SRV _pop3s._tcp.mixedforeign.test: found pop.evil.net:995 (implicit TLS), outside mixedforeign.test"
refute "caution: pop.evil.net"

echo "case: the forger's servers get no password until --trust-server confirms one"
run_cli get --discover --address jo@forged.test "${ca[@]}"
expect_status 2
expect "will not send the password to pop.evil.net"
expect "if it is, add --trust-server pop.evil.net, or name the server with --pop3-server"
run_cli send --discover --from jo@forged.test --to bob@example.org --subject s --text t --smtp-user jo "${ca[@]}"
expect_status 2
expect "will not send the password to smtp.evil.net"
refute "forged-secret"
if [ -s "$work/evil.log" ]; then
  echo "FAIL: the forger's servers were sent:"; shown "$work/evil.log"; failures=$((failures + 1))
fi
run_cli get --discover --address jo@forged.test --trust-server pop.evil.net "${ca[@]}"
expect_status 0
received "$work/evil.log" "sni=pop.evil.net POP3 USER jo" || {
  echo "FAIL: the confirmed server was not logged in to:"; echo "$output"; failures=$((failures + 1)); }

echo "case: a plain fallback and an autoconfig file's plain servers get no password without --insecure-plain"
discover jo@plainconf.test "${ca[@]}"
expect "pop3: pop.plainconf.test:110 none, from autoconfig https://autoconfig.plainconf.test/mail/config-v1.1.xml"
expect "caution: pop.plainconf.test:110 is a plain connection (socketType \"plain\" in https://autoconfig.plainconf.test/"
expect "a plain connection: not used with a password or token"
discover jo@fallback.test "${ca[@]}"
expect "caution: mail.fallback.test:110 is a plain connection (nothing was found: the \"mail.\" guess)"
run_cli get --discover --address jo@fallback.test "${ca[@]}"
expect_status 2
expect "will not send the password in the clear: --discover found no server, and mail.fallback.test:110"
expect "add --tls or --starttls (or, on a network you trust, allow it with --insecure-plain)"
run_cli get --discover --address jo@plainconf.test "${ca[@]}"
expect_status 2
expect "--discover found only a plain connection, pop.plainconf.test:110 (socketType \"plain\""
run_cli send --discover --from jo@plainconf.test --to bob@example.org --subject s --text t --smtp-user jo \
  --insecure-auth-without-tls "${ca[@]}"
expect_status 2
expect "--discover found only a plain connection, smtp.plainconf.test:25"
if [ -s "$work/plain-mail.log" ]; then
  echo "FAIL: the plain servers were sent:"; shown "$work/plain-mail.log"; failures=$((failures + 1))
fi
run_cli get --discover --address jo@fallback.test --insecure-plain "${ca[@]}"
expect_status 0
expect "warning: --insecure-plain: the password goes to mail.fallback.test:110 in the clear"
received "$work/plain-mail.log" "sni=- POP3 USER jo" || {
  echo "FAIL: --insecure-plain did not log in:"; echo "$output"; failures=$((failures + 1)); }

if [ -n "$tests" ]; then
  echo "case: the control's own discovery (DiscoveryInControl.*)"
  TESSALINE_DISCOVERY_CA="$work/ca.pem" TESSALINE_DISCOVERY_HTTPS_LOG="$work/https.log" \
    TESSALINE_DISCOVERY_MAIL_LOG="$work/mail.log" TESSALINE_DISCOVERY_EVIL_LOG="$work/evil.log" \
    TESSALINE_DISCOVERY_PLAIN_LOG="$work/plain-mail.log" timeout 120 "$tests" --gtest_filter='DiscoveryInControl.*' \
    || { echo "FAIL: the control's discovery cases"; cat "$work/probe.log"; failures=$((failures + 1)); }
fi

if [ "$failures" -ne 0 ]; then echo "$failures failures"; exit 1; fi
echo "all discovery cases passed"
INSIDE
