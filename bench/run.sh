#!/usr/bin/env bash
# Runs every benchmark in one go and writes bench/RESULTS.md and bench/results.png:
# end-to-end against real servers on loopback (the control, its peers and the floor client),
# CPU during a slow server's pauses, the same through a delaying relay at RTT 0, 10 and 40 ms
# (bench/latency.sh, sequential and pipelined), delivery into a Maildir by the CLI and by mpop,
# fetchmail and getmail6 (bench/delivery.sh), the CLI as users run it beside the bench hosts and
# the decoded view beside GMime and Python (bench/as_users.sh), peak memory, the decoded view of every message
# beside the retrieval (bench_view), scaling with message size, a soak
# (descriptors and memory over many cycles), micro-benchmarks.
# Every server started here is stopped by its pid, also when a step fails.
#   bench/run.sh            BENCH_RUNS=N sets the repetitions of each end-to-end figure (80: runs
#                           of 20 move the ratios to the floor by a few per cent),
#                           SOAK_CYCLES=N the cycles of the soak (10,000), BENCH_JOBS=N the
#                           build's parallel jobs (all cores); bench/delivery.sh takes BENCH_RUNS
#                           too (20 where it is not set) and BENCH_DELIVERY_SLOW_RUNS (3)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh --bench

echo "bench: building (Release)"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTESSALINE_BENCH=ON -DTESSALINE_TESTS=OFF >/dev/null
cmake --build build-bench -j "${BENCH_JOBS:-$(nproc)}" >/dev/null
bin=$root/build-bench/bench
runs=${BENCH_RUNS:-80}

work=$(mktemp -d /tmp/tessaline-bench-XXXXXX)
chmod 755 "$work"  # Dovecot's processes, not root, read the configuration below it
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  scripts/mail-servers.sh stop "$work/servers"
  scripts/mail-servers.sh stop "$work/tls"
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { scripts/mail-servers.sh free-port; }
wait_port() { scripts/mail-servers.sh wait-port "$1"; }
# Clients are measured one run at a time in turn, the order reversed every other round, so that a
# slow stretch of the machine (it is shared) falls on all of them alike rather than on the one
# whose runs it happened to meet. The first round warms each client up.
hyper() {  # NAME then pairs of LABEL COMMAND
  local name=$1; shift
  local forward=() backward=()
  while [ $# -gt 0 ]; do
    forward+=(-n "$1" "$2")
    backward=(-n "$1" "$2" "${backward[@]}")
    shift 2
  done
  local round warmup order
  for round in $(seq 1 "$runs"); do
    warmup=$(( round == 1 ? 2 : 0 ))
    if (( round % 2 )); then order=("${forward[@]}"); else order=("${backward[@]}"); fi
    hyperfine -N --style basic --warmup "$warmup" --runs 1 --export-json "$work/$name.$round.json" "${order[@]}" \
      >"$work/$name.$round.log" 2>&1 || { cat "$work/$name.$round.log" >&2; return 1; }
  done
}

smtp_port=$(free_port); pop3_port=$(free_port)
scripts/mail-servers.sh start "$work/servers" "$smtp_port" "$pop3_port"
maildir=$work/servers/mail/alice/Maildir

echo "bench: retrieval of 2,000 x 4 KB + 20 x 1 MB"
/usr/bin/python3 bench/make_mailbox.py "$maildir" standard
du -sb "$maildir/cur" | cut -f1 > "$work/mailbox_bytes"
{
  for i in $(seq 1 2020); do
    printf 'url = "pop3://127.0.0.1:%s/"\nuser = "alice:secret"\nrequest = "TOP %s 500"\noutput = "/dev/null"\n' "$pop3_port" "$i"
    if [ "$i" -lt 2020 ]; then echo next; fi
  done
} > "$work/curl.cfg"
hyper get \
  tessaline "$bin/bench_get $pop3_port 2020" \
  floor "$bin/floor_pop3 $pop3_port" \
  "tessaline pipelined" "$bin/bench_get $pop3_port 2020 on" \
  "pipelined floor" "$bin/floor_pop3_pipelined $pop3_port" \
  poco "$bin/poco_pop3 $pop3_port" \
  poplib "/usr/bin/python3 bench/peers/poplib_get.py $pop3_port" \
  curl "curl -s -K $work/curl.cfg"
for _ in 1 2 3; do "$bin/bench_get" "$pop3_port" 2020; done > "$work/memory.txt"

# System calls of one whole retrieval, start-up included, and what starting and ending the process
# costs alone: the same programs against a port nobody listens on (they fail at the connection).
syscalls() { perf stat -x, -e raw_syscalls:sys_enter "$@" 2>&1 >/dev/null | awk -F, '/raw_syscalls/ { print $1 }'; }
{
  echo "tessaline $(syscalls "$bin/bench_get" "$pop3_port" 2020)"
  echo "floor $(syscalls "$bin/floor_pop3" "$pop3_port")"
  echo "tessaline pipelined $(syscalls "$bin/bench_get" "$pop3_port" 2020 on)"
  echo "pipelined floor $(syscalls "$bin/floor_pop3_pipelined" "$pop3_port")"
} > "$work/get_syscalls.txt"
closed_port=$(free_port)
hyperfine -N --style basic --warmup 5 --runs 100 -i --export-json "$work/startup.json" \
  -n tessaline "$bin/bench_get $closed_port 0" -n floor "$bin/floor_pop3 $closed_port" >"$work/startup.log" 2>&1 || { cat "$work/startup.log" >&2; exit 1; }

echo "bench: the decoded view of every message, beside the retrieval of the same mailbox"
"$bin/bench_view" "$pop3_port" "$maildir" 15 > "$work/view.txt"

echo "bench: 500 sends to smtp-sink"
sink_port=$(free_port)
mkdir -p "$work/sink" && chmod 777 "$work/sink"
/usr/sbin/smtp-sink -u nobody "127.0.0.1:$sink_port" 256 </dev/null >"$work/sink.log" 2>&1 &
pids+=($!)
disown
wait_port "$sink_port"
hyper send \
  tessaline "$bin/bench_send $sink_port 500" \
  "tessaline pipelined" "$bin/bench_send $sink_port 500 ehlo" \
  floor "$bin/floor_smtp $sink_port 500" \
  poco "$bin/poco_smtp $sink_port 500" \
  smtplib "/usr/bin/python3 bench/peers/smtplib_send.py $sink_port 500"

# System calls per conversation: 101 conversations less 1, over 100, so that start-up drops out.
per_conversation() {  # LABEL COMMAND-WITHOUT-COUNT
  local label=$1; shift
  echo "$label $(( ($(syscalls "$@" 101) - $(syscalls "$@" 1) + 50) / 100 ))" >> "$work/syscalls.txt"
}
per_conversation tessaline "$bin/bench_send" "$sink_port"
per_conversation floor "$bin/floor_smtp" "$sink_port"
per_conversation poco "$bin/poco_smtp" "$sink_port"

echo "bench: the same over TLS: pop3s, STLS, and STARTTLS + AUTH (a throwaway CA)"
mkdir -p "$work/tls"
scripts/mail-servers.sh start-tls "$work/tls"
tls_port() { awk -v n="$1" '$1 == n { print $2 }' "$work/tls/ports"; }
ca=$work/tls/pki/ca.pem
/usr/bin/python3 bench/make_mailbox.py "$work/tls/mail/alice/Maildir" standard
hyper tlsget \
  tessaline "$bin/bench_get $(tls_port pop3s) 2020 off $ca" \
  "TLS floor" "$bin/floor_pop3s $(tls_port pop3s) $ca" \
  poco "$bin/poco_pop3s $(tls_port pop3s) $ca" \
  poplib "/usr/bin/python3 bench/peers/poplib_get.py $(tls_port pop3s) $ca"
hyper tlsstls \
  tessaline "$bin/bench_get $(tls_port pop3) 2020 off $ca stls" \
  "TLS floor" "$bin/floor_pop3s $(tls_port pop3) $ca stls" \
  poco "$bin/poco_pop3s $(tls_port pop3) $ca stls" \
  poplib "/usr/bin/python3 bench/peers/poplib_get.py $(tls_port pop3) $ca stls"
hyper tlssend \
  tessaline "$bin/bench_send $(tls_port starttls) 50 starttls $ca" \
  smtplib "/usr/bin/python3 bench/peers/smtplib_send.py $(tls_port starttls) 50 $ca"
scripts/mail-servers.sh stop "$work/tls"

echo "bench: CPU while a slow server thinks (300 ms per reply)"
slow_port=$(free_port)
/usr/bin/python3 bench/slow_pop3.py "$slow_port" 5 </dev/null >"$work/slow.log" 2>&1 &
pids+=($!)
disown
wait_port "$slow_port"
"$bin/bench_get" "$slow_port" 5 > "$work/slow.txt"

echo "bench: a server that writes each reply in pieces (status line, text, final dot)"
split_port=$(free_port)
/usr/bin/python3 bench/split_pop3.py "$split_port" 20 </dev/null >"$work/split.log" 2>&1 &
pids+=($!)
disown
wait_port "$split_port"
hyper split \
  tessaline "$bin/bench_get $split_port 20" \
  "tessaline pipelined" "$bin/bench_get $split_port 20 on" \
  floor "$bin/floor_pop3 $split_port quickack" \
  "floor, delayed acknowledgements" "$bin/floor_pop3 $split_port" \
  poco "$bin/poco_pop3 $split_port" \
  poplib "/usr/bin/python3 bench/peers/poplib_get.py $split_port"

bench/latency.sh "$work" "$bin" "$pop3_port" "$sink_port" "$maildir"

echo "bench: delivery into a Maildir: tessaline get --maildir beside mpop, fetchmail and getmail6"
bench/delivery.sh "$work" "$bin"

echo "bench: as users run it: the CLI beside the bench hosts, the peers and the floor (bench/as_users.sh)"
bench/as_users.sh "$work" "$bin"

echo "bench: scaling with the size of one message"
for mb in 1 4 16; do
  /usr/bin/python3 bench/make_mailbox.py "$maildir" single "$mb"
  hyper "scale$mb" "$mb MB" "$bin/bench_get $pop3_port 1"
done

echo "bench: soak, ${SOAK_CYCLES:-10000} SendMail + GetMail cycles on one control (aiosmtpd + Dovecot)"
find "$maildir/cur" "$maildir/new" -type f -delete  # each cycle expects its own message alone
"$bin/soak" "$smtp_port" "$pop3_port" "${SOAK_CYCLES:-10000}" > "$work/soak.txt"

echo "bench: micro-benchmarks"
"$bin/tessaline_micro" --benchmark_format=json --benchmark_out="$work/micro.json" --benchmark_out_format=json >/dev/null

{
  echo "cpu_model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
  echo "cores=$(nproc)"
  echo "kernel=$(uname -r)"
  echo "compiler=$(c++ --version | head -1)"
  echo "dovecot=$(dovecot --version)"
  echo "postfix=$(dpkg-query -W -f='${Version}' postfix)"
  echo "python=$(/usr/bin/python3 --version 2>&1)"
  echo "poco=$(dpkg-query -W -f='${Version}' libpoco-dev)"
  echo "curl=$(curl --version | head -1 | cut -d' ' -f1-2)"
  echo "hyperfine=$(hyperfine --version)"
  echo "openssl=$(openssl version)"
  echo "aiosmtpd=$(dpkg-query -W -f='${Version}' python3-aiosmtpd)"
  echo "runs=$runs per client, one at a time in turn"
} > "$work/machine.txt"
/usr/bin/python3 bench/report.py "$work" bench/RESULTS.md bench/results.png
/usr/bin/python3 bench/as_users_report.py "$work" bench/RESULTS.md
echo "bench: wrote bench/RESULTS.md, bench/results.png and bench/latency.png"
