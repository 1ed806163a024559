#!/usr/bin/env bash
# Delivery of a whole POP3 mailbox into a Maildir by the CLI (`tessaline get --maildir`, pipelined
# by default and with --no-pipelining) beside the mail fetchers people use for it: mpop (its own
# Maildir delivery), fetchmail handing each message to procmail, and getmail6 (its Maildir
# destination). Every client gets all the mail every run: nothing is deleted on the server, and
# before each run (hyperfine's --prepare, untimed) the Maildir is emptied and every client's
# memory of what it fetched (tessaline's state, mpop's UIDLs, getmail6's oldmail, fetchmail's ids)
# removed, then the file system synced so that no run pays for what the one before left unwritten.
#
#   RTT 0 ms, 2,000 x 4 KB + 20 x 1 MB (run.sh's GetMail mailbox), straight to Dovecot: every client.
#   RTT 40 ms through bench/delay_relay: the same mailbox for the clients that pipeline (one run
#     of the others would take over 80 s, a round trip per message); 200 x 4 KB + 2 x 1 MB (the
#     latency mailbox) for every client.
#   Peak memory: 1,000 x 1 MB, one delivery per client, max RSS from /usr/bin/time.
#   One untimed delivery of the latency mailbox per client under strace -f -c: fsyncs, processes,
#     system calls. Before the timed runs of each mailbox every client delivers it once, untimed,
#     and must have delivered every message.
#
#   bench/delivery.sh              alone: sets up and builds, measures, and writes the section
#                                  "Delivery into a Maildir" into bench/RESULTS.md in place
#   bench/delivery.sh WORK BIN     from bench/run.sh: measures into WORK/delivery, which
#                                  bench/report.py turns into the same section
# BENCH_RUNS=N (20) runs of the quick clients; BENCH_DELIVERY_SLOW_RUNS=N (3) runs of those that
# take seconds a run (fetchmail and getmail6 at RTT 0, every client that does not pipeline at
# 40 ms). Clients are measured one run at a time in turn, the order reversed every other round.
# Dovecot, the relays and the echo server started here are stopped by their pids on the way out,
# also when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

standalone=0
if [ $# -eq 0 ]; then
  standalone=1
  scripts/setup.sh --bench
  echo "bench: building (Release)"
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTESSALINE_BENCH=ON -DTESSALINE_TESTS=OFF >/dev/null
  cmake --build build-bench -j "${BENCH_JOBS:-$(nproc)}" >/dev/null
  parent=$(mktemp -d /tmp/tessaline-delivery-XXXXXX)
  bin=$root/build-bench/bench
else
  parent=$1 bin=$2
fi
cli=$(cd "$bin/../tools" && pwd)/tessaline  # the CLI of the same build as BIN
runs=${BENCH_RUNS:-20}
slow_runs=${BENCH_DELIVERY_SLOW_RUNS:-3}
[ "$slow_runs" -le "$runs" ] || slow_runs=$runs
work=$parent/delivery
mkdir -p "$work"
# Dovecot's processes, and getmail6's delivery as nobody (below), go through these folders.
chmod 755 "$parent" "$work"

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  scripts/mail-servers.sh stop "$work/servers"
  if [ "$standalone" = 1 ]; then rm -rf "$parent"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for tool in "$cli" "$bin/delay_relay" /usr/bin/mpop /usr/bin/fetchmail /usr/bin/getmail /usr/bin/procmail \
            /usr/bin/time /usr/bin/strace; do
  [ -x "$tool" ] || { echo "bench: $tool is missing (scripts/setup.sh --bench, then the Release build)" >&2; exit 1; }
done

free_port() { scripts/mail-servers.sh free-port; }
wait_listening() {  # PORT: the relays and the echo server say nothing first
  local _
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "bench: nothing listens on 127.0.0.1:$1" >&2
  return 1
}
start_relay() {  # TARGET_PORT ONE_WAY_MS: sets relay_port and relay_pid
  relay_port=$(free_port)
  "$bin/delay_relay" relay "$relay_port" "$1" "$2" </dev/null >/dev/null 2>"$work/relay.$relay_port.log" &
  relay_pid=$!
  pids+=("$relay_pid")
  wait_listening "$relay_port"
}
stop_pid() {
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

smtp_port=$(free_port); pop3_port=$(free_port)
scripts/mail-servers.sh start "$work/servers" "$smtp_port" "$pop3_port"
mailbox=$work/servers/mail/alice/Maildir

# Everything the clients write lives here; the reset below puts it back before every run.
dest=$work/dest
mkdir -p "$work/state" "$work/mpop" "$work/fetchmail" "$work/getmail"
chmod 700 "$work/fetchmail"  # fetchmail wants its home private
cat > "$work/reset" <<EOF
#!/bin/sh
set -e
rm -rf "$dest" "$work/state/tessaline" "$work/mpop/uidls" "$work/fetchmail/.fetchids" "$work/getmail"/oldmail-*
mkdir -p "$dest/cur" "$dest/new" "$dest/tmp"
chmod 777 "$dest" "$dest/cur" "$dest/new" "$dest/tmp"
sync
EOF
chmod 755 "$work/reset"

export TESSALINE_PASSWORD=secret XDG_STATE_HOME=$work/state FETCHMAILHOME=$work/fetchmail

# getmail6 will not write a Maildir as root: it delivers as the user named in its destination.
getmail_user=""
[ "$(id -u)" -eq 0 ] && getmail_user="user = nobody"

# The clients against 127.0.0.1:PORT: fills labels[] and commands[], their configurations in
# WORK/conf.PORT (private, as they hold the password).
clients() {
  local port=$1 conf=$work/conf.$1
  mkdir -p "$conf"
  chmod 700 "$conf"
  cat > "$conf/mpoprc" <<EOF
defaults
account bench
host 127.0.0.1
port $port
tls off
auth user
user alice
password secret
keep on
only_new off
uidls_file $work/mpop/uidls
delivery maildir $dest
EOF
  printf ':0\n%s/\n' "$dest" > "$conf/procmailrc"
  cat > "$conf/fetchmailrc" <<EOF
set no syslog
poll 127.0.0.1 protocol pop3 port $port
  user alice password secret sslproto ''
  keep fetchall no rewrite
  mda "/usr/bin/procmail -m $conf/procmailrc"
EOF
  cat > "$conf/getmailrc" <<EOF
[retriever]
type = SimplePOP3Retriever
server = 127.0.0.1
port = $port
username = alice
password = secret

[destination]
type = Maildir
path = $dest/
$getmail_user

[options]
read_all = true
delete = false
verbose = 0
EOF
  chmod 600 "$conf"/*
  local get=("$cli" get --address alice@example.test --maildir "$dest" --route "mail.example.test:110=127.0.0.1:$port")
  labels=(tessaline "tessaline --no-pipelining" mpop "fetchmail + procmail" getmail6)
  commands=("${get[*]}" "${get[*]} --no-pipelining"
    "/usr/bin/mpop -q -C $conf/mpoprc -a"
    "/usr/bin/fetchmail -f $conf/fetchmailrc -a -k --silent"
    "/usr/bin/getmail --rcfile $conf/getmailrc --getmaildir $work/getmail")
}

# NAME, then the indexes of the clients and their run counts: INDEX:RUNS ... Round r times, one
# run each, every client that has r runs or more, in one hyperfine call, the order reversed every
# other round.
rounds() {
  local name=$1; shift
  local max=0 client i n round order forward backward
  for client in "$@"; do n=${client#*:}; [ "$n" -gt "$max" ] && max=$n; done
  for round in $(seq 1 "$max"); do
    forward=() backward=()
    for client in "$@"; do
      i=${client%%:*} n=${client#*:}
      [ "$round" -le "$n" ] || continue
      forward+=(-n "${labels[$i]}" "${commands[$i]}")
      backward=(-n "${labels[$i]}" "${commands[$i]}" "${backward[@]}")
    done
    if (( round % 2 )); then order=("${forward[@]}"); else order=("${backward[@]}"); fi
    hyperfine -N --style basic --runs 1 --prepare "$work/reset" --export-json "$work/$name.$round.json" "${order[@]}" \
      >"$work/$name.$round.log" 2>&1 || { cat "$work/$name.$round.log" >&2; return 1; }
  done
}

delivered() { find "$dest/new" "$dest/cur" -type f | wc -l; }

# Runs each client INDEX once, untimed, from the reset, with PREFIX before its command (strace,
# say; none given: nothing), and checks that it delivered COUNT messages. Before the timed rounds
# of a mailbox this is their warm-up too: Dovecot's index and the page cache as every run finds them.
run_checked() {  # COUNT INDEX [PREFIX...]
  local count=$1 i=$2 got; shift 2
  "$work/reset"
  # shellcheck disable=SC2086  # the command is split at blanks, as hyperfine -N splits it
  "$@" ${commands[$i]} >"$work/check.$i.out" 2>&1 ||
    { echo "bench: ${labels[$i]} failed:" >&2; cat "$work/check.$i.out" >&2; return 1; }
  got=$(delivered)
  if [ "$got" -ne "$count" ]; then
    echo "bench: ${labels[$i]} delivered $got of $count messages:" >&2
    cat "$work/check.$i.out" >&2
    return 1
  fi
}
check() {  # COUNT INDEX...
  local count=$1 i; shift
  for i in "$@"; do run_checked "$count" "$i" env; done
}

# One checked delivery per client under strace -f -c: fsyncs, processes (clone, clone3, fork and
# vfork) and system calls (strace's calls column), a "label<TAB>key=value ..." line each.
syscall_counts() {  # COUNT
  local count=$1 i
  : > "$work/syscalls.txt"
  for i in "${!labels[@]}"; do
    run_checked "$count" "$i" strace -f -c -o "$work/strace.$i"
    awk -v label="${labels[$i]}" -v count="$count" '
      $NF == "total" { calls = $4 }
      $NF == "fsync" || $NF == "fdatasync" { fsyncs += $4 }
      $NF == "clone" || $NF == "clone3" || $NF == "fork" || $NF == "vfork" { procs += $4 }
      END { printf "%s\tmessages=%d fsyncs=%d processes=%d calls=%d\n", label, count, fsyncs, procs, calls }
    ' "$work/strace.$i" >> "$work/syscalls.txt"
  done
}

{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cpu_model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
  echo "cores=$(nproc)"
  echo "kernel=$(uname -r)"
  echo "filesystem=$(findmnt -n -o FSTYPE -T "$work" 2>/dev/null || echo '?')"
  echo "dovecot=$(dovecot --version)"
  for p in mpop fetchmail getmail6 procmail hyperfine; do echo "$p=$(dpkg-query -W -f='${Version}' "$p")"; done
  echo "runs=$runs"
  echo "slow_runs=$slow_runs"
} > "$work/machine.txt"

# The relay's round trip, checked as bench/latency.sh checks it: 1-byte ping-pong through a relay
# of the same delay to an echo server.
echo_port=$(free_port)
"$bin/delay_relay" echo "$echo_port" </dev/null >/dev/null 2>&1 &
echo_pid=$!
pids+=("$echo_pid")
wait_listening "$echo_port"
start_relay "$echo_port" 20
echo "ping_ms=$("$bin/delay_relay" ping "$relay_port" 20)" > "$work/ping.txt"
stop_pid "$relay_pid"
stop_pid "$echo_pid"

# The latency mailbox first: the system calls of each client straight to Dovecot, then every
# client at 40 ms.
/usr/bin/python3 bench/make_mailbox.py "$mailbox" latency
count=$(find "$mailbox/cur" -type f | wc -l)
echo "$count" > "$work/latency_count"
clients "$pop3_port"
echo "bench: delivery, $count messages into a Maildir: one checked delivery per client under strace"
syscall_counts "$count"
start_relay "$pop3_port" 20
clients "$relay_port"
echo "bench: delivery, $count messages, RTT 40 ms: every client ($runs runs, $slow_runs of those that do not pipeline)"
check "$count" 0 2
rounds rtt40small 0:"$runs" 2:"$runs" 1:"$slow_runs" 3:"$slow_runs" 4:"$slow_runs"
stop_pid "$relay_pid"

/usr/bin/python3 bench/make_mailbox.py "$mailbox" standard
count=$(find "$mailbox/cur" -type f | wc -l)
clients "$pop3_port"
echo "bench: delivery, $count messages, RTT 0 ms ($runs runs, $slow_runs of fetchmail and getmail6)"
check "$count" 0 1 2 3 4
rounds rtt0 0:"$runs" 1:"$runs" 2:"$runs" 3:"$slow_runs" 4:"$slow_runs"

start_relay "$pop3_port" 20
clients "$relay_port"
echo "bench: delivery, $count messages, RTT 40 ms: the clients that pipeline ($runs runs)"
check "$count" 0 2
rounds rtt40 0:"$runs" 2:"$runs"
stop_pid "$relay_pid"

/usr/bin/python3 bench/make_mailbox.py "$mailbox" large
count=$(find "$mailbox/cur" -type f | wc -l)
du -sb "$mailbox/cur" | cut -f1 > "$work/large_bytes"
clients "$pop3_port"
echo "bench: peak memory, $count x 1 MB delivered into a Maildir by each client"
: > "$work/memory.txt"
for i in "${!labels[@]}"; do
  run_checked "$count" "$i" /usr/bin/time -f 'maxrss_kb=%M wall_s=%e user_s=%U sys_s=%S' -o "$work/time.$i"
  printf '%s\t%s\n' "${labels[$i]}" "$(tail -1 "$work/time.$i")" >> "$work/memory.txt"
done
"$work/reset"
find "$mailbox/cur" "$mailbox/new" -type f -delete  # a gigabyte, not kept for the steps after this

if [ "$standalone" = 1 ]; then
  /usr/bin/python3 bench/report.py --delivery "$parent" bench/RESULTS.md
  echo "bench: wrote the section \"Delivery into a Maildir\" of bench/RESULTS.md"
fi
