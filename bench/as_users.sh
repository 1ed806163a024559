#!/usr/bin/env bash
# Speed as users run it: the CLI (`tessaline get`, `tessaline send`, one process a run, start-up
# included) beside the bench hosts (the control alone, bench_get and bench_send), the peers and
# the floor clients, all in one run, every figure as a ratio to the fastest peer and to the floor
# of that same run:
#   - GetMail of run.sh's mailbox (2,000 x 4 KB + 20 x 1 MB) over pop3s and upgraded by STLS,
#     `get --list --top`, one command at a time (--no-pipelining) and pipelined (the default:
#     Dovecot lists PIPELINING); the TLS floor is floor_pop3s, sequential or pipelined;
#   - SendMail to Postfix's smtp-sink: one `tessaline send` per process against one conversation
#     of each other client in a process of its own, and the bench hosts' conversations, 200 in one
#     process;
#   - the start-up alone: `tessaline --version`, and `tessaline get` against a port nobody
#     listens on;
#   - the decoded view (bench/view_peers: MessageView::Parse beside GMime's bare
#     g_mime_parser_construct_message of the same bytes) and Python's email package
#     (bench/peers/email_parse.py), over the mailbox and over 1,000 MIME messages
#     (bench/make_mime_messages.py), in alternate rounds;
#   - delivery into a Maildir: bench/delivery.sh (reused where WORK holds its measurements).
# Each timed client runs once a round, in turn, the order reversed every other round (the machine
# is shared); the first round warms up. Outside the timing, once per client: strace -f -c (system
# calls, and those that failed), /usr/bin/time (page faults, peak memory; three runs, the median),
# and a full strace of the CLI, from which the calls of the conversation itself (from the socket
# to its close) are counted apart from the start-up. The load average is written at every step.
#
#   bench/as_users.sh              alone: sets up and builds (Release, in BENCH_BUILD, build-bench
#                                  by default), measures, and writes the section "As users run it"
#                                  of bench/RESULTS.md in place
#   bench/as_users.sh WORK BIN     from bench/run.sh: measures into WORK/users, which
#                                  bench/as_users_report.py turns into the same section
# BENCH_USERS_RUNS=N (15) rounds of each timed figure; BENCH_RUNS and BENCH_DELIVERY_SLOW_RUNS go
# to bench/delivery.sh; BENCH_USERS_DELIVERY=0 leaves delivery out. Every server started here is
# stopped by its pid, also when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

standalone=0
if [ $# -eq 0 ]; then
  standalone=1
  scripts/setup.sh --bench
  build=${BENCH_BUILD:-build-bench}
  echo "bench: building (Release, $build)"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSALINE_BENCH=ON -DTESSALINE_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${BENCH_JOBS:-$(nproc)}" >/dev/null
  parent=$(mktemp -d /tmp/tessaline-users-XXXXXX)
  bin=$root/$build/bench
else
  parent=$1 bin=$2
fi
cli=$(cd "$bin/../tools" && pwd)/tessaline
runs=${BENCH_USERS_RUNS:-15}
work=$parent/users
mkdir -p "$work"
chmod 755 "$parent" "$work"  # Dovecot's processes, not root, read the configuration below it

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  scripts/mail-servers.sh stop "$work/tls"
  if [ "$standalone" = 1 ]; then rm -rf "$parent"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for tool in "$cli" "$bin/bench_get" "$bin/bench_send" "$bin/floor_pop3s" "$bin/floor_smtp" "$bin/poco_pop3s" \
            "$bin/poco_smtp" "$bin/view_peers" /usr/bin/hyperfine /usr/bin/strace /usr/bin/time /usr/sbin/smtp-sink; do
  [ -x "$tool" ] || { echo "bench: $tool is missing (scripts/setup.sh --bench, then the Release build)" >&2; exit 1; }
done

free_port() { scripts/mail-servers.sh free-port; }
hyper_flags=()  # -i for the start-up, whose clients fail at the connection
load() { echo "$1 $(cut -d' ' -f1-3 /proc/loadavg)" >> "$work/load.txt"; }

# NAME, then pairs of LABEL COMMAND: RUNS rounds, one run of each a round, in one hyperfine call.
hyper() {
  local name=$1; shift
  local forward=() backward=() round warmup order
  while [ $# -gt 0 ]; do
    forward+=(-n "$1" "$2")
    backward=(-n "$1" "$2" "${backward[@]}")
    printf '%s\t%s\n' "$1" "$2" >> "$work/$name.commands"
    shift 2
  done
  load "$name"
  for round in $(seq 1 "$runs"); do
    warmup=$(( round == 1 ? 2 : 0 ))
    if (( round % 2 )); then order=("${forward[@]}"); else order=("${backward[@]}"); fi
    hyperfine -N --style basic "${hyper_flags[@]}" --warmup "$warmup" --runs 1 --export-json "$work/$name.$round.json" "${order[@]}" \
      >"$work/$name.$round.log" 2>&1 || { cat "$work/$name.$round.log" >&2; return 1; }
  done
  load "$name"
}

# Outside the timing, each client of NAME once under strace -f -c and three times under
# /usr/bin/time: a "label<TAB>key=value ..." line each in NAME.costs.
costs() {
  local name=$1 label command _ faults
  : > "$work/$name.costs"
  while IFS=$'\t' read -r label command; do
    # shellcheck disable=SC2086  # the command is split at blanks, as hyperfine -N splits it
    strace -f -c -o "$work/$name.strace" $command >/dev/null 2>&1 || true
    faults=()
    for _ in 1 2 3; do
      # shellcheck disable=SC2086
      /usr/bin/time -f 'minor=%R major=%F maxrss_kb=%M' -o "$work/$name.time" $command >/dev/null 2>&1 || true
      faults+=("$(tail -1 "$work/$name.time")")
    done
    printf '%s\t%s %s\n' "$label" "$(awk '
        $NF == "total" { calls = $4; errors = $5 }
        $NF == "epoll_wait" || $NF == "epoll_pwait" { epoll += $4 }
        $NF == "read" || $NF == "recvfrom" || $NF == "recvmsg" { reads += $4; if ($5 ~ /^[0-9]+$/) failed += $5 }
        $NF == "write" || $NF == "sendto" || $NF == "sendmsg" || $NF == "writev" { writes += $4 }
        $NF == "brk" || $NF == "mmap" || $NF == "munmap" || $NF == "mremap" { memory += $4 }
        END { printf "calls=%d failed=%d epoll_wait=%d reads=%d failed_reads=%d writes=%d memory_calls=%d",
                     calls, errors, epoll, reads, failed, writes, memory }' "$work/$name.strace")" \
      "$(printf '%s\n' "${faults[@]}" | sort -t= -k2 -n | sed -n 2p)" >> "$work/$name.costs"
    cp "$work/$name.strace" "$work/$name.strace.$(echo "$label" | tr -c 'a-zA-Z0-9\n' _)"
  done < "$work/$name.commands"
}

# The CLI's system calls in full, split at the conversation: from the socket() whose descriptor
# connects to PORT to that descriptor's close(), against everything else in the process.
conversation() {  # NAME PORT COMMAND...
  local name=$1 port=$2; shift 2
  strace -f -o "$work/$name.trace" "$@" >/dev/null 2>&1 || true
  awk -v port="$port" -v name="$name" '
    { line[NR] = $0 }
    / = [0-9]+$/ && /socket\(/ { n = $NF; opened[n] = NR }
    $0 ~ "connect\\([0-9]+, .*sin_port=htons\\(" port "\\)" && !fd {
      fd = $0; sub(/.*connect\(/, "", fd); sub(/,.*/, "", fd); start = opened[fd] }
    fd && !end && $0 ~ "close\\(" fd "\\)" { end = NR }
    END {
      total = 0; inside = 0
      for (i = 1; i <= NR; ++i) {
        if (line[i] ~ /resumed>/ || line[i] ~ /^[0-9]+ +\+\+\+/ || line[i] ~ /^[0-9]+ +---/) continue
        ++total
        if (i >= start && i <= end) ++inside
      }
      printf "%s\tcalls=%d conversation=%d startup_and_end=%d\n", name, total, inside, total - inside }
  ' "$work/$name.trace" >> "$work/conversations.txt"
}

{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cpu_model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
  echo "cores=$(nproc)"
  echo "commit=$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . 2>/dev/null || echo ' with uncommitted changes of the tree')"
  echo "runs=$runs"
  for p in libpoco-dev libgmime-3.0-dev hyperfine strace; do echo "$p=$(dpkg-query -W -f='${Version}' "$p")"; done
  echo "python=$(/usr/bin/python3 --version 2>&1)"
} > "$work/machine.txt"
: > "$work/load.txt" ; : > "$work/conversations.txt"
rm -f "$work"/*.commands

mkdir -p "$work/tls" "$work/state"
scripts/mail-servers.sh start-tls "$work/tls"
tls_port() { awk -v n="$1" '$1 == n { print $2 }' "$work/tls/ports"; }
ca=$work/tls/pki/ca.pem
pop3s=$(tls_port pop3s) pop3=$(tls_port pop3)
mailbox=$work/tls/mail/alice/Maildir
/usr/bin/python3 bench/make_mailbox.py "$mailbox" standard
count=$(find "$mailbox/cur" -type f | wc -l)
du -sb "$mailbox/cur" | cut -f1 > "$work/mailbox_bytes"
export TESSALINE_PASSWORD=secret XDG_STATE_HOME=$work/state

get_tls="$cli get --address alice@example.test --list --top --cafile $ca --tls --route mail.example.test:995=127.0.0.1:$pop3s"
get_stls="$cli get --address alice@example.test --list --top --cafile $ca --starttls --route mail.example.test:110=127.0.0.1:$pop3"
echo "bench: as users run it: GetMail of $count messages over pop3s and STLS, sequential and pipelined ($runs rounds)"
hyper pop3s \
  "tessaline get" "$get_tls --no-pipelining" \
  "bench_get" "$bin/bench_get $pop3s $count off $ca" \
  "TLS floor" "$bin/floor_pop3s $pop3s $ca" \
  poco "$bin/poco_pop3s $pop3s $ca" \
  poplib "/usr/bin/python3 bench/peers/poplib_get.py $pop3s $ca"
hyper pop3s_pipelined \
  "tessaline get" "$get_tls" \
  "bench_get" "$bin/bench_get $pop3s $count auto $ca" \
  "TLS floor" "$bin/floor_pop3s $pop3s $ca pipelined" \
  poco "$bin/poco_pop3s $pop3s $ca"
hyper stls \
  "tessaline get" "$get_stls --no-pipelining" \
  "bench_get" "$bin/bench_get $pop3 $count off $ca stls" \
  "TLS floor" "$bin/floor_pop3s $pop3 $ca stls" \
  poco "$bin/poco_pop3s $pop3 $ca stls" \
  poplib "/usr/bin/python3 bench/peers/poplib_get.py $pop3 $ca stls"
hyper stls_pipelined \
  "tessaline get" "$get_stls" \
  "bench_get" "$bin/bench_get $pop3 $count auto $ca stls" \
  "TLS floor" "$bin/floor_pop3s $pop3 $ca stls pipelined" \
  poco "$bin/poco_pop3s $pop3 $ca stls"
echo "bench: as users run it: system calls and page faults of each retrieval"
for name in pop3s pop3s_pipelined stls stls_pipelined; do costs "$name"; done
conversation get_pop3s "$pop3s" $get_tls --no-pipelining
conversation get_stls "$pop3" $get_stls --no-pipelining
scripts/mail-servers.sh stop "$work/tls"

echo "bench: as users run it: SendMail to smtp-sink ($runs rounds)"
sink_port=$(free_port)
/usr/sbin/smtp-sink -u nobody "127.0.0.1:$sink_port" 256 </dev/null >"$work/sink.log" 2>&1 &
pids+=($!)
scripts/mail-servers.sh wait-port "$sink_port"
send="$cli send --from alice@bench.test --to bob@bench.test --subject Benchmark --text A_small_message. --route mail.bench.test:25=127.0.0.1:$sink_port"
hyper send \
  "tessaline send" "$send" \
  "bench_send" "$bin/bench_send $sink_port 1" \
  floor "$bin/floor_smtp $sink_port 1" \
  poco "$bin/poco_smtp $sink_port 1" \
  smtplib "/usr/bin/python3 bench/peers/smtplib_send.py $sink_port 1"
hyper send200 \
  "bench_send" "$bin/bench_send $sink_port 200" \
  "bench_send pipelined" "$bin/bench_send $sink_port 200 ehlo" \
  floor "$bin/floor_smtp $sink_port 200" \
  poco "$bin/poco_smtp $sink_port 200"
costs send
conversation send "$sink_port" $send
# System calls per conversation of the hosts: 101 conversations less 1, over 100.
for host in "bench_send:$bin/bench_send" "floor:$bin/floor_smtp" "poco:$bin/poco_smtp"; do
  strace -f -c -o "$work/per.101" ${host#*:} "$sink_port" 101 >/dev/null 2>&1
  strace -f -c -o "$work/per.1" ${host#*:} "$sink_port" 1 >/dev/null 2>&1
  printf '%s\tper_conversation=%s\n' "${host%%:*}" \
    "$(( ($(awk '$NF == "total" { print $4 }' "$work/per.101") - $(awk '$NF == "total" { print $4 }' "$work/per.1") + 50) / 100 ))" \
    >> "$work/send_per_conversation.txt"
done

echo "bench: as users run it: start-up alone"
closed_port=$(free_port)
hyper_flags=(-i)
hyper startup \
  "tessaline --version" "$cli --version" \
  "tessaline get, nobody listening" "$cli get --address alice@bench.test --list --route mail.bench.test:110=127.0.0.1:$closed_port --timeout 5" \
  "floor, nobody listening" "$bin/floor_smtp $closed_port 1"
hyper_flags=()
costs startup

echo "bench: as users run it: the decoded view beside GMime's parse and Python's email package ($runs rounds)"
/usr/bin/python3 bench/make_mime_messages.py "$work/mime" 1000
mkdir -p "$work/plain/cur" "$work/plain/new"
/usr/bin/python3 bench/make_mailbox.py "$work/plain" standard
load view
for round in $(seq 1 "$runs"); do
  for corpus in plain/cur mime; do
    "$bin/view_peers" "$work/$corpus" 1 >> "$work/view.${corpus%%/*}.txt"
    /usr/bin/python3 bench/peers/email_parse.py "$work/$corpus" 1 >> "$work/view.${corpus%%/*}.txt"
  done
done
load view

if [ "${BENCH_USERS_DELIVERY:-1}" = 1 ] && [ ! -f "$parent/delivery/rtt0.1.json" ]; then
  echo "bench: as users run it: delivery into a Maildir (bench/delivery.sh)"
  load delivery
  bench/delivery.sh "$parent" "$bin"
  load delivery
fi

if [ "$standalone" = 1 ]; then
  /usr/bin/python3 bench/as_users_report.py "$parent" bench/RESULTS.md
  echo "bench: wrote the section \"As users run it\" of bench/RESULTS.md"
fi
