#!/usr/bin/env bash
# Runs the standard-port tests in a private network namespace, where ports 25 and 110 are free
# and a private hosts file maps mail.example.test to 127.0.0.1. Needs root; exits 77 (skipped)
# with a clear message where namespaces are not permitted.
set -euo pipefail
binary=$1
if [ "$(id -u)" -ne 0 ] || ! unshare --net --mount true 2>/dev/null; then
  echo "skipped: a private network namespace needs root and unshare --net --mount"
  exit 77
fi
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
printf '127.0.0.1 localhost\n127.0.0.1 mail.example.test\n::1 localhost\n' > "$hosts"
chmod 644 "$hosts"
unshare --net --mount bash -c '
  set -e
  ip link set lo up
  mount --bind "$1" /etc/hosts
  TESSALINE_TEST_STANDARD_PORTS=1 "$2" --gtest_filter="StandardPorts.*"
' _ "$hosts" "$binary"
