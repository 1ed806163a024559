"""Writes the hostile messages that bench/view_memory.sh reads, one file each, CR LF lines as a
POP3 server sends them: the shapes that make a MIME reader keep far more than the message's size
or take far longer than its size calls for.

  hostile_messages.py DIR [NAME...]   every message, or only those NAMEd

Each is named for its shape; the sizes are those of the worst a server would hand over within
the control's largest message (256 MB), or of the review that found the fault.
"""
import base64
import os
import sys

HEADER = (b"From: Mallory <mallory@example.test>\r\nTo: alice@example.test\r\n"
          b"Subject: hostile\r\nDate: Mon, 4 Jan 2027 10:00:00 +0000\r\nMessage-ID: <h@example.test>\r\n")


def multipart(parts, boundary=b"b"):
    """A multipart/mixed of the given part texts (each its header, an empty line and its body)."""
    out = [HEADER, b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"", boundary, b"\"\r\n\r\n"]
    for part in parts:
        out += [b"--", boundary, b"\r\n", part, b"\r\n"]
    out += [b"--", boundary, b"--\r\n"]
    return b"".join(out)


def tiny_parts(count):
    # Parts of one byte each: a few hundred bytes of tree for every three lines of message.
    return multipart(b"\r\nx" for _ in range(count))


def deep_multiparts(depth):
    # Each multipart holds the next, each with its own boundary.
    head = [HEADER, b"MIME-Version: 1.0\r\n"]
    opening, closing = [], []
    for level in range(depth):
        b = b"d%d" % level
        opening.append(b"Content-Type: multipart/mixed; boundary=\"" + b + b"\"\r\n\r\n--" + b + b"\r\n")
        closing.append(b"\r\n--" + b + b"--\r\n")
    return b"".join(head + opening + [b"Content-Type: text/plain\r\n\r\ndeepest\r\n"] + closing[::-1])


def deep_messages(depth):
    # Attached messages, one in the next, with no boundary at all.
    inner = b"Content-Type: message/rfc822\r\n\r\n"
    return HEADER + b"MIME-Version: 1.0\r\n" + inner * depth + b"Subject: deepest\r\n\r\ndeepest\r\n"


def header_lines(count):
    # The message's own header without end.
    return HEADER + b"".join(b"X-Filler-%d: x\r\n" % i for i in range(count)) + b"\r\ntext\r\n"


def part_header_lines(count):
    # A part's header without end, past the message's own.
    fields = b"".join(b"X-Filler-%d: x\r\n" % i for i in range(count))
    return multipart([b"Content-Type: text/plain\r\n" + fields + b"\r\ntext"])


def one_long_field(size):
    # One header line of the given size.
    return HEADER.replace(b"Subject: hostile", b"Subject: " + b"x" * size) + b"\r\ntext\r\n"


def encoded_words(count):
    # A subject of encoded words on one line, each of which the reader decodes on its own.
    words = b" ".join(b"=?UTF-8?B?w6lh?=" for _ in range(count))
    return HEADER.replace(b"Subject: hostile", b"Subject: " + words) + b"\r\ntext\r\n"


def encoded_names(count):
    # A To of many mailboxes, each named by an encoded word.
    to = b", ".join(b"=?UTF-8?Q?J=C3=BCrgen_%d?= <j%d@example.test>" % (i, i) for i in range(count))
    return HEADER.replace(b"To: alice@example.test", b"To: " + to) + b"\r\ntext\r\n"


def base64_lines(data):
    encoded = base64.b64encode(data)
    return b"\r\n".join(encoded[i:i + 76] for i in range(0, len(encoded), 76))


def attachments(count, size):
    # Many files in base64 (pseudo-random bytes, so that nothing compresses them away).
    body = os.urandom(size)
    parts = [b"Content-Type: text/plain\r\n\r\nsee the files"]
    for i in range(count):
        parts.append(b"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"f%d.bin\"\r\n"
                     b"Content-Transfer-Encoding: base64\r\n\r\n" % i + base64_lines(body))
    return multipart(parts)


def large_text(size):
    # A text body of the given size, quoted-printable, as the text a reader shows.
    line = b"Gr=C3=BC=C3=9Fe aus der Ferne, " * 2 + b"=\r\n"
    return (HEADER + b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
            b"Content-Transfer-Encoding: quoted-printable\r\n\r\n" + line * (size // len(line)) + b"\r\n")


MB = 1024 * 1024
MESSAGES = {
    "tiny-parts-500k": lambda: tiny_parts(500_000),
    "tiny-parts-100k": lambda: tiny_parts(100_000),
    "deep-multiparts-10k": lambda: deep_multiparts(10_000),
    "deep-messages-100k": lambda: deep_messages(100_000),
    "header-lines-1m": lambda: header_lines(1_000_000),
    "part-header-lines-1m": lambda: part_header_lines(1_000_000),
    "long-field-25mb": lambda: one_long_field(25 * MB),
    "encoded-words-1m": lambda: encoded_words(1_000_000),
    "encoded-names-200k": lambda: encoded_names(200_000),
    "attachments-1800x100kb": lambda: attachments(1800, 100 * 1024),
    "attachment-180mb": lambda: attachments(1, 180 * MB),
    "attachment-200mb": lambda: attachments(1, 200 * MB),
    "text-100mb": lambda: large_text(100 * MB),
}


def main():
    out = sys.argv[1]
    names = sys.argv[2:] or list(MESSAGES)
    os.makedirs(out, exist_ok=True)
    for name in names:
        path = os.path.join(out, name + ".eml")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(MESSAGES[name]())
        print(path)


if __name__ == "__main__":
    main()
