"""Dispatch: the control by name through IDispatch, with its options and outcomes through the
module's own interfaces."""

import ctypes
import os
import time

from . import _native as native
from .errors import (DISP_E_EXCEPTION, DISP_E_MEMBERNOTFOUND, DISP_E_UNKNOWNNAME, E_INVALIDARG, E_UNEXPECTED,
                     FACILITY_CONTROL,
                     S_OK, BadArgument, TooLate, call_error, control_error, unsigned)
from .outcomes import (CHECK_STATES, RETRIEVAL_STATES, SEND_STATES, CheckOutcome, Delivery, Kept, RetrievalOutcome,
                       SendOutcome, ServerCheck, Skipped, TooLarge)
from .registry import PROGID, lookup
from .view import Messages

DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT = 1, 2, 4
DISPID_PROPERTYPUT = -3
DISPID_SENDMAIL = 0x60030001

PROTOCOL_SMTP, PROTOCOL_POP3 = 1, 2
SECURITY = {"none": 0, "starttls": 1, "tls": 2}
PIPELINING = {"off": 0, "auto": 1, "on": 2}
RETRIEVAL = {"top": 0, "retr": 1}
CHUNKING = {"off": 0, "auto": 1}
POP3_LOGIN = {"user": 0, "plain": 1, "oauth2": 2, "scram": 3, "automatic": 4}
SMTP_LOGIN = {"password": 0, "oauth2": 1, "scram": 2, "automatic": 3}
LIST_DELETED, LIST_UNCONFIRMED, LIST_KEPT = 0, 1, 2

_int32, _uint32, _uint64 = ctypes.c_int32, ctypes.c_uint32, ctypes.c_uint64
_P = ctypes.POINTER

# ITessalineOptions, by slot after IUnknown's three: (slot, argument types).
_SET_TIMEOUT = (3, _uint32)
_ADD_ROUTE = (4, native.BSTR)
_SET_SECURITY = (5, _int32, _int32)
_SET_SERVER = (6, _int32, native.BSTR)
_SET_PORT = (7, _int32, _uint32)
_SET_CA_FILE = (8, native.BSTR)
_SET_SMTP_USER = (9, native.BSTR)
_SET_SMTP_PASSWORD = (10, native.BSTR)
_SET_INSECURE_SKIP_VERIFY = (11, ctypes.c_int16)
_SET_INSECURE_AUTH = (12, ctypes.c_int16)
_SET_PIPELINING = (13, _int32)
_GET_REFUSAL = 14
_SET_RETRIEVAL = (15, _int32)
_ADD_KNOWN_UID = (16, native.BSTR)
_CLEAR_KNOWN_UIDS = (17,)
_SET_CHUNKING = (18, _int32)
_SET_INTERNET_MESSAGE = (19, ctypes.c_int16)
_SET_FROM_NAME = (20, native.BSTR)
_SET_POP3_LOGIN = (21, _int32)
_SET_SMTP_LOGIN = (22, _int32)
_SET_OAUTH2_TOKEN = (23, native.BSTR)
_SET_POP3_USER = (24, native.BSTR)
_SET_DISCOVERY = (25, ctypes.c_int16)
_SET_MAILDIR_DELIVERY = (26, native.BSTR)
_SET_MBOX_DELIVERY = (27, native.BSTR, _uint32)
_SET_MDA_DELIVERY = (28, _uint32, _P(native.BSTR), _uint32)
_ADD_EXPIRED_UID = (29, native.BSTR)
_CLEAR_EXPIRED_UIDS = (30,)
_SET_MAX_MESSAGE_SIZE = (31, _uint64)
_SET_HEADERS_OF_LARGE = (32, ctypes.c_int16)
_ADD_RECIPIENT = (33, _int32, native.BSTR)
_CLEAR_RECIPIENTS = (34,)
_SET_MESSAGE_ID = (35, native.BSTR)
_SET_IN_REPLY_TO = (36, native.BSTR)
_ADD_REFERENCE = (37, native.BSTR)
_CLEAR_REFERENCES = (38,)
_SET_PROXY = (39, native.BSTR)
_SET_HELO_NAME = (40, native.BSTR)
_SET_DSN = (41, _int32, _int32, native.BSTR, ctypes.c_int16)
_ADD_PINNED_PUBLIC_KEY = (42, native.BSTR)
_CLEAR_PINNED_PUBLIC_KEYS = (43,)
_SET_CLIENT_CERTIFICATE = (44, native.BSTR, native.BSTR, native.BSTR)
_DSN_NOTIFY = {"success": 1, "failure": 2, "delay": 4, "never": 8}
_DSN_RET = {None: 0, "hdrs": 1, "full": 2}
_RECIPIENT_KINDS = {"to": 0, "cc": 1, "bcc": 2}

# ITessalineOutcomes, by slot.
_GET_SEND_OUTCOME, _GET_RETRIEVAL_OUTCOME, _GET_RETRIEVAL_COUNT, _GET_RETRIEVAL_ENTRY = 3, 4, 5, 6
_GET_SEND_MESSAGE_ID, _GET_ROW_COUNT, _GET_ROW, _GET_SKIPPED_COUNT, _GET_SKIPPED, _GET_UIDS_UNAVAILABLE = range(7, 13)
_GET_DELIVERY_COUNT, _GET_DELIVERY, _GET_ROW_MAY_BE_CUT, _GET_EXPIRED_COUNT, _GET_EXPIRED = range(13, 18)
_GET_TOO_LARGE_COUNT, _GET_TOO_LARGE, _GET_SIZES_UNAVAILABLE, _GET_SENT_MESSAGE = range(18, 22)
_CHECK_SERVERS, _GET_CHECK_OUTCOME, _GET_CHECK_OFFERED_COUNT, _GET_CHECK_OFFERED = range(22, 26)
_GET_SEND_NOTE_COUNT, _GET_SEND_NOTE = 26, 27

_LONGEST_TIMEOUT = 24 * 3600  # seconds; the control refuses more


def _choice(what, value, choices):
    if value not in choices:
        raise BadArgument(f"{what} is {value!r}; it must be one of " + ", ".join(map(repr, choices)), E_INVALIDARG)
    return choices[value]


def _milliseconds(what, seconds):
    """A wait in seconds as the module takes it: whole milliseconds, at least 1, within 32 bits."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or not 0 < seconds <= 0xFFFFFFFF / 1000:
        raise BadArgument(f"{what} is {seconds!r} s; it must lie above 0 and at most {0xFFFFFFFF // 1000} s",
                          E_INVALIDARG)
    return max(1, round(seconds * 1000))


def _file_name(value):
    """A path as the file system's bytes (str and path objects by os.fsencode), as they are."""
    return value if isinstance(value, (bytes, bytearray, memoryview)) else os.fsencode(value)


def _size(what, value):
    """A size in bytes as the module takes it: a whole number within 64 bits, 0 for no limit."""
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value < 1 << 64:
        raise BadArgument(f"{what} is {value!r}; it must be a whole number of bytes from 1 to 2**64 - 1 "
                          "(0: no limit)", E_INVALIDARG)
    return value


def _port(what, value):
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= 65535:
        raise BadArgument(f"{what} is {value!r}; it must be a port from 1 to 65535 (0: the protocol's own)",
                          E_INVALIDARG)
    return value


class Dispatch:
    """A control created by ProgID, driven by name through IDispatch.

    Properties read and write as attributes, methods are called as methods: ctl.sendSubject = "Hi",
    ctl.SendMail(), ctl.recNumMess. Text goes to the control as bytes: str encoded with `encoding`
    (UTF-8, as the command-line host sends it), bytes as they are; text read back is decoded the
    same way, or as Latin-1 where it is not valid in it. ctl.raw gives the bytes themselves.

    The keyword options (see configure) go to the control before anything else is done with it.
    The control belongs to the thread that created it; released on another thread (by the
    garbage collector, say), it is destroyed by its own thread's next process_pending_events."""

    def __init__(self, progid=PROGID, *, encoding="utf-8", **options):
        clsid, path = lookup(progid)
        d = self.__dict__
        d["_text"] = native.Text(encoding)
        d["_module"] = native.Module.get(path)
        d["_ids"] = {}
        d["_progid"] = progid
        d["_pointer"] = self._module.create(clsid)
        d["_release"] = native.release
        d["_conversation"] = False  # a SendMail's conversation may be under way
        if options:
            try:
                self.configure(**options)
            except BaseException:
                self.close()
                raise

    # ---- options ----

    def configure(self, *, routes=(), timeout=None, smtp_security=None, pop3_security=None, smtp_server=None,
                  pop3_server=None, smtp_port=None, pop3_port=None, ca_file=None, smtp_user=None, smtp_password=None,
                  insecure_skip_verify=None, insecure_auth_without_tls=None, pipelining=None, retrieval=None,
                  known_uids=None, chunking=None, internet_message=None, from_name=None, pop3_login=None,
                  smtp_login=None, oauth2_token=None, pop3_user=None, discovery=None, maildir=None, mbox=None,
                  mbox_lock_wait=None, mda=None, mda_timeout=None, expired_uids=None, max_message_size=None,
                  headers_of_large=None, proxy=None, helo_name=None, dsn_notify=None, dsn_ret=None,
                  dsn_envelope_id=None, dsn_original_recipient=True, pinned_public_keys=None,
                  client_certificate=None, client_key=None, client_key_passphrase=None):
        """Sets the control's options; only before its first SendMail, GetMail or SetMessNum
        (TooLate afterwards). A value left None keeps the control's default.

        routes: "HOST:PORT=HOST2:PORT2" each; timeout: seconds for a connection and each reply;
        smtp_security, pop3_security: "none", "starttls" or "tls" (TLS from the first byte, on
        465 and 995); smtp_server, pop3_server: the servers' names (default: "mail." plus the
        domain of LocalEmailAddress), also the names the certificates must carry; smtp_port,
        pop3_port: other ports; proxy: the proxy every connection goes through, as curl names it
        ("socks5h://[user:pass@]host:port" with the name resolved by the proxy, "socks5://..."
        resolved here, "http://..." for HTTP CONNECT; "": none), its credentials masked in every
        message; ca_file: the PEM file of the authorities to trust (default: the
        system's); pinned_public_keys: pins of the server certificate's key as curl spells them
        ("sha256//" and the base64 of the SHA-256 of its SubjectPublicKeyInfo; one or a list),
        one of which the key must match, besides the certificate check or, with
        insecure_skip_verify, instead of it (a key that is none fails with the key's own pin
        named); client_certificate, client_key, client_key_passphrase: the PEM files of a
        certificate and its key (default: in the certificate's file) shown to a server that asks
        for one, and the pass phrase of an encrypted key, never shown in any message;
        smtp_user, smtp_password: the SMTP log-in when it is not LocalEmailAddress and
        LocalPassword; insecure_skip_verify: accept any certificate (tests only);
        insecure_auth_without_tls: authenticate over a plain connection too; pipelining:
        "off", "auto" or "on" for GetMail; retrieval: "top" (the header and at most 500 lines, as
        always) or "retr" (whole messages); known_uids: the unique ids of messages seen before,
        which GetMail leaves alone (an empty list: every message is new, and the outcome still
        gives the ids); chunking: "off" or "auto" (BDAT where the server offers it);
        internet_message: send a whole internet message (Date, From, To, a Message-ID, MIME) in
        place of a Subject line and the text; from_name: the sender's name in its From line;
        helo_name: the name SendMail greets with (a host name or "[address]"; default: the
        server's); dsn_notify ("success", "failure", "delay", a sequence of them, or "never"),
        dsn_ret ("hdrs" or "full"), dsn_envelope_id and dsn_original_recipient: delivery status
        notifications where the server lists DSN (SendOutcome.notes says where it does not);
        pop3_login: "user" (USER and PASS), "plain" (SASL PLAIN), "oauth2", "scram" (SASL
        SCRAM-SHA-256 or SCRAM-SHA-1) or "automatic" (the strongest of those and PLAIN the server
        offers); smtp_login: "password", "oauth2", "scram" or "automatic"; oauth2_token: the OAuth 2.0 access token for those, which unlike
        the rest may be set at any time (see set_oauth2_token); pop3_user: the POP3 user name
        for USER and the SASL log-ins (default: the part of LocalEmailAddress before the "@");
        discovery: look up the provider's servers for LocalEmailAddress's domain (DNS service
        records, the autoconfig file) before SendMail and GetMail, for each protocol without a
        server of its own.

        Keeping the mail, one target at most (a second one, also by a later configure, raises
        BadArgument): maildir: a Maildir folder, each message a file of its own in its new/;
        mbox: an mbox file the messages are appended to, mbox_lock_wait seconds at most waited
        for its locks (default 30); mda: a delivery agent as a list of its program and
        arguments (["procmail", "-d", "alice"]; no shell reads them), the message on its
        standard input, exit status 0 delivered, ended after mda_timeout seconds (default 60).
        GetMail hands each message to the target as it arrives whole; FlgDelete deletes only
        what the target kept, and retrieval_outcome().deliveries says what became of each. The
        table then keeps each message's header only (recMessage is empty). A path is str (as
        the file system encodes it), bytes or a path object. expired_uids: the unique ids of
        messages to delete without downloading them, whatever FlgDelete says; ids are asked for
        only with known_uids (known_uids=[] asks without leaving any message alone).

        max_message_size: a limit in bytes (0: none); GetMail asks for the sizes (LIST) and
        leaves a message larger than that on the server, neither downloaded nor deleted, naming
        it in retrieval_outcome().too_large (sizes_unavailable says why, where the server gave no
        sizes and every message came). headers_of_large, given with max_message_size: such a
        message has its header fetched all the same and is a row of the table, still neither
        delivered nor deleted."""
        targets = [name for name, value in (("maildir", maildir), ("mbox", mbox), ("mda", mda)) if value is not None]
        if len(targets) > 1:
            raise BadArgument(f"{', '.join(targets)} were given together; the control delivers to one target only",
                              E_INVALIDARG)
        for what, value, name, target in (("mbox_lock_wait", mbox_lock_wait, "mbox", mbox),
                                          ("mda_timeout", mda_timeout, "mda", mda),
                                          ("headers_of_large", headers_of_large, "max_message_size", max_message_size)):
            if value is not None and target is None:
                raise BadArgument(f"{what} is for {name}=, which was not given", E_INVALIDARG)
        if isinstance(routes, (str, bytes)):
            routes = [routes]
        steps = [(f"route {route!r}", _ADD_ROUTE, route) for route in routes]
        if timeout is not None:
            if not 0 < timeout <= _LONGEST_TIMEOUT:
                raise BadArgument(f"timeout is {timeout!r} s; it must lie above 0 and at most 24 hours",
                                  E_INVALIDARG)
            steps.append(("timeout", _SET_TIMEOUT, max(1, round(timeout * 1000))))
        for what, value, protocol in (("smtp_security", smtp_security, PROTOCOL_SMTP),
                                      ("pop3_security", pop3_security, PROTOCOL_POP3)):
            if value is not None:
                steps.append((what, _SET_SECURITY, protocol, _choice(what, value, SECURITY)))
        for what, value, protocol in (("smtp_server", smtp_server, PROTOCOL_SMTP),
                                      ("pop3_server", pop3_server, PROTOCOL_POP3)):
            if value is not None:
                steps.append((what, _SET_SERVER, protocol, value))
        for what, value, protocol in (("smtp_port", smtp_port, PROTOCOL_SMTP), ("pop3_port", pop3_port, PROTOCOL_POP3)):
            if value is not None:
                steps.append((what, _SET_PORT, protocol, _port(what, value)))
        for what, value, slot in (("ca_file", ca_file, _SET_CA_FILE), ("proxy", proxy, _SET_PROXY),
                                  ("smtp_user", smtp_user, _SET_SMTP_USER),
                                  ("smtp_password", smtp_password, _SET_SMTP_PASSWORD)):
            if value is not None:
                steps.append((what, slot, value))
        for what, value, slot in (("insecure_skip_verify", insecure_skip_verify, _SET_INSECURE_SKIP_VERIFY),
                                  ("insecure_auth_without_tls", insecure_auth_without_tls, _SET_INSECURE_AUTH)):
            if value is not None:
                steps.append((what, slot, -1 if value else 0))
        for what, value, slot, choices in (("pipelining", pipelining, _SET_PIPELINING, PIPELINING),
                                           ("retrieval", retrieval, _SET_RETRIEVAL, RETRIEVAL),
                                           ("chunking", chunking, _SET_CHUNKING, CHUNKING),
                                           ("pop3_login", pop3_login, _SET_POP3_LOGIN, POP3_LOGIN),
                                           ("smtp_login", smtp_login, _SET_SMTP_LOGIN, SMTP_LOGIN)):
            if value is not None:
                steps.append((what, slot, _choice(what, value, choices)))
        if known_uids is not None:
            if isinstance(known_uids, (str, bytes)):
                known_uids = [known_uids]
            # The ids given are the whole set: what an earlier call added goes first.
            steps.append(("known_uids", _CLEAR_KNOWN_UIDS))
            steps.extend((f"known uid {uid!r}", _ADD_KNOWN_UID, uid) for uid in known_uids)
        if internet_message is not None:
            steps.append(("internet_message", _SET_INTERNET_MESSAGE, -1 if internet_message else 0))
        if from_name is not None:
            steps.append(("from_name", _SET_FROM_NAME, from_name))
        if helo_name is not None:
            steps.append(("helo_name", _SET_HELO_NAME, helo_name))
        if dsn_notify is not None or dsn_ret is not None or dsn_envelope_id is not None:
            words = [dsn_notify] if isinstance(dsn_notify, str) else list(dsn_notify or ())
            notify = 0
            for word in words:
                notify |= _choice("dsn_notify", word, _DSN_NOTIFY)
            steps.append(("dsn", _SET_DSN, notify, _choice("dsn_ret", dsn_ret, _DSN_RET), dsn_envelope_id or "",
                          -1 if dsn_original_recipient else 0))
        if oauth2_token is not None:
            steps.append(("oauth2_token", _SET_OAUTH2_TOKEN, oauth2_token))
        if pop3_user is not None:
            steps.append(("pop3_user", _SET_POP3_USER, pop3_user))
        if discovery is not None:
            steps.append(("discovery", _SET_DISCOVERY, -1 if discovery else 0))
        if maildir is not None:
            steps.append(("maildir", _SET_MAILDIR_DELIVERY, _file_name(maildir)))
        if mbox is not None:
            wait = 0 if mbox_lock_wait is None else _milliseconds("mbox_lock_wait", mbox_lock_wait)
            steps.append(("mbox", _SET_MBOX_DELIVERY, _file_name(mbox), wait))
        if mda is not None:
            if isinstance(mda, (str, bytes, os.PathLike)):
                raise BadArgument(f"mda is {mda!r}; it must be a list of the program and its arguments, "
                                  "such as [\"procmail\", \"-d\", \"alice\"], which no shell reads", E_INVALIDARG)
            limit = 0 if mda_timeout is None else _milliseconds("mda_timeout", mda_timeout)
            words = [_file_name(word) for word in mda]
            steps.append(("mda", _SET_MDA_DELIVERY, len(words), words, limit))
        if expired_uids is not None:
            if isinstance(expired_uids, (str, bytes)):
                expired_uids = [expired_uids]
            steps.append(("expired_uids", _CLEAR_EXPIRED_UIDS))
            steps.extend((f"expired uid {uid!r}", _ADD_EXPIRED_UID, uid) for uid in expired_uids)
        if pinned_public_keys is not None:
            if isinstance(pinned_public_keys, (str, bytes)):
                pinned_public_keys = [pinned_public_keys]
            # The pins given are the whole set: what an earlier call added goes first.
            steps.append(("pinned_public_keys", _CLEAR_PINNED_PUBLIC_KEYS))
            steps.extend((f"pinned key {pin!r}", _ADD_PINNED_PUBLIC_KEY, pin) for pin in pinned_public_keys)
        for what, value in (("client_key", client_key), ("client_key_passphrase", client_key_passphrase)):
            if value is not None and client_certificate is None:
                raise BadArgument(f"{what} is for client_certificate=, which was not given", E_INVALIDARG)
        if client_certificate is not None:
            steps.append(("client_certificate", _SET_CLIENT_CERTIFICATE, _file_name(client_certificate),
                          b"" if client_key is None else _file_name(client_key),
                          self._passphrase(client_key_passphrase)))
        if max_message_size is not None:
            steps.append(("max_message_size", _SET_MAX_MESSAGE_SIZE, _size("max_message_size", max_message_size)))
        if headers_of_large is not None:
            steps.append(("headers_of_large", _SET_HEADERS_OF_LARGE, -1 if headers_of_large else 0))

        options = native.query(self._live(), native.IID_OPTIONS)
        try:
            for what, (slot, *argtypes), *args in steps:
                self._set_option(options, what, slot, argtypes, args)
        finally:
            native.release(options)

    def set_oauth2_token(self, token):
        """Gives the control the OAuth 2.0 access token that the next SendMail and GetMail log in
        with (pop3_login or smtp_login "oauth2"); at any time, also after the control's first
        method, so that a fresh token goes before each call. "" takes it back."""
        options = native.query(self._live(), native.IID_OPTIONS)
        try:
            self._set_option(options, "oauth2_token", _SET_OAUTH2_TOKEN[0], _SET_OAUTH2_TOKEN[1:], (token,))
        finally:
            native.release(options)

    def set_recipients(self, also_to=(), cc=(), bcc=()):
        """Replaces the recipients beside RemoteEmailAddress: also_to named in To after it, cc in
        Cc, bcc in no field of the message; each gets an RCPT TO, and one the server refuses ends
        the send before the message goes to anyone. At any time but during a send (between sends
        too); an address the control refuses raises BadArgument, and the recipients are then
        none."""
        steps = [("recipients", _CLEAR_RECIPIENTS)]
        for kind, addresses in (("to", also_to), ("cc", cc), ("bcc", bcc)):
            if isinstance(addresses, (str, bytes)):
                addresses = [addresses]
            steps.extend((f"{kind} {address!r}", _ADD_RECIPIENT, _RECIPIENT_KINDS[kind], address) for address in addresses)
        self._set_message_fields(steps)

    def set_reply_fields(self, message_id="", in_reply_to="", references=()):
        """Replaces the Message-IDs of the next internet message, without angle brackets:
        message_id in place of a new random one (a message sent again keeps its id), in_reply_to
        and references for the In-Reply-To and References fields ("" and (): none). At any time
        but during a send; an id the control refuses raises BadArgument."""
        if isinstance(references, (str, bytes)):
            references = [references]
        steps = [("message_id", _SET_MESSAGE_ID, message_id), ("in_reply_to", _SET_IN_REPLY_TO, in_reply_to),
                 ("references", _CLEAR_REFERENCES)]
        steps.extend((f"reference {id!r}", _ADD_REFERENCE, id) for id in references)
        self._set_message_fields(steps)

    def _set_message_fields(self, steps):
        options = native.query(self._live(), native.IID_OPTIONS)
        try:
            for what, (slot, *argtypes), *args in steps:
                self._set_option(options, what, slot, argtypes, args)
        finally:
            native.release(options)

    def _set_option(self, options, what, slot, argtypes, args):
        m = self._module
        strings = []
        try:
            values = []
            for argtype, value in zip(argtypes, args):
                if argtype is native.BSTR:
                    strings.append(m.string(self._text.encode(value, what)))
                    value = strings[-1]
                elif argtype is _P(native.BSTR):
                    # A list of strings (its count is the argument before it).
                    for word in value:
                        strings.append(m.string(self._text.encode(word, what)))
                    value = (native.BSTR * max(len(value), 1))(*strings[len(strings) - len(value):])
                values.append(value)
            hr = unsigned(native.method(options, slot, native.HRESULT, *argtypes)(*values))
        finally:
            for s in strings:
                m.SysFreeString(s)
        if hr == S_OK:
            return
        if hr == E_UNEXPECTED:
            raise TooLate(f"{what}: options are set before the control's first SendMail, GetMail or SetMessNum",
                          hr)
        refusal = self._refusal(options)
        if hr & 0xFFFF0000 == FACILITY_CONTROL:
            raise control_error(hr, refusal or f"{what} was refused")
        raise call_error(f"setting {what}", hr, detail=refusal or None)

    def _passphrase(self, value):
        """The pass phrase as the control's text; a character it cannot carry is refused without
        showing it."""
        if value is None:
            return b""
        try:
            return self._text.encode(value, "client_key_passphrase")
        except BadArgument:
            raise BadArgument("client_key_passphrase: the control's text is 8-bit, and the pass phrase holds a "
                              f"character without a form in {self._text.encoding}; give bytes", E_INVALIDARG) from None

    def _refusal(self, options):
        s = native.BSTR()
        hr = native.method(options, _GET_REFUSAL, native.HRESULT, _P(native.BSTR))(ctypes.byref(s))
        return self._text.decode(self._module.take(s)) if hr == S_OK else ""

    # ---- outcomes ----

    def send_outcome(self):
        """How the last SendMail went (a SendOutcome)."""
        m = self._module
        outcomes = native.query(self._live(), native.IID_OUTCOMES)
        try:
            state, scode, message, reply = _int32(), _int32(), native.BSTR(), native.BSTR()
            hr = native.method(outcomes, _GET_SEND_OUTCOME, native.HRESULT, _P(_int32), _P(_int32), _P(native.BSTR), _P(native.BSTR))(
                ctypes.byref(state), ctypes.byref(scode), ctypes.byref(message), ctypes.byref(reply))
            if hr != S_OK:
                raise call_error("GetSendOutcome", hr)
            message, reply = self._text.decode(m.take(message)), self._text.decode(m.take(reply))
            message_id = self._string(outcomes, _GET_SEND_MESSAGE_ID, "GetSendMessageId")
            sent = native.BSTR()
            hr = native.method(outcomes, _GET_SENT_MESSAGE, native.HRESULT, _P(native.BSTR))(ctypes.byref(sent))
            if hr != S_OK:
                raise call_error("GetSentMessage", hr)
            return SendOutcome(_state(SEND_STATES, state.value), message, unsigned(scode.value), reply, message_id,
                               m.take(sent), self._send_notes(outcomes))
        finally:
            native.release(outcomes)

    def _send_notes(self, outcomes):
        count = _uint32()
        hr = native.method(outcomes, _GET_SEND_NOTE_COUNT, native.HRESULT, _P(_uint32))(ctypes.byref(count))
        if hr != S_OK:
            raise call_error("GetSendNoteCount", hr)
        notes = []
        for index in range(count.value):
            note = native.BSTR()
            hr = native.method(outcomes, _GET_SEND_NOTE, native.HRESULT, _uint32, _P(native.BSTR))(index, ctypes.byref(note))
            if hr != S_OK:
                raise call_error("GetSendNote", hr)
            notes.append(self._text.decode(self._module.take(note)))
        return tuple(notes)

    def retrieval_outcome(self):
        """How the last GetMail went (a RetrievalOutcome)."""
        m = self._module
        outcomes = native.query(self._live(), native.IID_OUTCOMES)
        try:
            state, scode, message, downloaded = _int32(), _int32(), native.BSTR(), _int32()
            hr = native.method(outcomes, _GET_RETRIEVAL_OUTCOME, native.HRESULT, _P(_int32), _P(_int32), _P(native.BSTR), _P(_int32))(
                ctypes.byref(state), ctypes.byref(scode), ctypes.byref(message), ctypes.byref(downloaded))
            if hr != S_OK:
                raise call_error("GetRetrievalOutcome", hr)
            text = self._text.decode(m.take(message))
            lists = [self._entries(outcomes, which) for which in (LIST_DELETED, LIST_UNCONFIRMED, LIST_KEPT)]
            rows = self._pairs(outcomes, _GET_ROW_COUNT, _GET_ROW, "GetRetrievalRow")
            skipped = self._pairs(outcomes, _GET_SKIPPED_COUNT, _GET_SKIPPED, "GetRetrievalSkipped")
            # Rows without an id (none asked for, or the server listed none) give "": uids then
            # holds only the ids the server gave, as the control reports them.
            uids = tuple(uid for _, uid in rows if uid)
            expired = self._pairs(outcomes, _GET_EXPIRED_COUNT, _GET_EXPIRED, "GetRetrievalExpired")
            return RetrievalOutcome(_state(RETRIEVAL_STATES, state.value), downloaded.value,
                                    tuple(number for number, _ in lists[0]), tuple(number for number, _ in lists[1]),
                                    tuple(Kept(number, reason) for number, reason in lists[2]), text,
                                    unsigned(scode.value), tuple(number for number, _ in rows), uids,
                                    tuple(Skipped(number, uid) for number, uid in skipped),
                                    self._string(outcomes, _GET_UIDS_UNAVAILABLE, "GetUidsUnavailable"),
                                    self._deliveries(outcomes), self._may_be_cut(outcomes, len(rows)),
                                    tuple(Skipped(number, uid) for number, uid in expired), self._too_large(outcomes),
                                    self._string(outcomes, _GET_SIZES_UNAVAILABLE, "GetSizesUnavailable"))
        finally:
            native.release(outcomes)

    def _entries(self, outcomes, which):
        count = _uint32()
        hr = native.method(outcomes, _GET_RETRIEVAL_COUNT, native.HRESULT, _int32, _P(_uint32))(which,
                                                                                               ctypes.byref(count))
        if hr != S_OK:
            raise call_error("GetRetrievalCount", hr)
        entry = native.method(outcomes, _GET_RETRIEVAL_ENTRY, native.HRESULT, _int32, _uint32, _P(_int32), _P(native.BSTR))
        entries = []
        for index in range(count.value):
            number, reason = _int32(), native.BSTR()
            hr = entry(which, index, ctypes.byref(number), ctypes.byref(reason))
            if hr != S_OK:
                raise call_error("GetRetrievalEntry", hr)
            entries.append((number.value, self._text.decode(self._module.take(reason))))
        return entries

    def _deliveries(self, outcomes):
        count = _uint32()
        hr = native.method(outcomes, _GET_DELIVERY_COUNT, native.HRESULT, _P(_uint32))(ctypes.byref(count))
        if hr != S_OK:
            raise call_error("GetRetrievalDeliveryCount", hr)
        entry = native.method(outcomes, _GET_DELIVERY, native.HRESULT, _uint32, _P(_int32), _P(native.BSTR),
                              _P(ctypes.c_int16), _P(native.BSTR))
        deliveries = []
        for index in range(count.value):
            number, uid, delivered, detail = _int32(), native.BSTR(), ctypes.c_int16(), native.BSTR()
            hr = entry(index, ctypes.byref(number), ctypes.byref(uid), ctypes.byref(delivered), ctypes.byref(detail))
            if hr != S_OK:
                raise call_error("GetRetrievalDelivery", hr)
            uid, detail = self._text.decode(self._module.take(uid)), self._text.decode(self._module.take(detail))
            deliveries.append(Delivery(number.value, uid, delivered.value != 0, detail))
        return tuple(deliveries)

    def _too_large(self, outcomes):
        count = _uint32()
        hr = native.method(outcomes, _GET_TOO_LARGE_COUNT, native.HRESULT, _P(_uint32))(ctypes.byref(count))
        if hr != S_OK:
            raise call_error("GetRetrievalTooLargeCount", hr)
        entry = native.method(outcomes, _GET_TOO_LARGE, native.HRESULT, _uint32, _P(_int32), _P(native.BSTR),
                              _P(_uint64))
        large = []
        for index in range(count.value):
            number, uid, size = _int32(), native.BSTR(), _uint64()
            hr = entry(index, ctypes.byref(number), ctypes.byref(uid), ctypes.byref(size))
            if hr != S_OK:
                raise call_error("GetRetrievalTooLarge", hr)
            large.append(TooLarge(number.value, self._text.decode(self._module.take(uid)), size.value))
        return tuple(large)

    def _may_be_cut(self, outcomes, rows):
        flag = native.method(outcomes, _GET_ROW_MAY_BE_CUT, native.HRESULT, _uint32, _P(ctypes.c_int16))
        flags = []
        for index in range(rows):
            cut = ctypes.c_int16()
            hr = flag(index, ctypes.byref(cut))
            if hr != S_OK:
                raise call_error("GetRetrievalRowMayBeCut", hr)
            flags.append(cut.value != 0)
        return tuple(flags)

    def _string(self, outcomes, slot, what):
        s = native.BSTR()
        hr = native.method(outcomes, slot, native.HRESULT, _P(native.BSTR))(ctypes.byref(s))
        if hr != S_OK:
            raise call_error(what, hr)
        return self._text.decode(self._module.take(s))

    def _pairs(self, outcomes, count_slot, entry_slot, what):
        """The (number, id) entries of a counted list of the outcome."""
        count = _uint32()
        hr = native.method(outcomes, count_slot, native.HRESULT, _P(_uint32))(ctypes.byref(count))
        if hr != S_OK:
            raise call_error(what + "Count", hr)
        entry = native.method(outcomes, entry_slot, native.HRESULT, _uint32, _P(_int32), _P(native.BSTR))
        pairs = []
        for index in range(count.value):
            number, uid = _int32(), native.BSTR()
            hr = entry(index, ctypes.byref(number), ctypes.byref(uid))
            if hr != S_OK:
                raise call_error(what, hr)
            pairs.append((number.value, self._text.decode(self._module.take(uid))))
        return pairs

    # ---- messages ----

    def view_message(self, number):
        """Message `number` (1 to recNumMess) of the last GetMail as a mail reader shows it (a
        MessageView); OutOfRange for a number the table does not hold."""
        return self._messages(lambda messages: messages.view_message(number))

    def parse_message(self, raw):
        """The MessageView of a message's bytes, as a server holds it (CR LF or LF lines)."""
        return self._messages(lambda messages: messages.parse_message(raw))

    def set_known_uids(self, uids):
        """Replaces the unique ids that GetMail leaves alone, from its next call on and at any time
        between calls (known_uids is given once, before the first): say, the ids of
        retrieval_outcome().uids and those seen before. None: GetMail asks for no ids; an empty
        list: every message is new. Busy while FlgBusy is true; nothing changes then, nor when an
        id is refused (BadArgument)."""
        self._messages(lambda messages: messages.set_known_uids(uids))

    def set_expired_uids(self, uids):
        """Replaces the unique ids of the messages GetMail deletes without downloading them
        (expired_uids), from its next call on and at any time between calls; an empty list (or
        None): none. Busy while FlgBusy is true; nothing changes then, nor when an id is refused
        (BadArgument)."""
        self._messages(lambda messages: messages.set_expired_uids(uids))

    def _messages(self, use):
        messages = Messages(self._module, self._live())
        try:
            return use(messages)
        finally:
            messages.release()

    def wait_for_send(self, timeout=60.0):
        """Runs this thread's events until the last SendMail has ended, then returns its outcome
        (at once when none is under way, or the send failed at once, as after a warning about a
        missing address). Ended means its outcome has settled and its conversation is over (the
        QUIT that follows the message included), so that the next SendMail may follow at once.
        TimeoutError when it has not ended within `timeout` seconds; the send goes on all the
        same."""
        deadline = time.monotonic() + timeout
        while True:
            outcome = self.send_outcome()
            # A conversation under way keeps FlgBusy true until it is over; a send refused at
            # once started none (and may leave FlgBusy true for good).
            if outcome.settled and not (self._conversation and self.FlgBusy):
                self.__dict__["_conversation"] = False
                return outcome
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"the send has not ended within {timeout} s")
            self._module.process_pending_events(min(left, 0.5) * 1000)

    def check_servers(self):
        """Starts checking the account's servers, as a set-up screen does: for each protocol whose
        server was named (both, at the domain's servers, where neither was) the control connects
        with the security asked for, greets, logs in as SendMail and GetMail would, and quits;
        nothing is sent, downloaded or deleted. It returns at once (wait_for_check waits);
        Busy while a check, a send or a retrieval is under way, and the options are fixed from
        then on."""
        outcomes = native.query(self._live(), native.IID_OUTCOMES)
        try:
            hr = unsigned(native.method(outcomes, _CHECK_SERVERS, native.HRESULT)())
        finally:
            native.release(outcomes)
        if hr == S_OK:
            return
        if hr & 0xFFFF0000 == FACILITY_CONTROL:
            raise control_error(hr, "CheckServers was refused")
        raise call_error("CheckServers", hr)

    def check_outcome(self):
        """How the last check_servers went (a CheckOutcome)."""
        outcomes = native.query(self._live(), native.IID_OUTCOMES)
        try:
            state = "none"
            parts = []
            for protocol in (PROTOCOL_SMTP, PROTOCOL_POP3):
                number, checked, ok, scode = _int32(), ctypes.c_int16(), ctypes.c_int16(), _int32()
                message, reply, logged_in, tls = native.BSTR(), native.BSTR(), ctypes.c_int16(), native.BSTR()
                hr = native.method(outcomes, _GET_CHECK_OUTCOME, native.HRESULT, _int32, _P(_int32), _P(ctypes.c_int16),
                                   _P(ctypes.c_int16), _P(_int32), _P(native.BSTR), _P(native.BSTR),
                                   _P(ctypes.c_int16), _P(native.BSTR))(
                    protocol, ctypes.byref(number), ctypes.byref(checked), ctypes.byref(ok), ctypes.byref(scode),
                    ctypes.byref(message), ctypes.byref(reply), ctypes.byref(logged_in), ctypes.byref(tls))
                if hr != S_OK:
                    raise call_error("GetCheckOutcome", hr)
                text = [self._text.decode(self._module.take(s)) for s in (message, reply, tls)]
                state = _state(CHECK_STATES, number.value)
                parts.append(ServerCheck(bool(checked.value), bool(ok.value), text[0], unsigned(scode.value), text[1],
                                         bool(logged_in.value), self._offered(outcomes, protocol), text[2]))
            return CheckOutcome(state, parts[0], parts[1])
        finally:
            native.release(outcomes)

    def _offered(self, outcomes, protocol):
        count = _uint32()
        hr = native.method(outcomes, _GET_CHECK_OFFERED_COUNT, native.HRESULT, _int32, _P(_uint32))(
            protocol, ctypes.byref(count))
        if hr != S_OK:
            raise call_error("GetCheckOfferedCount", hr)
        lines = []
        for index in range(count.value):
            line = native.BSTR()
            hr = native.method(outcomes, _GET_CHECK_OFFERED, native.HRESULT, _int32, _uint32, _P(native.BSTR))(
                protocol, index, ctypes.byref(line))
            if hr != S_OK:
                raise call_error("GetCheckOffered", hr)
            lines.append(self._text.decode(self._module.take(line)))
        return tuple(lines)

    def wait_for_check(self, timeout=60.0):
        """Runs this thread's events until the last check_servers has ended, then returns its
        outcome. TimeoutError when it has not ended within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            outcome = self.check_outcome()
            if outcome.state != "in_progress":
                return outcome
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"the check has not ended within {timeout} s")
            self._module.process_pending_events(min(left, 0.5) * 1000)

    def process_pending_events(self, milliseconds=0):
        """Runs this thread's pending events, first waiting at most this long for one."""
        self._module.process_pending_events(milliseconds)

    # ---- the object's life ----

    def close(self):
        """Releases the control; the object is unusable afterwards. On another thread than the
        control's own, the control is handed to its thread, which destroys it."""
        pointer = self.__dict__.get("_pointer")
        if pointer:
            self.__dict__["_pointer"] = None
            self.__dict__["_release"](pointer)

    def __del__(self):
        self.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _live(self):
        if not self._pointer:
            raise ValueError("the control was closed")
        return self._pointer

    # ---- members by name ----

    @property
    def raw(self):
        """The same members, with text as bytes both ways: ctl.raw.recMessage is the bytes the
        server sent."""
        return _Raw(self)

    def _id(self, name):
        if name not in self._ids:
            m = self._module
            s = m.string(name.encode("utf-8"))
            try:
                names = (native.BSTR * 1)(s)
                dispid = _int32()
                get_ids = native.method(self._live(), 5, native.HRESULT, _P(native.GUID), _P(native.BSTR), _uint32,
                                        _uint32, _P(_int32))
                hr = get_ids(ctypes.byref(native.GUID.parse(native.IID_NULL)), names, 1, 0, ctypes.byref(dispid))
            finally:
                m.SysFreeString(s)
            if unsigned(hr) == DISP_E_UNKNOWNNAME:
                raise AttributeError(f"{self._progid} has no member {name!r}")
            if hr != S_OK:
                raise call_error(f"GetIDsOfNames({name!r})", hr)
            self._ids[name] = dispid.value
        return self._ids[name]

    def _invoke(self, what, dispid, flags, args=(), put=False, decode=None):
        pointer = self._live()
        m = self._module
        count = len(args)
        argv = (native.VARIANT * max(count, 1))()
        result, info, arg_error = native.VARIANT(), native.EXCEPINFO(), _uint32(0xFFFFFFFF)
        named = _int32(DISPID_PROPERTYPUT)
        try:
            # DISPPARAMS holds the arguments last first.
            for i, value in enumerate(reversed(args)):
                argv[i] = m.variant(value, self._text, what)
            params = native.DISPPARAMS(argv, ctypes.pointer(named) if put else None, count, 1 if put else 0)
            invoke = native.method(pointer, 6, native.HRESULT, _int32, _P(native.GUID), _uint32, ctypes.c_uint16,
                                   _P(native.DISPPARAMS), _P(native.VARIANT), _P(native.EXCEPINFO), _P(_uint32))
            hr = invoke(dispid, ctypes.byref(native.GUID.parse(native.IID_NULL)), 0, flags, ctypes.byref(params),
                        ctypes.byref(result), ctypes.byref(info), ctypes.byref(arg_error))
            if unsigned(hr) == DISP_E_EXCEPTION:
                source = self._text.decode(m.take(info.bstrSource))
                description = self._text.decode(m.take(info.bstrDescription))
                m.SysFreeString(info.bstrHelpFile)
                raise control_error(info.scode, description, source, hresult=hr)
            if hr != S_OK:
                raise call_error(what, hr, None if arg_error.value == 0xFFFFFFFF else arg_error.value)
            return m.value(result, decode or self._text.decode)
        finally:
            for i in range(count):
                m.VariantClear(ctypes.byref(argv[i]))
            m.VariantClear(ctypes.byref(result))

    def _get(self, name, decode=None):
        dispid = self._id(name)
        try:
            return self._invoke(f"reading {name}", dispid, DISPATCH_PROPERTYGET, decode=decode)
        except Exception as e:
            if getattr(e, "hresult", None) != DISP_E_MEMBERNOTFOUND:
                raise
        # Not a property: a method, called when the caller calls it.
        def call(*args):
            result = self._invoke(f"{name}()", dispid, DISPATCH_METHOD, args, decode=decode)
            if dispid == DISPID_SENDMAIL:
                self.__dict__["_conversation"] = not self.send_outcome().settled
            return result
        return call

    def _put(self, name, value):
        self._invoke(f"setting {name}", self._id(name), DISPATCH_PROPERTYPUT, (value,), put=True)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return self._get(name)

    def __setattr__(self, name, value):
        self._put(name, value)


class _Raw:
    """A control's members with text as bytes (see Dispatch.raw)."""

    def __init__(self, control):
        object.__setattr__(self, "_control", control)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return self._control._get(name, decode=bytes)

    def __setattr__(self, name, value):
        self._control._put(name, value)


def _state(states, number):
    return states[number] if 0 <= number < len(states) else f"unknown ({number})"
