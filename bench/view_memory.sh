#!/usr/bin/env bash
# The peak memory and time of the decoded view on hostile messages (bench/hostile_messages.py):
# MessageView::Parse in a process of its own per message (bench/view_memory: full, light and
# light with every attachment read again), then the CLI against Dovecot with each message alone
# in the mailbox (get --show 1, --all, --json and --save-attachments, peak RSS from
# /usr/bin/time -v). Writes the section "The decoded view of hostile messages" into
# bench/RESULTS.md (in place of the one there, else before the micro-benchmarks).
#   bench/view_memory.sh [BUILD_DIR]     BUILD_DIR: a build with TESSALINE_BENCH=ON (build-bench,
#                                        which it builds in Release where it is missing)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build-bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSALINE_BENCH=ON -DTESSALINE_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "${BENCH_JOBS:-$(nproc)}" --target view_memory tessaline_cli >/dev/null
bin=$root/$build/bench/view_memory
cli=$root/$build/tools/tessaline

work=$(mktemp -d /tmp/tessaline-view-memory-XXXXXX)
chmod 755 "$work"  # Dovecot's processes, not root, read the configuration below it
cleanup() {
  scripts/mail-servers.sh stop "$work/servers"
  rm -rf "$work"
}
trap cleanup EXIT

messages=$work/messages
/usr/bin/python3 bench/hostile_messages.py "$messages" >/dev/null

echo "view memory: Parse of each hostile message (full, light, light and every attachment read)"
for file in "$messages"/*.eml; do
  for mode in full light extract; do
    echo "$(basename "$file" .eml) $("$bin" "$mode" "$file" 2>/dev/null)" >> "$work/parse.txt"
  done
done

smtp_port=$(scripts/mail-servers.sh free-port)
pop3_port=$(scripts/mail-servers.sh free-port)
scripts/mail-servers.sh start "$work/servers" "$smtp_port" "$pop3_port"
maildir=$work/servers/mail/alice/Maildir
routes="--timeout 60 --route mail.example.test:110=127.0.0.1:$pop3_port"
mkdir -p "$work/saved"
largest=$((256 * 1024 * 1024))  # the control's largest message

echo "view memory: the CLI on each hostile message the control takes (at most 256 MB)"
for file in "$messages"/*.eml; do
  name=$(basename "$file" .eml)
  [ "$(stat -c %s "$file")" -le "$largest" ] || continue
  rm -f "$maildir"/cur/* "$maildir"/new/*
  cp "$file" "$maildir/cur/1.$name:2,"
  chmod 666 "$maildir/cur/1.$name:2,"
  for mode in "--show 1" "--all" "--json" "--save-attachments $work/saved"; do
    rm -rf "$work/saved"/*
    # shellcheck disable=SC2086
    TESSALINE_PASSWORD=secret /usr/bin/time -v "$cli" get --address alice@example.test $mode $routes \
      >/dev/null 2>"$work/time.txt" || { echo "view memory: $name $mode failed" >&2; tail -5 "$work/time.txt" >&2; }
    kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
    echo "$name|${mode%% /*}|$(stat -c %s "$file")|$kb|$wall" >> "$work/cli.txt"
  done
done

/usr/bin/python3 - "$work" bench/RESULTS.md <<'EOF'
import sys
work, out = sys.argv[1:3]
title = "## The decoded view of hostile messages"
fields = lambda line: dict(kv.split("=", 1) for kv in line.split()[1:])
parse = {}
for line in open(f"{work}/parse.txt"):
    if len(line.split()) > 1:
        f = fields(line)
        parse.setdefault(line.split()[0], {})[f["mode"]] = f
mb = lambda kb: f"{int(kb) / 1024:.1f}"
lines = [title, "",
         "`bench/view_memory.sh`: each message of `bench/hostile_messages.py` (CR LF lines) parsed by `bench/view_memory` "
         "in a process of its own. *full*: `MessageView::Parse` as hosts have always called it, every attachment's bytes "
         "held; *light*: `ViewOptions` without attachment bytes and without a copy of the message, as the CLI shows a "
         "message; *read*: the light parse, then `ReadAttachments` of every attachment a piece at a time. Memory is the "
         "peak resident set above the process with the message read in (MB); the message itself is its size.", "",
         "| message | size (MB) | full: ms | full: MB | light: ms | light: MB | read: ms | read: MB | attachments | problems |",
         "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
for name, modes in sorted(parse.items()):
    full, light, read = modes["full"], modes["light"], modes["extract"]
    over = lambda m: mb(int(m["peak_kb"]) - int(m["before_kb"]))
    lines.append(f"| {name} | {mb(full['message_kb'])} | {full['parse_ms']} | {over(full)} | {light['parse_ms']} | "
                 f"{over(light)} | {float(read['parse_ms']) + float(read['extract_ms']):.1f} | {over(read)} | "
                 f"{light['attachments']} ({mb(light['attached_kb'])} MB) | {light['problems']} |")
lines += ["", "The CLI (`tessaline get`, the same build) against Dovecot with the message alone in the mailbox: peak "
          "resident set of the whole process (MB) and wall-clock time, from `/usr/bin/time -v`. Messages above the "
          "control's largest (256 MB) are left out. The control's reception alone takes about twice a large message "
          "while it arrives (the reply as read, and the message with its dots restored); the view adds what the light "
          "parse does, the text shown (at most 16 MB) and one piece of an attachment at a time.", "",
          "| message | size (MB) | --show 1 | --all | --json | --save-attachments |", "|---|---:|---:|---:|---:|---:|"]
cli = {}
for line in open(f"{work}/cli.txt"):
    name, mode, size, kb, wall = line.strip().split("|")
    cli.setdefault(name, {"size": size})[mode] = f"{mb(kb)} MB, {wall}"
for name, row in sorted(cli.items()):
    lines.append(f"| {name} | {int(row['size']) / 1048576:.1f} | {row.get('--show 1', '?')} | {row.get('--all', '?')} | "
                 f"{row.get('--json', '?')} | {row.get('--save-attachments', '?')} |")
lines.append("")
old = open(out).read().split("\n")
if title in old:
    start = old.index(title)
    end = next((i for i in range(start + 1, len(old)) if old[i].startswith("## ")), len(old))
else:
    start = end = next((i for i, l in enumerate(old) if l.startswith("## Micro-benchmarks")), len(old))
open(out, "w").write("\n".join(old[:start] + lines + old[end:]))
EOF
echo "view memory: wrote the section into bench/RESULTS.md"
