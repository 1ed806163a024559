"""Fills a Maildir's cur/ with benchmark messages.

  make_mailbox.py MAILDIR standard      2,000 messages of 4 KB and 20 of 1 MB
  make_mailbox.py MAILDIR latency       200 messages of 4 KB and 2 of 1 MB
  make_mailbox.py MAILDIR small         2,000 messages of 4 KB
  make_mailbox.py MAILDIR large         1,000 messages of 1 MB (peak memory of delivery)
  make_mailbox.py MAILDIR single SIZE   one message of SIZE megabytes in long lines, so that
                                        all of it lies within TOP's 500 body lines
"""
import functools
import os
import sys


@functools.lru_cache(maxsize=None)
def body(start, size, line_length):
    """Numbered lines from a header of START characters up to SIZE: the same for every message
    whose header is as long, so a mailbox of many large messages is made in seconds."""
    line = ("x" * (line_length - 1)) + "\n"
    lines = []
    total = start
    i = 0
    while total < size:
        text = (f"{i:06d} " + line)[:line_length - 1] + "\n"
        lines.append(text)
        total += len(text)
        i += 1
    return "".join(lines)


def message(n, size, line_length):
    header = (
        f"Date: Mon, 1 Jan 2024 10:{n % 60:02d}:00 +0000\n"
        f"From: sender{n}@example.org\n"
        f"To: alice@bench.test\n"
        f"Subject: Benchmark message {n}\n"
        f"Message-ID: <{n}@bench.test>\n\n"
    )
    return header + body(len(header), size, line_length)


def write(maildir, name, text):
    cur = os.path.join(maildir, "cur")
    with open(os.path.join(cur, name + ":2,"), "w") as f:
        f.write(text)


def main():
    maildir, kind = sys.argv[1], sys.argv[2]
    for sub in ("cur", "new"):
        for name in os.listdir(os.path.join(maildir, sub)):
            os.remove(os.path.join(maildir, sub, name))
    counts = {"standard": (2000, 20), "latency": (200, 2), "small": (2000, 0), "large": (0, 1000)}
    if kind in counts:
        small, large = counts[kind]
        for n in range(1, small + 1):
            write(maildir, f"{1000000 + n}.M{n}.bench", message(n, 4096, 76))
        for n in range(small + 1, small + large + 1):
            write(maildir, f"{1000000 + n}.M{n}.bench", message(n, 1 << 20, 76))
    else:
        size = int(sys.argv[3]) << 20
        write(maildir, "2000000.M1.bench", message(1, size, size // 480))


main()
