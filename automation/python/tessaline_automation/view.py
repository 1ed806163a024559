"""A message as a mail reader shows it, as the control's decoded view gives it through its
ITessalineMessages interface: the header fields unfolded and decoded, the date parsed, the text
in UTF-8, the files, the message itself and what was wrong with it."""

import ctypes
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from typing import NamedTuple, Optional, Tuple

from . import _native as native
from .registry import PROGID
from .errors import E_INVALIDARG, FACILITY_CONTROL, S_OK, BadArgument, call_error, control_error, unsigned

_int32, _uint32, _P = ctypes.c_int32, ctypes.c_uint32, ctypes.POINTER

# ITessalineMessages, by slot after IUnknown's three.
_VIEW_MESSAGE, _PARSE_MESSAGE, _GET_FIELDS, _GET_DATE, _GET_MAILBOX_COUNT, _GET_MAILBOX = range(3, 9)
_GET_ATTACHMENT_COUNT, _GET_ATTACHMENT, _GET_PROBLEM_COUNT, _GET_PROBLEM, _SET_KNOWN_UIDS, _GET_FAILURE = range(9, 15)
_SET_EXPIRED_UIDS = 15
_FROM, _TO, _CC = 0, 1, 2


class Mailbox(NamedTuple):
    """One mailbox of an address field: the display name ("" when there is none) and the address."""

    name: str
    address: str


class Attachment(NamedTuple):
    """A part that is a file: its name ("" when it names none), its type in lower case
    ("application/pdf"), its size in bytes and its contents, the transfer encoding undone."""

    filename: str
    content_type: str
    size: int
    data: bytes


@dataclass(frozen=True)
class MessageView:
    """The decoded view of one message.

    date_text: the Date field as written, unfolded ("" when there is none); date: the moment it
    names as an aware datetime in the sender's zone, None where there is no Date or it is no
    date; from_: the first mailbox of From (Mailbox("", "") when there is none); to, cc: their
    mailboxes, the members of groups as mailboxes of their own; subject; message_id, without its
    angle brackets; text: the first text/plain part that is not an attachment, else the first
    HTML part as plain text, with LF line ends; attachments: the other parts that are files;
    raw: the message as the server holds it; problems: what was wrong, one sentence each (a
    malformed message still gets its best reading). Every str is decoded from UTF-8, which the
    view always gives."""

    date_text: str = ""
    date: Optional[datetime] = None
    from_: Mailbox = Mailbox("", "")
    to: Tuple[Mailbox, ...] = field(default_factory=tuple)
    cc: Tuple[Mailbox, ...] = field(default_factory=tuple)
    subject: str = ""
    message_id: str = ""
    text: str = ""
    attachments: Tuple[Attachment, ...] = field(default_factory=tuple)
    raw: bytes = b""
    problems: Tuple[str, ...] = field(default_factory=tuple)

    @property
    def date_rfc3339(self) -> Optional[str]:
        """The date as RFC 3339 text in the sender's zone ("2024-03-05T14:07:09+01:00"), or None."""
        return None if self.date is None else self.date.isoformat()

    @classmethod
    def parse(cls, raw, progid=PROGID):
        """The view of a message's bytes as a server holds them (CR LF or LF lines), read by a
        control made for the purpose (Dispatch.parse_message reads it with one of your own)."""
        from .dispatch import Dispatch  # which imports this module
        with Dispatch(progid) as ctl:
            return ctl.parse_message(raw)


class Messages:
    """ITessalineMessages of one control, for the length of a call (release() lets go of it)."""

    def __init__(self, module, pointer):
        self._module = module
        self._pointer = native.query(pointer, native.IID_MESSAGES)

    def release(self):
        native.release(self._pointer)

    def call(self, what, slot, argtypes, *args):
        """Entry slot with its arguments; raises what the control said where it failed."""
        hr = unsigned(native.method(self._pointer, slot, native.HRESULT, *argtypes)(*args))
        if hr == S_OK:
            return
        failure = native.BSTR()
        got = native.method(self._pointer, _GET_FAILURE, native.HRESULT, _P(native.BSTR))(ctypes.byref(failure))
        message = _utf8(self._module.take(failure)) if got == S_OK else ""
        if hr & 0xFFFF0000 == FACILITY_CONTROL:
            raise control_error(hr, message or f"{what} failed")
        raise call_error(what, hr, detail=message or None)

    def view_message(self, number):
        self.call("ViewMessage", _VIEW_MESSAGE, (_int32,), number)
        return self._read()

    def parse_message(self, raw):
        s = self._module.string(bytes(raw))
        try:
            self.call("ParseMessage", _PARSE_MESSAGE, (native.BSTR,), s)
        finally:
            self._module.SysFreeString(s)
        return self._read()

    def set_known_uids(self, uids):
        if uids is None:
            return self.call("SetKnownUids", _SET_KNOWN_UIDS, (ctypes.c_int16, native.BSTR), 0, None)
        s = self._module.string(_uid_list(uids))
        try:
            self.call("SetKnownUids", _SET_KNOWN_UIDS, (ctypes.c_int16, native.BSTR), -1, s)
        finally:
            self._module.SysFreeString(s)

    def set_expired_uids(self, uids):
        s = self._module.string(_uid_list(() if uids is None else uids))
        try:
            self.call("SetExpiredUids", _SET_EXPIRED_UIDS, (native.BSTR,), s)
        finally:
            self._module.SysFreeString(s)

    # ---- reading the view ----

    def _read(self):
        subject, message_id, text, raw = self._strings("GetViewFields", _GET_FIELDS, 4)
        date_text, date = self._date()
        from_ = self._mailboxes(_FROM)
        return MessageView(date_text=_utf8(date_text), date=date, from_=from_[0] if from_ else Mailbox("", ""),
                           to=self._mailboxes(_TO), cc=self._mailboxes(_CC), subject=_utf8(subject),
                           message_id=_utf8(message_id), text=_utf8(text), attachments=self._attachments(),
                           raw=raw, problems=tuple(_utf8(p) for p in self._problems()))

    def _strings(self, what, slot, count, *leading, leading_types=()):
        """The `count` strings an entry gives after its leading arguments, as bytes."""
        strings = [native.BSTR() for _ in range(count)]
        try:
            self.call(what, slot, (*leading_types, *[_P(native.BSTR)] * count), *leading,
                      *[ctypes.byref(s) for s in strings])
            return [self._module.units(s) for s in strings]
        finally:
            for s in strings:
                self._module.SysFreeString(s)

    def _count(self, what, slot, *leading, leading_types=()):
        count = _uint32()
        self.call(what, slot, (*leading_types, _P(_uint32)), *leading, ctypes.byref(count))
        return count.value

    def _date(self):
        text, parsed, seconds, offset = native.BSTR(), ctypes.c_int16(), ctypes.c_int64(), _int32()
        try:
            self.call("GetViewDate", _GET_DATE, (_P(native.BSTR), _P(ctypes.c_int16), _P(ctypes.c_int64), _P(_int32)),
                      ctypes.byref(text), ctypes.byref(parsed), ctypes.byref(seconds), ctypes.byref(offset))
            written = self._module.units(text)
        finally:
            self._module.SysFreeString(text)
        if not parsed.value:
            return written, None
        zone = timezone(timedelta(minutes=offset.value))
        return written, datetime.fromtimestamp(seconds.value, tz=zone)

    def _mailboxes(self, which):
        found = []
        for index in range(self._count("GetViewMailboxCount", _GET_MAILBOX_COUNT, which, leading_types=(_int32,))):
            name, address = self._strings("GetViewMailbox", _GET_MAILBOX, 2, which, index,
                                          leading_types=(_int32, _uint32))
            found.append(Mailbox(_utf8(name), _utf8(address)))
        return tuple(found)

    def _attachments(self):
        found = []
        for index in range(self._count("GetViewAttachmentCount", _GET_ATTACHMENT_COUNT)):
            name, content_type, data = self._strings("GetViewAttachment", _GET_ATTACHMENT, 3, index,
                                                     leading_types=(_uint32,))
            found.append(Attachment(_utf8(name), _utf8(content_type), len(data), data))
        return tuple(found)

    def _problems(self):
        return [self._strings("GetViewProblem", _GET_PROBLEM, 1, index, leading_types=(_uint32,))[0]
                for index in range(self._count("GetViewProblemCount", _GET_PROBLEM_COUNT))]


def _uid_list(uids):
    """The ids as the control reads a list of them: separated by blanks."""
    if isinstance(uids, (str, bytes)):
        uids = [uids]
    listed = [uid if isinstance(uid, bytes) else uid.encode("utf-8") for uid in uids]
    for uid in listed:
        # The control reads a list split at blanks: an id with one would become two.
        if not uid or uid.split() != [uid]:
            raise BadArgument(f"the unique id {uid!r} is empty or holds a blank, which no id UIDL lists does",
                              E_INVALIDARG)
    return b" ".join(listed)


def _utf8(data):
    return data.decode("utf-8", "replace")
