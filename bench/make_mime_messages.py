"""Writes COUNT MIME messages as mail programs send them into DIR (emptied first): each a
multipart/mixed of a multipart/alternative (quoted-printable text/plain in UTF-8, and the same as
text/html) and a base64 attachment of 16 KB, with encoded words in Subject, From and the file's
name. The same bytes every time, so that runs compare.

  make_mime_messages.py DIR COUNT
"""
import base64
import os
import quopri
import random
import sys


def message(n, rng):
    words = ["Grüße", "naïve", "café", "meeting", "report", "Zürich", "number", "value", "plan"]
    paragraph = " ".join(rng.choice(words) for _ in range(400))
    text = "\n".join(paragraph[i:i + 70] for i in range(0, len(paragraph), 70))
    qp = text.encode("utf-8")
    qp = quopri.encodestring(qp).decode("ascii").replace("\n", "\r\n")
    html = "<html><body><p>" + text.replace("\n", "<br>\n") + "</p></body></html>"
    html_qp = quopri.encodestring(html.encode("utf-8")).decode("ascii").replace("\n", "\r\n")
    data = base64.encodebytes(rng.randbytes(16384)).decode("ascii")
    data = data.replace("\n", "\r\n")
    subject = base64.b64encode(f"Grüße, Bericht {n}".encode("utf-8")).decode("ascii")
    name = base64.b64encode(f"Übersicht {n}.pdf".encode("utf-8")).decode("ascii")
    return (
        f"Date: Mon, 1 Jan 2024 10:{n % 60:02d}:00 +0100\r\n"
        f"From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <sender{n}@example.org>\r\n"
        f"To: Alice <alice@bench.test>\r\n"
        f"Subject: =?UTF-8?B?{subject}?=\r\n"
        f"Message-ID: <{n}.mime@bench.test>\r\n"
        "MIME-Version: 1.0\r\n"
        'Content-Type: multipart/mixed; boundary="outer"\r\n\r\n'
        "--outer\r\n"
        'Content-Type: multipart/alternative; boundary="inner"\r\n\r\n'
        "--inner\r\n"
        "Content-Type: text/plain; charset=UTF-8\r\n"
        f"Content-Transfer-Encoding: quoted-printable\r\n\r\n{qp}\r\n"
        "--inner\r\n"
        "Content-Type: text/html; charset=UTF-8\r\n"
        f"Content-Transfer-Encoding: quoted-printable\r\n\r\n{html_qp}\r\n"
        "--inner--\r\n\r\n"
        "--outer\r\n"
        f'Content-Type: application/pdf; name="=?UTF-8?B?{name}?="\r\n'
        f'Content-Disposition: attachment; filename="=?UTF-8?B?{name}?="\r\n'
        f"Content-Transfer-Encoding: base64\r\n\r\n{data}"
        "--outer--\r\n"
    )


def main():
    folder, count = sys.argv[1], int(sys.argv[2])
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    rng = random.Random(7)
    for n in range(1, count + 1):
        with open(os.path.join(folder, f"{n:06d}.eml"), "w", newline="") as f:
            f.write(message(n, rng))


main()
