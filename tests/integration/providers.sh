#!/usr/bin/env bash
# Google's and Microsoft's sign-in, and Outlook.com's SMTP, as the CLI meets them, under their
# real host names: in a private network namespace a hosts file leads accounts.google.com,
# login.microsoftonline.com, smtp-mail.outlook.com and the rest to provider_servers.py, whose
# certificate comes from a throwaway authority that stands in for the system's (bind-mounted
# over its bundle), so every command line is the one a user types. The scripted browser
# (oauth_browser.py) stands in for xdg-open. Each case runs the CLI and judges it by its exit
# status and output, and by the servers' log (what was asked for, which SASL mechanism, whose
# token). Needs root; exits 77 (skipped) where namespaces are not permitted or a server's
# package is missing, unless CI is set: then that fails.
set -euo pipefail
cli=$1
here=$(cd "$(dirname "$0")" && pwd)
unavailable() {
  if [ -n "${CI:-}" ]; then echo "FAIL: $1"; exit 1; fi
  echo "skipped: $1"; exit 77
}
if [ "$(id -u)" -ne 0 ] || ! unshare --net --mount true 2>/dev/null; then
  unavailable "a private network namespace needs root and unshare --net --mount"
fi
/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null || unavailable "aiosmtpd is not installed (scripts/setup.sh installs it)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# --- the authority and one certificate for every provider host ---
openssl_quiet() { openssl "$@" >/dev/null 2>&1; }
openssl_quiet req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Providers Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.pem"
names="accounts.google.com oauth2.googleapis.com login.microsoftonline.com smtp.gmail.com pop.gmail.com"
names+=" smtp-mail.outlook.com outlook.office365.com"
san=$(printf 'DNS:%s,' $names); san=${san%,}
openssl_quiet req -newkey rsa:2048 -nodes -subj "/CN=accounts.google.com" -keyout "$work/server.key" -out "$work/server.csr"
printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$san" > "$work/server.ext"
openssl_quiet x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/server.ext" -out "$work/server.pem"
{ printf '127.0.0.1 localhost\n::1 localhost\n'; for name in $names; do printf '127.0.0.1 %s\n' "$name"; done; } > "$work/hosts"
# No name server: a look-up beyond the hosts file is refused at once.
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "$work/resolv.conf"
mkdir -p "$work/state" "$work/bin"
printf '#!/bin/sh\nexec /usr/bin/python3 %s "$1"\n' "$here/oauth_browser.py" > "$work/bin/xdg-open"
chmod 755 "$work/bin/xdg-open"
chmod 644 "$work"/*.pem "$work/hosts" "$work/resolv.conf"

unshare --net --mount bash -s -- "$work" "$cli" "$here/provider_servers.py" <<'INSIDE'
set -euo pipefail
work=$1 cli=$2 servers=$3
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY CURL_CA_BUNDLE
ip link set lo up
mount --bind "$work/hosts" /etc/hosts
mount --bind "$work/resolv.conf" /etc/resolv.conf
# The test authority alone is the system's: the user's command lines need no --cafile.
mount --bind "$work/ca.pem" /etc/ssl/certs/ca-certificates.crt
export SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt SSL_CERT_DIR=/nonexistent
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus DISPLAY= PATH="$work/bin:/usr/bin:/bin"
export OAUTH_BROWSER_CA="$work/ca.pem" OAUTH_BROWSER_LOG="$work/browser.log"
log=$work/servers.log
: > "$log"
# Ended with this shell, whatever ends it.
setpriv --pdeathsig KILL /usr/bin/python3 "$servers" --cert "$work/server.pem" --key "$work/server.key" --state "$work/state" --log "$log" \
  2>"$work/servers.err" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
for endpoint in 127.0.0.1/443 127.0.0.1/587 127.0.0.1/465 127.0.0.1/995; do
  for _ in $(seq 50); do
    if (exec 3<>"/dev/tcp/$endpoint") 2>/dev/null; then continue 2; fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL: nothing listens on $endpoint"; cat "$work/servers.err"; exit 1
done

failures=0 output="" status=0 case_home=""
fail() { echo "FAIL: $1"; echo "$output" | sed 's/^/  | /'; failures=$((failures + 1)); }
# run WORDS...: the CLI in the case's own state folder; its output in $output, status in $status.
run() {
  status=0
  output=$(XDG_STATE_HOME="$case_home/state" XDG_CONFIG_HOME="$case_home/config" timeout 60 "$cli" "$@" </dev/null 2>&1) \
    || status=$?
  printf '%s\n' "$output" >> "$work/outputs"
}
new_case() {  # new_case NAME: a fresh user (state folder), the server log from here on
  echo "case: $1"
  case_home=$work/home-$((++cases))
  mkdir -p "$case_home/state" "$case_home/config"
  log_from=$(($(wc -l < "$log") + 1))
}
cases=0
same_user() {  # same_user NAME: the case before's user goes on, the server log from here on
  echo "case: $1"
  log_from=$(($(wc -l < "$log") + 1))
}
logged() { tail -n "+$log_from" "$log"; }
expect() { grep -qF -- "$1" <<<"$output" || fail "no line with \"$1\" in the output"; }
expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, not $1"; }
# The log is read whole before grep looks at it: a grep that stops at its first match would
# otherwise leave tail writing into a closed pipe, a failure under pipefail.
expect_logged() { grep -qF -- "$1" <<<"$(logged)" || { fail "the servers logged no \"$1\""; logged | sed 's/^/  log: /'; }; }
expect_logged_re() { grep -qE -- "$1" <<<"$(logged)" || { fail "the servers logged nothing like \"$1\""; logged | sed 's/^/  log: /'; }; }
refute_logged() { ! grep -qF -- "$1" <<<"$(logged)" || { fail "the servers logged \"$1\""; logged | sed 's/^/  log: /'; }; }
kept_file() { ls "$case_home/state/tessaline"/oauth2-*.json 2>/dev/null | head -1 || true; }
google=(--address jo@gmail.com --client-id google-test-client.apps.googleusercontent.com --client-secret google-test-secret)
outlook=(--client-id 00000000-1111-2222-3333-444444444444)
send_gmail() {
  run send --oauth2 --discover --from jo@gmail.com --to bob@example.org --subject Hello --text "by token" --timeout 20
}
send_outlook() {  # send_outlook ADDRESS: one message through the provider table's server
  run send --oauth2 --discover --from "$1" --to bob@example.org --subject Hello --text "by token" --timeout 20
}

# --- Google ---
new_case "Google: the browser sign-in with the table's issuer and scope, a refresh token by access_type"
run oauth2 login "${google[@]}" --timeout 20
expect_status 0
expect "signed in: jo@gmail.com at https://accounts.google.com"
expect_logged "authorize google scope=openid https://mail.google.com/ access_type=offline prompt=consent"
expect_logged "code exchanged user=alice refresh_token=yes"
refute_logged "offline_access"
[ -n "$(kept_file)" ] || fail "no sign-in was kept"

new_case "Google: an id_token naming another issuer is refused, and nothing is kept"
echo "https://accounts.google.com.evil.test" > "$work/state/google-issuer"
run oauth2 login "${google[@]}" --timeout 20
rm -f "$work/state/google-issuer"
[ "$status" -ne 0 ] || fail "an id_token of accounts.google.com.evil.test was taken"
expect "were issued by \"https://accounts.google.com.evil.test\""
[ -z "$(kept_file)" ] || fail "a refused sign-in was kept"

new_case "Google: a scope with offline_access is refused as invalid_scope"
# The request a client that knew nothing of Google would send: the server's side of the quirk.
scope='openid%20offline_access%20https://mail.google.com/'
url="https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=google-test-client.apps.googleusercontent.com"
url+="&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&state=s&code_challenge=c&code_challenge_method=S256&scope=$scope"
output=$(/usr/bin/python3 - "$url" <<'ASK' 2>&1
import sys, urllib.error, urllib.request
class Keep(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None
try:
    urllib.request.build_opener(Keep).open(sys.argv[1], timeout=10)
except urllib.error.HTTPError as e:
    print(e.code, e.headers.get("Location", ""))
ASK
)
grep -q "error=invalid_scope" <<<"$output" || fail "offline_access was not refused as invalid_scope"

new_case "Google: the device flow ends at once, naming the browser flow, before any request"
run oauth2 login "${google[@]}" --flow device --timeout 20
expect_status 2
expect "sign in with the browser flow instead"
[ -z "$(logged)" ] || fail "the device flow asked the network: $(logged)"

new_case "Google: every refresh rotates the token; one used twice ends the sign-in"
OAUTH_BROWSER_USER=jo@gmail.com run oauth2 login "${google[@]}" --timeout 20
expect_status 0
sign_in=$(kept_file)
if [ -z "$sign_in" ]; then
  fail "no sign-in was kept"
else
  first=$(cat "$sign_in")
  # A send refreshes, at the server the provider table names: the rotated token replaces the one kept.
  send_gmail
  expect_status 0
  expect_logged "refresh user=jo@gmail.com (rotated)"
  expect_logged_re "smtp.gmail.com AUTH (OAUTHBEARER|XOAUTH2) accepted user=jo@gmail.com token-user=jo@gmail.com tls=True"
  second=$(cat "$sign_in")
  [ "$first" != "$second" ] || fail "the rotated refresh token was not kept"
  # A copy of the old sign-in (a backup restored, another machine) presents the first token again.
  printf '%s' "$first" > "$sign_in"
  send_gmail
  expect_status 3
  expect_logged "refresh refused: reused token"
  expect "no longer takes"
  # The reuse revoked the sign-in: the newest token is no longer taken either.
  printf '%s' "$second" > "$sign_in"
  send_gmail
  expect_status 3
  expect_logged "refresh refused: revoked token"
fi

new_case "Google: a refresh that hands out no new refresh token leaves the kept one in use"
touch "$work/state/google-keeps-refresh-token"
OAUTH_BROWSER_USER=jo@gmail.com run oauth2 login "${google[@]}" --timeout 20
expect_status 0
first=$(cat "$(kept_file)" 2>/dev/null || true)
for attempt in 1 2; do
  send_gmail
  expect_status 0
done
expect_logged "refresh user=jo@gmail.com (kept)"
[ "$(grep -c "smtp.gmail.com DATA" <<<"$(logged)")" -eq 2 ] || fail "not both messages were sent"
[ -n "$first" ] && [ "$first" = "$(cat "$(kept_file)" 2>/dev/null || true)" ] || fail "the kept sign-in changed"
rm -f "$work/state/google-keeps-refresh-token"

new_case "Google: logout revokes the sign-in at Google's revocation endpoint"
OAUTH_BROWSER_USER=jo@gmail.com run oauth2 login "${google[@]}" --timeout 20
expect_status 0
run oauth2 logout --address jo@gmail.com --timeout 20
expect_status 0
expect_logged "revoke done"
[ -z "$(kept_file)" ] || fail "the sign-in is still kept after logout"
send_gmail
expect_status 2
expect "tessaline oauth2 login"
refute_logged "smtp.gmail.com AUTH"

# --- Microsoft ---
consumer=9188040d-6c67-4c5b-b112-36a304b66dad
work_tenant=72f988bf-86f1-41af-91ab-2d7cd011db47
ms=https://login.microsoftonline.com
# The issuer ("-": the table's, /common/), the tenant the server's token names, accepted?
while read -r issuer tenant accepted; do
  [ "$issuer" != - ] || issuer=""
  shown=${issuer:-common}
  new_case "Microsoft: $shown with an id_token for tenant $tenant: $accepted"
  echo "$tenant" > "$work/state/microsoft-tenant"
  run oauth2 login --address jo@outlook.com "${outlook[@]}" ${issuer:+--issuer "$ms/$issuer/v2.0"} --timeout 20
  expect_logged "GET login.microsoftonline.com/${issuer:-common}/v2.0/.well-known/openid-configuration"
  if [ "$accepted" = accepted ]; then
    expect_status 0
    expect "signed in: jo@outlook.com at $ms/${issuer:-common}/v2.0"
    expect_logged "code exchanged user=alice refresh_token=yes"
    [ -n "$(kept_file)" ] || fail "no sign-in was kept"
  else
    [ "$status" -ne 0 ] || fail "a token of tenant $tenant was taken for ${issuer:-common}"
    expect "not by the issuer signed in at"
    [ -z "$(kept_file)" ] || fail "a refused sign-in was kept"
  fi
done <<EOF
- $consumer accepted
- $work_tenant accepted
consumers $consumer accepted
consumers $work_tenant refused
organizations $consumer refused
organizations $work_tenant accepted
- common refused
- consumers refused
$work_tenant $work_tenant accepted
$work_tenant $consumer refused
EOF
echo "$work_tenant $consumer" > "$work/state/microsoft-tenant"
new_case "Microsoft: an id_token whose tid is another tenant than its issuer's"
run oauth2 login --address jo@outlook.com "${outlook[@]}" --timeout 20
[ "$status" -ne 0 ] || fail "a token naming two tenants was taken"
expect "name two tenants"
rm -f "$work/state/microsoft-tenant"

new_case "Outlook.com: send chooses XOAUTH2 over LOGIN after STARTTLS, with the sign-in's token"
OAUTH_BROWSER_USER=jo@outlook.com run oauth2 login --address jo@outlook.com "${outlook[@]}" --timeout 20
expect_status 0
send_outlook jo@outlook.com
expect_status 0
expect_logged "smtp-mail.outlook.com AUTH XOAUTH2 accepted user=jo@outlook.com token-user=jo@outlook.com tls=True"
expect_logged "smtp-mail.outlook.com DATA from=jo@outlook.com to=bob@example.org"
refute_logged "AUTH LOGIN"

new_case "Outlook.com: the device flow, with Microsoft's answer (a code to type, no address with it)"
device_out=$case_home/device.out
XDG_STATE_HOME="$case_home/state" XDG_CONFIG_HOME="$case_home/config" timeout 60 "$cli" oauth2 login \
  --address jo@outlook.com "${outlook[@]}" --flow device --timeout 30 </dev/null >"$device_out" 2>&1 &
device_pid=$!
code=""
for _ in $(seq 100); do
  code=$(grep -o 'enter the code [A-Z0-9]*' "$device_out" | awk '{print $4}' || true)
  [ -n "$code" ] && break
  sleep 0.1
done
/usr/bin/python3 -c 'import sys, urllib.parse, urllib.request
urllib.request.urlopen("https://login.microsoftonline.com/test/approve-device",
                       urllib.parse.urlencode({"user_code": sys.argv[1], "login": "jo@outlook.com"}).encode(), timeout=10)' \
  "$code" 2>/dev/null || echo "could not approve the code \"$code\"" >> "$device_out"
status=0; wait "$device_pid" || status=$?
output=$(cat "$device_out"); printf '%s\n' "$output" >> "$work/outputs"
expect_status 0
expect "To sign in, open https://microsoft.com/devicelogin and enter the code $code"
expect_logged "device code scope=openid offline_access https://outlook.office.com/POP.AccessAsUser.All https://outlook.office.com/SMTP.Send"
expect_logged "device code exchanged user=jo@outlook.com"
grep -q "^or open " <<<"$output" && fail "an address with the code was made up"

same_user "Outlook.com: get logs in to POP3 by XOAUTH2 with the whole address, signed in by the device flow"
get_outlook=(get --oauth2 --discover --address jo@outlook.com --list --timeout 20)
run "${get_outlook[@]}"
expect_status 0
expect "Waiting for you"
expect_logged "outlook.office365.com AUTH XOAUTH2 accepted user=jo@outlook.com token-user=jo@outlook.com"
refute_logged "outlook.office365.com USER"
refute_logged "outlook.office365.com AUTH PLAIN"

new_case "Outlook.com: a token of another user is refused by the server"
OAUTH_BROWSER_USER=someone-else@outlook.com run oauth2 login --address jo@outlook.com "${outlook[@]}" --timeout 20
expect_status 0
send_outlook jo@outlook.com
[ "$status" -ne 0 ] || fail "the server took another user's token"
expect_logged "smtp-mail.outlook.com AUTH XOAUTH2 refused user=jo@outlook.com token-user=someone-else@outlook.com"
refute_logged "smtp-mail.outlook.com DATA"
run "${get_outlook[@]}"
[ "$status" -ne 0 ] || fail "the POP3 server took another user's token"
expect_logged "outlook.office365.com AUTH XOAUTH2 refused user=jo@outlook.com token-user=someone-else@outlook.com"
refute_logged "outlook.office365.com STAT"

# No token the servers handed out ever shows in what the CLI printed; the cases' outputs are
# checked as they ran, this is their sum: every output above went through $output.
echo "case: no token in any output"
[ -s "$work/state/issued" ] || { failures=$((failures + 1)); echo "FAIL: the servers issued no token"; }
while read -r token; do
  [ -n "$token" ] || continue
  if grep -sqF -- "$token" "$work/browser.log" "$work/servers.log" "$work/servers.err" "$work/outputs"; then
    failures=$((failures + 1)); echo "FAIL: a token the servers issued was printed or logged"
  fi
done < "$work/state/issued"

if grep -sqF google-test-secret "$work/outputs" "$work/browser.log" "$work/servers.log"; then
  failures=$((failures + 1)); echo "FAIL: the client secret was printed or logged"
fi
# A sanitizer build's findings end a run with its report, whatever the case expected.
if grep -sqE "Sanitizer|runtime error:" "$work/outputs"; then
  failures=$((failures + 1)); echo "FAIL: a sanitizer reported:"; grep -E -A5 "Sanitizer|runtime error:" "$work/outputs" | head -40
fi
if [ -n "${PROVIDERS_TEST_VERBOSE:-}" ]; then cat "$work/outputs" "$log"; fi

if [ "$failures" -ne 0 ]; then echo "$failures failures"; cat "$work/servers.err" | tail -20; exit 1; fi
echo "all provider cases passed"
INSIDE
