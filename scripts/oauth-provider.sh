#!/usr/bin/env bash
# A real OAuth 2.0 authorization server on loopback for the tests: oidc-provider (npm, installed
# into scripts/oidc/node_modules by scripts/setup.sh) over HTTPS, with a throwaway CA.
#
#   scripts/oauth-provider.sh start DIR   makes DIR/pki (ca.pem, and a certificate for 127.0.0.1),
#                                         starts scripts/oidc/server.mjs, waits until it listens;
#                                         DIR/provider-port then holds its port, and the issuer
#                                         is https://127.0.0.1:PORT
#   scripts/oauth-provider.sh stop DIR    stops it by its pid
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

make_pki() {  # DIR: a CA and a server certificate for 127.0.0.1 signed by it
  local pki=$1 key="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
  mkdir -p "$pki" && chmod 755 "$pki"
  openssl req -x509 $key -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 2 -subj "/CN=Tessaline test issuer CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -new $key -keyout "$pki/issuer.key" -out "$pki/issuer.csr" -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName = IP:127.0.0.1, DNS:localhost\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n' \
    > "$pki/issuer.ext"
  openssl x509 -req -in "$pki/issuer.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
    -extfile "$pki/issuer.ext" -out "$pki/issuer.pem" 2>/dev/null
  chmod 644 "$pki/ca.pem"
}

start() {
  local dir=$1
  [ -d "$here/oidc/node_modules/oidc-provider" ] || { echo "oauth-provider: oidc-provider is missing (run scripts/setup.sh)" >&2; exit 1; }
  command -v node >/dev/null || { echo "oauth-provider: node is missing (run scripts/setup.sh)" >&2; exit 1; }
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  make_pki "$dir/pki"
  rm -f "$dir/provider-port"
  node "$here/oidc/server.mjs" "$dir/pki/issuer.pem" "$dir/pki/issuer.key" "$dir/provider-port" \
    </dev/null >"$dir/provider.log" 2>&1 &
  echo $! > "$dir/provider.pid"
  for _ in $(seq 1 150); do
    [ -f "$dir/provider-port" ] && return 0
    kill -0 "$(cat "$dir/provider.pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "oauth-provider: the authorization server did not start; its log:" >&2
  cat "$dir/provider.log" >&2 || true
  stop "$dir"
  exit 1
}

stop() {
  local dir=$1
  [ -f "$dir/provider.pid" ] || return 0
  kill "$(cat "$dir/provider.pid")" 2>/dev/null || true
  rm -f "$dir/provider.pid"
}

case "${1:-}" in
  start) start "$2" ;;
  stop) stop "$2" ;;
  *) echo "usage: $0 start DIR | stop DIR" >&2; exit 2 ;;
esac
