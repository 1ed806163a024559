"""How the last SendMail and the last GetMail went, as the control reports them through its
ITessalineOutcomes interface."""

from dataclasses import dataclass, field
from typing import NamedTuple, Optional, Tuple

from .errors import AutomationError, HResult, control_error

SEND_STATES = ("none", "in_progress", "sent", "failed")
CHECK_STATES = ("none", "in_progress", "done")
RETRIEVAL_STATES = ("none", "in_progress", "done", "failed")


def _scode_as_hresult(outcome):
    """Makes a frozen outcome's scode an HResult, so that printing the outcome shows the code in
    hex with its name (scode=0x800A0065 (TESSALINE_E_CONNECTFAILED)) beside the message."""
    object.__setattr__(outcome, "scode", HResult(outcome.scode))


@dataclass(frozen=True)
class SendOutcome:
    """state: "none" (no SendMail yet), "in_progress", "sent" (the server took the message) or
    "failed"; message: what happened, for people ("" while in progress); scode: the failure's
    (0x800A0000 plus its error number), 0 unless failed; server_reply: the reply of the server
    that refused the message, "" where none did; message_id: the Message-ID of an internet
    message (internet_message=True) without its angle brackets, "" for the bare message;
    sent_message: once sent, that internet message as it went to the server (bytes, CR LF
    lines), for a Sent folder; b"" for the bare message and unless the server accepted it;
    notes: what the send left out of what was asked (a server without DSN), one sentence each."""

    state: str
    message: str = ""
    scode: int = 0
    server_reply: str = ""
    message_id: str = ""
    sent_message: bytes = b""
    notes: tuple = ()

    def __post_init__(self):
        _scode_as_hresult(self)

    @property
    def sent(self):
        return self.state == "sent"

    @property
    def failed(self):
        return self.state == "failed"

    @property
    def settled(self):
        """True once the send has ended, either way (or none was started)."""
        return self.state != "in_progress"

    def error(self) -> Optional[AutomationError]:
        """The exception the failure stands for (AuthenticationRefused, ConnectionFailed, ...), or
        None unless failed."""
        if not self.failed:
            return None
        return control_error(self.scode, self.message, server_reply=self.server_reply)

    def raise_if_failed(self):
        error = self.error()
        if error is not None:
            raise error
        return self


@dataclass(frozen=True)
class Kept:
    """A message still on the server after a retrieval that was to delete: its number and why."""

    message: int
    reason: str


@dataclass(frozen=True)
class Skipped:
    """A message left alone because its unique id was among known_uids: its number and id."""

    message: int
    uid: str


@dataclass(frozen=True)
class Delivery:
    """What became of one message downloaded with a delivery target (maildir, mbox or mda): its
    number on the server, its unique id ("" where the server listed none), whether the target
    kept it (only then is it deleted), and where it went (a file, the command) or why it was not
    kept."""

    message: int
    uid: str
    delivered: bool
    detail: str


class TooLarge(NamedTuple):
    """A message over max_message_size, left on the server: its number there, its unique id (""
    where the server listed none) and its size in bytes as the server's LIST gave it."""

    message: int
    uid: str
    size: int


@dataclass(frozen=True)
class RetrievalOutcome:
    """state: "none", "in_progress", "done" or "failed"; downloaded: messages downloaded whole;
    deleted: numbers whose DELE the server took and committed by its reply to QUIT; unconfirmed:
    numbers whose DELE it took, but QUIT got no reply (deleted or not); kept: messages still on
    the server and why; message and scode: the failure's, "" and 0 unless failed; numbers: the
    number on the server of each row of the table, in order; uids: with known_uids, each row's
    unique id (empty when the server listed none); skipped: the messages left alone as known;
    uids_unavailable: with known_uids, why the server gave no ids (its reply to UIDL), "" when it
    listed them; deliveries: with a delivery target, a Delivery for each message downloaded, in
    the order they came; may_be_cut: for each row, whether TOP may have cut the message (its body
    filled the 500 lines): such a message is never deleted nor delivered, and should not count as
    seen; expired: with expired_uids, the messages deleted without a download (Skipped(message,
    uid)), whether the server deleted them showing in deleted, unconfirmed and kept; too_large:
    with max_message_size, a TooLarge(message, uid, size) for each message over it, left on the
    server (with headers_of_large also a row of the table); sizes_unavailable: with
    max_message_size, why the server gave no sizes (its reply to LIST) and every message came, ""
    when it listed them."""

    state: str
    downloaded: int = 0
    deleted: Tuple[int, ...] = field(default_factory=tuple)
    unconfirmed: Tuple[int, ...] = field(default_factory=tuple)
    kept: Tuple[Kept, ...] = field(default_factory=tuple)
    message: str = ""
    scode: int = 0
    numbers: Tuple[int, ...] = field(default_factory=tuple)
    uids: Tuple[str, ...] = field(default_factory=tuple)
    skipped: Tuple[Skipped, ...] = field(default_factory=tuple)
    uids_unavailable: str = ""
    deliveries: Tuple[Delivery, ...] = field(default_factory=tuple)
    may_be_cut: Tuple[bool, ...] = field(default_factory=tuple)
    expired: Tuple[Skipped, ...] = field(default_factory=tuple)
    too_large: Tuple[TooLarge, ...] = field(default_factory=tuple)
    sizes_unavailable: str = ""

    def __post_init__(self):
        _scode_as_hresult(self)

    @property
    def failed(self):
        return self.state == "failed"

    def error(self) -> Optional[AutomationError]:
        if not self.failed:
            return None
        return control_error(self.scode, self.message)

    def raise_if_failed(self):
        error = self.error()
        if error is not None:
            raise error
        return self


@dataclass(frozen=True)
class ServerCheck:
    """One protocol's part of a server check: checked (its server was checked); ok (it
    connected, greeted, logged in where asked and quit as it should); message, scode and
    server_reply as a send's are (scode 0 unless it failed); logged_in (a log-in was accepted);
    offered: the lines of the server's last EHLO reply after the first, or of its CAPA; tls: the
    TLS in use, "" on a plain connection."""

    checked: bool = False
    ok: bool = False
    message: str = ""
    scode: int = 0
    server_reply: str = ""
    logged_in: bool = False
    offered: Tuple[str, ...] = ()
    tls: str = ""

    def __post_init__(self):
        _scode_as_hresult(self)


@dataclass(frozen=True)
class CheckOutcome:
    """How the last check_servers went: state "none", "in_progress" or "done", and each
    protocol's part."""

    state: str
    smtp: ServerCheck = field(default_factory=ServerCheck)
    pop3: ServerCheck = field(default_factory=ServerCheck)

    @property
    def ok(self):
        """Every server checked answered as it should."""
        checked = [server for server in (self.smtp, self.pop3) if server.checked]
        return self.state == "done" and bool(checked) and all(server.ok for server in checked)
