"""Turns the measurements of bench/as_users.sh (WORK/users, and WORK/delivery from
bench/delivery.sh) into the section "As users run it" of RESULTS.md, put in place of the one the
file has (before the micro-benchmarks where it has none); the rest of the file stays as it is.

  as_users_report.py WORK RESULTS_MD
"""
import glob
import json
import os
import statistics
import sys

TITLE = "## As users run it"
PEERS = ("poco", "poplib", "smtplib", "mpop", "fetchmail + procmail", "getmail6")


def read(path):
    with open(path) as f:
        return f.read()


def runs(folder, name):
    """{label: {"times": [...], "user": [...], "system": [...]}} over the rounds of NAME (seconds)."""
    out = {}
    for path in sorted(glob.glob(os.path.join(folder, f"{name}.[0-9]*.json"))):
        for r in json.loads(read(path))["results"]:
            entry = out.setdefault(r["command"], {"times": [], "user": [], "system": []})
            entry["times"] += r["times"]
            entry["user"].append(r["user"])
            entry["system"].append(r["system"])
    return out


def quartiles(values):
    if len(values) < 4:
        return min(values), max(values)
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def key_values(line):
    return dict(part.split("=", 1) for part in line.split() if "=" in part)


def tab_file(path):
    """label<TAB>key=value ... lines as {label: {key: value}}."""
    if not os.path.exists(path):
        return {}
    out = {}
    for line in read(path).splitlines():
        label, _, rest = line.partition("\t")
        out[label] = key_values(rest)
    return out


def fastest_peer(results):
    peers = {label: statistics.median(r["times"]) for label, r in results.items() if label in PEERS}
    return min(peers.items(), key=lambda kv: kv[1]) if peers else (None, None)


def floor_label(results):
    return next((label for label in results if "floor" in label), None)


def ms(seconds):
    return f"{seconds * 1e3:,.1f}"


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "–"


def verdict(ok):
    return "met" if ok else "**missed**"


def path_table(folder, name, title, note):
    results = runs(folder, name)
    if not results:
        return [], {}
    costs = tab_file(os.path.join(folder, f"{name}.costs"))
    peer, peer_median = fastest_peer(results)
    floor = floor_label(results)
    floor_median = statistics.median(results[floor]["times"]) if floor else None
    head = "| client | median (ms) | q1–q3 (ms) | user (ms) | system (ms) | × fastest peer | × floor |"
    rule = "|---|---:|---:|---:|---:|---:|---:|"
    if costs:
        head += " system calls | reads that found nothing | epoll_wait | minor page faults | peak RSS (MB) |"
        rule += "---:|---:|---:|---:|---:|"
    lines = [f"### {title}", "", note, "", head, rule]
    figures = {}
    for label, r in sorted(results.items(), key=lambda kv: statistics.median(kv[1]["times"])):
        median = statistics.median(r["times"])
        q1, q3 = quartiles(r["times"])
        c = costs.get(label, {})
        figures[label] = {"median": median, "floor": floor_median, "costs": c}
        row = (f"| {label} | {ms(median)} | {ms(q1)}–{ms(q3)} | {ms(statistics.median(r['user']))} | "
               f"{ms(statistics.median(r['system']))} | {ratio(median, peer_median)} | {ratio(median, floor_median)} |")
        if costs:
            row += (f" {int(c.get('calls', 0)):,} | {int(c.get('failed_reads', 0)):,} | {int(c.get('epoll_wait', 0)):,} | "
                    f"{int(c.get('minor', 0)):,} | {int(c.get('maxrss_kb', 0)) / 1024:.1f} |")
        lines.append(row)
    lines.append("")
    return lines, figures


def view_rounds(folder, corpus):
    path = os.path.join(folder, f"view.{corpus}.txt")
    if not os.path.exists(path):
        return None
    values = {"view_ms": [], "light_ms": [], "gmime_ms": [], "python_ms": []}
    info = {}
    for line in read(path).splitlines():
        kv = key_values(line)
        for key in values:
            if key in kv:
                values[key].append(float(kv[key]))
        if "messages" in kv:
            info = kv
    return values, info


def delivery_tables(parent):
    folder = os.path.join(parent, "delivery")
    tables = [("rtt0", "RTT 0 ms, 2,000 × 4 KB + 20 × 1 MB"),
              ("rtt40", "RTT 40 ms, the same mailbox, the clients that pipeline"),
              ("rtt40small", "RTT 40 ms, 200 × 4 KB + 2 × 1 MB, every client")]
    out = []
    for name, title in tables:
        results = runs(folder, name)
        if results:
            out.append((name, title, results))
    return out


def main():
    parent, out_md = sys.argv[1], sys.argv[2]
    folder = os.path.join(parent, "users")
    machine = dict(line.split("=", 1) for line in read(os.path.join(folder, "machine.txt")).splitlines() if "=" in line)
    loads = [float(line.split()[1]) for line in read(os.path.join(folder, "load.txt")).splitlines() if line.split()]
    mailbox_mb = int(read(os.path.join(folder, "mailbox_bytes")).strip()) / 1e6

    lines = [TITLE, "",
             f"Written by `bench/as_users.sh` ({machine['date']}, commit {machine['commit']}). The CLI as users run it, "
             "one process a run, start-up and the printing of its table included, beside the bench hosts (the "
             "control alone in a process, `bench_get` and `bench_send`), the peers and the floor clients, every "
             f"client once a round for {machine['runs']} rounds, in turn, the order reversed every other round, after "
             "a warm-up; the median, and the spread as the first to the third quartile. Ratios are to the fastest "
             "peer and to the floor of the same run. System calls (`strace -f -c`) and page faults "
             "(`/usr/bin/time`, the median of three) come from runs outside the timing. "
             f"The machine is shared with other engineers building: {machine['cores']} cores, load average "
             f"(1 minute) {min(loads):.1f}–{max(loads):.1f} over the steps, so the wall times carry noise that the "
             "quartiles show; the system-call and page-fault counts do not depend on the load.", ""]

    cli = "`tessaline get --address alice@example.test --list --top --cafile CA`"
    mailbox = f"run.sh's mailbox, 2,000 × 4 KB + 20 × 1 MB ({mailbox_mb:.1f} MB), Dovecot"
    sections = [
        ("pop3s", "GetMail over pop3s, one command at a time",
         f"{mailbox}, TLS from the first byte. The CLI: {cli} `--tls --no-pipelining`."),
        ("pop3s_pipelined", "GetMail over pop3s, pipelined",
         f"The same, the CLI as it runs by default (it asks CAPA; Dovecot lists PIPELINING, so every TOP goes "
         "out at once); the floor sends every TOP in one write. Poco, which cannot pipeline, is the peer."),
        ("stls", "GetMail upgraded by STLS, one command at a time",
         f"{mailbox}'s plain POP3 port, upgraded after the greeting. The CLI: {cli} `--starttls --no-pipelining`."),
        ("stls_pipelined", "GetMail upgraded by STLS, pipelined", "The same, pipelined as above."),
        ("send", "SendMail, one conversation per process",
         "Postfix's smtp-sink. One `tessaline send --from ... --to ... --subject ... --text ...` a run, against "
         "each other client sending one message in a process of its own: what a user pays per message sent "
         "from the command line (SendMail × N is N of these)."),
        ("send200", "SendMail × 200 in one process (the hosts)",
         "The same sink, 200 conversations in one process, start-up spread over them."),
        ("startup", "Start-up alone",
         "`tessaline --version`; `tessaline get` against a port nobody listens on (the arguments, the "
         "configuration, the control made, the connection refused); the floor client against the same port."),
    ]
    figures = {}
    for name, title, note in sections:
        table, figures[name] = path_table(folder, name, title, note)
        lines += table

    per_conversation = tab_file(os.path.join(folder, "send_per_conversation.txt"))
    conversations = tab_file(os.path.join(folder, "conversations.txt"))
    lines += ["### System calls of one conversation", "",
              "The hosts: 101 conversations in a process less 1, over 100 (`strace -f -c`), so that start-up drops "
              "out. The CLI: one full `strace -f` of one run, the calls from the `socket()` that connects to the "
              "server to its `close()` counted apart from everything else in the process.", "",
              "| client | calls of one conversation | calls of the whole process |", "|---|---:|---:|"]
    for label, kv in per_conversation.items():
        lines.append(f"| {label} (per conversation of 100) | {kv['per_conversation']} | |")
    for label, kv in conversations.items():
        what = {"send": "tessaline send", "get_pop3s": "tessaline get --tls --no-pipelining",
                "get_stls": "tessaline get --starttls --no-pipelining"}.get(label, label)
        lines.append(f"| {what} | {int(kv['conversation']):,} | {int(kv['calls']):,} |")
    lines.append("")

    view = {corpus: view_rounds(folder, corpus) for corpus in ("plain", "mime")}
    lines += ["### The decoded view beside GMime's bare parse and Python's email package", "",
              "`bench/view_peers`: every message of the corpus, read into memory with CR LF lines first, parsed "
              "whole in one pass: *view* `MessageView::Parse` as hosts call it; *light* with the CLI's `ViewOptions` "
              "(no attachment bytes, no copy of the message); *GMime* `g_mime_parser_construct_message` and nothing "
              "else, its memory streams made before the clock starts. *Python* `email.message_from_bytes(..., "
              "policy=email.policy.default)` over the same bytes (`bench/peers/email_parse.py`). The three "
              "alternate, a pass of each a round; the median pass (ms), q1–q3 in brackets. *plain*: the mailbox "
              "above (one text part each); *MIME*: 1,000 messages of `bench/make_mime_messages.py` (a "
              "quoted-printable text and HTML alternative and a 16 KB base64 attachment each, encoded words).", "",
              "| corpus | messages | MB | view | light | GMime | Python | view × GMime | light × GMime | Python × GMime |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    view_ratios = {}
    for corpus, label in (("plain", "plain"), ("mime", "MIME")):
        if not view[corpus]:
            continue
        values, info = view[corpus]
        med = {k: statistics.median(v) for k, v in values.items()}
        spread = {k: "(%.1f–%.1f)" % quartiles(v) for k, v in values.items()}
        view_ratios[label] = med["view_ms"] / med["gmime_ms"]
        lines.append(f"| {label} | {int(info['messages']):,} | {int(info['bytes']) / 1e6:.1f} | "
                     f"{med['view_ms']:.1f} {spread['view_ms']} | {med['light_ms']:.1f} {spread['light_ms']} | "
                     f"{med['gmime_ms']:.1f} {spread['gmime_ms']} | {med['python_ms']:.1f} {spread['python_ms']} | "
                     f"{med['view_ms'] / med['gmime_ms']:.2f} | {med['light_ms'] / med['gmime_ms']:.2f} | "
                     f"{med['python_ms'] / med['gmime_ms']:.2f} |")
    lines.append("")

    delivery = delivery_tables(parent)
    delivery_verdicts = []
    if delivery:
        counts = dict(line.split("=", 1) for line in read(os.path.join(parent, "delivery", "machine.txt")).splitlines()
                      if "=" in line)
        lines += ["### Delivery into a Maildir (bench/delivery.sh, the same run)", "",
                  "`tessaline get --maildir` beside mpop, fetchmail + procmail and getmail6, as the section "
                  f"\"Delivery into a Maildir\" describes them: {counts.get('runs', '?')} runs of the quick clients, "
                  f"{counts.get('slow_runs', '?')} of those that take seconds a run. Median (ms), q1–q3, × the fastest "
                  "peer.", "",
                  "| mailbox | client | median (ms) | q1–q3 (ms) | × fastest peer |", "|---|---|---:|---:|---:|"]
        for name, title, results in delivery:
            peer, peer_median = fastest_peer(results)
            for label, r in sorted(results.items(), key=lambda kv: statistics.median(kv[1]["times"])):
                median = statistics.median(r["times"])
                q1, q3 = quartiles(r["times"])
                lines.append(f"| {title} | {label} | {ms(median)} | {ms(q1)}–{ms(q3)} | {ratio(median, peer_median)} |")
            if "tessaline" in results:
                delivery_verdicts.append((title, statistics.median(results["tessaline"]["times"]), peer, peer_median))
        lines.append("")

    lines += ["### Targets", "", "| target | figure | |", "|---|---|---|"]

    def cli_row(name, what):
        f = figures.get(name, {}).get("tessaline get") or figures.get(name, {}).get("tessaline send")
        poco = figures.get(name, {}).get("poco")
        if not f or not poco:
            return
        floor_ratio = f["median"] / f["floor"]
        lines.append(f"| {what}: at most 1.10 × the floor | {floor_ratio:.2f} × ({ms(f['median'])} against "
                     f"{ms(f['floor'])} ms) | {verdict(floor_ratio <= 1.10)} |")
        lines.append(f"| {what}: ahead of Poco | {f['median'] / poco['median']:.2f} × Poco's {ms(poco['median'])} ms | "
                     f"{verdict(f['median'] < poco['median'])} |")

    cli_row("pop3s", "GetMail over pop3s, sequential, the CLI")
    cli_row("stls", "GetMail by STLS, sequential, the CLI")
    cli_row("send", "SendMail, the CLI")
    for name, what in (("send200", "SendMail × 200, the host"),):
        f, poco = figures.get(name, {}).get("bench_send"), figures.get(name, {}).get("poco")
        if f and poco:
            lines.append(f"| {what}: at most 1.10 × the floor | {f['median'] / f['floor']:.2f} × | "
                         f"{verdict(f['median'] / f['floor'] <= 1.10)} |")
            lines.append(f"| {what}: ahead of Poco | {f['median'] / poco['median']:.2f} × | "
                         f"{verdict(f['median'] < poco['median'])} |")
    if "send" in conversations:
        n = int(conversations["send"]["conversation"])
        lines.append(f"| At most 18 system calls per send conversation: the CLI | {n} | {verdict(n <= 18)} |")
    if "bench_send" in per_conversation:
        n = int(per_conversation["bench_send"]["per_conversation"])
        lines.append(f"| At most 18 system calls per send conversation: the host | {n} | {verdict(n <= 18)} |")
    for name, what in (("pop3s", "pop3s"), ("stls", "STLS")):
        f = figures.get(name, {})
        if "tessaline get" in f and "poco" in f:
            mine, poco = int(f["tessaline get"]["costs"].get("minor", 0)), int(f["poco"]["costs"].get("minor", 0))
            lines.append(f"| Page faults of the CLI's retrieval ({what}) within 2 × Poco's | {mine:,} against {poco:,} "
                         f"({mine / poco:.1f} ×) | {verdict(mine <= 2 * poco)} |")
    for label, r in view_ratios.items():
        lines.append(f"| The view ({label}) at most 1.5 × GMime's bare parse | {r:.2f} × | {verdict(r <= 1.5)} |")
    for title, mine, peer, peer_median in delivery_verdicts:
        lines.append(f"| Delivery ahead of every peer, {title} | {ms(mine)} against {ms(peer_median)} ms ({peer}) | "
                     f"{verdict(mine < peer_median)} |")
    lines.append("")

    old = read(out_md).split("\n")
    if TITLE in old:
        start = old.index(TITLE)
        end = next((i for i in range(start + 1, len(old)) if old[i].startswith("## ")), len(old))
    else:
        start = end = next((i for i, l in enumerate(old) if l.startswith("## Micro-benchmarks")), len(old))
    with open(out_md, "w") as f:
        f.write("\n".join(old[:start] + lines + old[end:]))


if __name__ == "__main__":
    main()
