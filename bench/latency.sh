#!/usr/bin/env bash
# The latency section of bench/run.sh: clients against the same Dovecot through a delaying relay
# of our own on loopback (bench/delay_relay.cpp: each chunk forwarded RTT/2 late in each
# direction, order kept), at RTT 0, 10 and 40 ms, for 200 x 4 KB + 2 x 1 MB and for
# 2,000 x 4 KB; then SendMail through the relay at 40 ms, to smtp-sink and to a sink of our own
# that lists CHUNKING (bench/chunking_sink.py). Each RTT is checked in the run by a
# 1-byte ping-pong through a relay of the same delay to an echo server.
#   bench/latency.sh WORK BIN POP3_PORT SINK_PORT MAILDIR
# Writes WORK/lat.*.json (hyperfine) and WORK/latency_ping.txt. Started servers are stopped by
# pid on the way out.
set -euo pipefail
work=$1 bin=$2 pop3_port=$3 sink_port=$4 maildir=$5
cd "$(dirname "$0")/.."
fast_runs=${BENCH_LATENCY_FAST_RUNS:-20}  # clients that take well under a second
slow_runs=${BENCH_LATENCY_SLOW_RUNS:-3}  # sequential clients at 10 and 40 ms

pids=()
stop() {
  local pid
  for pid in "$@"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap 'stop "${pids[@]}"' EXIT
free_port() { scripts/mail-servers.sh free-port; }
# Waits until something listens on 127.0.0.1:$1 (the relays and the echo server say nothing first).
wait_listening() {
  local _
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "bench: nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# A relay with one-way delay $2 ms to port $1; its port on stdout, its pid in relay_pid.
start_relay() {
  local port
  port=$(free_port)
  "$bin/delay_relay" relay "$port" "$1" "$2" </dev/null >/dev/null 2>"$work/relay.$port.log" &
  relay_pid=$!
  pids+=("$relay_pid")
  wait_listening "$port"
  relay_port=$port
}

echo_port=$(free_port)
"$bin/delay_relay" echo "$echo_port" </dev/null >/dev/null 2>&1 &
pids+=($!)
wait_listening "$echo_port"

measure() {  # NAME RUNS then pairs of LABEL COMMAND; one warm-up run where runs are cheap
  local name=$1 runs=$2; shift 2
  local warmup=0
  [ "$runs" -gt "$slow_runs" ] && warmup=1
  local args=()
  while [ $# -gt 0 ]; do args+=(-n "$1" "$2"); shift 2; done
  hyperfine -N --style basic --warmup "$warmup" --runs "$runs" --export-json "$work/lat.$name.json" "${args[@]}" \
    >"$work/lat.$name.log" 2>&1 || { cat "$work/lat.$name.log" >&2; return 1; }
}

# RTT-checked relays: prints "rtt=R ping_ms=M" for each.
check_rtt() {
  local rtt=$1 one_way
  one_way=$(awk "BEGIN { print $rtt / 2 }")
  start_relay "$echo_port" "$one_way"
  local pings=20
  [ "$rtt" = 0 ] && pings=200
  echo "rtt=$rtt ping_ms=$("$bin/delay_relay" ping "$relay_port" "$pings")" >> "$work/latency_ping.txt"
  stop "$relay_pid"
}

: > "$work/latency_ping.txt"
for rtt in 0 10 40; do check_rtt "$rtt"; done

for box in latency small; do
  /usr/bin/python3 bench/make_mailbox.py "$maildir" "$box"
  count=$(ls "$maildir/cur" | wc -l)
  for rtt in 0 10 40; do
    echo "bench: latency, mailbox $box ($count messages), RTT $rtt ms"
    start_relay "$pop3_port" "$(awk "BEGIN { print $rtt / 2 }")"
    measure "$box.$rtt.pipelined" "$fast_runs" \
      "tessaline pipelined (auto)" "$bin/bench_get $relay_port $count auto" \
      "tessaline pipelined (on)" "$bin/bench_get $relay_port $count on" \
      "pipelined floor" "$bin/floor_pop3_pipelined $relay_port"
    # Sequential clients pay a round trip per message: at 40 ms the 2,000 messages would take
    # more than a minute a run each, so they are measured up to 10 ms there.
    if [ "$box" = latency ] || [ "$rtt" != 40 ]; then
      runs=$slow_runs
      [ "$rtt" = 0 ] && runs=$fast_runs
      args=("tessaline sequential" "$bin/bench_get $relay_port $count off")
      [ -x "$bin/poco_pop3" ] && args+=(poco "$bin/poco_pop3 $relay_port")
      args+=(poplib "/usr/bin/python3 bench/peers/poplib_get.py $relay_port")
      measure "$box.$rtt.sequential" "$runs" "${args[@]}"
    fi
    stop "$relay_pid"
  done
done

echo "bench: latency, SendMail x 5 at RTT 40 ms"
start_relay "$sink_port" 20
args=(tessaline "$bin/bench_send $relay_port 5" "tessaline pipelined (EHLO)" "$bin/bench_send $relay_port 5 ehlo"
  floor "$bin/floor_smtp $relay_port 5")
[ -x "$bin/poco_smtp" ] && args+=(poco "$bin/poco_smtp $relay_port 5")
args+=(smtplib "/usr/bin/python3 bench/peers/smtplib_send.py $relay_port 5")
measure send.40 "$slow_runs" "${args[@]}"
stop "$relay_pid"

echo "bench: latency, SendMail x 5 at RTT 40 ms to a sink that lists CHUNKING"
chunk_port=$(free_port)
/usr/bin/python3 bench/chunking_sink.py "$chunk_port" </dev/null >"$work/chunking_sink.log" 2>&1 &
pids+=($!)
wait_listening "$chunk_port"
start_relay "$chunk_port" 20
args=(tessaline "$bin/bench_send $relay_port 5" "tessaline pipelined (EHLO)" "$bin/bench_send $relay_port 5 ehlo"
  "tessaline pipelined + BDAT" "$bin/bench_send $relay_port 5 chunking" floor "$bin/floor_smtp $relay_port 5")
[ -x "$bin/poco_smtp" ] && args+=(poco "$bin/poco_smtp $relay_port 5")
args+=(smtplib "/usr/bin/python3 bench/peers/smtplib_send.py $relay_port 5")
measure send.chunking.40 "$slow_runs" "${args[@]}"
stop "$relay_pid"
