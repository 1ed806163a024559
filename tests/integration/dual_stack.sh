#!/usr/bin/env bash
# Runs the Happy Eyeballs tests in a private network namespace, where dual.example.test has an
# AAAA record whose address is black-holed (a veth with a documentation prefix, a permanent
# neighbour entry so that the connection is not refused at once, and an nftables rule that drops
# and counts every SYN to it) beside an A record, 127.0.0.1, where the servers listen. Needs root,
# unshare, ip and nft; exits 77 (skipped) with a clear message where they are missing.
set -euo pipefail
binary=$1
if [ "$(id -u)" -ne 0 ] || ! unshare --net --mount true 2>/dev/null || ! command -v nft >/dev/null; then
  echo "skipped: the dual-stack namespace needs root, unshare --net --mount and nft (scripts/setup.sh)"
  exit 77
fi
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
printf '127.0.0.1 localhost\n::1 localhost\n2001:db8::2 dual.example.test\n127.0.0.1 dual.example.test\n' > "$hosts"
chmod 644 "$hosts"
unshare --net --mount bash -c '
  set -euo pipefail
  ip link set lo up
  ip link add hole0 type veth peer name hole1
  ip link set hole0 up
  ip link set hole1 up
  ip -6 addr add 2001:db8::1/64 dev hole0 nodad
  ip -6 neigh replace 2001:db8::2 lladdr 02:00:00:00:00:02 dev hole0 nud permanent
  nft add table inet blackhole
  nft "add chain inet blackhole out { type filter hook output priority 0; }"
  nft add rule inet blackhole out ip6 daddr 2001:db8::2 tcp flags syn counter drop
  mount --bind "$1" /etc/hosts
  TESSALINE_TEST_DUAL_STACK=1 "$2" --gtest_filter="DualStack.*"
' _ "$hosts" "$binary"
