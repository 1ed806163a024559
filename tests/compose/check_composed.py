#!/usr/bin/env python3
"""Reads the message in the file named last on the command line with Python's email package, strictly
(email.policy.strict: a defect found while parsing is an error), and prints as one JSON object
what a receiving mail program would make of it: the header fields decoded, the text, the files,
and every way in which the message breaks the rules of RFC 5322 and MIME ("problems")."""

import email
import email.policy
import email.utils
import hashlib
import json
import sys

REQUIRED = ["date", "from", "to", "subject", "message-id", "mime-version", "content-type"]
LONGEST_LINE = 998


def line_problems(data):
    problems = []
    lines = data.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    else:
        problems.append("the message does not end with CR LF")
    for number, line in enumerate(lines, 1):
        if b"\r" in line or b"\n" in line:
            problems.append(f"line {number} holds a bare CR or LF")
        if len(line) > LONGEST_LINE:
            problems.append(f"line {number} is {len(line)} octets long")
        if b"\0" in line:
            problems.append(f"line {number} holds a NUL")
    return problems


def header_problems(message):
    problems = []
    for name in REQUIRED:
        count = len(message.get_all(name) or [])
        if count != 1:
            problems.append(f"{name} appears {count} times")
    for part in message.walk():
        for name, value in part.items():
            for defect in getattr(value, "defects", []):
                problems.append(f"{name}: {type(defect).__name__}: {defect}")
        for defect in part.defects:
            problems.append(f"part {part.get_content_type()}: {type(defect).__name__}")
    return problems


def mailbox(address):
    return {"name": address.display_name, "address": address.addr_spec}


def date_of(message):
    header = message["date"]
    moment = header.datetime if header is not None else None
    if moment is None or moment.utcoffset() is None:
        return None
    return {"unix": int(moment.timestamp()), "offset_minutes": int(moment.utcoffset().total_seconds() // 60)}


def text_part_of(message):
    body = message.get_body(preferencelist=("plain",))
    if body is None:
        return None
    return {
        "charset": body.get_content_charset(),
        "encoding": body.get("content-transfer-encoding", "7bit").lower(),
        # The lines as text: CR LF as LF (a bare CR or LF is a problem of its own, above).
        "text": body.get_content().replace("\r\n", "\n"),
    }


def attachments_of(message):
    files = []
    for part in message.iter_attachments():
        data = part.get_payload(decode=True) or b""
        files.append({"filename": part.get_filename(), "content_type": part.get_content_type(),
                      "encoding": part.get("content-transfer-encoding", "7bit").lower(),
                      "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
    return files


def main():
    # --utf8: header fields in UTF-8, as a server that takes SMTPUTF8 gets them; a local part
    # that is not ASCII is then no defect.
    utf8 = sys.argv[1] == "--utf8"
    with open(sys.argv[-1], "rb") as f:
        data = f.read()
    problems = line_problems(data)
    try:
        if utf8:
            message = email.message_from_string(data.decode("utf-8"), policy=email.policy.strict.clone(utf8=True))
            problems += [p for p in header_problems(message) if "NonASCIILocalPartDefect" not in p]
        else:
            message = email.message_from_bytes(data, policy=email.policy.strict)
            problems += header_problems(message)
    except Exception as error:  # the strict policy raises on the first defect
        print(json.dumps({"problems": problems + [f"strict parse: {type(error).__name__}: {error}"]}))
        return
    print(json.dumps({
        "problems": problems,
        "eight_bit": any(byte >= 0x80 for byte in data),
        "content_type": message.get_content_type(),
        "subject": str(message["subject"]),
        "from": [mailbox(a) for a in message["from"].addresses],
        "to": [mailbox(a) for a in message["to"].addresses],
        "date": date_of(message),
        "cc": [mailbox(a) for a in message["cc"].addresses] if message["cc"] is not None else None,
        "bcc_present": message["bcc"] is not None,
        "in_reply_to": str(message["in-reply-to"]) if message["in-reply-to"] is not None else None,
        "references": str(message["references"]).split() if message["references"] is not None else None,
        "message_id": str(message["message-id"]),
        "mime_version": str(message["mime-version"]),
        "text_part": text_part_of(message),
        "attachments": attachments_of(message),
    }))


if __name__ == "__main__":
    main()
