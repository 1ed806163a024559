"""Python's email package over the same bytes as bench/view_peers: every message file of DIR
(name order, CR LF lines) read into memory first, then one untimed pass and RUNS timed passes of
email.message_from_bytes with the modern policy (email.policy.default), the parse and nothing
else. One line per pass: "python_ms=...".

  email_parse.py DIR [RUNS]
"""
import email
import email.policy
import os
import sys
import time


def read(folder):
    messages = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                data = f.read()
            messages.append(data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
    return messages


def parse_all(messages):
    for data in messages:
        email.message_from_bytes(data, policy=email.policy.default)


def main():
    messages = read(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    parse_all(messages)
    for _ in range(runs):
        start = time.perf_counter()
        parse_all(messages)
        print(f"python_ms={(time.perf_counter() - start) * 1000:.2f}")


main()
