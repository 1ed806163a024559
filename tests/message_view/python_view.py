#!/usr/bin/env python3
"""Prints, as one JSON object, how Python's email package reads the message in the file named
on the command line: the fields a mail program shows, the body it would show, the attachments
and the defects it found. The decoded view of the same bytes is checked against this."""

import calendar
import email
import email.policy
import html.parser
import json
import sys


class TextOfHtml(html.parser.HTMLParser):
    """The words of an HTML document that a reader sees: no tags, no script, style or head."""

    HIDDEN = {"script", "style", "head", "title", "template", "noscript"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.hidden = 0
        self.words = []

    def handle_starttag(self, tag, attrs):
        if tag in self.HIDDEN:
            self.hidden += 1

    def handle_endtag(self, tag):
        if tag in self.HIDDEN and self.hidden > 0:
            self.hidden -= 1

    def handle_data(self, data):
        if self.hidden == 0:
            self.words.extend(data.split())


def words_of_html(text):
    parser = TextOfHtml()
    parser.feed(text)
    parser.close()
    return " ".join(parser.words)


def mailboxes(header):
    if header is None:
        return []
    return [{"name": a.display_name, "address": a.addr_spec} for a in header.addresses]


def leaves(part):
    if part.get_content_maintype() == "multipart" and part.is_multipart():
        for sub in part.iter_parts():
            yield from leaves(sub)
    else:
        yield part


def is_attachment(part):
    return (part.is_attachment() or part.get_filename() is not None
            or part.get_content_type() not in ("text/plain", "text/html"))


def written(message, name):
    """The field as written, unfolded: the parsed header's str() is rewritten for dates."""
    for key, value in message.raw_items():
        if key.lower() == name:
            return "".join(value.splitlines()).strip()
    return None


def date_of(message):
    header = message["date"]
    if header is None:
        return None
    text = written(message, "date")
    moment = header.datetime
    if moment is None:
        return {"text": text, "parsed": False}
    offset = moment.utcoffset()
    if offset is None:  # "-0000": the time is UTC, the sender's zone unknown
        seconds = calendar.timegm(moment.timetuple())
        minutes = 0
    else:
        seconds = int(moment.timestamp())
        minutes = int(offset.total_seconds() // 60)
    return {"text": text, "parsed": True, "unix": seconds, "offset_minutes": minutes}


def body_of(message):
    body = message.get_body(preferencelist=("plain", "html"))
    if body is None:
        return None, None
    content = body.get_content()
    if body.get_content_subtype() == "html":
        return body, {"kind": "html", "words": words_of_html(content)}
    return body, {"kind": "plain", "text": content}


def attachments_of(message, body):
    found = []
    for part in leaves(message):
        if part is body or not is_attachment(part):
            continue
        data = part.get_payload(decode=True) or b""
        found.append({"file_name": part.get_filename() or "", "content_type": part.get_content_type(),
                      "bytes_hex": data.hex()})
    return found


def defects_of(message):
    return [type(d).__name__ for part in message.walk() for d in part.defects]


def main():
    with open(sys.argv[1], "rb") as f:
        message = email.message_from_bytes(f.read(), policy=email.policy.default)
    message_id = message["message-id"]
    body, text = body_of(message)
    print(json.dumps({
        "subject": None if message["subject"] is None else str(message["subject"]),
        "from": mailboxes(message["from"]),
        "to": mailboxes(message["to"]),
        "cc": mailboxes(message["cc"]),
        "date": date_of(message),
        "message_id": None if message_id is None else str(message_id).strip().strip("<>"),
        "body": text,
        "attachments": attachments_of(message, body),
        "defects": defects_of(message),
    }))


if __name__ == "__main__":
    main()
