"""Turns the measurements of bench/run.sh into RESULTS.md and a chart.

  report.py WORK_DIR RESULTS_MD CHART_PNG
  report.py --delivery WORK_DIR RESULTS_MD   only the section of bench/delivery.sh, put in place
                                             of the one RESULTS_MD has (bench/delivery.sh alone)
"""
import json
import statistics
import os
import subprocess
import sys


def load(work, name):
    with open(os.path.join(work, name)) as f:
        return f.read()


def medians(work, name):
    """Every round's times of each client together: median, mean, deviation, mean CPU."""
    times, user, system = {}, {}, {}
    for file in sorted(f for f in os.listdir(work) if f.startswith(name + ".") and f.endswith(".json")):
        for r in json.loads(load(work, file))["results"]:
            times.setdefault(r["command"], []).extend(r["times"])
            user.setdefault(r["command"], []).append(r["user"])
            system.setdefault(r["command"], []).append(r["system"])
    return {label: {"median": statistics.median(t), "mean": statistics.mean(t), "stddev": statistics.pstdev(t),
                    "user": statistics.mean(user[label]), "system": statistics.mean(system[label]), "runs": len(t)}
            for label, t in times.items()}


def hyperfine_results(work, name):
    """The clients' results in one hyperfine export; [] when it was not measured."""
    if not os.path.exists(os.path.join(work, name)):
        return []
    return json.loads(load(work, name))["results"]


def hyperfine_medians(work, name):
    """Median wall time (s) of each client in one hyperfine export; {} when it was not measured."""
    return {r["command"]: statistics.median(r["times"]) for r in hyperfine_results(work, name)}


def hyperfine_runs(work, name):
    """How many runs each client of one hyperfine export had; 0 when it was not measured."""
    return min((len(r["times"]) for r in hyperfine_results(work, name)), default=0)


RTTS = (0, 10, 40)
BOXES = (("latency", "200 × 4 KB + 2 × 1 MB", 202), ("small", "2,000 × 4 KB", 2000))
PIPELINED = ("tessaline pipelined (auto)", "tessaline pipelined (on)")


def latency_section(work, out_png):
    """The tables, targets and chart of bench/latency.sh."""
    pings = dict(fields(l).values() for l in load(work, "latency_ping.txt").splitlines() if l)
    fast_runs = hyperfine_runs(work, "lat.latency.0.pipelined.json")
    slow_runs = hyperfine_runs(work, "lat.latency.10.sequential.json")
    lines = ["## GetMail over a link with a round trip", "",
             "Every client talks to the same Dovecot through `bench/delay_relay` on loopback, which forwards each "
             "chunk RTT/2 late in each direction and keeps the order. The relay's delay is checked in the run by a "
             "1-byte ping-pong through a relay of the same delay to an echo server (median below). Tessaline "
             "pipelined (auto) asks CAPA first, as the CLI does; (on) pipelines without asking. The pipelined "
             "floor sends USER, PASS and STAT one at a time, then every TOP in one write, reading into one large "
             f"buffer. Medians of {fast_runs} runs each, but {slow_runs} of the sequential clients at 10 and 40 ms; "
             "the sequential clients at 2,000 messages and 40 ms (over a minute a run each) are not measured.", "",
             "| RTT (ms) | " + " | ".join(str(r) for r in RTTS) + " |", "|---|" + "---:|" * len(RTTS),
             "| ping-pong median (ms) | " + " | ".join(pings.get(str(r), "?") for r in RTTS) + " |", ""]
    results = {}
    for box, title, count in BOXES:
        per_rtt = {}
        for rtt in RTTS:
            per_rtt[rtt] = {**hyperfine_medians(work, f"lat.{box}.{rtt}.pipelined.json"),
                            **hyperfine_medians(work, f"lat.{box}.{rtt}.sequential.json")}
        results[box] = per_rtt
        clients = []
        for rtt in RTTS:
            clients += [c for c in per_rtt[rtt] if c not in clients]
        lines += [f"### {title} ({count} messages), median wall time in ms", "",
                  "| client | " + " | ".join(f"RTT {r} ms" for r in RTTS) + " |", "|---|" + "---:|" * len(RTTS)]
        for c in clients:
            cells = [f"{per_rtt[r][c] * 1e3:,.0f}" if c in per_rtt[r] else "—" for r in RTTS]
            lines.append(f"| {c} | " + " | ".join(cells) + " |")
        lines.append("")

    def ratio_row(box, rtt, client, limit):
        r = results[box][rtt]
        if client not in r or "pipelined floor" not in r:
            return None
        x = r[client] / r["pipelined floor"]
        return f"| {client} ≤ {limit:.2f} × pipelined floor, {box} mailbox, RTT {rtt} ms | {x:.2f} × | {check(x <= limit)} |"

    def speedup_row(box, rtt, need):
        r = results[box][rtt]
        peers = [v for k, v in r.items() if k in ("poco", "poplib")]
        if not peers or PIPELINED[0] not in r:
            return None
        x = min(peers) / r[PIPELINED[0]]
        return (f"| pipelined (auto) ≥ {need} × faster than every peer, {box} mailbox, RTT {rtt} ms | "
                f"{x:.1f} × | {check(x >= need)} |")

    rows = []
    for box, _, _ in BOXES:
        for rtt in RTTS:
            for client in PIPELINED:
                rows.append(ratio_row(box, rtt, client, 1.10 if rtt == 0 else 1.25))
    rows += [speedup_row("latency", 40, 20), speedup_row("small", 10, 80)]
    lines += ["### Targets", "", "| target | figure | |", "|---|---|---|"] + [r for r in rows if r] + [""]

    send = hyperfine_medians(work, "lat.send.40.json")
    if send:
        lines += ["### SendMail × 5 at RTT 40 ms (Postfix's smtp-sink)", "",
                  "One conversation per message. Round trips per message: the median over 5 messages and 40 ms. "
                  "Tessaline pipelined (EHLO) greets with EHLO and sends MAIL FROM, RCPT TO and DATA in one write, "
                  "as smtp-sink lists PIPELINING; the others wait for each reply.", "",
                  "| client | median (ms) | round trips per message |", "|---|---:|---:|"]
        for label, t in sorted(send.items(), key=lambda kv: kv[1]):
            lines.append(f"| {label} | {t * 1e3:,.0f} | {t / 5 / 0.040:.1f} |")
        lines.append("")
        peers = [send[k] for k in ("poco", "smtplib") if k in send]
        ours = send.get("tessaline pipelined (EHLO)")
        if peers and ours:
            lines += ["| target | figure | |", "|---|---|---|",
                      f"| pipelined SendMail: fewer round trips than any peer at 40 ms | {ours / 5 / 0.040:.1f} against "
                      f"{min(peers) / 5 / 0.040:.1f} | {check(ours < min(peers))} |", ""]

    chunked = hyperfine_medians(work, "lat.send.chunking.40.json")
    if chunked:
        lines += ["### SendMail × 5 at RTT 40 ms to a sink that lists CHUNKING", "",
                  "The same through the relay to `bench/chunking_sink.py`, which lists PIPELINING and CHUNKING. "
                  "Tessaline pipelined (EHLO) sends QUIT with the final \".\"; with BDAT (`Chunking::automatic`) "
                  "the envelope, the message and QUIT go out in one write.", "",
                  "| client | median (ms) | round trips per message | × fastest peer | × floor |",
                  "|---|---:|---:|---:|---:|"]
        peers = [chunked[k] for k in ("poco", "smtplib") if k in chunked]
        for label, t in sorted(chunked.items(), key=lambda kv: kv[1]):
            to_peer = f"{t / min(peers):.2f}" if peers else "—"
            to_floor = f"{t / chunked['floor']:.2f}" if "floor" in chunked else "—"
            lines.append(f"| {label} | {t * 1e3:,.0f} | {t / 5 / 0.040:.1f} | {to_peer} | {to_floor} |")
        lines.append("")
        ours = chunked.get("tessaline pipelined + BDAT")
        if peers and ours:
            lines += ["| target | figure | |", "|---|---|---|",
                      f"| SendMail with BDAT: fewer round trips than any peer at 40 ms | {ours / 5 / 0.040:.1f} "
                      f"against {min(peers) / 5 / 0.040:.1f} | {check(ours < min(peers))} |", ""]

    data = os.path.join(work, "latency.dat")
    box = results["latency"]
    clients = ["pipelined floor", *PIPELINED, "tessaline sequential", "poco", "poplib"]
    with open(data, "w") as f:
        for c in clients:
            f.write(f'"{c}" ' + " ".join(f"{box[r].get(c, float('nan')) * 1e3:.1f}" for r in RTTS) + "\n")
    script = f"""
set terminal pngcairo size 900,520 font "DejaVu Sans,10"
set output "{out_png}"
set title "GetMail of 200 x 4 KB + 2 x 1 MB through a delaying relay: median wall time (ms, log scale)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8
set logscale y
set yrange [10:*]
set grid ytics
set key top left
set xtics rotate by -25 left
plot "{data}" using 2:xtic(1) title "RTT 0 ms", "" using 3 title "RTT 10 ms", "" using 4 title "RTT 40 ms"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    lines += ["![GetMail through the delaying relay](latency.png)", ""]
    return lines


def is_peer(label):
    return not label.startswith("tessaline") and "floor" not in label


def fastest_peer(results):
    """The median of the fastest peer in one table; None where no peer was measured."""
    peers = [r["median"] for label, r in results.items() if is_peer(label)]
    return min(peers) if peers else None


def floor_of(results, label):
    """The floor a client is held against: the pipelined floor for a pipelined client, else the floor."""
    if "pipelined" in label and "pipelined floor" in results:
        return "pipelined floor"
    for floor in ("floor", "TLS floor"):
        if floor in results:
            return floor
    return None


def fields(line):
    return dict(part.split("=", 1) for part in line.split())


def check(ok):
    return "met" if ok else "**missed**"


def syscalls_section(work):
    """System calls per SendMail conversation, from perf stat in the run, beside the figure of the
    code before the dial without a connection wait and the wait that returns after its event."""
    path = os.path.join(work, "syscalls.txt")
    if not os.path.exists(path):
        return []
    counts = dict(line.split() for line in load(work, "syscalls.txt").splitlines() if line.strip())
    rows = ["## System calls per SendMail conversation", "",
            "Counted with perf stat (raw_syscalls:sys_enter) over 101 conversations less 1 to smtp-sink, "
            "so that process start-up drops out. Before: 45 for Tessaline (a wait for the connection and "
            "its check, one non-waiting epoll_wait after every reply).", "",
            "| client | system calls |", "|---|---:|"]
    rows += [f"| {label} | {count} |" for label, count in counts.items()]
    return rows + [""]


def startup_section(work):
    """Start-up and exit of each process alone, and the system calls of one whole retrieval."""
    if not os.path.exists(os.path.join(work, "startup.json")):
        return []
    startup = hyperfine_medians(work, "startup.json")
    counts = {}
    for line in load(work, "get_syscalls.txt").splitlines():
        if line.strip():
            label, count = line.rsplit(" ", 1)
            counts[label] = count
    rows = ["## Start-up, and the system calls of one retrieval", "",
            "Each program started against a port nobody listens on, so that it fails at the connection: what "
            "starting and ending the process costs alone, medians of 100 runs. Tessaline's process maps 8 "
            "shared objects (OpenSSL, the C++ runtime, libc): GMime, libxml2 and libcurl, with some forty "
            "objects they need, are opened when first needed. Before, when the library linked them, its "
            "start-up took 11.0 ms against the floor's 1.7 ms in the same kind of run.", "",
            "| client | start-up and exit (ms) |", "|---|---:|"]
    rows += [f"| {label} | {t * 1e3:.1f} |" for label, t in sorted(startup.items(), key=lambda kv: kv[1])]
    rows += ["", "System calls of one whole retrieval of the 2,020 messages (perf stat, raw_syscalls:sys_enter), "
             "start-up included:", "", "| client | system calls |", "|---|---:|"]
    rows += [f"| {label} | {count} |" for label, count in counts.items()]
    return rows + [""]


def soak_section(soak):
    """The soak's figures (bench/soak's summary line) as a section of RESULTS.md."""
    cycles = int(soak["cycles"])
    return ["## Soak", "",
            f"{cycles:,} cycles of SendMail (aiosmtpd) + GetMail with deletion (Dovecot) on one control in one "
            f"process, {float(soak['seconds']):.0f} s; open descriptors (/proc/self/fd) and resident memory "
            "(VmRSS) sampled every 500 cycles. After the warm-up (the first 500 cycles) neither may grow "
            "(memory within 1 MB).", "",
            "| | at start | after 500 cycles | highest after that | at the end |",
            "|---|---:|---:|---:|---:|",
            f"| open descriptors | {soak['fds_start']} | {soak['fds_warm']} | {soak['fds_max']} | "
            f"{soak['fds_end']} |",
            f"| resident memory (KB) | {soak['rss_start_kb']} | {soak['rss_warm_kb']} | {soak['rss_max_kb']} | "
            f"{soak['rss_end_kb']} |", ""]


def view_figures(work):
    """bench_view's line: the retrieval and the parsing of the same mailbox; None when not run."""
    path = os.path.join(work, "view.txt")
    return fields(load(work, "view.txt").strip()) if os.path.exists(path) else None


def view_section(view):
    """The decoded view's figures as a section of RESULTS.md."""
    if view is None:
        return []
    retrieval, whole, parse, rows = (float(view[k]) for k in ("retrieval_ms", "retr_ms", "parse_ms", "view_ms"))
    return ["## The decoded view of the mailbox", "",
            f"`bench/bench_view` in one process, {view['runs']} runs alternating, medians: GetMail of the "
            f"{int(view['messages']):,} messages whole (RETR, as our hosts fetch them) and as the control's "
            f"default does (TOP, one command at a time), a new control each, then `MessageView::Parse` of every "
            f"message file of the same Maildir, whole and with CR LF lines "
            f"({int(view['bytes']) / 2**20:.1f} MB: the bytes RETR brings; the 1 MB messages are far longer than "
            f"what TOP brings), then `ViewMessage` of every row the TOP retrieval put in the table "
            f"({int(view['viewed_bytes']) / 2**20:.1f} MB). Each view is set beside the retrieval of the same "
            f"bytes: the parse of the whole messages beside RETR, the view of the rows beside TOP.", "",
            "| | median (ms) | × RETR | × TOP |", "|---|---:|---:|---:|",
            f"| GetMail, whole messages (RETR) | {whole:.1f} | 1.00 | {whole / retrieval:.2f} |",
            f"| GetMail, TOP n 500 | {retrieval:.1f} | {retrieval / whole:.2f} | 1.00 |",
            f"| Parse of every message, whole | {parse:.1f} | {parse / whole:.2f} | {parse / retrieval:.2f} |",
            f"| ViewMessage of every row | {rows:.1f} | {rows / whole:.2f} | {rows / retrieval:.2f} |", ""]


def view_target(view):
    if view is None:
        return []
    whole = float(view["parse_ms"]) / float(view["retr_ms"])
    rows = float(view["view_ms"]) / float(view["retrieval_ms"])
    return [f"| Parsing every message whole costs less than a third of retrieving them whole (RETR) | "
            f"{whole:.3f} × | {check(whole < 1 / 3)} |",
            f"| Viewing every row costs less than a third of the TOP retrieval that brought them | "
            f"{rows:.3f} × | {check(rows < 1 / 3)} |"]


DELIVERY_TITLE = "## Delivery into a Maildir"
DELIVERY_OURS = "tessaline"
DELIVERY_MEMORY_LIMIT_MB = 64


def ms(seconds):
    return f"{seconds * 1e3:,.1f}"


def tab_fields(work, name):
    """"label<TAB>key=value ..." lines as {label: {key: value}}, in their order."""
    rows = {}
    for line in load(work, name).splitlines():
        if line.strip():
            label, rest = line.split("\t", 1)
            rows[label] = fields(rest)
    return rows


def delivery_verdict(results, where):
    """Tessaline's default (pipelined) against the fastest peer of one table, in words."""
    ours = results[DELIVERY_OURS]["median"]
    peers = {k: v["median"] for k, v in results.items() if is_peer(k)}
    best = min(peers, key=peers.get)
    if ours < peers[best]:
        return (f"ahead of every peer {where}: {ms(ours)} ms against {ms(peers[best])} ms for the fastest, "
                f"{best} ({peers[best] / ours:.2f} × Tessaline's time)"), True
    faster = [k for k, v in sorted(peers.items(), key=lambda kv: kv[1]) if v <= ours]
    return (f"**behind {', '.join(faster)}** {where}: {ms(ours)} ms against {ms(peers[best])} ms for {best} "
            f"({ours / peers[best]:.2f} × {best}'s time)"), False


def delivery_section(work):
    """The tables of bench/delivery.sh (WORK/delivery); [] when it was not run."""
    work = os.path.join(work, "delivery")
    if not os.path.exists(os.path.join(work, "machine.txt")):
        return []
    machine = dict(line.split("=", 1) for line in load(work, "machine.txt").splitlines() if "=" in line)
    ping = fields(load(work, "ping.txt").strip())["ping_ms"]
    syscalls = tab_fields(work, "syscalls.txt")
    memory = tab_fields(work, "memory.txt")
    small_count = int(load(work, "latency_count").strip())
    large_mb = int(load(work, "large_bytes").strip()) / 2**20
    tables = [("rtt0", "RTT 0 ms, 2,000 × 4 KB + 20 × 1 MB (2,020 messages), straight to Dovecot", "at RTT 0 ms"),
              ("rtt40", "RTT 40 ms, the same 2,020 messages, the clients that pipeline",
               "at RTT 40 ms (2,020 messages, the clients that pipeline)"),
              ("rtt40small", f"RTT 40 ms, 200 × 4 KB + 2 × 1 MB ({small_count} messages), every client",
               f"at RTT 40 ms ({small_count} messages, every client)")]

    lines = [DELIVERY_TITLE, "",
             f"Written by `bench/delivery.sh` (alone, or as a step of `bench/run.sh`); the run of "
             f"{machine['date']} on {machine['cpu_model']}, {machine['cores']} cores, kernel {machine['kernel']}, the "
             f"Maildir on {machine['filesystem']}. Dovecot {machine['dovecot'].split()[0]}, mpop {machine['mpop']}, "
             f"fetchmail {machine['fetchmail']} with procmail {machine['procmail']}, getmail6 {machine['getmail6']}, "
             f"hyperfine {machine['hyperfine']}.", "",
             "Each client fetches the whole mailbox by RETR, leaves it on the server, and writes every message into "
             "a Maildir as its own file in tmp/, linked into new/: `tessaline get --maildir` (pipelined where the "
             "server lists PIPELINING, as Dovecot does, and with `--no-pipelining`), mpop with `delivery maildir` "
             "(it pipelines too), fetchmail handing each message to `procmail -m` with a Maildir recipe (one "
             "`sh -c` and one procmail per message), and getmail6's Maildir destination (a forked child per "
             "message; as root it delivers as nobody, which it insists on). Before every run, untimed (hyperfine's "
             "`--prepare`), the Maildir is emptied, every client's memory of what it fetched removed (Tessaline's "
             "state, mpop's UIDL file, getmail6's oldmail file, fetchmail's ids) and the file system synced, so "
             "that every run fetches the same mail and none pays for what the one before left unwritten. Each client's "
             "delivery of each mailbox is checked once, untimed, to hold every message (under strace for the "
             "latency mailbox), which is also the warm-up of the timed runs after it. One run "
             f"at a time in turn, the order reversed every other round: {machine['runs']} "
             f"runs of the quick clients, {machine['slow_runs']} of those that take seconds a run (fetchmail and "
             "getmail6 at RTT 0, every client that does not pipeline at 40 ms). At 40 ms the clients talk through "
             f"`bench/delay_relay` (its 1-byte ping-pong median in the run: {ping} ms); one run of a client that "
             "does not pipeline takes over 80 s on the 2,020 messages there (a round trip each), so the field is "
             "compared on the latency mailbox, and the pipelining clients on both. User and system time include "
             "the processes a client starts (procmail, getmail6's children).", ""]

    header = ["| client | runs | median (ms) | mean ± sd (ms) | user (ms) | system (ms) | × fastest peer |",
              "|---|---:|---:|---:|---:|---:|---:|"]
    results = {}
    for name, title, _ in tables:
        r = medians(work, name)
        results[name] = r
        fastest = fastest_peer(r)
        lines += [f"### {title}", ""] + header
        for label, v in sorted(r.items(), key=lambda kv: kv[1]["median"]):
            to_peer = f"{v['median'] / fastest:.2f}" if fastest else "—"
            lines.append(f"| {label} | {v['runs']} | {ms(v['median'])} | {ms(v['mean'])} ± {ms(v['stddev'])} | "
                         f"{ms(v['user'])} | {ms(v['system'])} | {to_peer} |")
        lines.append("")

    lines += [f"### What one delivery of the {small_count} messages asks of the system", "",
              "One untimed delivery of the latency mailbox per client, straight to Dovecot, under `strace -f -c` "
              "(children included). Per message Tessaline syncs the message file; new/ and its state journal "
              "once a run, after the last delivery and before any deletion. mpop and procmail sync the message "
              "file alone.", "",
              "| client | fsync per message | processes started | system calls |", "|---|---:|---:|---:|"]
    for label, v in syscalls.items():
        lines.append(f"| {label} | {int(v['fsyncs']) / int(v['messages']):.2f} | {int(v['processes']):,} | "
                     f"{int(v['calls']):,} |")
    lines.append("")

    lines += [f"### Peak memory, 1,000 × 1 MB ({large_mb:,.0f} MB)", "",
              "One delivery per client, straight to Dovecot, each checked to have delivered all 1,000; maximum "
              "resident set size from `/usr/bin/time` (for fetchmail and getmail6 the largest of the client and "
              "the children it waited for).", "",
              "| client | max RSS (MB) | wall (s) | user (s) | system (s) |", "|---|---:|---:|---:|---:|"]
    for label, v in memory.items():
        lines.append(f"| {label} | {int(v['maxrss_kb']) / 1024:.1f} | {float(v['wall_s']):.1f} | "
                     f"{float(v['user_s']):.1f} | {float(v['sys_s']):.1f} |")
    lines.append("")

    verdicts = [delivery_verdict(results[name], where) for name, _, where in tables]
    peak = int(memory[DELIVERY_OURS]["maxrss_kb"]) / 1024
    peak_ok = peak <= DELIVERY_MEMORY_LIMIT_MB
    lines += ["### Targets", "", "| target | figure | |", "|---|---|---|"]
    for (name, _, where), (_, ok) in zip(tables, verdicts):
        r = results[name]
        best = fastest_peer(r)
        lines.append(f"| tessaline (pipelined) faster than every peer {where} | fastest peer "
                     f"{best / r[DELIVERY_OURS]['median']:.2f} × Tessaline's time | {check(ok)} |")
    lines.append(f"| tessaline's peak memory delivering 1,000 × 1 MB at most {DELIVERY_MEMORY_LIMIT_MB} MB | "
                 f"{peak:.1f} MB | {check(peak_ok)} |")
    lines += ["", "In this run Tessaline is " + "; ".join(text for text, _ in verdicts) +
              f". Its peak memory over the 1,000 × 1 MB mailbox is {peak:.1f} MB, "
              f"{'within' if peak_ok else '**over**'} the {DELIVERY_MEMORY_LIMIT_MB} MB target.", ""]
    return lines


def splice_delivery(work, out_md):
    """Puts the delivery section in place of the one RESULTS_MD has (before the micro-benchmarks
    where it has none), leaving the rest of the file as the last full run wrote it."""
    section = delivery_section(work)
    if not section:
        sys.exit(f"report.py: no delivery measurements in {work}/delivery")
    old = load(os.path.dirname(out_md) or ".", os.path.basename(out_md)).split("\n")
    if DELIVERY_TITLE in old:
        start = old.index(DELIVERY_TITLE)
        end = next((i for i in range(start + 1, len(old)) if old[i].startswith("## ")), len(old))
    else:
        start = end = next((i for i, l in enumerate(old) if l.startswith("## Micro-benchmarks")), len(old))
    with open(out_md, "w") as f:
        f.write("\n".join(old[:start] + section + old[end:]))


def main():
    if sys.argv[1] == "--delivery":
        splice_delivery(*sys.argv[2:4])
        return
    work, out_md, out_png = sys.argv[1:4]
    machine = dict(line.split("=", 1) for line in load(work, "machine.txt").splitlines())
    get = medians(work, "get")
    send = medians(work, "send")
    memory = max(int(fields(l)["maxrss_kb"]) for l in load(work, "memory.txt").splitlines() if l)
    mailbox = int(load(work, "mailbox_bytes"))
    slow = fields(load(work, "slow.txt").strip())
    scale = {mb: medians(work, f"scale{mb}")[f"{mb} MB"]["median"] for mb in (1, 4, 16)}
    micro = json.loads(load(work, "micro.json"))["benchmarks"]
    soak_lines = load(work, "soak.txt").splitlines()
    soak = fields(next(l for l in soak_lines if l.startswith("soak ")).split(" ", 1)[1])

    lines = ["# Benchmark results", ""]
    lines += ["Written by `bench/run.sh`; every figure below comes from one run on one machine.", ""]
    lines += ["The machine is shared: other engineers build on it while this runs, so wall-clock figures carry noise (the mean ± sd columns show it; a difference of a few per cent between two clients is within it). Decisions about the code were made on system-call and instruction counts (perf stat, strace -c), which do not depend on the load.", ""]
    lines += ["## Machine and versions", ""]
    for key in ("cpu_model", "cores", "kernel", "compiler", "dovecot", "postfix", "python", "poco", "curl",
                "hyperfine", "openssl", "aiosmtpd", "runs"):
        lines.append(f"- {key.replace('_', ' ')}: {machine.get(key, '?')}")
    lines.append("")

    def table(title, results, note):
        """Each client's figures, and its time as a ratio to the fastest peer and to its floor."""
        fastest = fastest_peer(results)
        rows = [f"## {title}", "", note, "",
                "| client | median (ms) | mean ± sd (ms) | user (ms) | system (ms) | × fastest peer | × floor |",
                "|---|---:|---:|---:|---:|---:|---:|"]
        for label, r in sorted(results.items(), key=lambda kv: kv[1]["median"]):
            floor = floor_of(results, label)
            to_peer = f"{r['median'] / fastest:.2f}" if fastest else "—"
            to_floor = f"{r['median'] / results[floor]['median']:.2f}" if floor else "—"
            rows.append(f"| {label} | {r['median'] * 1e3:.1f} | {r['mean'] * 1e3:.1f} ± {r['stddev'] * 1e3:.1f} | "
                        f"{r['user'] * 1e3:.1f} | {r['system'] * 1e3:.1f} | {to_peer} | {to_floor} |")
        return rows + [""]

    lines += table("GetMail of 2,000 × 4 KB + 20 × 1 MB (Dovecot POP3)", get,
                   "Each client does USER, PASS, STAT, TOP i 500 for every message and QUIT, as one process "
                   "timed whole by hyperfine after a warm-up. curl logs in by SASL PLAIN (it always does with "
                   "Dovecot) and sends one TOP per URL over one reused connection. The pipelined ones send every "
                   "TOP at once after STAT (Tessaline with Options::pipelining on).")
    lines += table("SendMail × 500 (Postfix's smtp-sink)", send,
                   "One conversation per message. Poco says EHLO; the others HELO, apart from Tessaline "
                   "pipelined, which says EHLO and sends MAIL FROM, RCPT TO and DATA in one write where the "
                   "server lists PIPELINING (as smtp-sink does).")

    tls_get, tls_send = medians(work, "tlsget"), medians(work, "tlssend")
    tls_stls = medians(work, "tlsstls")
    lines += table("GetMail over pop3s, the same mailbox (Dovecot, TLS from the first byte)", tls_get,
                   "The same retrieval over TLS, the certificate verified for mail.example.test against a "
                   "throwaway CA: Tessaline with `Security::implicit_tls`, Python's poplib.POP3_SSL, and the "
                   "POP3 line protocol over Poco's SecureStreamSocket.")
    lines += table("GetMail upgraded by STLS, the same mailbox (Dovecot's plain POP3 port)", tls_stls,
                   "The same retrieval, plain up to the greeting and STLS, then TLS: Tessaline with "
                   "`Security::starttls`, Python's poplib with stls(), Poco attaching a SecureStreamSocket to "
                   "the plain socket after the go-ahead, and the TLS floor in its stls mode.")
    lines += table("SendMail × 50 with STARTTLS + AUTH PLAIN (aiosmtpd)", tls_send,
                   "One conversation per message: EHLO, STARTTLS, the handshake, EHLO, AUTH PLAIN, the message. "
                   "aiosmtpd is Python, so its own time dominates; Tessaline with `Security::starttls` beside "
                   "smtplib's starttls() and login().")
    split = medians(work, "split")
    lines += table("GetMail from a server that writes each reply in pieces (20 × 4 KB)", split,
                   "`bench/split_pop3.py` writes the status line, the message text and the final \".\" of "
                   "each reply in writes of their own with Nagle's algorithm on, as GNU Mailutils pop3d and "
                   "popa3d do: each later piece waits until the client has acknowledged the earlier ones. The "
                   "floor acknowledges every read that leaves a reply unfinished at once (TCP_QUICKACK), as "
                   "Tessaline does; \"floor, delayed acknowledgements\" is the same client without it, as "
                   "every peer is.")
    lines += [f"- Over TLS GetMail takes {tls_get['tessaline']['median'] / get['tessaline']['median']:.2f} × its "
              "plain time on the same mailbox.", ""]

    get_ours, get_floor = get["tessaline"]["median"], get["floor"]["median"]
    send_ours, send_floor = send["tessaline"]["median"], send["floor"]["median"]
    ours_and_floors = ("tessaline", "floor", "tessaline pipelined", "pipelined floor")
    get_peers = {k: v["median"] for k, v in get.items() if k not in ours_and_floors}
    send_peers = {k: v["median"] for k, v in send.items() if k not in ours_and_floors}
    cpu = (float(slow["user_ms"]) + float(slow["sys_ms"])) / float(slow["wall_ms"])
    memory_limit = 3 * mailbox / 1024 + 16 * 1024
    scale_ratio = scale[16] / scale[1]

    lines += ["## Waiting, memory, scaling", ""]
    lines += [f"- Slow server (every reply 300 ms late, 5 messages): wall {float(slow['wall_ms']):.0f} ms, "
              f"user {float(slow['user_ms']):.1f} ms, system {float(slow['sys_ms']):.1f} ms: "
              f"CPU {cpu * 100:.2f} % of the wall time."]
    lines += [f"- Peak resident memory of the 2,020-message retrieval: {memory / 1024:.1f} MB "
              f"(the mailbox holds {mailbox / 2**20:.1f} MB)."]
    lines += ["- One message made of long lines, all of it within TOP's 500 lines: " +
              ", ".join(f"{mb} MB in {scale[mb] * 1e3:.1f} ms" for mb in (1, 4, 16)) +
              f"; 16 MB takes {scale_ratio:.1f} × the 1 MB time.", ""]

    lines += startup_section(work)
    lines += syscalls_section(work)
    lines += soak_section(soak)
    lines += view_section(view_figures(work))

    lines += ["## Targets", "", "| target | figure | |", "|---|---|---|"]
    lines.append(f"| GetMail faster than every peer | fastest peer {min(get_peers.values()) / get_ours:.2f} × "
                 f"Tessaline's time | {check(min(get_peers.values()) > get_ours)} |")
    lines.append(f"| GetMail within 1.10 × the floor | {get_ours / get_floor:.2f} × | {check(get_ours <= 1.10 * get_floor)} |")
    if "tessaline pipelined" in get and "pipelined floor" in get:
        pipelined = get["tessaline pipelined"]["median"] / get["pipelined floor"]["median"]
        lines.append(f"| pipelined GetMail within 1.10 × the pipelined floor | {pipelined:.2f} × | "
                     f"{check(pipelined <= 1.10)} |")
    lines.append(f"| SendMail faster than every peer | fastest peer {min(send_peers.values()) / send_ours:.2f} × "
                 f"Tessaline's time | {check(min(send_peers.values()) > send_ours)} |")
    lines.append(f"| SendMail within 1.10 × the floor | {send_ours / send_floor:.2f} × | {check(send_ours <= 1.10 * send_floor)} |")
    split_ours, split_floor = split["tessaline"]["median"], split["floor"]["median"]
    split_peer = fastest_peer(split)
    lines.append(f"| GetMail from a server writing in pieces faster than every peer | fastest peer "
                 f"{split_peer / split_ours:.2f} × Tessaline's time | {check(split_peer > split_ours)} |")
    lines.append(f"| GetMail from a server writing in pieces within 1.10 × the floor | {split_ours / split_floor:.2f} × | "
                 f"{check(split_ours <= 1.10 * split_floor)} |")
    tls_ours = tls_get["tessaline"]["median"]
    tls_peer = fastest_peer(tls_get)
    lines.append(f"| GetMail over pop3s faster than every peer | fastest peer {tls_peer / tls_ours:.2f} × "
                 f"Tessaline's time | {check(tls_peer > tls_ours)} |")
    if "TLS floor" in tls_get:
        tls_floor = tls_get["TLS floor"]["median"]
        lines.append(f"| GetMail over pop3s within 1.10 × the TLS floor | {tls_ours / tls_floor:.2f} × | "
                     f"{check(tls_ours <= 1.10 * tls_floor)} |")
    stls_ours = tls_stls["tessaline"]["median"]
    stls_peer = fastest_peer(tls_stls)
    lines.append(f"| GetMail by STLS faster than every peer | fastest peer {stls_peer / stls_ours:.2f} × "
                 f"Tessaline's time | {check(stls_peer > stls_ours)} |")
    if "TLS floor" in tls_stls:
        stls_floor = tls_stls["TLS floor"]["median"]
        lines.append(f"| GetMail by STLS within 1.10 × the TLS floor | {stls_ours / stls_floor:.2f} × | "
                     f"{check(stls_ours <= 1.10 * stls_floor)} |")
    lines.append(f"| CPU during the slow server's pauses at most 2 % | {cpu * 100:.2f} % | {check(cpu <= 0.02)} |")
    lines.append(f"| Peak memory at most 3 × mailbox + 16 MB ({memory_limit / 1024:.0f} MB) | {memory / 1024:.1f} MB | "
                 f"{check(memory <= memory_limit)} |")
    lines.append(f"| 16 MB at most 18 × the 1 MB time | {scale_ratio:.1f} × | {check(scale_ratio <= 18)} |")
    lines.append(f"| Soak: descriptors and memory flat after the warm-up | {soak['fds_min']}–{soak['fds_max']} descriptors, "
                 f"RSS {int(soak['rss_warm_kb']) / 1024:.1f} → {int(soak['rss_max_kb']) / 1024:.1f} MB | "
                 f"{check(soak['flat'] == 'yes')} |")
    lines += view_target(view_figures(work))
    lines.append("")

    lines += latency_section(work, os.path.join(os.path.dirname(out_png), "latency.png"))
    lines += delivery_section(work)

    lines += ["## Micro-benchmarks (Google Benchmark)", "", "| benchmark | time | throughput |", "|---|---:|---:|"]
    for b in micro:
        rate = b.get("bytes_per_second")
        rate_text = f"{rate / 2**20:,.0f} MB/s" if rate else ""
        lines.append(f"| {b['name']} | {b['real_time']:,.2f} {b['time_unit']} | {rate_text} |")
    lines += ["", "SplitMessage reads the header and copies at most 100,000 characters of the body, so its "
              "time stops growing past 100 KB; its throughput counts the whole text.", "",
              "![End-to-end times per client](results.png)", ""]

    with open(out_md, "w") as f:
        f.write("\n".join(lines))

    data = os.path.join(work, "chart.dat")
    with open(data, "w") as f:
        for title, results in (("GetMail 2,020", get), ("SendMail x500", send)):
            for label, r in sorted(results.items(), key=lambda kv: kv[1]["median"]):
                f.write(f'"{title}: {label}" {r["median"] * 1e3:.1f}\n')
    script = f"""
set terminal pngcairo size 900,520 font "DejaVu Sans,10"
set output "{out_png}"
set title "End-to-end median wall time per client (ms, lower is better)"
set style fill solid 0.8
set boxwidth 0.7
set yrange [0:*]
set xtics rotate by -35 left
set grid ytics
unset key
plot "{data}" using 0:2:xtic(1) with boxes lc rgb "#3b6ea5", "" using 0:2:(sprintf("%.0f", $2)) with labels offset 0,0.8
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    main()
